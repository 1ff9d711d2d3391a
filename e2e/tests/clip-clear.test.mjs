// Clearing the task list while the desktop works on it, against devcloud: with one clip
// job at a time, two tasks are submitted in automatic mode; while the first one's export
// renders and the second waits its turn, every task is cleared. Both local jobs are taken
// off without a report to the backend, the waiting one never starts in the slot the first
// one frees, and no ffmpeg of theirs is left running.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { callBinding, logInDemo, openStart } from '../steps.mjs'

let sandbox, stack, devcloud, app, browser, page, footage

before(async () => {
  sandbox = makeSandbox('clip-clear')
  footage = join(sandbox.root, 'footage', '原片.mp4')
  mkdirSync(dirname(footage), { recursive: true })
  // Long and large enough that the export is still rendering when the list is cleared.
  execFileSync('ffmpeg', [
    '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=720x1280:rate=25', '-f', 'lavfi', '-i', 'sine=frequency=440',
    '-t', '90', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', footage,
  ])
  stack = await startStack(sandbox)
  ;({ devcloud, app, browser } = stack)
  page = await openStart(browser, app.startUrl)
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

const call = (service, method, ...args) => callBinding(page, service, method, ...args)
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function requests(path) {
  const { requests } = await (await fetch(`${devcloud.url}/admin/requests?path=${encodeURIComponent(path)}`)).json()
  return requests.map((r) => (typeof r.body === 'string' && r.body ? JSON.parse(r.body) : r.body))
}

/** The ffmpeg processes working on files of this sandbox. */
function ffmpegs() {
  try {
    return execFileSync('pgrep', ['-a', 'ffmpeg']).toString().split('\n').filter((l) => l.includes(sandbox.root))
  } catch {
    return [] // pgrep found none
  }
}

test('clearing the tasks stops the rendering job silently and never starts the waiting one', async () => {
  await logInDemo(page)
  const settings = await call('Settings', 'GetSettings')
  await call('Settings', 'SaveSettings', { ...settings, clip_concurrency: 1 })
  const added = await call('Material', 'AddMaterials', {
    class_id: 0, type: 0, remarks: '', tags: [], parse_now: false, parse_type: 0,
    files: [{ path: footage, name: '原片.mp4' }],
  })
  const task = {
    clip_type: 'commentary', plan: '', exec_mode: 'auto', material_ids: [added.list[0].id], estimated_seconds: 0,
    config: { aspect: '9:16', resolution: '1080p', fps: 30, voiceId: 3 },
  }
  const ids = (await call('ClipTask', 'SubmitClipTasks', [task, task])).tasks.map((t) => t.id)

  // One task's export renders; the other waits for the only slot.
  let rendering
  for (let i = 0; i < 600 && !rendering; i++) {
    for (const id of ids)
      if ((await requests(`/api/clip/task/${id}/progress`)).some((p) => p.msg === '正在裁剪片段') && ffmpegs().length) rendering = id
    if (!rendering) await sleep(100)
  }
  assert.ok(rendering, `no export started\n${app.stderr().slice(-3000)}`)
  const waiting = ids.find((id) => id !== rendering)
  assert.equal((await requests(`/api/clip/task/${waiting}/run`)).length, 0, 'the second task waits its turn')

  const cleared = await call('ClipTask', 'ClearClipTasks', { clip_type: '', statuses: [] })
  assert.deepEqual([...cleared.task_ids].sort(), [...ids].sort())
  for (let i = 0; i < 100 && ffmpegs().length; i++) await sleep(100)
  assert.deepEqual(ffmpegs(), [], 'the export was stopped')
  await sleep(2000) // room for a wrongly started job to show
  const log = app.stderr()
  for (const id of ids) assert.match(log, new RegExp(`\\[剪辑\\] 任务已删除，本地作业已摘除 task_id=${id}\\b`))
  assert.equal((await requests(`/api/clip/task/${waiting}/run`)).length, 0, 'the waiting task never started')
  assert.deepEqual(await requests(`/api/clip/task/${waiting}/progress`), [])
  const reports = await requests(`/api/clip/task/${rendering}/progress`)
  assert.ok(!reports.some((p) => p.status === 'FAIL'), `a deleted task gets no report: ${JSON.stringify(reports)}`)
  assert.deepEqual(ffmpegs(), [])
})
