// The clip console and the script editor in a real browser against devcloud: a task's
// project with shots, narration, subtitles and music is reordered, undone and redone,
// trimmed, split, saved and exported again in the console, with thumbnails and
// waveforms drawn from the real files; then one narration is rewritten and synthesised
// again in the script editor and the project saved with the new voice.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { callBinding, openStart, waitForToast } from '../steps.mjs'

const S = 1_000_000
let sandbox, stack, devcloud, app, browser, page, footage, taskId

function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...args])
}

function media(path, args) {
  mkdirSync(dirname(path), { recursive: true })
  ffmpeg(...args, path)
  return path
}

const call = (service, method, ...args) => callBinding(page, service, method, ...args)

async function requests(path) {
  return (await (await fetch(`${devcloud.url}/admin/requests?path=${encodeURIComponent(path)}`)).json()).requests
}

const toast = (text) => waitForToast(page, text)

async function until(what, check, ms = 60000) {
  for (const end = Date.now() + ms; !(await check()); ) {
    assert.ok(Date.now() < end, what)
    await new Promise((r) => setTimeout(r, 300))
  }
}

const savedProject = async () => JSON.parse(await call('ClipTask', 'GetClipProject', taskId))
const mainOf = (p) => p.tracks.find((t) => t.role === 'main').clips
const voiceOf = (p) => p.tracks.find((t) => t.role === 'voice').clips

/** Three shots of 2 s, 3 s and 2 s, each with a 1.5 s narration and a subtitle, over looping music. */
function project(root) {
  const spans = [[0, 2], [2, 3], [5, 2]]
  const voices = spans.map((_, i) =>
    media(join(root, 'voices', `v${i + 1}.wav`), ['-f', 'lavfi', '-i', `sine=frequency=${300 + i * 200}:duration=1.5`]),
  )
  const music = media(join(root, 'music.wav'), ['-f', 'lavfi', '-i', 'sine=frequency=520:duration=3'])
  const texts = ['第一句开场', '第二句转折', '第三句收尾']
  const clip = (id, start, dur, extra) => ({ id, timelineStart: start * S, timelineDuration: dur * S, speed: 1, transitionIn: null, transitionOut: null, ...extra })
  return {
    schema: 'corvanta.clip.project',
    version: 1,
    timebase: 1000000,
    id: `proj_${taskId}`,
    duration: 7 * S,
    canvas: { width: 320, height: 180, fps: '15/1', sampleRate: 48000, channelLayout: 'stereo', background: '#000000' },
    assets: [
      { id: 'mat_1', kind: 'video', source: 'material', materialId: 1, path: footage, duration: 8 * S, hasAudio: true },
      ...voices.map((path, i) => ({ id: `tts_${i + 1}`, kind: 'audio', source: 'tts', path, duration: 1.5 * S, tts: { text: texts[i], voiceId: 1, voiceType: 1, speed: 1 } })),
      { id: 'bgm_1', kind: 'audio', source: 'file', path: music, duration: 3 * S },
    ],
    tracks: [
      { id: 'track_subtitle', kind: 'subtitle', role: 'subtitle', name: '字幕', enabled: true, locked: false,
        clips: spans.map(([s, d], i) => clip(`sub_${i + 1}`, s, d, { scriptIndex: i + 1, sourceIn: 0, sourceOut: 0, text: texts[i] })) },
      { id: 'track_overlay', kind: 'overlay', role: 'overlay', name: '叠加层', enabled: true, locked: false, clips: [] },
      { id: 'track_video_main', kind: 'video', role: 'main', name: '主视频', enabled: true, locked: false,
        clips: spans.map(([s, d], i) => clip(`shot_${i + 1}`, s, d, { assetId: 'mat_1', materialId: 1, scriptIndex: i + 1, label: `镜头 ${i + 1}`, sourceIn: s * S, sourceOut: (s + d) * S, audio: { enabled: false, volume: 0, fadeIn: 0, fadeOut: 0 }, text: texts[i] })) },
      { id: 'track_voice', kind: 'audio', role: 'voice', name: '配音', enabled: true, locked: false,
        clips: spans.map(([s], i) => clip(`voice_${i + 1}`, s, 1.5, { assetId: `tts_${i + 1}`, scriptIndex: i + 1, sourceIn: 0, sourceOut: 1.5 * S, audio: { enabled: true, volume: 100, fadeIn: 0, fadeOut: 0 }, text: texts[i] })) },
      { id: 'track_bgm', kind: 'audio', role: 'bgm', name: '背景音乐', enabled: true, locked: false,
        clips: [clip('bgm_1', 0, 7, { assetId: 'bgm_1', sourceIn: 0, sourceOut: 3 * S, audio: { enabled: true, volume: 30, fadeIn: 0, fadeOut: 0, loop: true } })] },
    ],
    audioMix: { master: 100, voice: 100, bgm: 30, original: 100 },
    export: { container: 'mp4', videoCodec: 'h264', audioCodec: 'aac', crf: 18, preset: 'medium' },
    extensions: {},
    post: { subtitle: { mode: 'none' }, mask: { enabled: false } },
  }
}

before(async () => {
  sandbox = makeSandbox('clip-console')
  footage = media(join(sandbox.root, 'footage', '原片.mp4'), [
    '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=15', '-f', 'lavfi', '-i', 'sine=frequency=440',
    '-t', '8', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest',
  ])
  stack = await startStack(sandbox)
  ;({ devcloud, app, browser } = stack)
  page = await openStart(browser, app.startUrl, { viewport: { width: 1440, height: 1000 } })
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

test('a logged-in user has a finished task with a project', async () => {
  await page.getByTestId('auth-dialog').waitFor()
  await page.getByLabel('手机号码').fill('13800000000')
  await page.getByLabel('登录密码').fill('corvanta-demo')
  await Promise.all([page.waitForEvent('load', { timeout: 15000 }), page.getByRole('button', { name: '登 录' }).click()])
  await page.getByTestId('account-menu').waitFor({ timeout: 30000 })

  const materialId = await page.evaluate(async (path) => {
    const m = window.__corvantaBindings.Material
    const added = await m.AddMaterials({ class_id: 0, type: 0, remarks: '', tags: [], parse_now: false, parse_type: 0, files: [{ path, name: '原片.mp4' }] })
    const id = added.list[0].id
    await m.StartMaterialParse(id)
    return id
  }, footage)
  await until('the material was not parsed', () =>
    page.evaluate(async (id) => {
      const r = await window.__corvantaBindings.Material.ListMaterials({ ClassID: 0, Keyword: '', ParseStatus: 2, Duration: '', Sort: 'time', Page: 1, Size: 20 })
      return (r.list ?? []).some((m) => m.id === id)
    }, materialId),
  )
  const sent = await call('ClipTask', 'SubmitClipTasks', [
    { clip_type: 'commentary', plan: 'single', exec_mode: 'confirm', material_ids: [materialId], prev_task_ids: [], config: { voiceId: 1, voiceName: '解说女声', voiceMode: 'tts', speed: 1 }, estimated_seconds: 60 },
  ])
  taskId = sent.tasks[0].id
  await until('the script was not generated', async () => (await call('ClipTask', 'GetClipTask', taskId)).script_ready)
  await call('ClipTask', 'SaveClipProject', taskId, 1, JSON.stringify(project(sandbox.root)), '')
  await call('ClipTask', 'ReportClipProgress', taskId, { status: 'SUCCESS', msg: '导出完成', progress: 100, path: footage, duration: 8 })
})

test('the console reorders, undoes, trims and splits clips, saves and exports again', async () => {
  await page.evaluate((id) => (location.hash = `#/tasks/${id}/console`), taskId)
  const clips = page.getByTestId('main-clip')
  await clips.nth(2).waitFor()
  const order = () => clips.evaluateAll((els) => els.map((e) => e.dataset.clipId))
  // Frames and waveforms come from the real files.
  await clips.first().locator('img').first().waitFor({ timeout: 30000 })
  await page.getByTestId('voice-clip').first().getByTestId('clip-wave').locator('span').first().waitFor({ timeout: 30000 })
  await page.getByTestId('bgm-clip').getByTestId('clip-wave').locator('span').first().waitFor({ timeout: 30000 })

  // The monitor plays the footage under the advancing playhead.
  await page.getByTestId('console-play').click()
  await page.waitForFunction(() => {
    const v = document.querySelector('[data-testid=console-preview]')
    return v && v.currentTime > 0.3 && !v.paused
  }, null, { timeout: 15000 })
  await page.getByTestId('console-play').click()
  assert.notEqual(await page.getByTestId('console-time').textContent(), '00:00.00 / 00:07.00')
  await page.keyboard.press('Home')

  // Dragging the first shot past the middle of the second puts it second.
  const box = await clips.first().boundingBox()
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2)
  await page.mouse.down()
  await page.mouse.move(box.x + box.width / 2 + 100, box.y + box.height / 2, { steps: 5 })
  await page.getByTestId('drop-marker').waitFor()
  await page.mouse.move(box.x + box.width / 2 + 200, box.y + box.height / 2, { steps: 5 })
  await page.mouse.up()
  await page.getByTestId('console-dirty').waitFor()
  assert.deepEqual(await order(), ['shot_2', 'shot_1', 'shot_3'])
  await page.keyboard.press('Control+z')
  assert.deepEqual(await order(), ['shot_1', 'shot_2', 'shot_3'])
  await page.keyboard.press('Control+Shift+z')
  assert.deepEqual(await order(), ['shot_2', 'shot_1', 'shot_3'])

  // Trimming the last shot's end by 14 px (0.233 s at 60 px/s) snaps to 0.2 s.
  const edge = await page.locator('[data-clip-id="shot_3"] [data-testid="trim-end"]').boundingBox()
  await page.mouse.move(edge.x + edge.width / 2, edge.y + edge.height / 2)
  await page.mouse.down()
  await page.mouse.move(edge.x + edge.width / 2 - 7, edge.y + edge.height / 2, { steps: 3 })
  await page.mouse.move(edge.x + edge.width / 2 - 14, edge.y + edge.height / 2, { steps: 3 })
  await page.mouse.up()

  // A cut 0.1 s into a shot is refused; one in its middle splits it.
  const ruler = await page.getByTestId('timeline-ruler').boundingBox()
  await page.locator('[data-clip-id="shot_2"]').click()
  await page.mouse.click(ruler.x + 0.1 * 60, ruler.y + ruler.height / 2)
  await page.keyboard.press('s')
  await toast('切点太靠近片段边缘，换一个位置再试')
  await page.mouse.click(ruler.x + 1.5 * 60, ruler.y + ruler.height / 2)
  await page.keyboard.press('s')
  await page.locator('[data-clip-id="shot_2b"]').waitFor()
  assert.deepEqual(await order(), ['shot_2', 'shot_2b', 'shot_1', 'shot_3'])

  // Delete removes the selected subtitle; undo brings it back.
  await page.locator('[data-clip-id="sub_1"]').click()
  await page.keyboard.press('Delete')
  await toast('已删除片段')
  await page.locator('[data-clip-id="sub_1"]').waitFor({ state: 'detached' })
  await page.keyboard.press('Control+z')
  await page.locator('[data-clip-id="sub_1"]').waitFor()

  // The last narration is rewritten in the inspector and synthesised again.
  await page.locator('[data-clip-id="voice_3"]').click()
  await page.getByTestId('inspector-title').getByText('第三句收尾').waitFor()
  await page.getByTestId('inspector-text').fill('最后一句改写')
  await page.getByTestId('inspector-resynth').click()
  await toast('配音已重新合成')
  // Ordinary subtitles are switched on in the post-production settings.
  await page.getByTestId('console-post').click()
  await page.getByRole('switch', { name: '普通字幕' }).click()
  await page.getByRole('button', { name: '完成' }).click()

  await page.getByTestId('console-save').click()
  await toast('工程已保存')
  await page.getByTestId('console-dirty').waitFor({ state: 'detached' })
  const saved = await savedProject()
  assert.deepEqual(
    mainOf(saved).map((c) => [c.id, c.timelineStart / S, c.timelineDuration / S, c.sourceIn / S, c.sourceOut / S]),
    [
      ['shot_2', 0, 1.5, 2, 3.5],
      ['shot_2b', 1.5, 1.5, 3.5, 5],
      ['shot_1', 3, 2, 0, 2],
      ['shot_3', 5, 1.8, 5, 6.8],
    ],
  )
  assert.equal(saved.duration, 6.8 * S)
  assert.equal(saved.manualEdited, true)
  // The narration travelled with its shot.
  assert.equal(voiceOf(saved).find((c) => c.id === 'voice_1').timelineStart, 3 * S)
  const renewed = saved.assets.find((a) => a.id === voiceOf(saved).find((c) => c.id === 'voice_3').assetId)
  assert.equal(renewed.tts.text, '最后一句改写')
  assert.ok(existsSync(renewed.path) && !renewed.path.includes('voices'), renewed.path)
  assert.equal(saved.post.subtitle.mode, 'burn')
  // The post configuration goes beside the project, the burned style built from the subtitle track.
  const sentPost = JSON.parse((await requests(`/api/clip/task/${taskId}/project`)).filter((r) => r.method === 'POST').at(-1).body).config_post
  assert.equal(sentPost.subtitle.mode, 'burn')
  assert.equal(sentPost.subtitle.style.font, 'Noto Sans SC')
  assert.deepEqual(sentPost.mask, { enabled: false, regions: [], referenceTime: 0 })

  await page.getByTestId('console-export').click()
  await toast('已提交导出')
  assert.equal((await requests(`/api/clip/task/${taskId}/export`)).length, 1)
  // The page waits out the export and then shows the editor again.
  await page.getByTestId('console-preparing').getByText('正在导出成片').waitFor()
  await clips.nth(3).waitFor({ timeout: 120000 })
})

test('the script editor synthesises a rewritten narration again and saves it into the project', async () => {
  // The export asked for above runs for real; the editor closes while a task is being
  // processed, so it opens once that run is over.
  await until('the export did not end', async () =>
    !['CLIP', 'VOICEOK', 'EDITING', 'COMPOUND'].includes((await call('ClipTask', 'GetClipTask', taskId)).status), 180000)
  await call('ClipTask', 'ReportClipProgress', taskId, { status: 'SUCCESS', msg: '导出完成', progress: 100, path: footage, duration: 8 })
  await page.evaluate(() => (location.hash = '#/tasks'))
  const card = page.locator(`[data-task-id="${taskId}"]`)
  await card.getByTestId('task-status').getByText('导出完成').waitFor()
  // A finished task keeps script editing among the edit actions of its menu.
  await card.getByTestId('task-more').click()
  await page.getByTestId('task-menu').locator('[data-action="script-edit"]').click()
  const rows = page.getByTestId('script-row')
  await rows.nth(3).waitFor()
  await page.getByTestId('script-header').getByText('工程编辑').waitFor()

  // The first row is the first half of the second shot; its voice is voice_2.
  const row = rows.first()
  await row.locator('textarea').fill('重写后的第二句')
  await row.getByTestId('row-stale').waitFor()
  const before = (await requests('/api/tts/realtime')).length
  await row.getByTestId('row-resynth').click()
  await toast('配音已重新合成')
  await row.getByTestId('row-stale').waitFor({ state: 'detached' })
  const sent = (await requests('/api/tts/realtime')).slice(before)
  assert.equal(sent.length, 1)
  assert.match(sent[0].body, /重写后的第二句/)

  await page.getByTestId('script-save').click()
  await toast('工程已保存')
  const saved = await savedProject()
  const voice = voiceOf(saved).find((c) => c.id === 'voice_2')
  const asset = saved.assets.find((a) => a.id === voice.assetId)
  assert.equal(asset.tts.text, '重写后的第二句')
  assert.ok(existsSync(asset.path) && !asset.path.includes('voices'), asset.path)
  assert.equal(voice.sourceIn, 0)
  assert.equal(voice.sourceOut, voice.timelineDuration)
  assert.equal(asset.duration, voice.timelineDuration)
  assert.equal(mainOf(saved)[0].text, '重写后的第二句')
  await page.keyboard.press('Escape')
})

test('a narration removed by clearing the cache reaches the console as a missing file, not a blocked request', async () => {
  const saved = await savedProject()
  const voice = voiceOf(saved).find((c) => c.id === 'voice_2')
  const gone = saved.assets.find((a) => a.id === voice.assetId).path
  assert.ok(existsSync(gone), gone)

  await page.getByRole('button', { name: '设置中心' }).click()
  const dialog = page.getByRole('dialog', { name: '偏好设置' })
  await dialog.getByRole('tab', { name: '存储' }).click()
  await dialog.getByRole('button', { name: '清理缓存' }).click()
  await page.getByRole('alertdialog', { name: '清理全部处理缓存？' }).getByRole('button', { name: '清理缓存' }).click()
  await toast('缓存已清理')
  assert.ok(!existsSync(gone), `the cache was cleared: ${gone}`)
  await page.keyboard.press('Escape')

  const logged = []
  const listen = (m) => logged.push(m.text())
  page.on('console', listen)
  await page.evaluate(() => (location.hash = '#/tasks'))
  await page.evaluate((id) => (location.hash = `#/tasks/${id}/console`), taskId)
  await page.getByTestId('main-clip').nth(2).waitFor()
  // The other narration still draws its wave; the removed one is reported by its path.
  await until('the missing narration was not reported', async () => logged.some((t) => t.includes('音频文件已不存在') && t.includes(gone)), 30000)
  page.off('console', listen)
  assert.deepEqual(logged.filter((t) => /CORS|Access-Control/i.test(t)), [])
})
