// The frame-template editor as a user drives it: a page is "未保存" only while it differs from
// what was saved (a round trip through the source view changes nothing), leaving a clean page
// asks nothing, saving asks the media server for no placeholder as an address, and the
// built-in template shows its preview picture in the library.
import assert from 'node:assert/strict'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { logInDemo, openStart, recordToasts } from '../steps.mjs'

let sandbox, stack, app, browser, page

before(async () => {
  sandbox = makeSandbox('template-editor')
  stack = await startStack(sandbox)
  ;({ app, browser } = stack)
  await recordToasts(browser)
  page = await openStart(browser, app.startUrl)
  await logInDemo(page)
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

const editor = () => page.getByTestId('template-editor')
const dirty = () => page.getByTestId('dirty')
const saved = (n) =>
  page.waitForFunction((n) => window.__toasts.filter((t) => t.includes('模板已保存')).length >= n, n, { timeout: 30000 })
const nameInput = () => page.getByTestId('property-panel').getByLabel('名称', { exact: true })

async function openLibrary() {
  await page.getByRole('link', { name: /框架模板库/ }).first().click()
  await page.getByTestId('frame-templates-page').waitFor()
}

test('a saved template stays clean through the source view, leaves without asking, and saving asks for no placeholder', async () => {
  await openLibrary()
  await page.getByTestId('new-template').click()
  await page.getByTestId('template-create').getByLabel('模板名称').fill('往返检查')
  await page.getByTestId('create-submit').click()
  await editor().waitFor()
  const frame = page.frameLocator('iframe[title="模板画布"]')
  await frame.locator('[data-ft-var="title"]').waitFor()

  const asked = []
  const watch = (req) => {
    if (decodeURIComponent(req.url()).includes('{{')) asked.push(req.url())
  }
  page.on('request', watch)

  // A change shows, and taking it back leaves nothing to save.
  await nameInput().fill('往返检查 改')
  await dirty().waitFor()
  await nameInput().fill('往返检查')
  await dirty().waitFor({ state: 'detached' })

  for (let i = 0; i < 3; i++) {
    await page.getByTestId('template-save').click()
    await saved(i + 1)
    await frame.locator('[data-ft-var="title"]').waitFor()
    assert.equal(await dirty().count(), 0, `after save ${i + 1}`)
  }

  // To the source and back, once by the mode switch and once by "应用并预览".
  await page.getByTestId('mode-switch').click()
  await page.getByTestId('source-editor').waitFor()
  await page.getByTestId('mode-switch').click()
  await frame.locator('[data-ft-var="title"]').waitFor()
  assert.equal(await dirty().count(), 0)
  await page.getByTestId('mode-switch').click()
  await page.getByTestId('source-editor').getByRole('button', { name: '应用并预览' }).click()
  await frame.locator('[data-ft-var="title"]').waitFor()
  assert.equal(await dirty().count(), 0)

  // A real edit of the source is still one.
  await page.getByTestId('mode-switch').click()
  const text = page.getByLabel('HTML 源码')
  await text.fill((await text.inputValue()).replace('</body>', '<p>新段落</p></body>'))
  await page.getByTestId('mode-switch').click()
  await dirty().waitFor()
  await page.getByTestId('template-save').click()
  await saved(4)
  await dirty().waitFor({ state: 'detached' })

  await page.waitForTimeout(500)
  page.off('request', watch)
  assert.deepEqual(asked, [])

  await editor().getByRole('button', { name: '返回列表' }).first().click()
  await page.getByTestId('frame-templates-page').waitFor()
  assert.equal(await page.getByRole('alertdialog').count(), 0)
})

test('leaving with a change asks first, and declining keeps the page', async () => {
  await page.getByTestId('template-card').filter({ hasText: '往返检查' }).click()
  await editor().waitFor()
  await page.frameLocator('iframe[title="模板画布"]').locator('[data-ft-var="title"]').waitFor()
  assert.equal(await dirty().count(), 0)
  await nameInput().fill('另一个名字')
  await dirty().waitFor()
  await editor().getByRole('button', { name: '返回列表' }).first().click()
  const ask = page.getByRole('alertdialog')
  await ask.getByText('放弃未保存的修改？').waitFor()
  await ask.getByRole('button', { name: '取消' }).click()
  await ask.waitFor({ state: 'detached' })
  await editor().waitFor()
  await dirty().waitFor()
  // Discarding leaves.
  await editor().getByRole('button', { name: '返回列表' }).first().click()
  await ask.getByRole('button', { name: '放弃修改' }).click()
  await page.getByTestId('frame-templates-page').waitFor()
})

test('a preview picture made right after a save does not save, nor announce the save, again', async () => {
  await page.getByTestId('template-card').filter({ hasText: '往返检查' }).click()
  await editor().waitFor()
  await page.frameLocator('iframe[title="模板画布"]').locator('[data-ft-var="title"]').waitFor()
  const count = () => page.evaluate(() => window.__toasts.filter((t) => t.includes('模板已保存')).length)
  const before = await count()
  await page.getByTestId('template-save').click()
  await saved(before + 1)
  await editor().getByRole('button', { name: '生成 webp 预览' }).click()
  await page.locator('[data-sonner-toast]', { hasText: '预览图已生成' }).first().waitFor({ timeout: 60000 })
  assert.equal(await count(), before + 1)
  await editor().getByRole('button', { name: '返回列表' }).first().click()
  await page.getByTestId('frame-templates-page').waitFor()
})

test('the built-in template shows its preview picture in the library, as user templates do', async () => {
  await page.goto(`${app.origin}/#/frame-templates`)
  const card = page.locator('[data-testid=template-card][data-template-id="title-card"]')
  const img = card.locator('img')
  await img.waitFor()
  await page.waitForFunction(
    () => document.querySelector('[data-testid=template-card][data-template-id="title-card"] img')?.naturalWidth > 0,
    null,
    { timeout: 15000 },
  )
  // The post-production gallery lists the same picture.
  const listed = await page.evaluate(() => window.__corvantaBindings.PostTemplate.ListPostTemplates())
  const builtin = listed.find((t) => t.id === 'title-card')
  assert.ok(builtin?.builtin && /title-card\.preview\.webp$/.test(builtin.preview), JSON.stringify(builtin))
})
