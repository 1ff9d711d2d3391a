// The program killed outright (SIGKILL) while post-production renders in the headless browser,
// against devcloud: nothing the program started outlives it, and the next start removes the
// job's work folder, the browser's profile and the folder the browser made for itself in the
// temporary folder, so no kill leaves anything for good.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readdirSync, readFileSync, utimesSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startCorvanta, startStack } from '../harness.mjs'
import { logInDemo, makePortraitVideo, openStart, startBrowserPackaging } from '../steps.mjs'

let sandbox, stack, tmp, footage, restarted, work, profiles

before(async () => {
  sandbox = makeSandbox('post-kill')
  tmp = join(sandbox.root, 'tmp')
  mkdirSync(tmp)
  footage = join(sandbox.root, 'footage', '长片.mp4')
  makePortraitVideo(footage, 90)
  stack = await startStack(sandbox, { env: { TMPDIR: tmp } })
})

after(async () => {
  await restarted?.stop()
  await stack?.stop()
  sandbox?.cleanup()
})

const postDir = () => join(stack.workDir, 'temp', 'post')
const entries = (dir) => (existsSync(dir) ? readdirSync(dir) : [])
// What the program and its browser leave in the temporary folder: profiles and the browser's own folders.
const browserLeftovers = () => entries(tmp).filter((n) => n.startsWith('corvanta-browser-') || n.startsWith('org.chromium.'))

/** Processes whose command line names `text`. */
function processesNaming(text) {
  const out = []
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ')
      if (cmd.includes(text)) out.push(`${pid} ${cmd}`)
    } catch {
      // gone meanwhile
    }
  }
  return out
}

async function until(check, what, tries = 240) {
  for (let i = 0; i < tries && !check(); i++) await new Promise((r) => setTimeout(r, 250))
  assert.ok(check(), what())
}

test('a kill during browser rendering takes the browser and the encoder with the program', async () => {
  const { app, browser, devcloud } = stack
  const page = await openStart(browser, app.startUrl)
  await logInDemo(page)
  await startBrowserPackaging(page, devcloud.url, footage, '杀进程测试')
  work = entries(postDir())
  assert.equal(work.length, 1, `work folders: ${work}`)
  assert.ok(entries(join(postDir(), work[0])).includes('scene_video.mp4'), entries(join(postDir(), work[0])).join(' '))
  profiles = entries(tmp).filter((n) => n.startsWith('corvanta-browser-'))
  assert.equal(profiles.length, 1, `temporary folder: ${entries(tmp)}`)

  const ended = new Promise((resolve) => app.child.once('exit', resolve))
  app.child.kill('SIGKILL')
  await ended
  // The browser and the encoder go with the program.
  await until(
    () => processesNaming(join(tmp, profiles[0])).length === 0 && processesNaming(postDir()).length === 0,
    () => [...processesNaming(join(tmp, profiles[0])), ...processesNaming(postDir())].join('\n'),
  )
  assert.deepEqual(entries(postDir()), work, 'the work folder is still there until the next start')
  const left = [postDir(), ...browserLeftovers().map((n) => join(tmp, n))]
  const bytes = execFileSync('du', ['-scb', ...left], { encoding: 'utf8' }).trim().split('\n').pop().split('\t')[0]
  console.log(`# the killed run left ${(Number(bytes) / 1e6).toFixed(1)} MB until the next start`)
}, { timeout: 300000 })

test('the next start removes the work folder and the browser folders of the killed run', async () => {
  const { devcloud } = stack
  // A start removes only profiles older than a few seconds (one being made may not be locked
  // yet): the next start comes later than that.
  const hourAgo = new Date(Date.now() - 3600e3)
  utimesSync(join(tmp, profiles[0]), hourAgo, hourAgo)
  restarted = await startCorvanta(sandbox, { workDir: stack.workDir, serverUrl: devcloud.url, env: { TMPDIR: tmp } })
  await until(
    () => entries(postDir()).length === 0 && browserLeftovers().length === 0,
    () => `left: post ${entries(postDir())}, temporary folder ${browserLeftovers()}`,
  )
  assert.equal(existsSync(postDir()), false, 'the emptied post folder stays')
})
