// The local-file route in a real browser: the UI's own pages show local media and fonts;
// a script in the page cannot read any other file by any spelling of its path; a page of
// another 127.0.0.1 port (same site, so the session cookie goes along) cannot load local
// media through either route.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { copyFileSync, mkdirSync, symlinkSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startOtherSite, startStack } from '../harness.mjs'
import { openStart } from '../steps.mjs'

let sandbox, stack, app, browser, media, fontsDir

before(async () => {
  sandbox = makeSandbox('local-files')
  media = join(sandbox.root, 'media')
  fontsDir = join(sandbox.root, 'fonts')
  mkdirSync(media, { recursive: true })
  mkdirSync(fontsDir, { recursive: true })
  const ffmpeg = (args) => execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args])
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=10', '-frames:v', '1', join(media, 'picture.png')])
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=10', '-t', '1', '-pix_fmt', 'yuv420p', join(media, 'clip.mp4')])
  writeFileSync(join(media, 'credentials.json'), '{"token":"very-secret-token"}')
  writeFileSync(join(media, 'notes.txt'), 'private notes')
  symlinkSync(join(media, 'notes.txt'), join(media, 'LINK.Mp4'))
  symlinkSync(join(media, 'credentials.json'), join(media, 'cred.png'))
  copyFileSync('/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf', join(fontsDir, 'DejaVuSans.ttf'))
  stack = await startStack(sandbox, { env: { CORVANTA_FONTS_DIR: fontsDir } })
  ;({ app, browser } = stack)
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

function openUi() {
  return openStart(browser, app.startUrl)
}

/** In the UI's page: the media server's address and the run's token, as the boot sequence reads them. */
function mediaAccess(page) {
  return page.evaluate(async () => {
    const r = await fetch('/media-base-url', { cache: 'no-store' })
    return { base: (await r.text()).trim(), token: r.headers.get('X-Corvanta-Media-Token') ?? '' }
  })
}

/** In a page: whether an image at `url` loads (its natural width), or 0. */
function imageWidth(page, url) {
  return page.evaluate(
    (u) =>
      new Promise((resolve) => {
        const img = new Image()
        img.onload = () => resolve(img.naturalWidth)
        img.onerror = () => resolve(0)
        img.src = u
      }),
    url,
  )
}

/** In a page: the video's width once its metadata loaded, or 0 when it fails. */
function videoWidth(page, url) {
  return page.evaluate(
    (u) =>
      new Promise((resolve) => {
        const v = document.createElement('video')
        v.muted = true
        v.preload = 'metadata'
        const timer = setTimeout(() => resolve(-1), 15000)
        v.onloadedmetadata = () => {
          clearTimeout(timer)
          resolve(v.videoWidth)
        }
        v.onerror = () => {
          clearTimeout(timer)
          resolve(0)
        }
        v.src = u
        document.body.appendChild(v)
      }),
    url,
  )
}

test("the UI's own page shows a local picture and video through both routes", async () => {
  const page = await openUi()
  const { base, token } = await mediaAccess(page)
  assert.match(base, /^http:\/\/127\.0\.0\.1:\d+$/)
  assert.match(token, /^[0-9a-f]{64}$/)
  const url = (root, path) => `${root}/localassets?file=${encodeURIComponent(path)}&token=${token}`
  for (const root of [base, '']) {
    assert.equal(await imageWidth(page, url(root, join(media, 'picture.png'))), 64, `picture via ${root || 'the UI'}`)
    assert.equal(await videoWidth(page, url(root, join(media, 'clip.mp4'))), 64, `video via ${root || 'the UI'}`)
  }
  await page.close()
})

test('a script in the page cannot read a non-media file by any spelling of its path', async () => {
  const page = await openUi()
  const { base, token } = await mediaAccess(page)
  const secret = join(media, 'credentials.json')
  const spellings = [
    encodeURIComponent(secret) + '%00.mp4',
    encodeURIComponent(secret) + '%2500.mp4',
    encodeURIComponent(secret) + '%0a.png',
    encodeURIComponent(secret + '.'),
    encodeURIComponent(join(media, 'LINK.Mp4')),
    encodeURIComponent(join(media, 'cred.png')),
    encodeURIComponent(join(media, 'sub', '..', 'credentials.json')) + '%00.jpg',
  ]
  const answers = await page.evaluate(
    async ({ roots, spellings, token }) => {
      const out = []
      for (const root of roots)
        for (const s of spellings) {
          const r = await fetch(`${root}/localassets?file=${s}&token=${token}`, { credentials: 'include' }).catch(
            (e) => ({ status: 'failed: ' + e.message, text: async () => '' }),
          )
          out.push({ root, s, status: r.status, body: await r.text() })
        }
      return out
    },
    { roots: [base, ''], spellings, token },
  )
  for (const a of answers) {
    // A refusal of the media server carries no CORS grant, so the page sees a failed fetch;
    // a served file would carry it and be read.
    const refused = a.status === 403 || a.status === 404 || (a.root !== '' && String(a.status).startsWith('failed'))
    assert.ok(refused, `${a.root} ${a.s}: ${a.status}`)
    assert.ok(!a.body.includes('very-secret-token') && !a.body.includes('private notes'), `${a.s} leaked`)
  }
  await page.close()
})

test('a page of another 127.0.0.1 port cannot load local media through either route', async () => {
  const page = await openUi()
  const { base, token } = await mediaAccess(page)
  await page.close()
  const picture = encodeURIComponent(join(media, 'picture.png'))
  const clip = encodeURIComponent(join(media, 'clip.mp4'))
  const other = await startOtherSite()
  try {
    const foreign = await browser.newPage()
    await foreign.goto(other.url)
    // The session cookie goes along (same site); without the run's token nothing loads.
    for (const root of [base, app.origin]) {
      assert.equal(await imageWidth(foreign, `${root}/localassets?file=${picture}`), 0, `picture via ${root}`)
      assert.equal(await imageWidth(foreign, `${root}/localassets?file=${picture}&token=guess`), 0)
      assert.equal(await videoWidth(foreign, `${root}/localassets?file=${clip}`), 0, `video via ${root}`)
    }
    // Even a page that learnt the token gets nothing through a script: its own Origin is refused.
    const status = await foreign.evaluate(
      (u) => fetch(u).then((r) => r.status, () => 'refused'),
      `${base}/localassets?file=${picture}&token=${token}`,
    )
    assert.ok(status === 'refused' || status === 403, String(status))
    await foreign.close()
  } finally {
    await other.close()
  }
})

test('the subtitle-font loader lists the catalogue as font faces the page loads', async () => {
  const page = await openUi()
  const { base, token } = await mediaAccess(page)
  const state = await page.evaluate(async () => {
    const fonts = window.__corvantaSubtitleFonts
    await fonts.load()
    return { options: fonts.state.options.map((o) => o.value), error: fonts.state.error }
  })
  assert.equal(state.error, '')
  assert.deepEqual(state.options, ['DejaVu Sans'])
  const css = await page.evaluate(() => document.getElementById('subtitle-font-faces')?.textContent ?? '')
  const src = `${base}/localassets?file=${encodeURIComponent(join(fontsDir, 'DejaVuSans.ttf'))}&token=${token}`
  assert.ok(css.includes('font-family: "DejaVu Sans"'), css)
  assert.ok(css.includes(`url("${src}")`), css)
  const loaded = await page.evaluate(async () => {
    const faces = await document.fonts.load('16px "DejaVu Sans"')
    return faces.map((f) => `${f.family.replace(/"/g, '')}:${f.status}`)
  })
  assert.deepEqual(loaded, ['DejaVu Sans:loaded'])
  await page.close()
})
