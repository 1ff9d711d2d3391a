#!/usr/bin/env node
// Runs every tests/*.test.mjs (or the files named on the command line) and ends non-zero
// when any test failed. Several files run at once, each in a node process of its own (every
// file already has its own devcloud, program and browser in a sandbox of its own); a file's
// tests still run one after another. E2E_JOBS sets how many files run at once.
import { spawn } from 'node:child_process'
import { readdirSync } from 'node:fs'
import { availableParallelism } from 'node:os'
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
const jobs = Math.max(1, Number(process.env.E2E_JOBS) || Math.min(6, Math.floor(availableParallelism() / 2)))

const { passed, failed } = files.length === 1 || jobs === 1 ? await runHere(files) : await runApart(files, jobs)
console.log(`${passed} passed, ${failed} failed`)
process.exit(failed === 0 && passed > 0 ? 0 : 1)

async function runHere(files) {
  for (const file of files) {
    beginFile(basename(file, '.test.mjs'))
    await import(pathToFileURL(file).href)
  }
  return runAll()
}

// Each file's output is printed whole when it ends, so the lines of files running at once do
// not interleave; its summary line is added to the total.
async function runApart(files, jobs) {
  let passed = 0
  let failed = 0
  let next = 0
  async function worker() {
    while (next < files.length) {
      const file = files[next++]
      const { code, out } = await runFile(file)
      const summary = [...out.matchAll(/^(\d+) passed, (\d+) failed$/gm)].at(-1)
      process.stdout.write(summary ? out.slice(0, summary.index) + out.slice(summary.index + summary[0].length + 1) : out)
      if (summary) {
        passed += Number(summary[1])
        failed += Number(summary[2])
      }
      if (!summary || (code !== 0 && Number(summary[2]) === 0)) {
        failed++
        console.log(`not ok - ${basename(file, '.test.mjs')}: its run ended with ${code}`)
      }
    }
  }
  await Promise.all(Array.from({ length: Math.min(jobs, files.length) }, worker))
  return { passed, failed }
}

function runFile(file) {
  return new Promise((resolvePromise) => {
    const child = spawn(process.execPath, [fileURLToPath(import.meta.url), file], {
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    let out = ''
    child.stdout.setEncoding('utf8')
    child.stderr.setEncoding('utf8')
    child.stdout.on('data', (d) => (out += d))
    child.stderr.on('data', (d) => (out += d))
    child.on('error', (err) => resolvePromise({ code: -1, out: `${out}${err.stack ?? err}\n` }))
    child.on('close', (code, signal) => resolvePromise({ code: code ?? signal, out }))
  })
}
