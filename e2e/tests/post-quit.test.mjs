// Quitting while post-production renders in the headless browser, against devcloud: the
// quit ends the running job first, nothing the program started is left running, and after
// the next start the task says in plain words that the exit interrupted its packaging and
// that it can be started again. The quit's duration is printed (its figure is not a verdict).
import assert from 'node:assert/strict'
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startCorvanta, startStack } from '../harness.mjs'
import { logInDemo, makePortraitVideo, openStart, startBrowserPackaging } from '../steps.mjs'

const INTERRUPTED = '上次退出软件时后期包装被中断，可重新发起后期包装'
let sandbox, stack, devcloud, app, browser, page, footage, taskId, restarted

before(async () => {
  sandbox = makeSandbox('post-quit')
  footage = join(sandbox.root, 'footage', '长片.mp4')
  makePortraitVideo(footage, 90)
  stack = await startStack(sandbox)
  ;({ devcloud, app, browser } = stack)
  page = await openStart(browser, app.startUrl)
})

after(async () => {
  await restarted?.stop()
  await stack?.stop()
  sandbox?.cleanup()
})

async function admin(path) {
  return (await fetch(`${devcloud.url}${path}`)).json()
}

/** Every process below `root`, by the parent links of /proc: pid → its command line. */
function descendants(root) {
  const parent = new Map()
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8')
      parent.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]))
    } catch {
      // The process ended meanwhile.
    }
  }
  const out = new Map()
  const walk = (pid) => {
    for (const [child, p] of parent)
      if (p === pid && !out.has(child)) {
        try {
          out.set(child, readFileSync(`/proc/${child}/cmdline`, 'utf8').replaceAll('\0', ' '))
        } catch {
          continue
        }
        walk(child)
      }
  }
  walk(root)
  return out
}

function alive(pid, cmdline) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ') === cmdline
  } catch {
    return false
  }
}

test('a quit during browser rendering ends the job first and leaves nothing running', async () => {
  await logInDemo(page)
  ;({ taskId } = await startBrowserPackaging(page, devcloud.url, footage, '退出测试'))
  const running = descendants(app.child.pid)
  assert.ok([...running.values()].some((c) => /chrom/.test(c)), [...running.values()].join('\n'))

  const began = performance.now()
  const code = await app.stop()
  const took = performance.now() - began
  console.log(`# quit during post-production took ${Math.round(took)} ms`)
  assert.equal(code, 0)
  assert.ok(!app.stderr().includes('退出时仍有后期作业未结束'), app.stderr().slice(-2000))
  // Give what the program started a moment to go if it were going by itself, then look.
  await new Promise((r) => setTimeout(r, 500))
  const left = [...running].filter(([pid, cmd]) => alive(pid, cmd))
  assert.deepEqual(left, [], left.map(([pid, cmd]) => `${pid} ${cmd}`).join('\n'))
  // The exit sent no report of its own: the job reads as it was.
  const { task } = await admin(`/admin/clip/task?id=${taskId}`)
  assert.equal(task.post.status, 'RUNNING', JSON.stringify(task.post))
})

test('after the next start the task says the exit interrupted its packaging', async () => {
  restarted = await startCorvanta(sandbox, { workDir: stack.workDir, serverUrl: devcloud.url })
  let task
  for (let i = 0; i < 120; i++) {
    ;({ task } = await admin(`/admin/clip/task?id=${taskId}`))
    if (task.post?.status === 'FAIL') break
    await new Promise((r) => setTimeout(r, 250))
  }
  assert.equal(task.post.status, 'FAIL', JSON.stringify(task.post))
  assert.equal(task.post.msg, INTERRUPTED)
  page = await openStart(browser, restarted.startUrl)
  await page.goto(`${restarted.origin}/#/tasks`)
  const card = page.getByTestId('task-card').filter({ has: page.getByTestId('package-label').getByText('包装失败') })
  await card.first().waitFor({ timeout: 30000 })
  // Why, on the card.
  assert.equal(await card.first().getByTestId('package-msg').innerText(), INTERRUPTED)
  if (process.env.CORVANTA_SHOTS_DIR) await page.screenshot({ path: join(process.env.CORVANTA_SHOTS_DIR, '5-after-restart.png') })
})
