// A broken video file imported with "立即解析" against devcloud: the notice says in one
// sentence what is wrong (ffprobe's words go to the log), the card shows the failed state
// with "重新解析" and the header's figures count it so, a list that failed to load says so on
// the page until "重新加载", and a notice with a very long text stays within the window.
import assert from 'node:assert/strict'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { logInDemo, openStart, submitFolderImport } from '../steps.mjs'

const SHOTS = process.env.CORVANTA_SHOTS_DIR
let sandbox, stack, devcloud, app, browser, page, folder

before(async () => {
  sandbox = makeSandbox('broken-material')
  folder = join(sandbox.root, '素材夹')
  mkdirSync(folder, { recursive: true })
  writeFileSync(join(folder, '损坏文件.mp4'), 'x\n')
  stack = await startStack(sandbox)
  ;({ devcloud, app, browser } = stack)
  page = await openStart(browser, app.startUrl, { viewport: { width: 1280, height: 720 } })
  await logInDemo(page)
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

/** Waits until the header's figures (全部素材, 已解析, 解析中, 待解析) have counted up to `want`. */
async function waitForFigures(want) {
  await page.waitForFunction(
    (w) => {
      const shown = [...document.querySelectorAll('[data-testid=materials-stats] p.tabular-nums')].map((p) => Number(p.textContent))
      return JSON.stringify(shown) === JSON.stringify(w)
    },
    want,
  )
}

/** The toast's box lies inside the window, its title included, once it has slid in. */
async function assertWithinWindow(toast) {
  const { width, height } = page.viewportSize()
  let box = await toast.boundingBox()
  for (let i = 0; i < 50; i++) {
    await new Promise((r) => setTimeout(r, 100))
    const next = await toast.boundingBox()
    if (next.y === box.y && next.height === box.height) break
    box = next
  }
  const title = await toast.locator('[data-title]').boundingBox()
  for (const b of [box, title]) {
    assert.ok(b.y >= 0 && b.x >= 0, JSON.stringify(b))
    assert.ok(b.y + b.height <= height && b.x + b.width <= width, `${JSON.stringify(b)} in ${width}×${height}`)
  }
}

test('a broken video fails its parse in one sentence and its card shows the failure', async () => {
  await submitFolderImport(page, folder)

  const toast = page.locator('[data-sonner-toast]', { hasText: '解析准备失败' }).first()
  await toast.waitFor({ timeout: 60000 })
  assert.equal(await toast.locator('[data-description]').innerText(), '读取素材信息失败：文件已损坏或不是可识别的视频')
  const shown = await toast.innerText()
  for (const raw of ['ffprobe', 'exit status', 'Invalid data', 'moov']) assert.ok(!shown.includes(raw), shown)
  await assertWithinWindow(toast)

  const card = page.getByTestId('material-card').filter({ hasText: '损坏文件' })
  await card.getByTestId('material-status').getByText('解析失败', { exact: true }).waitFor()
  await card.getByTestId('material-parse').getByText('重新解析').waitFor()
  // The backend still counts it as waiting; the header counts it as its card shows it.
  await waitForFigures([1, 0, 0, 0])
  if (SHOTS) await page.screenshot({ path: join(SHOTS, '1-broken-material.png') })
  // What ffprobe said is in the log.
  assert.match(app.stderr(), /\[素材\] 解析准备失败 material=\d+: 读取素材信息失败：.*Invalid data found/)

  // The failed state outlasts a visit to another page and the list loads it brings.
  await page.getByRole('link', { name: /任务中心/ }).first().click()
  await page.getByRole('link', { name: /素材库/ }).first().click()
  await card.getByTestId('material-status').getByText('解析失败', { exact: true }).waitFor()
  await waitForFigures([1, 0, 0, 0])

  // Submitting it again is what the button offers; it fails the same way.
  await page.waitForFunction(() => document.querySelectorAll('[data-sonner-toast]').length === 0, null, { timeout: 30000 })
  await card.getByTestId('material-parse').click()
  await page.locator('[data-sonner-toast]', { hasText: '已重新开始解析' }).first().waitFor()
  await page.locator('[data-sonner-toast]', { hasText: '解析准备失败' }).first().waitFor({ timeout: 60000 })
  await card.getByTestId('material-status').getByText('解析失败', { exact: true }).waitFor()
})

test('the card and the detail sheet show the same failed state with its reason', async () => {
  const reason = '读取素材信息失败：文件已损坏或不是可识别的视频'
  const card = page.getByTestId('material-card').filter({ hasText: '损坏文件' })
  await card.getByTestId('material-parse-msg').getByText(reason, { exact: true }).waitFor()
  assert.equal(await card.getByTestId('material-status').getAttribute('title'), reason)

  await card.getByTestId('material-title').click()
  const sheet = page.getByTestId('material-detail')
  await sheet.getByTestId('material-status').getByText('解析失败', { exact: true }).waitFor()
  assert.equal(await sheet.getByTestId('material-parse-msg').innerText(), reason)
  // The file is no video: a note stands where the player would be.
  await sheet.getByTestId('material-detail-unplayable').getByText('无法预览该文件').waitFor()
  if (SHOTS) await page.screenshot({ path: join(SHOTS, '1-broken-material-detail.png') })
  await page.keyboard.press('Escape')
  await sheet.waitFor({ state: 'detached' })
})

test('a list that failed to load says so on the page, and 重新加载 brings it back', async () => {
  await fetch(`${devcloud.url}/admin/force`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path: '/api/materials', status: 200, body: JSON.stringify({ code: 1, msg: '素材服务维护中', data: null }), times: 1 }),
  })
  await page.getByRole('link', { name: /任务中心/ }).first().click()
  await page.getByRole('link', { name: /素材库/ }).first().click()
  const failed = page.getByTestId('materials-error')
  await failed.getByText('素材服务维护中', { exact: true }).waitFor()
  assert.equal(await page.getByText('没有匹配的素材').count(), 0)
  assert.equal(await page.getByTestId('material-card').count(), 0)

  await failed.getByRole('button', { name: '重新加载' }).click()
  await page.getByTestId('material-card').filter({ hasText: '损坏文件' }).waitFor()
  assert.equal(await failed.count(), 0)
})

test('a notice with a very long text stays within the window', async () => {
  const long = '素材列表暂时无法读取，'.repeat(400)
  await fetch(`${devcloud.url}/admin/force`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ path: '/api/materials', status: 200, body: JSON.stringify({ code: 1, msg: long, data: null }), times: 1 }),
  })
  // Any reload of the list asks for it: a visit to another page and back.
  await page.getByRole('link', { name: /任务中心/ }).first().click()
  await page.getByRole('link', { name: /素材库/ }).first().click()
  const toast = page.locator('[data-sonner-toast]', { hasText: '素材列表暂时无法读取' }).first()
  await toast.waitFor()
  await assertWithinWindow(toast)
  // The whole text is there, to be scrolled through.
  assert.equal((await toast.locator('[data-title]').innerText()).length, long.length)
  if (SHOTS) await page.screenshot({ path: join(SHOTS, '1-long-toast.png') })
})
