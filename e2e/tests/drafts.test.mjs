// A Jianying draft exported from the Tasks page against devcloud, then the processing caches
// cleared from the preferences: the draft keeps every media file it names, its synthesised
// narration included.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { addBackendTask, callBinding, logInDemo, makeVideo, openStart, waitForToast } from '../steps.mjs'

const S = 1_000_000
let sandbox, stack, devcloud, app, browser, page, footage, library, taskId, narration

before(async () => {
  sandbox = makeSandbox('drafts')
  footage = join(sandbox.root, 'footage', '原片.mp4')
  makeVideo(footage, 4, 440)
  library = join(sandbox.root, 'drafts')
  mkdirSync(library, { recursive: true })
  stack = await startStack(sandbox)
  ;({ devcloud, app, browser } = stack)
  page = await openStart(browser, app.startUrl)
  await logInDemo(page)
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

const call = (service, method, ...args) => callBinding(page, service, method, ...args)

/** Every "path" member of a document, however deep. */
function paths(value, out = []) {
  if (Array.isArray(value)) for (const v of value) paths(v, out)
  else if (value && typeof value === 'object')
    for (const [k, v] of Object.entries(value)) {
      if (k === 'path' && typeof v === 'string' && v) out.push(v)
      paths(v, out)
    }
  return out
}

test('a finished task with synthesised narration is exported as a draft', async () => {
  const settings = await call('Settings', 'GetSettings')
  await call('Settings', 'SaveSettings', { ...settings, draft_root_dir: library })
  // Two lines of narration, synthesised by the program into its voice cache.
  const texts = ['第一句开场', '第二句收尾']
  const voices = []
  for (const text of texts) voices.push(await call('ClipTask', 'SynthesizeVoice', text, 1, 1, 1))
  narration = voices.map((v) => v.path)
  for (const p of narration) assert.match(p, /data\/cache\/tts\//)

  taskId = await addBackendTask(devcloud.url, {
    status: 'SUCCESS', exec_mode: 'manual', path: footage, script_ready: true, project_ready: true,
  })
  const clip = (id, assetId, start, dur, extra = {}) => ({
    id, assetId, timelineStart: start * S, timelineDuration: dur * S, sourceIn: 0, sourceOut: dur * S, speed: 1, ...extra,
  })
  const project = {
    schema: 'corvanta.clip.project',
    version: 1,
    timebase: S,
    duration: 4 * S,
    canvas: { width: 320, height: 180, fps: '15/1', sampleRate: 48000, channelLayout: 'stereo', background: '#000000' },
    assets: [
      { id: 'mat_1', kind: 'video', source: 'material', path: footage, duration: 4 * S },
      ...voices.map((v, i) => ({ id: `tts_${i + 1}`, kind: 'audio', source: 'tts', path: v.path, duration: Math.round(v.duration * S) })),
    ],
    tracks: [
      { id: 'track_video_main', kind: 'video', role: 'main', name: '主视频', enabled: true, locked: false, clips: [clip('shot_1', 'mat_1', 0, 4)] },
      { id: 'track_voice', kind: 'audio', role: 'voice', name: '配音', enabled: true, locked: false,
        clips: voices.map((v, i) => clip(`voice_${i + 1}`, `tts_${i + 1}`, i * 2, Math.min(2, v.duration), { scriptIndex: i + 1, text: texts[i] })) },
    ],
    post: { subtitle: { mode: 'none' } },
  }
  await call('ClipTask', 'SaveClipProject', taskId, 1, JSON.stringify(project), '')

  await page.goto(`${app.origin}/#/tasks`)
  const card = page.locator(`[data-task-id="${taskId}"]`)
  await card.getByTestId('task-more').click()
  await page.getByTestId('task-menu').locator('[data-action="draft"]').click()
  await waitForToast(page, '剪映草稿已导出', 60000)
})

test('clearing the caches leaves every media file of the draft in place', async () => {
  const drafts = readdirSync(library).filter((n) => !n.startsWith('.'))
  assert.equal(drafts.length, 1)
  const folder = join(library, drafts[0])

  await page.getByRole('button', { name: '设置中心' }).click()
  const dialog = page.getByRole('dialog', { name: '偏好设置' })
  await dialog.getByRole('tab', { name: '存储' }).click()
  await dialog.getByRole('button', { name: '清理缓存' }).click()
  const confirm = page.getByRole('alertdialog', { name: '清理全部处理缓存？' })
  assert.match(await confirm.textContent(), /剪映草稿不受影响/)
  await confirm.getByRole('button', { name: '清理缓存' }).click()
  await waitForToast(page, '缓存已清理')
  for (const p of narration) assert.ok(!existsSync(p), `the cache was cleared: ${p}`)

  const named = paths(JSON.parse(readFileSync(join(folder, 'draft_content.json'), 'utf8')))
  assert.ok(named.includes(footage), named.join('\n'))
  assert.equal(named.filter((p) => p.startsWith(folder + '/')).length, narration.length, named.join('\n'))
  for (const p of named) assert.ok(existsSync(p), `the draft names a missing file: ${p}`)
  // The synthesised narration is what its name says.
  for (const p of named.filter((p) => p.startsWith(folder + '/'))) {
    const format = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=format_name', '-of', 'csv=p=0', p]).toString().trim()
    assert.deepEqual([p.endsWith('.mp3'), format], [true, 'mp3'], p)
  }
})
