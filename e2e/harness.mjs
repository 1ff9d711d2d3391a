// Starts the real programs for end-to-end tests: devcloud (the stand-in backend) and
// corvanta in headless mode, each with HOME and the XDG folders in a temporary folder, and
// Debian's chromium through playwright-core with a fresh profile.
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..')
export const BUILD = resolve(process.env.CORVANTA_BUILD_DIR || join(ROOT, 'build'))
export const CORVANTA = join(BUILD, 'main', 'corvanta')
export const DEVCLOUD = join(BUILD, 'devcloud', 'devcloud')
export const CHROMIUM = process.env.CORVANTA_CHROMIUM || '/usr/bin/chromium'

/** A temporary folder with a home and the XDG folders inside; removed by `cleanup`. */
export function makeSandbox(name) {
  const root = mkdtempSync(join(tmpdir(), `corvanta-e2e-${name}-`))
  const home = join(root, 'home')
  const env = { HOME: home }
  for (const [key, sub] of [
    ['XDG_CONFIG_HOME', '.config'],
    ['XDG_DATA_HOME', '.local/share'],
    ['XDG_STATE_HOME', '.local/state'],
    ['XDG_CACHE_HOME', '.cache'],
  ]) {
    env[key] = join(home, sub)
    mkdirSync(env[key], { recursive: true })
  }
  env.XDG_RUNTIME_DIR = join(root, 'run')
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 })
  return { root, home, env, cleanup: () => rmSync(root, { recursive: true, force: true }) }
}

/** The environment of a child: ours without display variables, plus `extra`. */
function childEnv(extra) {
  const env = { ...process.env, ...extra }
  delete env.DISPLAY
  delete env.WAYLAND_DISPLAY
  return env
}

/**
 * Starts a program and waits for a line of its standard output that `match` accepts
 * (its result is returned as `value`). Rejects when the program ends first or after
 * `timeoutMs`.
 */
function startAndWait(program, args, options, match, timeoutMs = 60000) {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(program, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] })
    let out = ''
    let err = ''
    let settled = false
    const timer = setTimeout(() => finish(new Error(`${program}: no start line within ${timeoutMs} ms\n${err}`)), timeoutMs)
    function finish(error, value) {
      if (settled) return
      settled = true
      clearTimeout(timer)
      if (error) {
        child.kill('SIGKILL')
        reject(error)
      } else {
        resolvePromise({ child, value, stderr: () => err })
      }
    }
    child.stdout.setEncoding('utf8')
    child.stderr.setEncoding('utf8')
    child.stderr.on('data', (d) => {
      err += d
    })
    child.stdout.on('data', (d) => {
      out += d
      for (const line of out.split('\n').slice(0, -1)) {
        const value = match(line)
        if (value !== undefined) return finish(null, value)
      }
    })
    child.on('error', (e) => finish(e))
    child.on('exit', (code, signal) => finish(new Error(`${program} ended early (${code ?? signal})\n${err}`)))
  })
}

/** Waits for a child to end after SIGTERM; resolves to its exit code (null after a kill). */
export function stop(child, timeoutMs = 20000) {
  return new Promise((resolvePromise) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolvePromise(child.exitCode)
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs)
    child.once('exit', (code) => {
      clearTimeout(timer)
      resolvePromise(code)
    })
    child.kill('SIGTERM')
  })
}

/** devcloud on a free port; `url` is its base address. */
export async function startDevcloud(sandbox) {
  if (!existsSync(DEVCLOUD)) throw new Error(`devcloud is not built: ${DEVCLOUD}`)
  const { child, value } = await startAndWait(
    DEVCLOUD,
    ['--listen', '127.0.0.1:0'],
    { cwd: sandbox.root, env: childEnv(sandbox.env) },
    (line) => line.match(/^devcloud listening on (http:\/\/127\.0\.0\.1:\d+)$/)?.[1],
  )
  return { child, url: value, stop: () => stop(child) }
}

/**
 * corvanta in headless mode, working in `workDir` (created), talking to `serverUrl`.
 * `startUrl` is the printed start address, `origin` the UI's origin.
 */
export async function startCorvanta(sandbox, { workDir, serverUrl, env = {} } = {}) {
  if (!existsSync(CORVANTA)) throw new Error(`corvanta is not built: ${CORVANTA}`)
  const cwd = workDir ?? join(sandbox.env.XDG_DATA_HOME, 'corvanta')
  mkdirSync(cwd, { recursive: true })
  const extra = { ...sandbox.env, CORVANTA_HEADLESS: '1', ...env }
  if (serverUrl) extra.CORVANTA_SERVER_URL = serverUrl
  const { child, value, stderr } = await startAndWait(
    CORVANTA,
    [],
    { cwd, env: childEnv(extra) },
    (line) => (line.startsWith('Corvanta UI: ') ? line.slice('Corvanta UI: '.length).trim() : undefined),
  )
  const start = new URL(value)
  return { child, startUrl: value, origin: start.origin, port: Number(start.port), cwd, stderr, stop: () => stop(child) }
}

const isRoot = typeof process.getuid === 'function' && process.getuid() === 0

/** Debian's chromium with a fresh profile (kept across pages of one test, so local storage persists). */
export async function launchBrowser(sandbox) {
  const profile = join(sandbox.root, 'chromium-profile')
  mkdirSync(profile, { recursive: true })
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: !isRoot,
    args: [
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    env: childEnv(sandbox.env),
  })
  return context
}

/**
 * devcloud, corvanta talking to it (working in `workDir`, with `env` added to its environment)
 * and the browser: what every test file starts in its sandbox. `beforeApp(devcloud)` runs once
 * devcloud answers, before corvanta starts. `stop` ends them browser first, then corvanta, then
 * devcloud, each even when an earlier one failed to end; a start that fails half way ends what
 * it had started before it rejects. The sandbox stays for its owner to clean up.
 */
export async function startStack(sandbox, { workDir, env, beforeApp } = {}) {
  const stack = {
    stop: async () => {
      let failure = null
      for (const end of [() => stack.browser?.close(), () => stack.app?.stop(), () => stack.devcloud?.stop()]) {
        try {
          await end()
        } catch (err) {
          failure ??= err
        }
      }
      if (failure) throw failure
    },
  }
  try {
    stack.devcloud = await startDevcloud(sandbox)
    if (beforeApp) await beforeApp(stack.devcloud)
    stack.app = await startCorvanta(sandbox, { workDir, serverUrl: stack.devcloud.url, env })
    stack.workDir = stack.app.cwd
    stack.browser = await launchBrowser(sandbox)
  } catch (err) {
    await stack.stop().catch(() => {})
    throw err
  }
  return stack
}

/** A small site of its own on another port of 127.0.0.1 (same site, another origin). */
export function startOtherSite() {
  return new Promise((resolvePromise) => {
    const server = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' })
      res.end('<!doctype html><title>other</title><p>another site</p>')
    })
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      resolvePromise({
        url: `http://127.0.0.1:${port}`,
        close: () =>
          new Promise((r) => {
            server.close(r)
            server.closeAllConnections() // the browser keeps its connections alive
          }),
      })
    })
  })
}

/** The bound methods of the committed bindings.json, by "Service.Method". */
export function bindingIds() {
  const entries = JSON.parse(readFileSync(join(ROOT, 'frontend', 'bindings.json'), 'utf8'))
  return Object.fromEntries(entries.map((e) => [`${e.service}.${e.method}`, e.id]))
}
