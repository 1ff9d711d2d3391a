// Clip tasks in a real browser against devcloud, as a new user meets them: a clip submitted
// from the Materials page through the configuration dialog with a saved and re-applied
// preset, the task moving to finished on the Tasks page from websocket events, the console
// reordering a clip, saving and exporting again, the result playing in the detail dialog,
// revealed through a stand-in file manager on the session bus and copied to the Desktop,
// and the Dashboard counting it.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack, stop } from '../harness.mjs'
import { addBackendTask, callBinding, importFolder, logInDemo, makeVideo, openStart, waitForToast } from '../steps.mjs'

const here = dirname(fileURLToPath(import.meta.url))
let sandbox, stack, devcloud, app, browser, page, bus, fileManager, footage, output, fmLog, taskId

/** Starts a child and resolves with the first stdout line `pick` accepts. */
function startChild(cmd, args, env, pick) {
  const child = spawn(cmd, args, { env, stdio: ['ignore', 'pipe', 'inherit'] })
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${cmd} did not start`)), 15000)
    createInterface({ input: child.stdout }).on('line', (line) => {
      const v = pick(line)
      if (v !== undefined) {
        clearTimeout(timer)
        resolve({ child, value: v })
      }
    })
    child.on('exit', (code) => reject(new Error(`${cmd} exited with ${code}`)))
  })
}

before(async () => {
  sandbox = makeSandbox('clip-tasks')
  footage = join(sandbox.root, 'footage')
  makeVideo(join(footage, '原片.mp4'), 6, 440)
  output = join(sandbox.root, 'output', '解说成片.mp4')
  makeVideo(output, 4, 660)
  mkdirSync(join(sandbox.home, 'Desktop'), { recursive: true })
  fmLog = join(sandbox.root, 'file-manager.log')

  const env = { ...process.env, ...sandbox.env }
  bus = await startChild(
    'dbus-daemon',
    ['--session', '--nofork', `--address=unix:path=${join(sandbox.root, 'bus')}`, '--print-address=1'],
    env,
    (line) => (line.startsWith('unix:') ? line.trim() : undefined),
  )
  const busEnv = { DBUS_SESSION_BUS_ADDRESS: bus.value }
  fileManager = await startChild('/usr/bin/python3', [join(here, '..', 'file-manager-standin.py'), fmLog], { ...env, ...busEnv }, (l) =>
    l === 'ready' ? true : undefined,
  )
  stack = await startStack(sandbox, { env: busEnv })
  ;({ devcloud, app, browser } = stack)
  page = await openStart(browser, app.startUrl)
})

after(async () => {
  await stack?.stop()
  if (fileManager) await stop(fileManager.child)
  if (bus) await stop(bus.child)
  sandbox?.cleanup()
})

const toast = (text) => waitForToast(page, text)

const call = (service, method, ...args) => callBinding(page, service, method, ...args)

async function requests(path) {
  return (await (await fetch(`${devcloud.url}/admin/requests?path=${encodeURIComponent(path)}`)).json()).requests
}

async function goto(hash) {
  await page.evaluate((h) => {
    location.hash = h
  }, hash)
}

test('the demo user logs in, imports a video and parses it', async () => {
  await logInDemo(page)
  await importFolder(page, footage, 1)
})

test('a clip is configured from the Materials page with a saved and re-applied preset, and submitted', async () => {
  const card = page.getByTestId('material-card').first()
  const dialog = page.getByTestId('clip-dialog')
  await card.getByRole('button', { name: '智能解说' }).click()
  await dialog.waitFor()
  await page.getByTestId('clip-materials').getByText('原片').waitFor()
  // The first script model is chosen once the list arrives.
  await page.waitForFunction(() => document.querySelector('[data-testid=model-select]')?.disabled === false)

  // A voice from the library, the confirm mode, and the form saved as a preset.
  await page.getByRole('tab', { name: '语音与配音' }).click()
  await page.getByTestId('clip-voice').click()
  const lib = page.getByTestId('voice-library')
  await lib.getByTestId('voice-card').nth(1).click()
  const chosen = ((await lib.getByText(/已选择：\S+/).textContent()) ?? '').replace('已选择：', '').trim()
  await lib.getByRole('button', { name: '确定使用' }).click()
  await page.getByRole('tab', { name: '语音与配音' }).click()
  await page.getByTestId('voice-name').getByText(chosen, { exact: true }).waitFor()
  await page.getByLabel('步骤确认').check()
  await page.getByTestId('preset-button').click()
  await page.getByTestId('preset-menu').getByText('还没有历史配置。').waitFor()
  await page.getByRole('button', { name: '保存当前配置…' }).click()
  await page.getByTestId('preset-name').fill('悬疑解说')
  await page.getByTestId('preset-save').click()
  await toast('已保存「悬疑解说」')
  await page.keyboard.press('Escape')
  await dialog.waitFor({ state: 'detached' })

  // Reopened, the dialog starts from the defaults; the preset brings the voice back.
  await card.getByRole('button', { name: '智能解说' }).click()
  await page.getByRole('tab', { name: '语音与配音' }).click()
  await page.getByTestId('voice-name').getByText('解说女声', { exact: true }).waitFor()
  await page.getByTestId('preset-button').click()
  await page.getByTestId('preset-menu').getByText('悬疑解说').click()
  await toast('已应用「悬疑解说」')
  await page.getByTestId('voice-name').getByText(chosen, { exact: true }).waitFor()
  assert.equal(await page.getByTestId('preset-button').textContent().then((t) => t.trim()), '悬疑解说')
  assert.equal(await page.getByTestId('clip-materials').locator('li').count(), 1, 'the preset keeps the chosen materials')

  await page.getByTestId('clip-start').click()
  await toast('已提交智能剪辑任务')
  await dialog.waitFor({ state: 'detached' })
  const [sent] = await requests('/api/clip/tasks')
  const body = JSON.parse(sent.body)
  assert.equal(body.tasks.length, 1)
  assert.equal(body.tasks[0].exec_mode, 'confirm')
  assert.equal(body.tasks[0].config.voiceName, chosen)
  const { list } = await call('ClipTask', 'ListClipTasks', { Statuses: [], ClipType: '', Keyword: '', Sort: '', Page: 1, Size: 8 })
  taskId = list[0].id
})

test('the task moves to finished on the Tasks page from websocket events', async () => {
  await goto('#/tasks')
  const card = page.locator(`[data-task-id="${taskId}"]`)
  await card.getByTestId('task-status').getByText('分镜已生成').waitFor()
  // The storyboard the backend wrote is edited and saved as a script.
  await card.locator('[data-action="script-edit"]').click()
  const first = page.getByTestId('script-rows').locator('textarea').first()
  await first.fill('开场：主角登场')
  await page.getByTestId('script-save').click()
  await toast('脚本已保存')
  const [script] = await requests(`/api/clip/task/${taskId}/script`)
  assert.equal(JSON.parse(script.body).script.segments[0].text, '开场：主角登场')
  await page.keyboard.press('Escape')
  // The desktop's clip road saves the project and reports the finished video.
  const project = {
    schema: 'corvanta.clip.project',
    version: 1,
    timebase: 1000000,
    duration: 6000000,
    canvas: { width: 320, height: 180, fps: '15/1', sampleRate: 48000, channelLayout: 'stereo', background: '#000000' },
    assets: [{ id: 'mat_1', kind: 'video', source: 'material', path: join(footage, '原片.mp4'), duration: 6000000 }],
    tracks: [
      { id: 'track_subtitle', kind: 'subtitle', role: 'subtitle', name: '字幕', enabled: true, locked: false, clips: [] },
      {
        id: 'track_video_main',
        kind: 'video',
        role: 'main',
        name: '主视频',
        enabled: true,
        locked: false,
        clips: [
          { id: 'shot_1', assetId: 'mat_1', scriptIndex: 1, label: '镜头 1', timelineStart: 0, timelineDuration: 2000000, sourceIn: 0, sourceOut: 2000000, speed: 1 },
          { id: 'shot_2', assetId: 'mat_1', scriptIndex: 2, label: '镜头 2', timelineStart: 2000000, timelineDuration: 4000000, sourceIn: 2000000, sourceOut: 6000000, speed: 1 },
        ],
      },
    ],
    post: { subtitle: { mode: 'none' } },
  }
  await call('ClipTask', 'SaveClipProject', taskId, 1, JSON.stringify(project), '')
  await call('ClipTask', 'ReportClipProgress', taskId, { status: 'SUCCESS', msg: '导出完成', progress: 100, path: output, duration: 4 })
  await toast('导出完成')
  await card.getByTestId('task-status').getByText('导出完成').waitFor()
  // A finished task offers its folder among the produce actions of its menu.
  await card.getByTestId('task-more').click()
  await page.getByTestId('task-menu').locator('[data-action="reveal"]').waitFor()
  await page.keyboard.press('Escape')

  // A post text that is not a JSON object is refused before anything is sent.
  const before = (await requests(`/api/clip/task/${taskId}/project`)).length
  const refused = await page.evaluate(
    (id) => window.__corvantaBindings.ClipTask.SaveClipProject(id, 1, '{}', '[]').then(() => '', (e) => e.message),
    taskId,
  )
  assert.equal(refused, '后期配置格式无效，无法保存')
  assert.equal((await requests(`/api/clip/task/${taskId}/project`)).length, before)
})

test('the console moves a clip, saves the project and exports again', async () => {
  await goto(`#/tasks/${taskId}/console`)
  const clips = page.getByTestId('main-clip')
  await clips.nth(1).waitFor()
  assert.deepEqual(await clips.evaluateAll((els) => els.map((e) => e.dataset.clipId)), ['shot_1', 'shot_2'])
  const box = await clips.first().boundingBox()
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
  await page.mouse.down()
  await page.mouse.move(box.x + box.width / 2 + 120, box.y + box.height / 2, { steps: 6 })
  await page.mouse.move(box.x + box.width / 2 + 240, box.y + box.height / 2, { steps: 6 })
  await page.mouse.up()
  await page.getByTestId('console-dirty').waitFor()
  assert.deepEqual(await clips.evaluateAll((els) => els.map((e) => e.dataset.clipId)), ['shot_2', 'shot_1'])

  await page.getByTestId('console-save').click()
  await toast('工程已保存')
  await page.getByTestId('console-dirty').waitFor({ state: 'detached' })
  const saved = JSON.parse(await call('ClipTask', 'GetClipProject', taskId))
  const main = saved.tracks.find((t) => t.role === 'main').clips
  assert.deepEqual(main.map((c) => [c.id, c.timelineStart]), [['shot_2', 0], ['shot_1', 4000000]])

  await page.getByTestId('console-export').click()
  await toast('已提交导出')
  assert.equal((await requests(`/api/clip/task/${taskId}/export`)).length, 1)
})

test('the result plays in the task detail dialog, is revealed and copied to the Desktop', async () => {
  // The export asked for above runs on the desktop; its end is awaited, so that the finished
  // video of the earlier run, reported again here, is the task's last word.
  const ends = async () =>
    (await requests(`/api/clip/task/${taskId}/progress`)).filter((r) => ['SUCCESS', 'FAIL'].includes(JSON.parse(r.body).status)).length
  for (let i = 0; i < 300 && (await ends()) < 2; i++) await new Promise((r) => setTimeout(r, 100))
  await call('ClipTask', 'ReportClipProgress', taskId, { status: 'SUCCESS', msg: '导出完成', progress: 100, path: output, duration: 4 })
  await goto('#/tasks')
  const card = page.locator(`[data-task-id="${taskId}"]`)
  await card.getByTestId('task-status').getByText('导出完成').waitFor()
  await card.getByTestId('task-title').click()
  const detail = page.getByTestId('task-detail')
  await detail.waitFor()
  const played = await detail.getByTestId('detail-video').evaluate(async (v) => {
    if (v.readyState < 1) await new Promise((r) => v.addEventListener('loadedmetadata', r, { once: true }))
    v.muted = true
    await v.play()
    await new Promise((r) => setTimeout(r, 800))
    return { duration: v.duration, time: v.currentTime, width: v.videoWidth }
  })
  assert.ok(played.duration > 3.5 && played.duration < 4.5, JSON.stringify(played))
  assert.ok(played.time > 0, JSON.stringify(played))

  await detail.getByTestId('detail-reveal').click()
  for (let i = 0; i < 50 && !existsSync(fmLog); i++) await new Promise((r) => setTimeout(r, 100))
  const calls = readFileSync(fmLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l))
  assert.equal(calls[0].method, 'ShowItems')
  assert.equal(decodeURIComponent(calls[0].uris[0]), `file://${output}`)

  await detail.getByTestId('detail-copy').click()
  await toast('已复制到桌面')
  const copy = join(sandbox.home, 'Desktop', '解说成片.mp4')
  assert.ok(existsSync(copy))
  assert.deepEqual(readFileSync(copy), readFileSync(output))
  await page.keyboard.press('Escape')
})

test('the Dashboard counts the task in its figures', async () => {
  await goto('#/dashboard')
  const tasks = page.locator('[data-figure="tasks"]')
  await tasks.getByTestId('figure-value').getByText('1', { exact: true }).waitFor()
  await page.locator('[data-figure="clips"]').getByTestId('figure-value').getByText('1', { exact: true }).waitFor()
  await page.getByTestId('recent-tasks').locator(`[data-task-id="${taskId}"]`).waitFor()
})

/** A task devcloud reports as clipping, with no job of this desktop behind it. */
async function clippingTask() {
  return addBackendTask(devcloud.url, { status: 'CLIP', clip_type: 'single', exec_mode: 'auto' })
}

async function force(rule) {
  await fetch(`${devcloud.url}/admin/force`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(rule),
  })
}

/** From now on, every text a toast shows is kept in window.__toastsSeen. */
async function recordToasts() {
  await page.evaluate(() => {
    window.__toastsSeen = []
    const keep = () =>
      document.querySelectorAll('[data-sonner-toast]').forEach((t) => {
        if (!window.__toastsSeen.includes(t.textContent)) window.__toastsSeen.push(t.textContent)
      })
    new MutationObserver(keep).observe(document.body, { subtree: true, childList: true, characterData: true })
  })
}

async function cancelClip(id) {
  await goto('#/dashboard')
  await goto('#/tasks')
  const card = page.locator(`[data-task-id="${id}"]`)
  await card.locator('[data-action="cancel-clip"]').click()
  await page.getByRole('alertdialog').getByRole('button', { name: '取消剪辑' }).click()
}

test('a cancel answered before its call returns shows no late "已提交取消"', async () => {
  const id = await clippingTask()
  // The backend's answer arrives while the call still waits on its last request.
  await force({ method: 'GET', path: `/api/clip/task/${id}`, delay_ms: 2500, times: 2 })
  await recordToasts()
  const started = Date.now()
  await cancelClip(id)
  await toast('已取消剪辑')
  while (Date.now() - started < 16000) await new Promise((r) => setTimeout(r, 500))
  const seen = await page.evaluate(() => window.__toastsSeen)
  assert.ok(seen.some((t) => t.includes('正在取消剪辑')), JSON.stringify(seen))
  assert.ok(!seen.some((t) => t.includes('已提交取消')), JSON.stringify(seen))
})

test('a cancel with no answer within 10 s says it was submitted', async () => {
  const id = await clippingTask()
  // The cancel report is taken without the backend announcing anything.
  await force({
    method: 'POST',
    path: `/api/clip/task/${id}/progress`,
    status: 200,
    body: '{"code":0,"msg":"ok","data":null}',
    content_type: 'application/json',
    times: 1,
  })
  await page.locator('[data-sonner-toast]', { hasText: '已提交取消' }).waitFor({ state: 'detached' })
  await cancelClip(id)
  const started = Date.now()
  await toast('已提交取消', 15000)
  assert.ok(Date.now() - started > 8000)
})
