/**
 * Backend websocket events as the UI receives them ("ws:event" {id, topic, data, ts}):
 * a topic listener that ends with the component that made it.
 */
import { getCurrentInstance, onBeforeUnmount } from 'vue'
import { on } from './bridge'

export interface WsEventRecord {
  id?: string
  topic: string
  data: unknown
  ts?: number
}

/** "*" matches every topic, "prefix.*" the topics under the prefix, anything else itself. */
export function matchTopic(pattern: string, topic: string): boolean {
  if (pattern === '*') return true
  if (pattern.endsWith('.*')) return topic.startsWith(pattern.slice(0, -1))
  return pattern === topic
}

function unwrap(payload: unknown): WsEventRecord | null {
  const p = payload as { topic?: unknown; data?: unknown } | null
  if (p && typeof p === 'object' && typeof p.topic === 'string') return p as WsEventRecord
  const inner = p && typeof p === 'object' ? (p.data as { topic?: unknown } | null) : null
  if (inner && typeof inner === 'object' && typeof inner.topic === 'string') return inner as WsEventRecord
  return null
}

/** Calls `callback(data, topic, record)` for each event whose topic matches; returns the disposer. */
export function useWsEvent(
  pattern: string,
  callback: (data: unknown, topic: string, record: WsEventRecord) => void,
): () => void {
  let active = true
  const off = on('ws:event', (payload) => {
    const rec = unwrap(payload)
    if (!active || !rec?.topic || !matchTopic(pattern, rec.topic)) return
    callback(rec.data, rec.topic, rec)
  })
  const dispose = () => {
    active = false
    off()
  }
  if (getCurrentInstance()) onBeforeUnmount(dispose)
  return dispose
}
