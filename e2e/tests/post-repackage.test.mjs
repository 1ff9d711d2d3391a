// Packaging a finished task again and quitting while the new version renders, against devcloud:
// after the next start the version made before is still the task's packaged video, on the card
// and in the task detail, and its file is where it was; the card also says why the new one is
// missing.
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startCorvanta, startStack } from '../harness.mjs'
import { addBackendTask, callBinding, logInDemo, makeVideo, openStart, waitForToast } from '../steps.mjs'

const S = 1_000_000
const SHOTS = process.env.CORVANTA_SHOTS_DIR
const SECONDS = 40
const INTERRUPTED = '上次退出软件时后期包装被中断，可重新发起后期包装'
const MASK = { enabled: true, regions: [{ x: 0, y: 80, width: 100, height: 10 }] }
let sandbox, stack, devcloud, app, browser, page, footage, taskId, restarted, first

/** Two shots of half the footage each, without narration or music. */
function project() {
  const half = SECONDS / 2
  const clip = (i) => ({
    id: `shot_${i + 1}`, timelineStart: i * half * S, timelineDuration: half * S, speed: 1, transitionIn: null, transitionOut: null,
    assetId: 'mat_1', materialId: 1, scriptIndex: i + 1, label: `镜头 ${i + 1}`, sourceIn: i * half * S, sourceOut: (i + 1) * half * S,
    audio: { enabled: true, volume: 100, fadeIn: 0, fadeOut: 0 }, text: '',
  })
  return {
    schema: 'corvanta.clip.project',
    version: 1,
    timebase: 1000000,
    id: `proj_${taskId}`,
    duration: SECONDS * S,
    canvas: { width: 320, height: 180, fps: '15/1', sampleRate: 48000, channelLayout: 'stereo', background: '#000000' },
    assets: [{ id: 'mat_1', kind: 'video', source: 'material', materialId: 1, path: footage, duration: SECONDS * S, hasAudio: true }],
    tracks: [
      { id: 'track_subtitle', kind: 'subtitle', role: 'subtitle', name: '字幕', enabled: true, locked: false, clips: [] },
      { id: 'track_overlay', kind: 'overlay', role: 'overlay', name: '叠加层', enabled: true, locked: false, clips: [] },
      { id: 'track_video_main', kind: 'video', role: 'main', name: '主视频', enabled: true, locked: false, clips: [clip(0), clip(1)] },
      { id: 'track_voice', kind: 'audio', role: 'voice', name: '配音', enabled: true, locked: false, clips: [] },
      { id: 'track_bgm', kind: 'audio', role: 'bgm', name: '背景音乐', enabled: true, locked: false, clips: [] },
    ],
    audioMix: { master: 100, voice: 100, bgm: 30, original: 100 },
    export: { container: 'mp4', videoCodec: 'h264', audioCodec: 'aac', crf: 18, preset: 'medium' },
    extensions: {},
  }
}

before(async () => {
  sandbox = makeSandbox('post-repackage')
  footage = join(sandbox.root, 'footage', '雨夜奔跑.mp4')
  makeVideo(footage, SECONDS, 440)
  stack = await startStack(sandbox, {
    beforeApp: async (cloud) => {
      taskId = await addBackendTask(cloud.url, { status: 'READY', exec_mode: 'manual', script_ready: true, project_ready: true })
    },
  })
  ;({ devcloud, app, browser } = stack)
  page = await openStart(browser, app.startUrl)
  await logInDemo(page)
  await callBinding(page, 'ClipTask', 'SaveClipProject', taskId, 1, JSON.stringify(project()), '')
  await callBinding(page, 'ClipTask', 'SaveClipPostConfig', taskId, { mask: MASK })
  await callBinding(page, 'ClipTask', 'RunGoal', taskId, 'export')
  for (let i = 0; ; i++) {
    const t = await task()
    if (t.status === 'SUCCESS' && t.path) break
    assert.notEqual(t.status, 'FAIL', t.msg)
    assert.ok(i < 600, 'the export did not finish')
    await new Promise((r) => setTimeout(r, 500))
  }
})

after(async () => {
  await restarted?.stop()
  await stack?.stop()
  sandbox?.cleanup()
})

async function admin(path) {
  return (await fetch(`${devcloud.url}${path}`)).json()
}

async function task() {
  return (await admin(`/admin/clip/task?id=${taskId}`)).task
}

/** The job's progress messages as devcloud received them. */
async function messages(jobId) {
  const { requests } = await admin(`/admin/requests?path=${encodeURIComponent(`/api/clip/post/${jobId}/progress`)}`)
  return requests.map((r) => (typeof r.body === 'string' ? JSON.parse(r.body) : r.body).msg)
}

const card = () => page.locator(`[data-task-id="${taskId}"]`)

/** Packages the task from its card's dialog with the settings saved for it. */
async function packageFromCard(label, submitted) {
  await page.goto(`${app.origin}/#/tasks`)
  await page.reload()
  const direct = card().locator('button[data-action="package"]')
  await direct.waitFor({ timeout: 30000 })
  assert.equal((await direct.innerText()).trim(), label)
  await direct.click()
  await page.getByRole('dialog', { name: '后期包装' }).getByRole('button', { name: '立即开始' }).click()
  await waitForToast(page, submitted)
}

test('a task packaged once is packaged again and the program quits while the new version renders', async () => {
  await packageFromCard('后期包装', '已提交后期包装')
  let post
  for (let i = 0; !(post?.ready && post.path); i++) {
    ;({ post } = await task())
    assert.notEqual(post?.status, 'FAIL', post?.msg)
    assert.ok(i < 600, 'the first package did not finish')
    await new Promise((r) => setTimeout(r, 500))
  }
  first = post
  assert.match(first.path, /-post-\d+\.mp4$/)
  assert.ok(existsSync(first.path), first.path)

  // New settings with a frame template, drawn frame by frame in the browser.
  await callBinding(page, 'ClipTask', 'SaveClipPostConfig', taskId, { mask: MASK, template: { templateId: 'title-card', params: { title: '再包装' } } })
  await packageFromCard('重新包装', '已提交重新包装')
  let jobId = 0
  for (let i = 0; !jobId; i++) {
    const { post: now } = await task()
    assert.notEqual(now?.status, 'FAIL', now?.msg)
    if (now?.job_id && now.job_id !== first.job_id && (await messages(now.job_id)).some((m) => /^正在渲染画面/.test(m))) jobId = now.job_id
    assert.ok(i < 600, 'the new package never rendered')
    if (!jobId) await new Promise((r) => setTimeout(r, 250))
  }
  // While the new version renders, the card tells how far it is, and the detail still plays
  // the version made before.
  await card().getByTestId('package-label').getByText(/^包装中 \d+%$/).waitFor({ timeout: 30000 })
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'repackage-card.png') })
  await card().getByTestId('task-title').click()
  const detail = page.getByTestId('task-detail')
  const src = await detail.getByTestId('detail-video').getAttribute('src')
  assert.ok(decodeURIComponent(src).includes(first.path), src)
  assert.equal(await app.stop(), 0)
}, { timeout: 600000 })

test('after the next start the earlier packaged video is still the task\'s, on the card and in the detail', async () => {
  restarted = await startCorvanta(sandbox, { workDir: stack.workDir, serverUrl: devcloud.url })
  let post
  for (let i = 0; i < 120 && post?.status !== 'FAIL'; i++) {
    ;({ post } = await task())
    if (post?.status !== 'FAIL') await new Promise((r) => setTimeout(r, 250))
  }
  assert.equal(post.status, 'FAIL', JSON.stringify(post))
  assert.equal(post.msg, INTERRUPTED)

  page = await openStart(browser, restarted.startUrl)
  await page.goto(`${restarted.origin}/#/tasks`)
  await card().getByTestId('package-label').waitFor({ timeout: 30000 })
  assert.equal(await card().getByTestId('package-label').innerText(), '包装版')
  assert.equal(await card().getByTestId('package-msg').innerText(), INTERRUPTED)

  await card().getByTestId('task-title').click()
  const detail = page.getByTestId('task-detail')
  const tab = detail.getByRole('button', { name: '后期包装', exact: true })
  assert.equal(await tab.isEnabled(), true, await tab.getAttribute('title'))
  await tab.click()
  const src = await detail.getByTestId('detail-video').getAttribute('src')
  assert.ok(decodeURIComponent(src).includes(first.path), src)
  // What the backend keeps, and the file itself.
  ;({ post } = await task())
  assert.equal(post.ready, true, JSON.stringify(post))
  assert.equal(post.path, first.path)
  assert.ok(existsSync(first.path), first.path)
}, { timeout: 120000 })
