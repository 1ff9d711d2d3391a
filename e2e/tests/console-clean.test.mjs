// A task with burned subtitles made end to end against devcloud (script, narration, the
// project builder's project, the export) opened in the clip console and left without an
// edit: nothing reads as unsaved, leaving asks nothing, the stored subtitle style stands,
// and the timeline's ruler names each second once.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { callBinding, logInDemo, makeVideo, openStart } from '../steps.mjs'

const SHOTS = process.env.CORVANTA_SHOTS_DIR
let sandbox, stack, app, page, taskId

const call = (service, method, ...args) => callBinding(page, service, method, ...args)
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const subtitleStyle = async () =>
  JSON.parse(await call('ClipTask', 'GetClipProject', taskId)).tracks.find((t) => t.role === 'subtitle').style

before(async () => {
  sandbox = makeSandbox('console-clean')
  const footage = join(sandbox.root, 'footage', '原片.mp4')
  makeVideo(footage, 20, 440)
  stack = await startStack(sandbox)
  app = stack.app
  page = await openStart(stack.browser, app.startUrl)
  await logInDemo(page)
  const added = await call('Material', 'AddMaterials', {
    class_id: 0, type: 0, remarks: '', tags: [], parse_now: false, parse_type: 0, files: [{ path: footage, name: '原片.mp4' }],
  })
  const submitted = await call('ClipTask', 'SubmitClipTasks', [{
    clip_type: 'commentary', plan: '', exec_mode: 'auto', material_ids: [added.list[0].id], estimated_seconds: 0,
    config: { aspect: '16:9', resolution: '720p', fps: 15, voiceId: 3, post: { subtitle: { mode: 'burn' } } },
  }])
  taskId = submitted.tasks[0].id
  for (let i = 0; ; i++) {
    const t = await call('ClipTask', 'GetClipTask', taskId)
    if (t.status === 'SUCCESS' && t.path && t.project_ready) break
    assert.ok(!['FAIL', 'GENFAIL', 'VOICEFAIL'].includes(t.status), `${t.status}: ${t.msg}\n${app.stderr().slice(-3000)}`)
    assert.ok(i < 900, 'the task did not finish')
    await sleep(500)
  }
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

test('a finished task opens in the console without unsaved changes and is left without a question', async () => {
  const stored = await subtitleStyle()
  assert.equal(stored.fontFamily, 'Noto Sans SC')
  assert.equal(stored.strokeWidth, 2)

  await page.goto(`${app.origin}/#/tasks/${taskId}/console`)
  const console_ = page.getByTestId('clip-console')
  await console_.getByTestId('timeline-ruler').waitFor({ timeout: 30000 })
  // The ruler: every label names another time.
  const labels = await console_.getByTestId('timeline-ruler').locator('span').allInnerTexts()
  assert.ok(labels.length > 2, JSON.stringify(labels))
  assert.equal(new Set(labels).size, labels.length, JSON.stringify(labels))
  await sleep(500) // room for a late change to show
  assert.equal(await console_.getByTestId('console-dirty').count(), 0)
  assert.equal(await console_.getByTestId('console-save').isDisabled(), true)
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'console-clean.png') })

  await console_.getByRole('button', { name: '返回任务列表' }).click()
  await page.getByRole('heading', { name: '成片与剪辑任务' }).waitFor()
  assert.equal(await page.getByRole('alertdialog').count(), 0)
  assert.deepEqual(await subtitleStyle(), stored)
}, { timeout: 180000 })
