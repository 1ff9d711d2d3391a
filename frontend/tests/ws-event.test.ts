import { beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope } from 'vue'

type Listener = (data: unknown) => void
const listeners = new Map<string, Set<Listener>>()
const statusAnswer = vi.fn<() => Promise<unknown>>()

vi.mock('@/lib/bridge', () => ({
  on: (name: string, cb: Listener) => {
    if (!listeners.has(name)) listeners.set(name, new Set())
    listeners.get(name)!.add(cb)
    return () => listeners.get(name)!.delete(cb)
  },
  call: vi.fn(),
}))
vi.mock('@/lib/bindings.gen', () => ({ Ws: { Status: () => statusAnswer() } }))

const { matchTopic, useWsEvent, initWsStatus, wsStatus, wsStatusKnown, resetWsStatusForTests } = await import(
  '@/lib/ws-event'
)

function fire(name: string, data: unknown) {
  for (const cb of [...(listeners.get(name) ?? [])]) cb(data)
}

describe('ws events', () => {
  beforeEach(() => {
    listeners.clear()
    resetWsStatusForTests()
    statusAnswer.mockReset()
  })

  it('matches topics as the backend does', () => {
    const cases: [string, string, boolean][] = [
      ['*', 'clip.run', true],
      ['clip.*', 'clip.run', true],
      ['clip.*', 'clip', false],
      ['clip.*', 'clipper.run', false],
      ['clip.run', 'clip.run', true],
      ['clip.run', 'clip.runs', false],
    ]
    for (const [p, t, want] of cases) expect(matchTopic(p, t), `${p} ${t}`).toBe(want)
  })

  it('delivers matching events, wrapped or not, until disposed', () => {
    const got: unknown[] = []
    const all: string[] = []
    const stop = useWsEvent('material.*', (data, topic, e) => got.push([data, topic, e.id, e.ts]))
    useWsEvent('*', (_d, topic) => all.push(topic))
    fire('ws:event', { id: 'e1', topic: 'material.parse', data: { id: 3 }, ts: 9 })
    fire('ws:event', { data: { id: 'e2', topic: 'material.done', data: null, ts: 1 } })
    fire('ws:event', { id: 'e3', topic: 'balance.changed', data: {}, ts: 2 })
    fire('ws:event', { id: 'e4', topic: '', data: {}, ts: 2 })
    stop()
    fire('ws:event', { id: 'e5', topic: 'material.parse', data: {}, ts: 3 })
    expect(got).toEqual([
      [{ id: 3 }, 'material.parse', 'e1', 9],
      [null, 'material.done', 'e2', 1],
    ])
    expect(all).toEqual(['material.parse', 'material.done', 'balance.changed', 'material.parse'])
  })

  it('stops listening when the scope that listened ends (a component unmounting)', () => {
    const got: string[] = []
    const scope = effectScope()
    scope.run(() => useWsEvent('clip.*', (_d, topic) => got.push(topic)))
    fire('ws:event', { topic: 'clip.task', data: {} })
    scope.stop()
    fire('ws:event', { topic: 'clip.run', data: {} })
    expect(got).toEqual(['clip.task'])
    expect(listeners.get('ws:event')?.size ?? 0).toBe(0)
  })

  it('follows the status from the backend and its events, once per page', async () => {
    statusAnswer.mockResolvedValue('connected')
    await initWsStatus()
    await initWsStatus()
    expect(statusAnswer).toHaveBeenCalledTimes(1)
    expect(wsStatus.value).toBe('connected')
    expect(wsStatusKnown.value).toBe(true)
    fire('ws:status', { status: 'reconnecting' })
    expect(wsStatus.value).toBe('reconnecting')
    fire('ws:status', { data: { status: 'disconnected' } })
    fire('ws:status', { status: '' })
    expect(wsStatus.value).toBe('disconnected')
  })

  it('keeps the status when the backend cannot answer', async () => {
    statusAnswer.mockRejectedValue(new Error('断开'))
    await initWsStatus()
    expect(wsStatus.value).toBe('disconnected')
    expect(wsStatusKnown.value).toBe(true)
  })
})
