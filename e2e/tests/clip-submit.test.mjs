// The clip submission dialog's pickers and the Tasks page's views in a real browser against
// devcloud: materials chosen and reordered in the material picker, one task per material,
// an earlier episode picked for the next clip, a voice's demo played, and the task list as
// rows with the artefact chips each state gives.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { callBinding, importFolder, logInDemo, makeVideo, openStart, waitForToast } from '../steps.mjs'

let sandbox, stack, devcloud, app, browser, page, footage, output

before(async () => {
  sandbox = makeSandbox('clip-submit')
  footage = join(sandbox.root, 'footage')
  makeVideo(join(footage, '第一集.mp4'), 4, 440)
  makeVideo(join(footage, '第二集.mp4'), 5, 550)
  output = join(sandbox.root, 'output', '成片.mp4')
  makeVideo(output, 3, 660)
  stack = await startStack(sandbox)
  ;({ devcloud, app, browser } = stack)
  page = await openStart(browser, app.startUrl)
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

const toast = (text) => waitForToast(page, text)

const call = (service, method, ...args) => callBinding(page, service, method, ...args)

async function requests(path, method = '') {
  const all = (await (await fetch(`${devcloud.url}/admin/requests?path=${encodeURIComponent(path)}`)).json()).requests
  return method ? all.filter((r) => r.method === method) : all
}

async function listTasks() {
  return (await call('ClipTask', 'ListClipTasks', { Statuses: [], ClipType: '', Keyword: '', Sort: 'oldest', Page: 1, Size: 8 })).list
}

async function goto(hash) {
  await page.evaluate((h) => {
    location.hash = h
  }, hash)
}

test('two videos are imported and parsed', async () => {
  await logInDemo(page)
  await importFolder(page, footage, 2)
})

test('materials picked and reordered in the dialog become one task each', async () => {
  await goto('#/tasks')
  await page.getByTestId('new-clip').click()
  // Without materials the dialog is only its gate.
  await page.getByTestId('clip-gate').getByText('最多可选 20 个 · 选择后即可配置解说、配音与字幕').waitFor()
  await page.getByTestId('clip-gate-pick').click()
  const picker = page.getByTestId('clip-material-picker')
  const options = picker.getByTestId('picker-material')
  await options.nth(1).waitFor()
  await picker.getByRole('button', { name: /第一集/ }).click()
  await picker.getByRole('button', { name: /第二集/ }).click()
  await picker.getByText('已选 2 / 20').waitFor()
  await picker.getByTestId('picker-confirm').click()

  const chosen = page.getByTestId('clip-materials').locator('li')
  await chosen.nth(1).waitFor()
  const titles = () => chosen.evaluateAll((els) => els.map((e) => e.querySelector('p').textContent.trim()))
  assert.deepEqual(await titles(), ['第一集', '第二集'])
  // Dragging the second thumbnail onto the first puts it first.
  await chosen.nth(1).dragTo(chosen.nth(0))
  assert.deepEqual(await titles(), ['第二集', '第一集'])
  // A thumbnail plays its video in a dialog of its own; closing that keeps the clip dialog.
  await chosen.nth(0).getByRole('button', { name: '预览 第二集' }).click()
  const preview = page.getByTestId('clip-material-preview')
  const seconds = await preview.evaluate(async (v) => {
    if (v.readyState < 1) await new Promise((r) => v.addEventListener('loadedmetadata', r, { once: true }))
    return v.duration
  })
  assert.ok(seconds > 4.5 && seconds < 5.5, String(seconds))
  await page.keyboard.press('Escape')
  await preview.waitFor({ state: 'detached' })
  await page.getByTestId('clip-dialog').waitFor()
  await page.getByTestId('clip-estimate').getByText('单集解说 · 将提交 2 个任务（指标为每个任务的口径）').waitFor()
  await page.waitForFunction(() => document.querySelector('[data-testid=model-select]')?.disabled === false)
  assert.equal((await page.getByTestId('clip-start').textContent()).trim(), '开始智能剪辑（2 个任务）')

  // Step confirmation: the tasks wait for the user instead of running on the desktop.
  await page.getByLabel('步骤确认').check()
  await page.getByTestId('clip-start').click()
  await toast('已提交 2 个智能剪辑任务')
  const [sent] = await requests('/api/clip/tasks', 'POST')
  const body = JSON.parse(sent.body)
  assert.deepEqual(
    body.tasks.map((t) => t.material_ids.length),
    [1, 1],
  )
  assert.deepEqual(
    body.tasks.map((t) => t.config.materialIds[0]),
    body.tasks.map((t) => t.material_ids[0]),
  )
})

test('an earlier episode is picked for the next clip, and a voice demo plays', async () => {
  const [first] = await listTasks()
  await page.getByTestId('new-clip').click()
  await page.getByTestId('clip-gate-pick').click()
  const picker = page.getByTestId('clip-material-picker')
  await picker.getByRole('button', { name: /第一集/ }).click()
  await picker.getByTestId('picker-confirm').click()

  const prev = page.getByTestId('prev-episode')
  await prev.getByRole('button', { name: '选择上集任务（0 / 1）' }).click()
  const episodes = page.getByTestId('prev-episode-picker')
  await episodes.getByTestId('prev-episode-option').nth(1).waitFor()
  const option = episodes.getByTestId('prev-episode-option').filter({ hasText: first.title })
  await option.click()
  assert.equal(await option.getAttribute('aria-pressed'), 'true')
  // A second click drops it again; the third keeps it.
  await option.click()
  await episodes.getByText('已选 0 / 1').waitFor()
  await option.click()
  await episodes.getByTestId('prev-episode-confirm').click()
  await prev.getByTestId('prev-episode-card').getByText(first.title).waitFor()
  await prev.getByRole('button', { name: '更换上集任务（1 / 1）' }).waitFor()

  // The default voice is not in this backend's catalogue: asking for its demo says so.
  await page.getByRole('tab', { name: '语音与配音' }).click()
  await page.getByRole('button', { name: '试听音色' }).click()
  await toast('音色不存在')
  assert.equal((await requests('/api/voice/106')).length, 1)
  await page.getByRole('button', { name: '试听音色' }).waitFor()

  // A voice from the library, then its demo through the card's play button.
  await page.getByTestId('clip-voice').click()
  const lib = page.getByTestId('voice-library')
  await lib.getByTestId('voice-card').nth(2).click()
  await lib.getByRole('button', { name: '确定使用' }).click()
  await page.getByRole('tab', { name: '语音与配音' }).click()
  // The library already knows the chosen voice's demo address, so the backend is not asked again.
  const asked = (await requests('/api/voice/3')).length
  await page.getByRole('button', { name: '试听音色' }).click()
  await page.getByRole('button', { name: '暂停试听' }).waitFor()
  for (let i = 0; i < 50 && !(await requests('/voice-demo/3.wav')).length; i++) await new Promise((r) => setTimeout(r, 100))
  assert.ok((await requests('/voice-demo/3.wav')).length > 0, 'the demo was fetched')
  await page.getByRole('button', { name: '暂停试听' }).click()
  await page.getByRole('button', { name: '试听音色' }).waitFor()
  await page.getByRole('button', { name: '试听音色' }).click()
  await page.getByRole('button', { name: '暂停试听' }).waitFor()
  assert.equal((await requests('/api/voice/3')).length, asked)
  await page.getByRole('button', { name: '暂停试听' }).click()

  await page.getByLabel('步骤确认').check()
  await page.getByTestId('clip-start').click()
  await toast('已提交智能剪辑任务')
  const sent = await requests('/api/clip/tasks', 'POST')
  const body = JSON.parse(sent[sent.length - 1].body)
  assert.deepEqual(body.tasks[0].prev_task_ids, [String(first.id)])
  assert.equal(body.tasks[0].config.voiceId, 3)
})

test('the task list shows rows with the artefact chips of each state', async () => {
  const [a, b, c] = await listTasks()
  await call('ClipTask', 'ReportClipProgress', a.id, { status: 'SUCCESS', msg: '导出完成', progress: 100, path: output, duration: 3 })
  await call('ClipTask', 'ReportClipProgress', b.id, { status: 'READY', msg: '处理完成', progress: 100, path: output, duration: 3 })
  await call('ClipTask', 'ReportClipProgress', c.id, { status: 'FAIL', msg: '合成失败', progress: 0, path: output, duration: 3 })
  const card = (id) => page.locator(`[data-task-id="${id}"]`)
  await card(c.id).getByTestId('task-status').getByText('剪辑失败').waitFor()

  await page.getByRole('button', { name: '列表视图' }).click()
  await page.locator('[data-testid=task-list][data-view=list]').waitFor()
  await card(a.id).getByTestId('task-bgm').getByText('BGM：—').waitFor()

  const chips = (id) =>
    card(id)
      .getByTestId('artefact-chips')
      .locator('[data-chip]')
      .evaluateAll((els) => els.map((e) => [e.dataset.chip, e.dataset.state, e.textContent.trim(), e.title]))
  const cases = [
    [a.id, [['script', 'done', '文案 ✓', ''], ['project', 'pending', '工程', ''], ['video', 'done', '成片 ✓', '']]],
    [
      b.id,
      [
        ['script', 'done', '文案 ✓', ''],
        ['project', 'pending', '工程', ''],
        ['video', 'stale', '成片 !', '当前成片是上一版：工程已重新处理过，重新导出后会用最新工程覆盖它'],
      ],
    ],
    [
      c.id,
      [
        ['script', 'done', '文案 ✓', ''],
        ['project', 'failed', '工程 ✕', ''],
        ['video', 'failed', '成片 ✕', '上一版成片仍在，本次剪辑失败。可调整参数后重新导出，或打开脚本编辑调整分镜'],
      ],
    ],
  ]
  for (const [id, want] of cases) assert.deepEqual(await chips(id), want, `task ${id}`)

  // The finished task's primary button opens its post-production settings; nothing is
  // switched on yet, so packaging asks for settings first, while saving goes through.
  await card(a.id).locator('button[data-action="package"]').click()
  const post = page.getByRole('dialog', { name: '后期包装' })
  await post.getByText(`${a.title} · 配置只影响包装版，不改变工程与净剪`).waitFor()
  await post.getByRole('button', { name: '立即开始' }).click()
  await toast('请先配置后期包装')
  await post.getByRole('button', { name: '保存', exact: true }).click()
  await toast('后期配置已保存')
  await post.waitFor({ state: 'detached' })
  const [saved] = await requests(`/api/clip/task/${a.id}/post-config`, 'POST')
  assert.equal(JSON.parse(saved.body).post.subtitle.mode, 'none')
  await card(a.id).getByTestId('task-more').click()
  await page.getByTestId('task-menu').getByText('即将上线').waitFor()
  await page.keyboard.press('Escape')
  await page.getByRole('button', { name: '网格视图' }).click()
  await page.locator('[data-testid=task-list][data-view=grid]').waitFor()
  assert.equal(await card(a.id).getByTestId('task-bgm').count(), 0)
})

test('the Dashboard charts the trend and reloads for another range', async () => {
  await goto('#/dashboard')
  await page.locator('[data-figure="tasks"]').getByTestId('figure-value').getByText('3', { exact: true }).waitFor()
  await page.locator('[data-figure="clips"]').getByTestId('figure-line').getByText('智能解说 3 · 文案成片 0 · 高光剪辑 0').waitFor()
  // Rates arrive in percent: both videos parsed, one task of three finished.
  await page.locator('[data-figure="materials"]').getByTestId('figure-line').getByText(/^已解析 100%｜本地存储占用 \d+KB$/).waitFor()
  await page.locator('[data-figure="tasks"]').getByTestId('figure-line').getByText(/成功率 33\.3%$/).waitFor()
  const box = await page.getByTestId('trend-chart').boundingBox()
  assert.ok(box && box.height > 200 && box.width > 200, JSON.stringify(box))
  const asked = async () =>
    (await requests('/api/dashboard/overview')).map((r) => new URLSearchParams(r.query).get('range'))
  await page.getByRole('tab', { name: '近30天' }).click()
  for (let i = 0; i < 50 && !(await asked()).includes('30d'); i++) await new Promise((r) => setTimeout(r, 100))
  assert.ok((await asked()).includes('30d'))
  // Each recent task shows its duration, or that it has none yet.
  const recent = page.getByTestId('recent-tasks').locator('[data-task-id]')
  await recent.nth(2).waitFor()
  assert.deepEqual((await recent.allTextContents()).map((t) => /00:03|待生成/.test(t)), [true, true, true])
})
