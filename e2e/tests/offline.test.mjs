// The backend out of reach: with devcloud stopped, the help centre, a clip submission and
// the order list each say in one Chinese sentence that the server cannot be reached (curl's
// account of it goes to the log), and the order list and the material library show that
// failure, not "no orders" or "no materials".
import assert from 'node:assert/strict'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { logInDemo, openStart, tryBinding } from '../steps.mjs'

const UNREACHABLE = '无法连接服务器，请确认网络或稍后重试'
let sandbox, stack, app, browser, page

before(async () => {
  sandbox = makeSandbox('offline')
  stack = await startStack(sandbox)
  ;({ app, browser } = stack)
  page = await openStart(browser, app.startUrl)
  await logInDemo(page)
  await stack.devcloud.stop()
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

const RAW = ['网络请求失败', 'Failed to connect', "Couldn't connect", 'http://127.0.0.1']

function assertPlain(text) {
  for (const raw of RAW) assert.ok(!text.includes(raw), text)
}

test('the help centre says the server cannot be reached', async () => {
  await page.getByRole('link', { name: /帮助中心/ }).first().click()
  await page.getByText(UNREACHABLE).first().waitFor()
  assertPlain(await page.locator('body').innerText())
  // The detail is in the log.
  assert.match(app.stderr(), /\[网络\] GET \/api\/help\/items\S*: Get "http:\/\/127\.0\.0\.1:\d+\/api\/help\/items/)
})

test('a clip submission fails with the same sentence', async () => {
  const r = await tryBinding(page, 'ClipTask', 'SubmitClipTasks', [
    { clip_type: 'commentary', plan: 'single', exec_mode: 'confirm', material_ids: [1], prev_task_ids: [], config: {}, estimated_seconds: 60 },
  ])
  assert.ok(r.error, JSON.stringify(r))
  assert.ok(r.error.endsWith(UNREACHABLE), r.error)
  assertPlain(r.error)
})

test('the order list shows its load failure, not an empty list', async () => {
  await page.getByTestId('account-menu').click()
  await page.getByRole('menuitem', { name: /我的订单/ }).click()
  const dialog = page.getByRole('dialog', { name: '我的订单' })
  await dialog.getByTestId('orders-error').getByText(UNREACHABLE).waitFor()
  assert.equal(await dialog.getByText('暂无订单记录').count(), 0)
  assertPlain(await dialog.innerText())
})

test('the material library shows its load failure with 重新加载, not an empty library', async () => {
  await page.keyboard.press('Escape')
  await page.getByRole('dialog', { name: '我的订单' }).waitFor({ state: 'detached' })
  await page.getByRole('link', { name: /素材库/ }).first().click()
  const failed = page.getByTestId('materials-error')
  await failed.getByText(UNREACHABLE, { exact: true }).waitFor()
  assert.equal(await page.getByText('没有匹配的素材').count(), 0)
  await failed.getByRole('button', { name: '重新加载' }).waitFor()
  assertPlain(await page.getByTestId('materials-page').innerText())
})
