// Post-production end to end against devcloud: a clip task submitted in automatic mode with
// burned subtitles and a frame template runs the desktop's whole clip road from devcloud's
// "clip.run" instruction; its post job renders the exported video in the headless browser,
// devcloud records the job as succeeded, and the Tasks page hears of it through "clip.post".
// The packaged video is checked frame by frame with ffmpeg.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { callBinding, logInDemo, openStart } from '../steps.mjs'

let sandbox, stack, devcloud, app, browser, page, footage, taskId

// A flat blue picture with a tone: any light pixel in a packaged frame was drawn by post-production.
function makeFlatVideo(path, seconds) {
  mkdirSync(dirname(path), { recursive: true })
  execFileSync('ffmpeg', [
    '-v', 'error', '-y',
    '-f', 'lavfi', '-i', 'color=c=0x2040c0:size=360x640:rate=25',
    '-f', 'lavfi', '-i', 'sine=frequency=440',
    '-t', String(seconds), '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest',
    path,
  ])
}

function probe(path) {
  const out = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,width,height:format=duration', '-of', 'json', path])
  return JSON.parse(out.toString())
}

// Two frames a second, as RGB bytes scaled to width × height.
function frames(path, width, height) {
  const all = execFileSync('ffmpeg', [
    '-v', 'error', '-i', path, '-vf', `fps=2,scale=${width}:${height}`, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-',
  ], { maxBuffer: 512 * 1024 * 1024 })
  const size = width * height * 3
  const out = []
  for (let at = 0; at + size <= all.length; at += size) out.push(all.subarray(at, at + size))
  return out
}

// Pixels of rows [y0, y1) matching `test` (r, g, b).
function countPixels(rgb, width, y0, y1, match) {
  let n = 0
  for (let y = y0; y < y1; y++)
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 3
      if (match(rgb[i], rgb[i + 1], rgb[i + 2])) n++
    }
  return n
}

before(async () => {
  sandbox = makeSandbox('post')
  footage = join(sandbox.root, 'footage', '纯色原片.mp4')
  makeFlatVideo(footage, 60)
  stack = await startStack(sandbox)
  ;({ devcloud, app, browser } = stack)
  page = await openStart(browser, app.startUrl)
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

const call = (service, method, ...args) => callBinding(page, service, method, ...args)

async function admin(path) {
  return (await fetch(`${devcloud.url}${path}`)).json()
}

test('a clip task with post-production ends in a packaged video with subtitles and a frame template', async () => {
  await logInDemo(page)

  const added = await call('Material', 'AddMaterials', {
    class_id: 0, type: 0, remarks: '', tags: [], parse_now: false, parse_type: 0,
    files: [{ path: footage, name: '纯色原片.mp4' }],
  })
  assert.equal(added.list.length, 1, JSON.stringify(added))

  // The Tasks page is open while the road runs, as a user would follow it.
  await page.evaluate(() => { location.hash = '#/tasks' })
  const submitted = await call('ClipTask', 'SubmitClipTasks', [{
    clip_type: 'commentary', plan: '', exec_mode: 'auto', material_ids: [added.list[0].id], estimated_seconds: 0,
    config: {
      aspect: '9:16', resolution: '720p', fps: 25, voiceId: 3,
      post: {
        subtitle: { mode: 'burn', style: { size: 72, color: '#ffffff' } },
        template: { templateId: 'title-card', params: { title: '端到端标题' } },
      },
    },
  }])
  taskId = submitted.tasks[0].id

  // The road: prepare, export, then the package step asks devcloud for the post job. Only a
  // "clip.post" success reaching the Tasks page raises the notice.
  const notice = page.locator('[data-sonner-toast]', { hasText: '后期包装完成' }).first().waitFor({ timeout: 600000 }).then(() => null, (e) => e)
  let task
  for (let i = 0; i < 300; i++) {
    ;({ task } = await admin(`/admin/clip/task?id=${taskId}`))
    if (task.status === 'FAIL' || ['SUCCESS', 'FAIL'].includes(task.post?.status)) break
    await new Promise((r) => setTimeout(r, 2000))
  }
  assert.equal(task.status, 'SUCCESS', `${task.msg}\n${app.stderr?.() ?? ''}`)
  assert.equal(task.post?.status, 'SUCCESS', `${JSON.stringify(task.post)}\n${app.stderr?.() ?? ''}`)
  const missed = await Promise.race([notice, new Promise((r) => setTimeout(() => r('no notice within 30 s'), 30000))])
  assert.equal(missed, null, `${missed}; app exit ${app.child.exitCode} ${app.child.signalCode}\n${app.stderr().slice(-4000)}`)
  assert.equal(task.post.ready, true)
  const packaged = task.post.path
  assert.ok(packaged.endsWith(`-post-${task.post.job_id}.mp4`), packaged)
  const progress = (await admin(`/admin/requests?path=${encodeURIComponent(`/api/clip/post/${task.post.job_id}/progress`)}`)).requests
    .map((r) => (typeof r.body === 'string' ? JSON.parse(r.body) : r.body))
  const last = progress[progress.length - 1]
  assert.equal(last.status, 'SUCCESS')
  assert.equal(last.module_results.template.id, 'title-card')
  assert.deepEqual(last.module_results.template.canvas, [1080, 1920])
  assert.equal(last.module_results.subtitle.mode, 'burn')
  // Frame progress moves forward only, one report per changed percentage.
  const rendered = progress.filter((p) => /^正在渲染画面 \d+\/\d+$/.test(p.msg)).map((p) => p.progress)
  assert.ok(rendered.length > 1 && rendered.at(-1) === 90, JSON.stringify(rendered))
  for (let i = 1; i < rendered.length; i++) assert.ok(rendered[i] > rendered[i - 1], JSON.stringify(rendered))

  // The template's canvas, its dark header with the light title, and the burned subtitle over
  // the flat footage in the middle of the frame, where the video slot is.
  const info = probe(packaged)
  const video = info.streams.find((s) => s.codec_type === 'video')
  assert.deepEqual([video.width, video.height], [1080, 1920])
  assert.ok(info.streams.some((s) => s.codec_type === 'audio'))
  // Every half second after the title has risen: the dark header (its declared top 16 %) with
  // the light title; over the flat footage in the stage between header and caption (the
  // bottom 14 %), light pixels only where a subtitle is burned.
  const light = (r, g, b) => r > 180 && g > 180 && b > 180
  const packagedFrames = frames(packaged, 540, 960).slice(3)
  const headerEnd = Math.round(960 * 0.16), captionStart = Math.round(960 * 0.86)
  assert.ok(packagedFrames.length > 10)
  for (const rgb of packagedFrames) {
    assert.ok(countPixels(rgb, 540, 0, 40, (r, g, b) => r < 40 && g < 40 && b < 50) > 540 * 40 * 0.6, 'the dark header')
    assert.ok(countPixels(rgb, 540, 0, headerEnd, light) > 100, 'the title')
    assert.ok(countPixels(rgb, 540, captionStart, 960, light) > 100, 'the caption')
  }
  const withSubtitle = packagedFrames.filter((rgb) => countPixels(rgb, 540, headerEnd, captionStart - 12, light) > 100).length
  assert.ok(withSubtitle >= packagedFrames.length / 4, `subtitles burned in ${withSubtitle} of ${packagedFrames.length} frames`)
  for (const rgb of frames(task.path, 90, 160)) assert.equal(countPixels(rgb, 90, 0, 160, light), 0, 'the exported video is flat')
}, { timeout: 720000 })
