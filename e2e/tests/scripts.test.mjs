// The README's run command on a fresh machine: it stops with a clear message when devcloud's
// port is taken, starts both programs when it is free, and the build step builds the web UI
// again only when its sources (or the website it is built for) changed. The scripts run from
// a copy whose install and C++ build steps are stand-ins, against the built programs.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { copyFileSync, mkdirSync, readFileSync, existsSync, utimesSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { BUILD, ROOT, makeSandbox } from '../harness.mjs'

let sandbox, copy

before(() => {
  sandbox = makeSandbox('scripts')
  copy = join(sandbox.root, 'repo')
  mkdirSync(join(copy, 'scripts'), { recursive: true })
  for (const name of ['run.sh', 'build.sh']) copyFileSync(join(ROOT, 'scripts', name), join(copy, 'scripts', name))
})

after(() => sandbox?.cleanup())

/** Runs a script of the copy; resolves with its exit code and output once it ends. */
function runScript(name, env, { until, timeoutMs = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    const childEnv = { ...process.env, ...sandbox.env, ...env }
    delete childEnv.DISPLAY
    delete childEnv.WAYLAND_DISPLAY
    const child = spawn('bash', [join(copy, 'scripts', name)], { env: childEnv, detached: true })
    let out = ''
    let err = ''
    const timer = setTimeout(() => {
      process.kill(-child.pid, 'SIGKILL')
      reject(new Error(`${name} did not end in time\n${out}\n${err}`))
    }, timeoutMs)
    child.stdout.on('data', (d) => {
      out += d
      // Seen what was waited for: end the whole run the way Ctrl+C does.
      if (until && out.includes(until)) process.kill(-child.pid, 'SIGINT')
    })
    child.stderr.on('data', (d) => (err += d))
    child.on('exit', (code, signal) => {
      clearTimeout(timer)
      resolve({ code, signal, out, err })
    })
  })
}

function stubSteps(names) {
  for (const name of names) writeFileSync(join(copy, 'scripts', name), '#!/usr/bin/env bash\n:\n')
}

test('run.sh stops with a clear message when devcloud cannot listen on its port', async () => {
  stubSteps(['install.sh', 'build.sh'])
  const taken = createServer().listen(0, '127.0.0.1')
  await new Promise((r) => taken.once('listening', r))
  const { port } = taken.address()
  try {
    const r = await runScript('run.sh', { CORVANTA_BUILD_DIR: BUILD, DEVCLOUD_LISTEN: `127.0.0.1:${port}` })
    assert.equal(r.code, 1, r.out + r.err)
    assert.match(r.err, new RegExp(`could not listen on 127\\.0\\.0\\.1:${port}`))
    assert.match(r.err, /DEVCLOUD_LISTEN=127\.0\.0\.1:\d+ bash scripts\/run\.sh/)
    assert.ok(!r.out.includes('Corvanta UI:'), 'the program was started against a backend that is not there')
  } finally {
    taken.close()
  }
})

test('run.sh starts devcloud and the program when the port is free; Ctrl+C ends both', async () => {
  stubSteps(['install.sh', 'build.sh'])
  const free = createServer().listen(0, '127.0.0.1')
  await new Promise((r) => free.once('listening', r))
  const { port } = free.address()
  await new Promise((r) => free.close(r))
  const r = await runScript(
    'run.sh',
    { CORVANTA_BUILD_DIR: BUILD, DEVCLOUD_LISTEN: `127.0.0.1:${port}` },
    { until: 'Corvanta UI: ', timeoutMs: 60000 },
  )
  assert.ok(r.out.includes(`devcloud listening on http://127.0.0.1:${port}`), r.out + r.err)
  assert.ok(r.out.includes('Corvanta UI: '), r.out + r.err)
  // Nothing listens on the port any more: devcloud ended with the run.
  const again = createServer().listen(port, '127.0.0.1')
  await new Promise((resolve, reject) => {
    again.once('listening', resolve)
    again.once('error', reject)
  })
  again.close()
})

test('build.sh builds the web UI only when its sources or its website changed', async () => {
  copyFileSync(join(ROOT, 'scripts', 'build.sh'), join(copy, 'scripts', 'build.sh'))
  const ui = join(copy, 'frontend')
  mkdirSync(join(ui, 'src'), { recursive: true })
  mkdirSync(join(ui, 'tests'), { recursive: true })
  const log = join(sandbox.root, 'ui-builds.log')
  writeFileSync(join(ui, 'package.json'), JSON.stringify({ name: 'ui', private: true, scripts: { build: 'node build.mjs' } }))
  writeFileSync(
    join(ui, 'build.mjs'),
    `import { appendFileSync, mkdirSync } from 'node:fs'\nmkdirSync('dist', { recursive: true })\nappendFileSync(${JSON.stringify(log)}, process.env.VITE_WEBSITE_URL + '\\n')\n`,
  )
  writeFileSync(join(ui, 'src', 'main.ts'), 'export {}\n')
  // The C++ half of the build is not what is tested here.
  const bin = join(sandbox.root, 'bin')
  mkdirSync(bin, { recursive: true })
  for (const tool of ['cmake', 'ninja']) writeFileSync(join(bin, tool), '#!/bin/sh\nexit 0\n', { mode: 0o755 })
  const env = { PATH: `${bin}:${process.env.PATH}`, CORVANTA_BUILD_DIR: join(sandbox.root, 'build') }
  const builds = () => (existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n') : [])
  // Every file older than the builds, every build's stamp older than the changes that follow.
  const setTime = (path, secondsAgo) => {
    const t = new Date(Date.now() - secondsAgo * 1000)
    utimesSync(path, t, t)
  }
  const files = ['package.json', 'build.mjs', 'src/main.ts', 'tests/a.test.ts']
  const build = async (extra = {}) => {
    assert.equal((await runScript('build.sh', { ...env, ...extra })).code, 0)
    for (const f of files) if (existsSync(join(ui, f))) setTime(join(ui, f), 120)
    setTime(join(ui, 'dist', '.build-stamp'), 60)
  }

  await build()
  await build()
  assert.equal(builds().length, 1, 'nothing changed')
  writeFileSync(join(ui, 'src', 'main.ts'), 'export const changed = 1\n')
  await build()
  assert.equal(builds().length, 2, 'a changed source builds again')
  writeFileSync(join(ui, 'tests', 'a.test.ts'), 'x')
  await build()
  assert.equal(builds().length, 2, 'a unit test is no source of the built UI')
  await build({ CORVANTA_WEBSITE_URL: 'https://example.com' })
  assert.deepEqual(builds(), ['http://127.0.0.1:18090', 'http://127.0.0.1:18090', 'https://example.com'])
})
