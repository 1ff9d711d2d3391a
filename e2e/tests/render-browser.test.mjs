// The program's headless render browser as another local user and the file system meet it: a
// template preview starts the browser, which listens on no TCP port (DevTools runs over a
// pipe); quitting with SIGTERM deletes its profile; a start deletes the profiles an earlier
// run left behind and keeps those a live process holds.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, utimesSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { callBinding, openStart } from '../steps.mjs'

let sandbox, stack, page, tmp, holder
const stale = () => join(tmp, 'corvanta-browser-Stale1')
const named = () => join(tmp, 'corvanta-browser-Named1')
const profiles = () => readdirSync(tmp).filter((n) => n.startsWith('corvanta-browser-'))

function processes() {
  const out = []
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
      const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')
      out.push({ pid: Number(pid), state: fields[0], pgid: Number(fields[2]), cmdline })
    } catch {
      // gone meanwhile
    }
  }
  return out
}

// Inodes of TCP sockets that accept connections.
function listeningInodes() {
  const out = new Set()
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of readFileSync(table, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/)
      if (f[3] === '0A') out.add(f[9])
    }
  }
  return out
}

before(async () => {
  sandbox = makeSandbox('render-browser')
  tmp = join(sandbox.root, 'tmp')
  // Left by an earlier run killed outright, and one that a live process still names.
  for (const dir of [stale(), named()]) {
    mkdirSync(join(dir, 'Default'), { recursive: true })
    const hourAgo = new Date(Date.now() - 3600e3)
    utimesSync(dir, hourAgo, hourAgo)
  }
  holder = spawn('sh', ['-c', 'sleep 600', `--user-data-dir=${named()}`], { stdio: 'ignore' })
  stack = await startStack(sandbox, { env: { TMPDIR: tmp } })
  page = await openStart(stack.browser, stack.app.startUrl)
})

after(async () => {
  holder?.kill('SIGKILL')
  await stack?.stop()
  sandbox?.cleanup()
})

test('a start deletes the browser profiles an earlier run left behind, not one still in use', async () => {
  for (let i = 0; i < 100 && existsSync(stale()); i++) await new Promise((r) => setTimeout(r, 100))
  assert.equal(existsSync(stale()), false, 'the stale profile is still there')
  assert.equal(existsSync(named()), true, 'a profile a live process names was deleted')
})

test('the preview browser listens on no port and its profile goes when the program ends on SIGTERM', async () => {
  const url = await callBinding(page, 'PostTemplate', 'RenderPostTemplatePreview', { templateId: 'title-card', params: {} })
  assert.ok(url.startsWith('data:image/png;base64,'), url.slice(0, 80))

  const ours = profiles().filter((n) => join(tmp, n) !== named())
  assert.equal(ours.length, 1, `profiles: ${profiles()}`)
  const all = processes()
  const browser = all.find((p) => p.cmdline.includes(`--user-data-dir=${join(tmp, ours[0])}`))
  assert.ok(browser, 'the preview browser is not running')
  assert.ok(browser.cmdline.includes('--remote-debugging-pipe'), browser.cmdline.join(' '))
  assert.ok(!browser.cmdline.some((a) => a.startsWith('--remote-debugging-port')), browser.cmdline.join(' '))
  const group = all.filter((p) => p.pgid === browser.pgid)
  assert.ok(group.length > 1, 'the browser has no helper processes')
  const listening = listeningInodes()
  const open = []
  for (const p of group) {
    let fds = []
    try {
      fds = readdirSync(`/proc/${p.pid}/fd`)
    } catch {
      continue
    }
    for (const fd of fds) {
      let target = ''
      try {
        target = readlinkSync(`/proc/${p.pid}/fd/${fd}`)
      } catch {
        continue
      }
      const inode = target.match(/^socket:\[(\d+)\]$/)?.[1]
      if (inode && listening.has(inode)) open.push(`${p.pid} ${p.cmdline[0]} ${target}`)
    }
  }
  assert.deepEqual(open, [], 'the render browser accepts TCP connections')

  assert.equal(await stack.app.stop(), 0)
  assert.deepEqual(profiles().filter((n) => join(tmp, n) !== named()), [])
  // Ended helpers may wait a moment as zombies for a reaper that is not the program.
  const running = () => processes().filter((p) => p.pgid === browser.pgid && p.state !== 'Z')
  for (let i = 0; i < 50 && running().length > 0; i++) await new Promise((r) => setTimeout(r, 100))
  assert.deepEqual(running().map((p) => p.cmdline.join(' ').slice(0, 200)), [])
})
