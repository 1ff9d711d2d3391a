// The frame as someone who is not logged in meets it: the login dialog is the only invitation
// (no page asks the backend for what needs a login, no error shows, at start and after a
// logout), the update offer waits until no dialog is open, and the help centre's videos play
// from the backend or say that they cannot.
import assert from 'node:assert/strict'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { logInDemo, recordToasts, waitForWorkbench } from '../steps.mjs'

let sandbox, stack, app, browser, page

before(async () => {
  sandbox = makeSandbox('frame')
  stack = await startStack(sandbox)
  ;({ app, browser } = stack)
  await recordToasts(browser)
  page = await browser.newPage()
  await page.goto(app.startUrl)
  await waitForWorkbench(page)
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

const toasts = () => page.evaluate(() => window.__toasts)
const offer = () => page.getByTestId('update-offer')

/** Puts the login dialog aside the way a user does who wants to look around first. */
async function dismissLogin() {
  const dialog = page.getByTestId('auth-dialog')
  await dialog.waitFor()
  // A key pressed before the dialog has taken the focus is lost on a busy machine: press again.
  for (let i = 0; i < 5; i++) {
    await page.keyboard.press('Escape')
    try {
      await dialog.waitFor({ state: 'detached', timeout: 3000 })
      return
    } catch {}
  }
  await dialog.waitFor({ state: 'detached' })
}

test('a logged-out start shows the login dialog and no error', async () => {
  await page.getByTestId('auth-dialog').waitFor()
  // The dashboard has mounted and the update check has answered; a refused overview would
  // have shown by now. (The top bar is hidden from the accessibility tree behind the dialog.)
  await page.locator('button', { hasText: '发现新版本' }).waitFor({ timeout: 20000 })
  await page.waitForTimeout(1500)
  assert.deepEqual(await toasts(), [])
})

test('the update offer waits while the login dialog is open, then opens by itself', async () => {
  assert.equal(await offer().count(), 0, 'the offer covers the login dialog')
  await dismissLogin()
  await offer().waitFor()
  await offer().getByRole('button', { name: '取消' }).click()
  await offer().waitFor({ state: 'detached' })
})

test('an offer put aside does not open again when the page loads again in the same run', async () => {
  await Promise.all([page.waitForEvent('load'), page.reload()])
  await waitForWorkbench(page)
  await dismissLogin()
  // The check has answered once the top-bar button shows; the popover would open with it.
  await page.locator('button', { hasText: '发现新版本' }).waitFor({ timeout: 20000 })
  await page.waitForTimeout(1500)
  assert.equal(await offer().count(), 0)
})

test('在线客服 shows the customer-service QR picture, and words when it cannot load', async () => {
  const qr = await (await fetch(`${stack.devcloud.url}/customer-service-qr.png`)).arrayBuffer()
  await page.route('**/customer-service-qr.png', (route) => route.fulfill({ status: 200, contentType: 'image/png', body: Buffer.from(qr) }))
  await Promise.all([page.waitForEvent('load'), page.reload()])
  await waitForWorkbench(page)
  await dismissLogin()
  await page.getByRole('button', { name: '在线客服' }).hover()
  await page.waitForFunction(() => document.querySelector('[data-testid=service-qr]')?.naturalWidth === 264, null, { timeout: 15000 })
  await page.mouse.move(0, 0)
  await page.unroute('**/customer-service-qr.png')

  await page.route('**/customer-service-qr.png', (route) => route.abort())
  await Promise.all([page.waitForEvent('load'), page.reload()])
  await waitForWorkbench(page)
  await dismissLogin()
  await page.getByRole('button', { name: '在线客服' }).hover()
  await page.getByTestId('service-qr-failed').getByText('客服二维码暂时无法加载').waitFor()
  await page.mouse.move(0, 0)
  await page.unroute('**/customer-service-qr.png')
})

test('logged out, every page opens without asking for what needs a login', async () => {
  for (const [path, ready] of [
    ['tasks', null],
    ['materials', 'materials-page'],
    ['frame-templates', null],
    ['help', 'help-count'],
    ['dashboard', null],
  ]) {
    await page.goto(`${app.origin}/#/${path}`)
    if (ready) await page.getByTestId(ready).waitFor()
    await page.waitForTimeout(800)
    assert.deepEqual(await toasts(), [], path)
  }
})

test('after a deliberate logout the login dialog comes back without an error', async () => {
  await page.goto(`${app.origin}/#/dashboard`)
  await Promise.all([page.waitForEvent('load'), page.reload()])
  await waitForWorkbench(page)
  await logInDemo(page)
  await page.getByTestId('account-menu').click()
  await page.getByRole('menuitem', { name: '退出登录' }).click()
  await Promise.all([
    page.waitForEvent('load', { timeout: 15000 }),
    page.getByRole('alertdialog').getByRole('button', { name: '退出登录' }).click(),
  ])
  await waitForWorkbench(page)
  await page.getByTestId('auth-dialog').waitFor()
  await page.waitForTimeout(2500)
  assert.deepEqual(await toasts(), [])
})

test('a help video plays from the backend; one that cannot load says so', async () => {
  await dismissLogin()
  await page.goto(`${app.origin}/#/help`)
  await page.getByTestId('help-card').filter({ hasText: '导入与解析素材' }).click()
  const video = page.getByTestId('help-video')
  await video.waitFor()
  assert.match(await video.getAttribute('src'), /^http:\/\/127\.0\.0\.1:\d+\/help-media\/import\.mp4$/)
  await video.evaluate((v) => {
    v.muted = true
    return v.play()
  })
  await page.waitForFunction(() => document.querySelector('[data-testid=help-video]')?.currentTime > 0.5, null, {
    timeout: 20000,
  })
  await page.keyboard.press('Escape')
  await page.getByTestId('help-article').waitFor({ state: 'detached' })

  // The backend out of reach for its videos: the article says so instead of a player at 0:00.
  await page.route('**/help-media/**', (route) => route.abort())
  await page.getByTestId('help-card').filter({ hasText: '常见问题' }).click()
  await page.getByTestId('help-video-failed').getByText('视频加载失败').waitFor()
  await page.unroute('**/help-media/**')
  await page.keyboard.press('Escape')
})

test('logged in, the dashboard loads its figures', async () => {
  await page.goto(`${app.origin}/#/dashboard`)
  await Promise.all([page.waitForEvent('load'), page.reload()])
  await waitForWorkbench(page)
  await logInDemo(page)
  await page.goto(`${app.origin}/#/dashboard`)
  await page.getByText('素材库资产').waitFor()
  assert.deepEqual((await toasts()).filter((t) => !t.includes('已同步账号信息')), [])
})

test('the template editor never asks for a placeholder as an address', async () => {
  const asked = []
  const watch = (req) => {
    if (decodeURIComponent(req.url()).includes('{{')) asked.push(req.url())
  }
  page.on('request', watch)
  await page.getByRole('link', { name: /框架模板库/ }).first().click()
  await page.getByTestId('frame-templates-page').waitFor()
  await page.getByTestId('new-template').click()
  await page.getByTestId('template-create').getByLabel('模板名称').fill('占位符检查')
  await page.getByTestId('create-submit').click()
  await page.getByTestId('template-editor').waitFor()
  const frame = page.frameLocator('iframe[title="模板画布"]')
  await frame.locator('[data-ft-var="title"]').waitFor()
  await frame.locator('img[data-ft-attrs]').first().waitFor({ state: 'attached' })
  await page.waitForTimeout(500)
  page.off('request', watch)
  assert.deepEqual(asked, [])
})
