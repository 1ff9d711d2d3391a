// The account in a real browser against devcloud: registration through the slider captcha
// and an SMS code, logout, the captcha demanded after failed passwords, the account menu,
// membership and credits, orders, the help centre's sanitised articles, and a rejected login
// sending the UI back to the login dialog.
import assert from 'node:assert/strict'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { keepToasts, openStart, waitForWorkbench } from '../steps.mjs'

let sandbox, stack, devcloud, app, browser, page, toasts

const PHONE = '13700009876'
const PASSWORD = 'corvanta2026'

before(async () => {
  sandbox = makeSandbox('account')
  stack = await startStack(sandbox)
  ;({ devcloud, app, browser } = stack)
  page = await openStart(browser, app.startUrl)
  toasts = await keepToasts(page)
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

async function admin(method, path, body) {
  const res = await fetch(devcloud.url + path, {
    method,
    headers: body ? { 'Content-Type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  })
  return res.json()
}

/** Solves the open slider captcha the way a person does: drags the handle to where the tile belongs. */
async function solveCaptcha() {
  const puzzle = page.getByTestId('slider-captcha')
  await puzzle.waitFor()
  await page.waitForFunction(() => document.querySelector('[data-testid=slider-captcha] img')?.complete)
  const key = await puzzle.getAttribute('data-captcha-key')
  const { x } = await admin('GET', `/admin/captcha?key=${key}`)
  const box = await page.getByTestId('slider-handle').boundingBox()
  const startX = box.x + box.width / 2
  const y = box.y + box.height / 2
  await page.mouse.move(startX, y)
  await page.mouse.down()
  await page.mouse.move(startX + x / 2, y, { steps: 5 })
  await page.mouse.move(startX + x, y, { steps: 5 })
  await page.mouse.up()
  await puzzle.waitFor({ state: 'detached' })
}

// Some toasts show just before the page reloads: they are kept on the test's side.
const toast = (text) => toasts.seen(text)

async function reloaded(action) {
  await Promise.all([page.waitForEvent('load', { timeout: 15000 }), action()])
  await waitForWorkbench(page)
}

async function menu(entry) {
  await page.getByTestId('account-menu').click()
  await page.getByRole('menuitem', { name: entry }).click()
}

async function payLatestOrder() {
  // The phone that scans the code opens the payment link.
  const { list } = await page.evaluate(() => window.__corvantaBindings.Order.ListOrders(0, 1, 1))
  const res = await fetch(`${devcloud.url}/pay/${list[0].order_no}`)
  assert.equal(res.status, 200)
}

test('nobody logged in: the login dialog opens at start', async () => {
  await page.getByTestId('auth-dialog').waitFor()
  await page.getByRole('heading', { name: '欢迎回来' }).waitFor()
  assert.equal(await page.getByTestId('account-menu').count(), 0)
})

test('a new user registers through the slider captcha and the SMS code', async () => {
  await page.getByRole('button', { name: '立即注册' }).click()
  await page.getByRole('heading', { name: '创建新账号' }).waitFor()
  await page.getByLabel('手机号码').fill(PHONE)
  await page.getByTestId('sms-button').click()
  await solveCaptcha()
  await toast('验证码已发送至手机，请注意查收')
  assert.match(await page.getByTestId('sms-button').innerText(), /^\d+s 后重发$/)
  const sms = await admin('GET', `/admin/sms?phone=${PHONE}`)
  assert.equal(sms.scene, 'register')
  await page.getByLabel('短信验证码').fill(sms.code)
  await page.getByLabel('密码', { exact: true }).fill('letters-only')
  await page.getByLabel('确认密码').fill('letters-only')
  await page.getByRole('button', { name: '注 册' }).click()
  await toast('密码需同时包含字母和数字')
  // A password longer than 20 characters is typed in full and refused by its length.
  const long = 'abc123'.repeat(3) + 'xyz'
  await page.getByLabel('密码', { exact: true }).fill(long)
  await page.getByLabel('确认密码').fill(long)
  assert.equal((await page.getByLabel('密码', { exact: true }).inputValue()).length, 21)
  await page.getByRole('button', { name: '注 册' }).click()
  await toast('密码长度为8-20位字符')
  await page.getByLabel('密码', { exact: true }).fill(PASSWORD)
  await page.getByLabel('确认密码').fill(PASSWORD)
  await page.getByRole('button', { name: '注 册' }).click()
  // The agreement is not ticked yet: agreeing submits again.
  await page.getByRole('button', { name: '同意并注册' }).click()
  await toast('注册成功！已为您派发新手创作算力')
  await toast('已同步账号信息')
  await page.getByTestId('account-menu').waitFor()
  assert.equal(await page.getByTestId('auth-dialog').count(), 0)
})

test('logging out asks first, then the login dialog comes back', async () => {
  await menu('退出登录')
  await page.getByRole('alertdialog').getByText('确认退出登录？').waitFor()
  await reloaded(async () => {
    await page.getByRole('alertdialog').getByRole('button', { name: '退出登录' }).click()
    await toast('已退出登录')
  })
  await page.getByTestId('auth-dialog').waitFor()
})

test('failed passwords make devcloud demand the captcha; the login goes through it', async () => {
  await page.getByLabel('手机号码').fill(PHONE)
  await page.getByLabel('登录密码').fill('wrong-password')
  for (let i = 0; i < 2; i++) {
    await page.getByRole('button', { name: '登 录' }).click()
    await toast('手机号或密码错误')
    await page.locator('[data-sonner-toast]').first().waitFor({ state: 'detached', timeout: 15000 }).catch(() => {})
  }
  // The third failure answers with the demand: the captcha opens, without an error toast.
  await page.getByRole('button', { name: '登 录' }).click()
  await page.getByTestId('slider-captcha').waitFor()
  await page.getByRole('button', { name: '取消' }).click()
  await page.getByText('登录失败次数较多，提交前需完成滑块验证').waitFor()

  await page.getByLabel('登录密码').fill(PASSWORD)
  await reloaded(async () => {
    await page.getByRole('button', { name: '登 录' }).click()
    await solveCaptcha()
    await toast('登录成功，欢迎回来！')
  })
  await page.getByTestId('account-menu').waitFor()
  assert.equal(await page.evaluate(() => localStorage.getItem('auth:remember_phone')), PHONE)
})

test('the account menu, the membership and credits badges', async () => {
  await page.getByTestId('account-menu').click()
  for (const entry of ['个人资料', '我的音色', '积分明细', '我的订单', '偏好设置', '退出登录'])
    await page.getByRole('menuitem', { name: entry }).waitFor()
  await page.getByText(/^UID \d+$/).waitFor()
  await page.keyboard.press('Escape')
  assert.equal((await page.getByTestId('membership-badge').innerText()).trim(), '开通会员')
  assert.equal((await page.getByTestId('credits-badge').innerText()).trim(), '0')
})

test('member centre shows the profile and saves a preset avatar', async () => {
  await menu('个人资料')
  const centre = page.getByTestId('member-center')
  await centre.waitFor()
  assert.equal(await page.getByTestId('member-name').innerText(), `用户${PHONE.slice(-4)}`)
  await centre.getByText('137****9876').waitFor()
  await centre.getByText('未开通').waitFor()
  await page.getByRole('button', { name: '更换头像' }).click()
  await page.getByTestId('avatar-picker').getByRole('button', { name: '晴空' }).click()
  await toast('头像已更新')
  assert.equal(await page.getByTestId('account-menu').locator('[data-avatar]').getAttribute('data-avatar'), 'avatar-2')
  await page.keyboard.press('Escape')
  await centre.waitFor({ state: 'detached' })
})

test('credits are bought by scanning the QR code, and the badge follows', async () => {
  await page.getByTestId('credits-badge').click()
  const credits = page.getByTestId('credits-dialog')
  await credits.getByText('暂无积分记录').waitFor()
  await credits.getByText('免费版').waitFor()
  await credits.getByRole('button', { name: '购买更多' }).click()
  const buy = page.getByTestId('credit-purchase')
  await buy.getByLabel('充值金额').fill('600')
  assert.equal(await buy.getByTestId('credits-amount').innerText(), '50,000')
  assert.equal(await buy.getByRole('button', { name: '立即支付' }).isDisabled(), true)
  await buy.getByLabel('充值金额').fill('5')
  await buy.getByRole('button', { name: '立即支付' }).click()
  const pay = page.getByTestId('payment-dialog')
  await pay.getByText('积分充值 - 5.00 元').waitFor()
  await pay.getByRole('button', { name: '立即支付' }).click()
  await pay.getByAltText('支付二维码').waitFor()
  await pay.getByText('请使用微信支付扫码支付').waitFor()
  await payLatestOrder()
  await toast('充值成功')
  await page.getByTestId('credits-badge').getByText('500').waitFor()

  await page.getByTestId('credits-badge').click()
  await credits.getByText('积分充值').waitFor()
  await credits.getByText('+500').waitFor()
  await page.keyboard.press('Escape')
})

test('a membership bought through the payment dialog shows in the badge; orders list both', async () => {
  await page.getByTestId('membership-badge').click()
  const dialog = page.getByTestId('membership-dialog')
  await dialog.locator('[data-price-id]').first().waitFor()
  await dialog.getByRole('tab', { name: /专业版/ }).click()
  await dialog.getByText('开通即享专属特权').waitFor()
  await dialog.getByRole('button', { name: '立即开通' }).click()
  const pay = page.getByTestId('payment-dialog')
  await pay.getByText(/会员升级 - 专业版（年卡）/).waitFor()
  await pay.getByRole('radio', { name: '支付宝' }).click()
  await pay.getByRole('button', { name: '立即支付' }).click()
  await pay.getByText('请使用支付宝扫码支付').waitFor()
  await payLatestOrder()
  await toast('会员开通成功')
  await page.getByTestId('membership-badge').getByText('专业版').waitFor()

  await menu('我的订单')
  const list = page.getByTestId('order-list')
  await list.waitFor()
  assert.equal(await list.getByText('已支付').count(), 2)
  await list.getByText('会员订单').waitFor()
  await list.getByText('积分充值').waitFor()
  await page.keyboard.press('Escape')
})

test('help articles render as sanitised HTML', async () => {
  await page.goto(`${app.origin}/#/help`)
  await page.getByTestId('help-count').waitFor()
  assert.match(await page.getByTestId('help-count').innerText(), /共 7 篇教程/)
  await page.getByTestId('help-card').filter({ hasText: '链接与格式' }).click()
  const content = page.getByTestId('help-content')
  await content.waitFor()
  const seen = await content.evaluate((el) => ({
    links: [...el.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.target, a.rel]),
    scripts: el.querySelectorAll('script, style, [onerror], [style]').length,
    text: el.textContent,
    injected: window.__helpInjected === true,
  }))
  assert.deepEqual(seen.links, [
    ['https://example.com/docs', '_blank', 'noopener noreferrer'],
    ['mailto:help@example.com', '_blank', 'noopener noreferrer'],
  ])
  assert.equal(seen.scripts, 0)
  assert.equal(seen.injected, false)
  assert.ok(seen.text.includes('<script>'), 'raw HTML is shown as text')
  assert.ok(seen.text.includes('危险链接'), 'a javascript: link keeps its text, not its link')
  await page.keyboard.press('Escape')
})

test('Greet, AppVersion.GetLocalVersion and StartUpdate with blanks answer through the bridge', async () => {
  const answers = await page.evaluate(async () => {
    const b = window.__corvantaBindings
    const blank = await b.AppVersion.StartUpdate('   ').then(
      () => 'no error',
      (e) => e.message,
    )
    return [await b.Greet.Greet('Li'), await b.AppVersion.GetLocalVersion(), blank]
  })
  assert.deepEqual(answers, ['你好 Li, 欢迎使用Corvanta!', '2.0.0', '更新参数为空，请稍后重试'])
})

test('a 401 from devcloud sends the UI back to the login dialog', async () => {
  await page.getByTestId('account-menu').waitFor()
  await admin('POST', '/admin/force', { path: '/api/user/info', status: 401, body: '', times: 1 })
  await menu('个人资料') // the member centre refreshes the user
  await page.getByTestId('auth-dialog').waitFor()
  // Behind the dialog, the top bar offers the login again.
  await page.locator('header button', { hasText: '登录' }).waitFor()
  assert.equal(await page.getByTestId('account-menu').count(), 0)
})
