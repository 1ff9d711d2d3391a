// Re-exporting a finished task from the Tasks page against devcloud: the confirmation says
// the new version replaces the video and the earlier one is not kept, and that is what
// happens once the new export is complete and the task points at it.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { addBackendTask, callBinding, logInDemo, openStart, waitForToast } from '../steps.mjs'

const S = 1_000_000
let sandbox, stack, devcloud, app, browser, page, footage, taskId

function media(path, args) {
  mkdirSync(dirname(path), { recursive: true })
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args, path])
  return path
}

/** Two shots of 2 s from the footage, without narration or music. */
function project() {
  const clip = (id, start, dur, extra) => ({ id, timelineStart: start * S, timelineDuration: dur * S, speed: 1, transitionIn: null, transitionOut: null, ...extra })
  return {
    schema: 'corvanta.clip.project',
    version: 1,
    timebase: 1000000,
    id: `proj_${taskId}`,
    duration: 4 * S,
    canvas: { width: 320, height: 180, fps: '15/1', sampleRate: 48000, channelLayout: 'stereo', background: '#000000' },
    assets: [{ id: 'mat_1', kind: 'video', source: 'material', materialId: 1, path: footage, duration: 6 * S, hasAudio: true }],
    tracks: [
      { id: 'track_subtitle', kind: 'subtitle', role: 'subtitle', name: '字幕', enabled: true, locked: false, clips: [] },
      { id: 'track_overlay', kind: 'overlay', role: 'overlay', name: '叠加层', enabled: true, locked: false, clips: [] },
      { id: 'track_video_main', kind: 'video', role: 'main', name: '主视频', enabled: true, locked: false,
        clips: [0, 2].map((s, i) => clip(`shot_${i + 1}`, s, 2, { assetId: 'mat_1', materialId: 1, scriptIndex: i + 1, label: `镜头 ${i + 1}`, sourceIn: s * S, sourceOut: (s + 2) * S, audio: { enabled: true, volume: 100, fadeIn: 0, fadeOut: 0 }, text: '' })) },
      { id: 'track_voice', kind: 'audio', role: 'voice', name: '配音', enabled: true, locked: false, clips: [] },
      { id: 'track_bgm', kind: 'audio', role: 'bgm', name: '背景音乐', enabled: true, locked: false, clips: [] },
    ],
    audioMix: { master: 100, voice: 100, bgm: 30, original: 100 },
    export: { container: 'mp4', videoCodec: 'h264', audioCodec: 'aac', crf: 18, preset: 'medium' },
    extensions: {},
    post: { subtitle: { mode: 'none' }, mask: { enabled: false } },
  }
}

before(async () => {
  sandbox = makeSandbox('reexport')
  footage = media(join(sandbox.root, 'footage', '雨夜奔跑.mp4'), [
    '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=15', '-f', 'lavfi', '-i', 'sine=frequency=440',
    '-t', '6', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest',
  ])
  stack = await startStack(sandbox, {
    beforeApp: async (cloud) => {
      taskId = await addBackendTask(cloud.url, { status: 'READY', exec_mode: 'manual', script_ready: true, project_ready: true })
    },
  })
  ;({ devcloud, app, browser } = stack)
  page = await openStart(browser, app.startUrl)
  await logInDemo(page)
  await callBinding(page, 'ClipTask', 'SaveClipProject', taskId, 1, JSON.stringify(project()), '')
  await page.goto(`${app.origin}/#/tasks`)
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

const card = () => page.getByTestId('task-card').filter({ hasText: `剪辑任务 #${taskId}` })

async function task() {
  return (await (await fetch(`${devcloud.url}/admin/clip/task?id=${taskId}`)).json()).task
}

async function exportedOtherThan(earlier) {
  for (let i = 0; i < 240; i++) {
    const t = await task()
    if (t.status === 'SUCCESS' && t.path && t.path !== earlier) return t.path
    assert.notEqual(t.status, 'FAIL', t.msg)
    await new Promise((r) => setTimeout(r, 500))
  }
  assert.fail('the export did not finish')
}

/** Clicks a card action, from its buttons or its "更多操作" menu. */
async function action(label) {
  await card().getByTestId('task-status').waitFor()
  const button = card().getByRole('button', { name: label, exact: true })
  if (await button.count()) return button.first().click()
  await card().getByTestId('task-more').click()
  await page.getByRole('menuitem', { name: label }).click()
}

const manifestOf = (video) => video.replace(/\.mp4$/, '.timeline.json')

test('a re-export replaces the video: the earlier one goes once the new one is the task\'s', async () => {
  await action('导出视频')
  await waitForToast(page, '已提交导出')
  const first = await exportedOtherThan('')
  assert.ok(existsSync(first) && existsSync(manifestOf(first)), first)

  // The list as the backend now has it.
  await page.reload()
  await card().waitFor()
  await action('重新导出')
  const confirm = page.getByRole('alertdialog')
  await confirm.getByText('当前成片会在导出完成后被新一版覆盖，原有输出不再保留。').waitFor()
  await confirm.getByRole('button', { name: '重新导出' }).click()
  await waitForToast(page, '已提交导出')
  const second = await exportedOtherThan(first)

  assert.ok(existsSync(second) && existsSync(manifestOf(second)), second)
  // The earlier files go once the backend has taken the new path, just after it shows there.
  for (const deadline = Date.now() + 10000; (existsSync(first) || existsSync(manifestOf(first))) && Date.now() < deadline; ) {
    await new Promise((r) => setTimeout(r, 100))
  }
  assert.equal(existsSync(first), false, `the earlier video ${first} is still there`)
  assert.equal(existsSync(manifestOf(first)), false)
  // The card plays the new version.
  await page.waitForFunction(
    ([id, path]) => [...document.querySelectorAll('[data-testid=task-card]')].some((c) => c.textContent.includes(`#${id}`) && (c.querySelector('video')?.src ?? '').includes(encodeURIComponent(path))),
    [taskId, second],
    { timeout: 30000 },
  )
})
