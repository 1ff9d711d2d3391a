#!/usr/bin/env node
// Runs every tests/*.test.mjs (or the files named on the command line) and ends non-zero
// when any test failed.
import { readdirSync } from 'node:fs'
import { basename, dirname, join, resolve } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { beginFile, runAll } from './runner.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const named = process.argv.slice(2).map((f) => resolve(f))
const files = named.length
  ? named
  : readdirSync(join(here, 'tests'))
      .filter((f) => f.endsWith('.test.mjs'))
      .sort()
      .map((f) => join(here, 'tests', f))

for (const file of files) {
  beginFile(basename(file, '.test.mjs'))
  await import(pathToFileURL(file).href)
}
const { passed, failed } = await runAll()
console.log(`${passed} passed, ${failed} failed`)
process.exit(failed === 0 && passed > 0 ? 0 : 1)
