// The program in a real browser: the start address, the frame's routes, a bound call
// through the bridge, the bridge's access rules, and local storage across a restart.
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { request } from 'node:http'
import { after, before, test } from '../runner.mjs'
import { bindingIds, makeSandbox, startCorvanta, startOtherSite, startStack } from '../harness.mjs'
import { openStart, waitForWorkbench } from '../steps.mjs'

let sandbox, stack, devcloud, app, browser, workDir

before(async () => {
  sandbox = makeSandbox('shell')
  stack = await startStack(sandbox)
  ;({ devcloud, app, browser, workDir } = stack)
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

function openUi(startUrl = app.startUrl) {
  return openStart(browser, startUrl)
}

/** A websocket handshake to /bridge from Node; resolves to the HTTP status (101 = accepted). */
function bridgeHandshake(port, headers) {
  return new Promise((resolve, reject) => {
    const req = request({
      host: '127.0.0.1',
      port,
      path: '/bridge',
      headers: {
        Connection: 'Upgrade',
        Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
        ...headers,
      },
    })
    req.on('upgrade', (res, socket) => {
      socket.destroy()
      resolve(res.statusCode)
    })
    req.on('response', (res) => {
      res.resume()
      resolve(res.statusCode)
    })
    req.on('error', reject)
    req.end()
  })
}

/** In a page: opens the bridge websocket of `url`; "open" or "refused". */
function tryBridge(page, url) {
  return page.evaluate(
    (u) =>
      new Promise((resolve) => {
        const ws = new WebSocket(u)
        const timer = setTimeout(() => resolve('timeout'), 10000)
        ws.onopen = () => {
          clearTimeout(timer)
          ws.close()
          resolve('open')
        }
        ws.onerror = () => {
          clearTimeout(timer)
          resolve('refused')
        }
      }),
    url,
  )
}

test('the start address opens the frame on the dashboard', async () => {
  const page = await openUi()
  assert.equal(new URL(page.url()).hash, '#/dashboard')
  assert.equal(new URL(page.url()).origin, app.origin)
  // The secret does not stay in the address bar.
  assert.ok(!page.url().includes('secret='))
  await page.close()
})

test('a page load asks for nothing that is missing, and the tab shows the program\'s icon', async () => {
  const page = await browser.newPage()
  const missing = []
  page.on('response', (r) => {
    if (r.status() >= 400) missing.push(`${r.status()} ${r.url()}`)
  })
  await page.goto(app.startUrl)
  await waitForWorkbench(page)
  await page.waitForTimeout(1000)
  assert.deepEqual(missing, [])
  const icon = await page.evaluate(async () => {
    const href = document.querySelector('link[rel=icon]')?.href
    const r = href ? await fetch(href) : null
    return r && { status: r.status, type: r.headers.get('content-type'), svg: (await r.text()).includes('<svg') }
  })
  assert.deepEqual(icon, { status: 200, type: 'image/svg+xml', svg: true })
  await page.close()
})

test('a path that names no page lands on the dashboard', async () => {
  const page = await openUi()
  await page.goto(`${app.origin}/#/nothing`)
  await page.waitForFunction(() => location.hash === '#/dashboard', null, { timeout: 15000 })
  assert.equal(await page.title(), '工作台 · Corvanta')
  await page.close()
})

test('Greet answers through the generated binding', async () => {
  const page = await openUi()
  assert.ok(bindingIds()['Greet.Greet'], 'Greet.Greet is in bindings.json')
  const value = await page.evaluate(async () => window.__corvantaBindings.Greet.Greet('Li'))
  assert.equal(value, '你好 Li, 欢迎使用Corvanta!')
  await page.close()
})

test('the bridge refuses a caller without the cookie or from another origin', async () => {
  const page = await openUi()
  const cookies = await browser.cookies(app.origin)
  const session = cookies.find((c) => c.name === 'corvanta_session')
  assert.ok(session, 'the start address set the session cookie')
  assert.equal(session.httpOnly, true)
  assert.equal(session.sameSite, 'Strict')
  const cookie = `${session.name}=${session.value}`

  // From outside the browser: the right origin alone, or the cookie from another origin, is not enough.
  assert.equal(await bridgeHandshake(app.port, { Origin: app.origin }), 403)
  assert.equal(await bridgeHandshake(app.port, { Origin: 'http://127.0.0.1:1', Cookie: cookie }), 403)
  assert.equal(await bridgeHandshake(app.port, { Cookie: cookie }), 403)
  assert.equal(await bridgeHandshake(app.port, { Origin: app.origin, Cookie: cookie }), 101)

  // In the browser: the UI's own page gets in; a page of another origin on 127.0.0.1 (its
  // requests carry the cookie, the site being the same) does not.
  const bridgeUrl = `ws://127.0.0.1:${app.port}/bridge`
  assert.equal(await tryBridge(page, bridgeUrl), 'open')
  const other = await startOtherSite()
  try {
    const foreign = await browser.newPage()
    await foreign.goto(other.url)
    assert.equal(await tryBridge(foreign, bridgeUrl), 'refused')
    // Nor can it read the UI's files.
    const status = await foreign.evaluate(
      (u) => fetch(u, { mode: 'no-cors' }).then((r) => r.type, () => 'refused'),
      `${app.origin}/`,
    )
    assert.ok(status === 'opaque' || status === 'refused')
    await foreign.close()
  } finally {
    await other.close()
  }
  await page.close()
})

test('a page of another 127.0.0.1 port cannot frame the UI', async () => {
  await (await openUi()).close() // the browser holds the session cookie, which a frame would send
  const other = await startOtherSite()
  try {
    const foreign = await browser.newPage()
    await foreign.goto(other.url)
    await foreign.evaluate(
      (src) =>
        new Promise((resolve) => {
          const frame = document.createElement('iframe')
          frame.onload = () => resolve()
          frame.src = src
          document.body.appendChild(frame)
          setTimeout(resolve, 10000)
        }),
      `${app.origin}/`,
    )
    const framed = foreign.frames().find((f) => f !== foreign.mainFrame())
    assert.ok(framed, 'the frame exists')
    // The browser shows its own error page in place of the UI: no bindings, no bridge.
    const ui = await framed.evaluate(() => Boolean(window.__corvantaBindings) || document.title).catch(() => false)
    assert.ok(ui === false || !String(ui).includes('Corvanta'), `the UI ran in the frame: ${ui}`)
    assert.doesNotMatch(framed.url(), /^http:\/\/127\.0\.0\.1/)
    await foreign.close()
  } finally {
    await other.close()
  }
})

test('the chosen theme survives a restart (same port, same origin, same storage)', async () => {
  const page = await openUi()
  // Nobody is logged in: the login dialog opens over the frame; put it aside.
  await page.getByTestId('auth-dialog').waitFor()
  await page.keyboard.press('Escape')
  await page.getByTestId('auth-dialog').waitFor({ state: 'detached' })
  const isDark = () => page.evaluate(() => document.documentElement.classList.contains('dark'))
  if (await isDark()) await page.getByRole('button', { name: '切换为亮色' }).click()
  assert.equal(await isDark(), false)
  await page.getByRole('button', { name: '切换为暗色' }).click()
  assert.equal(await isDark(), true)
  await page.close()

  const before = app
  assert.equal(await before.stop(), 0, 'SIGTERM ends the program with status 0')
  // So that the tear-down ends the program that runs now.
  stack.app = app = await startCorvanta(sandbox, { workDir, serverUrl: devcloud.url })
  assert.equal(app.port, before.port)
  assert.notEqual(app.startUrl, before.startUrl, 'a new secret per run')

  const again = await browser.newPage()
  await again.goto(app.startUrl)
  // The class is set by the start page's inline script, before the application mounts.
  await again.waitForLoadState('domcontentloaded')
  assert.equal(await again.evaluate(() => document.documentElement.className), 'dark')
  await waitForWorkbench(again)
  assert.equal(await again.evaluate(() => localStorage.getItem('corvanta-theme')), 'dark')
  await again.close()
})
