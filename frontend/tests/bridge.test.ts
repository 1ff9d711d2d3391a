import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { WebSocket, WebSocketServer } from 'ws'
import { BridgeClient, CONNECTION_LOST, type SocketLike } from '@/lib/bridge'

// A real websocket server on 127.0.0.1 playing the backend's side of the bridge.
let server: WebSocketServer
let url = ''
let sockets: WebSocket[] = []
let frames: Array<Record<string, unknown>> = []
let waiters: Array<() => void> = []
let client: BridgeClient

function nextFrame(pred: (f: Record<string, unknown>) => boolean): Promise<Record<string, unknown>> {
  return new Promise((resolve) => {
    const check = (): boolean => {
      const f = frames.find(pred)
      if (!f) return false
      frames = frames.filter((x) => x !== f)
      waiters = waiters.filter((w) => w !== waiter)
      resolve(f)
      return true
    }
    const waiter = () => void check()
    if (!check()) waiters.push(waiter)
  })
}

function until(cond: () => boolean): Promise<void> {
  return new Promise((resolve) => {
    const tick = () => (cond() ? resolve() : setTimeout(tick, 5))
    tick()
  })
}

beforeEach(async () => {
  sockets = []
  frames = []
  waiters = []
  server = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/bridge' })
  await new Promise<void>((r) => server.once('listening', () => r()))
  const { port } = server.address() as { port: number }
  url = `ws://127.0.0.1:${port}/bridge`
  server.on('connection', (ws) => {
    sockets.push(ws)
    ws.on('message', (data) => {
      frames.push(JSON.parse(String(data)))
      for (const w of [...waiters]) w()
    })
  })
  client = new BridgeClient(url, (u) => new WebSocket(u) as unknown as SocketLike)
})

afterEach(async () => {
  client.close()
  for (const ws of sockets) ws.terminate()
  await new Promise<void>((r) => server.close(() => r()))
})

const send = (frame: object, i = sockets.length - 1) => sockets[i].send(JSON.stringify(frame))

describe('bridge client', () => {
  it('calls by id with positional arguments and matches answers by seq', async () => {
    // Both calls are made before the socket is open; they go out once it is.
    const a = client.call(385423678, ['Li'])
    const b = client.call(7, [1, { x: true }])
    const fa = await nextFrame((f) => f.id === 385423678)
    const fb = await nextFrame((f) => f.id === 7)
    expect(fa).toMatchObject({ t: 'call', args: ['Li'] })
    expect(fb).toMatchObject({ t: 'call', args: [1, { x: true }] })
    expect(fa.seq).not.toBe(fb.seq)
    send({ t: 'result', seq: fb.seq, ok: false, error: '更新参数为空，请稍后重试' })
    send({ t: 'result', seq: fa.seq, ok: true, value: '你好 Li, 欢迎使用Corvanta!' })
    await expect(b).rejects.toThrow(new Error('更新参数为空，请稍后重试'))
    await expect(a).resolves.toBe('你好 Li, 欢迎使用Corvanta!')
  })

  it('delivers named events to listeners until they stop listening', async () => {
    const got: unknown[] = []
    const stop = client.on('ws:status', (d) => got.push(d))
    client.emit('ui:ready', { n: 1 })
    expect(await nextFrame((f) => f.t === 'emit')).toEqual({ t: 'emit', name: 'ui:ready', data: { n: 1 } })
    send({ t: 'event', name: 'ws:status', data: { connected: true } })
    send({ t: 'event', name: 'other', data: 1 })
    await until(() => got.length === 1)
    stop()
    send({ t: 'event', name: 'ws:status', data: { connected: false } })
    client.emit('ping')
    await nextFrame((f) => f.name === 'ping')
    expect(got).toEqual([{ connected: true }])
  })

  it('answers dialog requests through the handler, or cancels them without one', async () => {
    client.emit('hello')
    await nextFrame((f) => f.name === 'hello')
    send({ t: 'dialog', seq: 3, kind: 'open', options: {} })
    expect(await nextFrame((f) => f.t === 'dialog-result')).toEqual({ t: 'dialog-result', seq: 3, ok: false })

    client.setDialogHandler(async (req) => {
      expect(req.kind).toBe('open')
      expect(req.options.multiple).toBe(true)
      return { ok: true, value: ['/home/u/a b.mp4', '/home/u/素材.mov'] }
    })
    send({ t: 'dialog', seq: 4, kind: 'open', options: { multiple: true, title: '选择素材' } })
    expect(await nextFrame((f) => f.t === 'dialog-result')).toEqual({
      t: 'dialog-result',
      seq: 4,
      ok: true,
      value: ['/home/u/a b.mp4', '/home/u/素材.mov'],
    })
  })

  it('rejects calls lost with the connection and reconnects', async () => {
    const lost = client.call(1, [])
    await nextFrame((f) => f.id === 1)
    let asked = false
    let aborted = false
    client.setDialogHandler((req) => {
      asked = true
      return new Promise(() => req.signal.addEventListener('abort', () => (aborted = true)))
    })
    send({ t: 'dialog', seq: 9, kind: 'folder', options: {} })
    await until(() => asked)
    sockets[0].terminate()
    await expect(lost).rejects.toThrow(CONNECTION_LOST)
    await until(() => aborted)

    const again = client.call(2, ['x'])
    const f = await nextFrame((fr) => fr.id === 2)
    expect(sockets.length).toBe(2)
    send({ t: 'result', seq: f.seq, ok: true, value: null }, 1)
    await expect(again).resolves.toBeNull()
  })
})
