// Burned subtitles under frame templates that crop the video: a slot whose shape differs from
// the video's shows it in cover fit, cut at two edges. In the packaged video every subtitle
// line lies whole inside the part of the video the slot shows, at its place there (10 % of
// that part's height from its bottom or top edge), for the blank landscape and portrait
// templates a user creates and for the built-in title card, with a mask band as well. The
// slot's box is measured in the template's own page; the frames are grabbed with ffmpeg at
// 1 s and 5 s. E2E_FRAME_GRABS names a folder that keeps the grabbed frames.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { copyFileSync, mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { callBinding, logInDemo, openStart } from '../steps.mjs'

let sandbox, stack, devcloud, browser, page
const S = 1000000
const SECONDS = 6
const FPS = 15

// Flat green footage with a tone: magenta pixels in a packaged frame are subtitle text.
function makeFlatVideo(path, width, height) {
  mkdirSync(dirname(path), { recursive: true })
  execFileSync('ffmpeg', [
    '-v', 'error', '-y',
    '-f', 'lavfi', '-i', `color=c=0x206030:size=${width}x${height}:rate=${FPS}`,
    '-f', 'lavfi', '-i', 'sine=frequency=440',
    '-t', String(SECONDS + 1), '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest',
    path,
  ])
}

before(async () => {
  sandbox = makeSandbox('post-subtitles')
  for (const [name, w, h] of [['横屏.mp4', 1280, 720], ['竖屏.mp4', 720, 1280]]) makeFlatVideo(join(sandbox.root, 'footage', name), w, h)
  stack = await startStack(sandbox)
  ;({ devcloud, browser } = stack)
  page = await openStart(browser, stack.app.startUrl)
  await logInDemo(page)
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

const call = (service, method, ...args) => callBinding(page, service, method, ...args)
const admin = async (path) => (await fetch(`${devcloud.url}${path}`)).json()
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

/** A task whose project (two subtitle lines over the whole footage) is exported on the desktop. */
async function exportedTask(file, width, height) {
  const path = join(sandbox.root, 'footage', file)
  const added = await call('Material', 'AddMaterials', {
    class_id: 0, type: 0, remarks: '', tags: [], parse_now: false, parse_type: 0, files: [{ path, name: file }],
  })
  const submitted = await call('ClipTask', 'SubmitClipTasks', [{
    clip_type: 'commentary', plan: '', exec_mode: 'confirm', material_ids: [added.list[0].id], estimated_seconds: 0,
    config: { aspect: width > height ? '16:9' : '9:16', resolution: '720p', fps: FPS },
  }])
  const id = submitted.tasks[0].id
  const clip = (cid, start, dur, extra) => ({ id: cid, timelineStart: start * S, timelineDuration: dur * S, speed: 1, transitionIn: null, transitionOut: null, ...extra })
  const lines = ['字幕应当完整地出现在画面里', '第二句字幕也在画面之内']
  const project = {
    schema: 'corvanta.clip.project', version: 1, timebase: S, id: `proj_${id}`, duration: SECONDS * S,
    canvas: { width, height, fps: `${FPS}/1`, sampleRate: 48000, channelLayout: 'stereo', background: '#000000' },
    assets: [{ id: 'mat_1', kind: 'video', source: 'material', path, duration: (SECONDS + 1) * S, hasAudio: true }],
    tracks: [
      { id: 'track_subtitle', kind: 'subtitle', role: 'subtitle', name: '字幕', enabled: true, locked: false,
        clips: lines.map((text, i) => clip(`sub_${i}`, i * 3, 3, { scriptIndex: i + 1, sourceIn: 0, sourceOut: 0, text })) },
      { id: 'track_video_main', kind: 'video', role: 'main', name: '主视频', enabled: true, locked: false,
        clips: lines.map((text, i) => clip(`shot_${i}`, i * 3, 3, {
          assetId: 'mat_1', scriptIndex: i + 1, sourceIn: i * 3 * S, sourceOut: (i + 1) * 3 * S,
          audio: { enabled: false, volume: 0, fadeIn: 0, fadeOut: 0 }, text,
        })) },
    ],
    audioMix: { master: 100, voice: 100, bgm: 30, original: 100 },
    export: { container: 'mp4', videoCodec: 'h264', audioCodec: 'aac', crf: 18, preset: 'medium' },
    extensions: {},
  }
  await call('ClipTask', 'SaveClipProject', id, 1, JSON.stringify(project), '')
  await call('ClipTask', 'RunGoal', id, 'export')
  for (let i = 0; ; i++) {
    const t = await call('ClipTask', 'GetClipTask', id)
    if (t.status === 'SUCCESS' && t.path) return id
    assert.notEqual(t.status, 'FAIL', t.msg)
    assert.ok(i < 600, 'the export did not finish')
    await sleep(500)
  }
}

/** Packages the task with `post` and answers the packaged video's path. */
async function packaged(taskId, post) {
  const before = (await admin(`/admin/clip/task?id=${taskId}`)).task.post?.job_id ?? 0
  await call('ClipTask', 'SaveClipPostConfig', taskId, post)
  await call('ClipTask', 'RunGoal', taskId, 'package')
  for (let i = 0; ; i++) {
    const { task } = await admin(`/admin/clip/task?id=${taskId}`)
    const job = task.post
    if (job && job.job_id !== before && job.status === 'SUCCESS') return job.path
    assert.ok(!(job && job.job_id !== before && job.status === 'FAIL'), `${job?.msg}\n${stack.app.stderr().slice(-3000)}`)
    assert.ok(i < 600, 'the post job did not finish')
    await sleep(500)
  }
}

/** The box of the template's video slot on its canvas, measured in the template's own page. */
async function slotBox(templateId, width, height) {
  const { html } = await call('PostTemplate', 'GetPostTemplateSource', templateId)
  // A picture in the slot, as the scene puts the video there (a broken image is laid out as
  // its alternative text).
  const pixel = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7'
  const p = await browser.newPage({ viewport: { width, height } })
  try {
    await p.setContent(html.replaceAll('{{image}}', pixel))
    return await p.evaluate((src) => {
      const el = document.querySelector('[data-slot="video"]') || document.querySelector(`img[src="${src}"]`)
      const r = el.getBoundingClientRect()
      return { x: r.left, y: r.top, width: r.width, height: r.height }
    }, pixel)
  } finally {
    await p.close()
  }
}

/** The frame at `seconds` as RGB bytes; kept as a PNG under E2E_FRAME_GRABS when that is set. */
function grab(video, seconds, width, height, name) {
  if (process.env.E2E_FRAME_GRABS) {
    mkdirSync(process.env.E2E_FRAME_GRABS, { recursive: true })
    const png = join(sandbox.root, `${name}.png`)
    execFileSync('ffmpeg', ['-v', 'error', '-y', '-ss', String(seconds), '-i', video, '-frames:v', '1', png])
    copyFileSync(png, join(process.env.E2E_FRAME_GRABS, `${name}.png`))
  }
  return execFileSync('ffmpeg', [
    '-v', 'error', '-ss', String(seconds), '-i', video, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-',
  ], { maxBuffer: 64 * 1024 * 1024 }).subarray(0, width * height * 3)
}

/** The bounding box of the magenta (subtitle) pixels of a frame. */
function subtitleBox(rgb, width, height) {
  let x1 = width, y1 = height, x2 = -1, y2 = -1, n = 0
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 3
      if (rgb[i] > 190 && rgb[i + 1] < 90 && rgb[i + 2] > 190) {
        n++
        x1 = Math.min(x1, x); x2 = Math.max(x2, x); y1 = Math.min(y1, y); y2 = Math.max(y2, y)
      }
    }
  return { n, x1, y1, x2, y2 }
}

test('burned subtitles lie whole inside the part of the video each template shows', async () => {
  await call('PostTemplate', 'CreatePostTemplate', { sourceId: '', name: '横屏空白', width: 1920, height: 1080, id: 'blank-landscape' })
  await call('PostTemplate', 'CreatePostTemplate', { sourceId: '', name: '竖屏空白', width: 1080, height: 1920, id: 'blank-portrait' })
  const landscape = await exportedTask('横屏.mp4', 1280, 720)
  const portrait = await exportedTask('竖屏.mp4', 720, 1280)

  // Each template crops the video at two edges: top and bottom of a 16:9 video in the wide
  // stage (about 2.35:1), of a 9:16 video in the portrait stages, the sides of a 16:9 video
  // in the title card's stage.
  const cases = [
    { template: 'blank-landscape', canvas: [1920, 1080], task: landscape, position: 'bottom' },
    { template: 'blank-landscape', canvas: [1920, 1080], task: landscape, position: 'top' },
    { template: 'blank-portrait', canvas: [1080, 1920], task: portrait, position: 'bottom' },
    { template: 'blank-portrait', canvas: [1080, 1920], task: portrait, position: 'top' },
    { template: 'title-card', canvas: [1080, 1920], task: portrait, position: 'bottom' },
    { template: 'title-card', canvas: [1080, 1920], task: portrait, position: 'top' },
    { template: 'title-card', canvas: [1080, 1920], task: landscape, position: 'bottom' },
  ]
  for (const c of cases) {
    const [W, H] = c.canvas
    const slot = await slotBox(c.template, W, H)
    const video = await packaged(c.task, {
      subtitle: { mode: 'burn', style: { size: 48, color: '#ff00ff', strokeColor: '#000000', position: c.position, positionY: 10 } },
      mask: { enabled: true, regions: [{ y: 45, height: 10, width: 90, effect: 'gaussian' }] },
      template: { enabled: true, templateId: c.template, params: {} },
    })
    const name = `${c.template}-${c.task === landscape ? '16x9' : '9x16'}-${c.position}`
    for (const at of [1, 5]) {
      const box = subtitleBox(grab(video, at, W, H, `${name}-${at}s`), W, H)
      const where = `${name} at ${at} s: subtitle ${JSON.stringify(box)}, slot ${JSON.stringify(slot)}`
      assert.ok(box.n > 100, `no subtitle: ${where}`)
      // Inside the slot on every side, off its edges (a line cut by the crop touches one).
      assert.ok(box.x1 > slot.x + 0.02 * slot.width && box.x2 < slot.x + 0.98 * slot.width, `sides: ${where}`)
      assert.ok(box.y1 > slot.y + 0.03 * slot.height && box.y2 < slot.y + 0.97 * slot.height, `cut: ${where}`)
      // At its place: the line's edge about 10 % of the slot's height from the slot's edge.
      const gap = c.position === 'bottom' ? slot.y + slot.height - box.y2 : box.y1 - slot.y
      assert.ok(gap > 0.06 * slot.height && gap < 0.16 * slot.height, `place: ${where}`)
    }
  }
}, { timeout: 900000 })
