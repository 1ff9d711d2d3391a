/**
 * The backend's websocket channel as pages see it: the connection status (one
 * shared value) and topic listeners. The backend forwards every event as
 * "ws:event" {id, topic, data, ts} and every status change as "ws:status"
 * {status}; topics are matched as the backend matches them.
 */
import { getCurrentScope, onScopeDispose, readonly, ref } from 'vue'
import { on } from './bridge'
import { Ws } from './bindings.gen'

export type WsStatus = 'disconnected' | 'connecting' | 'connected' | 'reconnecting'

export interface WsEventRecord {
  id: string
  topic: string
  data: unknown
  ts: number
}

export type WsEventCallback = (data: unknown, topic: string, event: WsEventRecord) => void

/** "*" matches every topic; "a.*" every topic that begins with "a."; anything else only itself. */
export function matchTopic(pattern: string, topic: string): boolean {
  if (pattern === '*') return true
  if (pattern.length >= 2 && pattern.endsWith('.*')) return topic.startsWith(pattern.slice(0, -1))
  return pattern === topic
}

/** The payload itself, or the one an event object wraps in its "data" member. */
function unwrap(raw: unknown): Record<string, unknown> | null {
  if (!raw || typeof raw !== 'object') return null
  const obj = raw as Record<string, unknown>
  if (!('topic' in obj) && !('status' in obj) && obj.data && typeof obj.data === 'object') {
    return obj.data as Record<string, unknown>
  }
  return obj
}

const status = ref<string>('disconnected')
const known = ref(false)
let started = false

/** The connection status and whether it is known yet (no page shows it). */
export const wsStatus = readonly(status)
export const wsStatusKnown = readonly(known)

/**
 * Starts following the status, once per page load (the application frame calls
 * it when it mounts): listens to "ws:status", then asks the backend once.
 */
export async function initWsStatus(): Promise<void> {
  if (started) return
  started = true
  on('ws:status', (raw) => {
    const s = unwrap(raw)?.status
    if (typeof s === 'string' && s) status.value = s
  })
  try {
    const answer = await Ws.Status()
    if (typeof answer === 'string' && answer) status.value = answer
  } catch {
    // The status stays as it is; the next "ws:status" corrects it.
  } finally {
    known.value = true
  }
}

/**
 * Calls `callback` for every backend event whose topic matches `pattern`.
 * Returns the function that stops listening; inside a component it also runs
 * when the component is unmounted.
 */
export function useWsEvent(pattern: string, callback: WsEventCallback): () => void {
  let active = true
  const stop = on('ws:event', (raw) => {
    if (!active) return
    const e = unwrap(raw)
    const topic = e?.topic
    if (typeof topic !== 'string' || !topic || !matchTopic(pattern, topic)) return
    const record: WsEventRecord = {
      id: typeof e!.id === 'string' ? e!.id : '',
      topic,
      data: e!.data,
      ts: typeof e!.ts === 'number' ? e!.ts : 0,
    }
    callback(record.data, topic, record)
  })
  const dispose = () => {
    active = false
    stop()
  }
  if (getCurrentScope()) onScopeDispose(dispose)
  return dispose
}

/** For tests: forget that the status listener was started. */
export function resetWsStatusForTests(): void {
  started = false
  known.value = false
  status.value = 'disconnected'
}
