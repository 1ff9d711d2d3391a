// The canvas assistant through the bridge, as the UI would drive it: its bound methods and
// the events the page receives, against devcloud's model (its default assistant turn over
// every protocol, and scripted turns for approvals and cancellation).
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { readdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { tryBinding } from '../steps.mjs'

let sandbox, stack, devcloud, app, browser, page

async function cloud(method, path, body) {
  const res = await fetch(devcloud.url + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  return res.json()
}

async function waitFor(check, what, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

/** Calls a bound method; a failed call comes back as { error: message }. */
const call = (method, ...args) => tryBinding(page, 'CanvasAgent', method, ...args)

async function value(method, ...args) {
  const r = await call(method, ...args)
  assert.equal(r.error, undefined, `${method}: ${r.error}`)
  return r.value
}

/** The assistant's events the page received since the last clear. */
const seen = () => page.evaluate(() => window.__agentSeen.slice())
const clearSeen = () => page.evaluate(() => (window.__agentSeen.length = 0))
const waitEvent = (name) =>
  waitFor(async () => (await seen()).find((e) => e.name === name), `the event ${name}`)

before(async () => {
  sandbox = makeSandbox('canvas-agent')
  stack = await startStack(sandbox)
  ;({ devcloud, app, browser } = stack)
  page = await browser.newPage()
  await page.goto(app.startUrl)
  await page.waitForFunction(() => window.__corvantaBindings !== undefined, null, { timeout: 30000 })
  await page.evaluate(() => window.__corvantaBindings.Auth.Login('13800000000', 'corvanta-demo', '', ''))
  await page.evaluate(() => {
    window.__agentSeen = []
    const ws = new WebSocket(`ws://${location.host}/bridge`)
    ws.onmessage = (m) => {
      const f = JSON.parse(m.data)
      if (f.t === 'event' && /^(agent|canvas):/.test(f.name)) window.__agentSeen.push({ name: f.name, data: f.data })
    }
    return new Promise((r) => (ws.onopen = r))
  })
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

test('a message adds an image node over each of the four protocols', async () => {
  const caps = await value('GetCapabilities')
  assert.deepEqual(Object.keys(caps.approval_tools).sort(), ['canvas_remove_node', 'canvas_remove_nodes'])
  assert.equal(caps.tools.canvas_add_node !== undefined, true)

  for (const format of ['openai', 'openai-responses', 'anthropic', 'gemini']) {
    await cloud('DELETE', '/admin/model/script')
    await clearSeen()
    const session = await value('CreateSession', 11)
    assert.equal((await value('SetSessionModel', session.session_key, 401, format)), null)
    const before = (await value('LoadCanvas', 11)).nodes?.length ?? 0
    const sent = await value('SendMessage', session.session_key, '加一张图片节点')
    assert.equal(sent.accepted, true)
    assert.equal(sent.session_key, session.session_key)
    const end = await waitEvent('agent:turn:end')
    assert.equal(end.data.tools_used, 1, format)

    const names = (await seen()).map((e) => e.name).filter((n, i, all) => n !== all[i - 1])
    const order = ['agent:turn:start', 'agent:tool:preparing', 'agent:tool:start', 'canvas:patch', 'agent:tool:end',
      'agent:stream:delta', 'agent:stream:end', 'agent:turn:end']
    assert.deepEqual(names.filter((n) => order.includes(n)).filter((n, i, all) => n !== all[i - 1]), order, format)
    const patch = (await seen()).find((e) => e.name === 'canvas:patch').data.patch
    assert.equal(patch.source.origin, 'agent')
    assert.equal(patch.source.session_key, session.session_key)

    const canvas = await value('LoadCanvas', 11)
    assert.equal(canvas.nodes.length, before + 1, format)
    assert.equal(canvas.nodes.at(-1).type, 'image')
    const detail = await waitFor(async () => {
      const d = await value('SwitchSession', session.session_key)
      return d.running ? null : d
    }, 'the run to finish')
    assert.equal(detail.session.model_format, format)
    assert.equal(detail.session.status, 'active')
    assert.deepEqual(detail.tool_calls.map((c) => [c.tool_name, c.approval_status]), [['canvas_add_node', 'auto']])
    assert.equal(detail.messages[0].role, 'user')
    assert.ok(detail.messages.some((m) => m.role === 'assistant'), format)
    await value('DeleteSession', session.session_key)
  }
})

test('a refused removal, a cancelled stream and a restore, as the UI sees them', async () => {
  const session = await value('CreateSession', 12)
  await value('SetSessionModel', session.session_key, 401, 'openai')
  const added = await value('ApplyUserPatch', 12, 0, [{ type: 'add_node', node: { id: 'keep', type: 'text' } }])
  assert.equal(added.revision, 1)

  // Denied: nothing runs and the model is told.
  await clearSeen()
  await cloud('POST', '/admin/model/script', {
    turns: [{ tool_calls: [{ name: 'canvas_remove_node', arguments: '{"node_id":"keep"}' }] }, { text: '好的' }],
  })
  await value('SendMessage', session.session_key, '删掉它')
  const ask = await waitEvent('agent:permission:request')
  assert.equal(ask.data.display_name, '删除节点')
  assert.equal(await value('SubmitApproval', ask.data.call_id, false, ''), null)
  await waitEvent('agent:turn:end')
  assert.equal((await seen()).find((e) => e.name === 'agent:permission:response').data.allowed, false)
  assert.ok(!(await seen()).some((e) => e.name === 'agent:tool:start'))
  assert.ok((await value('LoadCanvas', 12)).nodes.some((n) => n.id === 'keep'))
  const denied = await waitFor(async () => {
    const d = await value('SwitchSession', session.session_key)
    return d.running ? null : d
  }, 'the run to finish')
  assert.equal(denied.tool_calls[0].approval_status, 'denied')

  // Cancelled mid-stream: the turn ends without an error event.
  await clearSeen()
  await cloud('POST', '/admin/model/script', { turns: [{ text: ['一', '二', '三', '四', '五', '六'], event_delay_ms: 200 }] })
  await value('SendMessage', session.session_key, '慢慢说')
  await waitEvent('agent:stream:delta')
  assert.equal(await value('CancelRun', session.session_key), true)
  await waitEvent('agent:turn:end')
  assert.ok(!(await seen()).some((e) => e.name === 'agent:stream:error'))
  assert.equal(await value('CancelRun', 'nobody'), false)

  // Restore revision 3 of a canvas at 10.
  for (let i = 2; i <= 10; i++)
    await value('ApplyUserPatch', 12, 0, [{ type: 'add_node', node: { id: `n${i}`, type: 'text' } }])
  await clearSeen()
  const restored = await value('RestoreRevision', 12, 3)
  assert.equal(restored.revision, 11)
  assert.deepEqual(restored.nodes.map((n) => n.id), ['keep', 'n2', 'n3'])
  const reload = await waitEvent('canvas:reload')
  assert.deepEqual(reload.data, { canvas_id: 'canvas-12', revision: 11, reason: '已恢复到修订 3' })
  const stale = await call('ApplyUserPatch', 12, 9, [{ type: 'add_node', node: { id: 'late', type: 'text' } }])
  assert.match(stale.error, /^画布修订号断裂/)
  assert.equal((await value('ListRevisions', 12, 1))[0].label, '恢复到修订 3')
})

test("the media tools grab a frame of the user's video into a folder of the call's own, and a failure says why", async () => {
  // A real video the user places on the canvas.
  const video = join(sandbox.root, 'clip.mp4')
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=s=1280x720:r=25:d=3', '-pix_fmt', 'yuv420p',
    '-y', video])
  const session = await value('CreateSession', 13)
  await value('SetSessionModel', session.session_key, 401, 'openai')
  await value('ApplyUserPatch', 13, 0, [{ type: 'add_node', node: { id: 'clip', type: 'video',
    data: { local_path: video, name: 'clip.mp4' } } }])

  const ffmpeg = (args, output, type) => ({ name: 'media_ffmpeg', arguments: JSON.stringify({
    input_nodes: ['clip'], args, output_name: output, ...(type ? { create_node_type: type } : {}) }) })
  await cloud('POST', '/admin/model/script', { turns: [
    { tool_calls: [ffmpeg(['-ss', '1', '-frames:v', '1'], 'frame.jpg', 'image')] },
    { tool_calls: [ffmpeg(['-ss', '1', '-frames:v', '1'], 'frame.jpg', 'image')] },
    { tool_calls: [ffmpeg(['-c:v', 'nosuchcodec'], 'broken.mp4')] },
    { text: '好了' },
  ] })
  await clearSeen()
  await value('SendMessage', session.session_key, '截一帧，再截一帧，然后转个码')
  await waitEvent('agent:turn:end')
  const detail = await waitFor(async () => {
    const d = await value('SwitchSession', session.session_key)
    return d.running ? null : d
  }, 'the run to finish')
  const calls = detail.tool_calls.filter((c) => c.tool_name === 'media_ffmpeg')
  assert.equal(calls.length, 3)

  // Two grabs of the same name land in two folders of this canvas and become two image nodes.
  const [first, second] = calls.slice(0, 2).map((c) => JSON.parse(c.result_json))
  assert.notEqual(first.output_path, second.output_path)
  for (const out of [first, second]) {
    assert.match(out.output_path, /\/temp\/\d{4}\/\d{2}\/\d{2}\/canvas-13\/[^/]+\/frame\.jpg$/)
    const probe = JSON.parse(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=width,height', '-of',
      'json', out.output_path]))
    assert.deepEqual([probe.streams[0].width, probe.streams[0].height], [1280, 720])
  }
  const nodes = (await value('LoadCanvas', 13)).nodes.filter((n) => n.type === 'image')
  assert.deepEqual(nodes.map((n) => n.data.local_path).sort(), [first.output_path, second.output_path].sort())

  // The failure's message carries ffmpeg's own reason, and nothing is left under its name.
  assert.match(calls[2].error, /Unknown encoder 'nosuchcodec'/)
  assert.doesNotMatch(calls[2].error, /ffmpeg version/)
  const temp = join(app.cwd, 'temp')
  const names = readdirSync(temp, { recursive: true }).map(String)
  assert.ok(!names.some((n) => n.endsWith('broken.mp4')), names.join(', '))
  assert.deepEqual(readdirSync(join(temp, '.running')), [])
})
