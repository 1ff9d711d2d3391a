// The backend's event channel in the running program: a remembered login connects at
// start-up, the page sees the status and events, and backend news becomes a desktop notice
// (logged by the headless front).
import assert from 'node:assert/strict'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'

let sandbox, stack, devcloud, app, browser, token

async function cloud(method, path, body, headers = {}) {
  const res = await fetch(devcloud.url + path, {
    method,
    headers: { 'Content-Type': 'application/json', ...headers },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  return res.json()
}

async function waitFor(check, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 100))
  }
}

before(async () => {
  sandbox = makeSandbox('ws')
  stack = await startStack(sandbox, {
    // A login remembered from an earlier run.
    beforeApp: async (started) => {
      devcloud = started
      const login = await cloud('POST', '/api/login', { phone: '13800000000', password: 'corvanta-demo' })
      assert.equal(login.code, 0, JSON.stringify(login))
      token = login.data.token
      const folder = join(sandbox.env.XDG_CONFIG_HOME, 'tarnbridge')
      mkdirSync(folder, { recursive: true })
      writeFileSync(join(folder, 'credential'), JSON.stringify({ token, expires_at: login.data.expires_at, user: {} }))
    },
  })
  ;({ app, browser } = stack)
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

test('a remembered login connects at start-up and backend news reaches the page and the desktop', async () => {
  const page = await browser.newPage()
  await page.goto(app.startUrl)
  await page.waitForFunction(() => window.__corvantaBindings !== undefined, null, { timeout: 30000 })
  await waitFor(
    () => page.evaluate(async () => (await window.__corvantaBindings.Ws.Status()) === 'connected'),
    'the channel to connect',
  )
  const requests = await cloud('GET', '/admin/requests?path=/api/ws')
  assert.equal(requests.requests.length, 1)
  assert.equal(requests.requests[0].headers.authorization, `Bearer ${token}`)

  // Events the page receives through the bridge, as "ws:event".
  await page.evaluate(() => {
    window.__wsSeen = []
    const ws = new WebSocket(`ws://${location.host}/bridge`)
    ws.onmessage = (m) => {
      const f = JSON.parse(m.data)
      if (f.t === 'event' && f.name === 'ws:event') window.__wsSeen.push(f.data)
    }
    return new Promise((r) => (ws.onopen = r))
  })
  await cloud('POST', '/admin/ws/push', { topic: 'clip.task', data: { task_id: 42, status: 'FAIL', msg: '渲染失败' } })
  await cloud('POST', '/admin/ws/push', { topic: 'clip.task', data: { task_id: 43, status: 'FAIL', msg: '已取消剪辑' } })
  const seen = await waitFor(
    () => page.evaluate(() => (window.__wsSeen.length === 2 ? window.__wsSeen : null)),
    'two events on the page',
  )
  assert.deepEqual(
    seen.map((e) => [e.topic, e.data.task_id]),
    [
      ['clip.task', 42],
      ['clip.task', 43],
    ],
  )
  // The failure became a notice with the backend's task title; the cancellation did not.
  await waitFor(() => /桌面通知 id=clip-42-\d+ 标题="剪辑失败"/.test(app.stderr()), 'the notice line')
  assert.match(app.stderr(), /内容=".* · 渲染失败"/)
  assert.doesNotMatch(app.stderr(), /id=clip-43-/)

  // A clip run the backend announces becomes a job of the clip service.
  await cloud('POST', '/admin/ws/push', { topic: 'clip.run', data: { task_id: 77, title: '剪辑任务' } })
  await waitFor(() => /\[剪辑\] 任务已入队 task_id=77 steps=\[prepare\]/.test(app.stderr()), 'the clip job line')

  // Logging out at the backend ends the connection; the page sees the status change.
  await cloud('POST', '/api/logout', {}, { Authorization: `Bearer ${token}` })
  await waitFor(
    () => page.evaluate(async () => (await window.__corvantaBindings.Ws.Status()) !== 'connected'),
    'the channel to drop',
  )
})
