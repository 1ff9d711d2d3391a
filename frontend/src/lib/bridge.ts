/**
 * The call bridge to the backend: one websocket per page at /bridge on the UI's
 * own origin. Calls go out by method id with positional arguments and come back
 * by sequence number; the backend also pushes named events and, in headless
 * mode, asks the page to answer native dialogs.
 */

export type DialogKind = 'open' | 'save' | 'folder' | 'message'

export interface DialogFilter {
  name: string
  pattern: string
}

export interface DialogOptions {
  title?: string
  message?: string
  defaultPath?: string
  filters?: DialogFilter[]
  multiple?: boolean
  buttons?: string[]
  /** Why the path(s) typed last time were refused; the shell asks again with them. */
  error?: string
}

export interface DialogRequest {
  kind: DialogKind
  options: DialogOptions
  /** Aborted when the connection that asked is gone; the answer would reach nobody. */
  signal: AbortSignal
}

/** The user's answer: a path, a list of paths, or a button's text; `ok` false when cancelled. */
export type DialogAnswer = { ok: true; value: unknown } | { ok: false }

export type DialogHandler = (request: DialogRequest) => Promise<DialogAnswer>

export type EventCallback = (data: unknown) => void

type Incoming =
  | { t: 'result'; seq: number; ok: boolean; value?: unknown; error?: string }
  | { t: 'event'; name: string; data?: unknown }
  | { t: 'dialog'; seq: number; kind: DialogKind; options?: DialogOptions }

/** Anything shaped like the browser's WebSocket (tests in Node pass the `ws` package's). */
export interface SocketLike {
  readyState: number
  send(data: string): void
  close(): void
  onopen: ((ev: unknown) => void) | null
  onclose: ((ev: unknown) => void) | null
  onerror: ((ev: unknown) => void) | null
  onmessage: ((ev: { data: unknown }) => void) | null
}

export type SocketFactory = (url: string) => SocketLike

export const CONNECTION_LOST = '与后台的连接已中断，请重试'

const OPEN = 1
const RETRY_MIN_MS = 250
const RETRY_MAX_MS = 5000

export class BridgeClient {
  private socket: SocketLike | null = null
  private seq = 0
  private readonly pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>()
  /** Frames written while the socket is not open; sent in order once it is. */
  private outbox: string[] = []
  private readonly listeners = new Map<string, Set<EventCallback>>()
  private dialogHandler: DialogHandler | null = null
  /** Dialog requests of the current socket, aborted when it drops. */
  private dialogs = new Set<AbortController>()
  private retryMs = RETRY_MIN_MS
  private retryTimer: ReturnType<typeof setTimeout> | null = null
  private closed = false

  constructor(
    private readonly url: string,
    private readonly createSocket: SocketFactory = (u) => new WebSocket(u) as unknown as SocketLike,
  ) {}

  /** Opens the connection (again after a drop, with growing pauses up to 5 s). */
  connect(): void {
    if (this.closed || this.socket) return
    const socket = this.createSocket(this.url)
    this.socket = socket
    socket.onopen = () => {
      this.retryMs = RETRY_MIN_MS
      const frames = this.outbox
      this.outbox = []
      for (const frame of frames) socket.send(frame)
    }
    socket.onmessage = (ev) => {
      if (typeof ev.data === 'string') this.receive(ev.data)
      else if (ev.data != null) this.receive(String(ev.data))
    }
    socket.onerror = () => {
      // onclose follows and handles the drop.
    }
    socket.onclose = () => {
      if (this.socket !== socket) return
      this.socket = null
      this.abortDialogs()
      // A call already sent may or may not have run; its answer is lost with the socket.
      const lost = [...this.pending.values()]
      this.pending.clear()
      for (const p of lost) p.reject(new Error(CONNECTION_LOST))
      if (this.closed) return
      this.retryTimer = setTimeout(() => {
        this.retryTimer = null
        this.connect()
      }, this.retryMs)
      this.retryMs = Math.min(this.retryMs * 2, RETRY_MAX_MS)
    }
  }

  /** Ends the connection for good; pending calls are rejected. */
  close(): void {
    this.closed = true
    if (this.retryTimer) clearTimeout(this.retryTimer)
    this.retryTimer = null
    const socket = this.socket
    this.socket = null
    socket?.close()
    this.abortDialogs()
    for (const p of this.pending.values()) p.reject(new Error(CONNECTION_LOST))
    this.pending.clear()
    this.outbox = []
  }

  get connected(): boolean {
    return this.socket?.readyState === OPEN
  }

  /** Calls a bound method by its id; rejects with the method's error text. */
  call<T = unknown>(id: number, args: unknown[] = []): Promise<T> {
    if (this.closed) return Promise.reject(new Error(CONNECTION_LOST))
    const seq = ++this.seq
    return new Promise<T>((resolve, reject) => {
      this.pending.set(seq, { resolve: resolve as (v: unknown) => void, reject })
      this.send({ t: 'call', seq, id: id >>> 0, args })
    })
  }

  /** Sends an event to the backend's in-process listeners. */
  emit(name: string, data?: unknown): void {
    this.send({ t: 'emit', name, data: data === undefined ? null : data })
  }

  /** Listens to a named backend event; returns the function that stops listening. */
  on(name: string, callback: EventCallback): () => void {
    let set = this.listeners.get(name)
    if (!set) {
      set = new Set()
      this.listeners.set(name, set)
    }
    set.add(callback)
    return () => this.off(name, callback)
  }

  off(name: string, callback?: EventCallback): void {
    if (!callback) {
      this.listeners.delete(name)
      return
    }
    const set = this.listeners.get(name)
    set?.delete(callback)
    if (set && set.size === 0) this.listeners.delete(name)
  }

  /** Sets who answers the backend's dialog requests; without one they are cancelled. */
  setDialogHandler(handler: DialogHandler | null): void {
    this.dialogHandler = handler
  }

  private send(frame: object): void {
    const text = JSON.stringify(frame)
    if (this.socket && this.socket.readyState === OPEN) {
      this.socket.send(text)
      return
    }
    this.outbox.push(text)
    this.connect()
  }

  private receive(text: string): void {
    let frame: Incoming
    try {
      frame = JSON.parse(text) as Incoming
    } catch {
      console.error('[桥接] 无法解析的消息', text)
      return
    }
    switch (frame?.t) {
      case 'result': {
        const p = this.pending.get(frame.seq)
        if (!p) return
        this.pending.delete(frame.seq)
        if (frame.ok) p.resolve(frame.value ?? null)
        else p.reject(new Error(typeof frame.error === 'string' ? frame.error : ''))
        return
      }
      case 'event': {
        const set = this.listeners.get(frame.name)
        if (!set) return
        for (const cb of [...set]) {
          try {
            cb(frame.data ?? null)
          } catch (err) {
            console.error(`[桥接] 事件 ${frame.name} 的处理出错`, err)
          }
        }
        return
      }
      case 'dialog':
        void this.answerDialog(frame.seq, frame.kind, frame.options ?? {})
        return
      default:
        console.error('[桥接] 未知的消息类型', text)
    }
  }

  private async answerDialog(seq: number, kind: DialogKind, options: DialogOptions): Promise<void> {
    const socket = this.socket
    const controller = new AbortController()
    this.dialogs.add(controller)
    let answer: DialogAnswer = { ok: false }
    if (this.dialogHandler) {
      try {
        answer = await this.dialogHandler({ kind, options, signal: controller.signal })
      } catch (err) {
        console.error('[桥接] 对话框处理出错', err)
        answer = { ok: false }
      }
    }
    this.dialogs.delete(controller)
    // The sequence number belongs to the socket that asked; never answer on another.
    if (controller.signal.aborted || !socket || socket !== this.socket || socket.readyState !== OPEN) return
    const frame = answer.ok ? { t: 'dialog-result', seq, ok: true, value: answer.value } : { t: 'dialog-result', seq, ok: false }
    socket.send(JSON.stringify(frame))
  }

  private abortDialogs(): void {
    for (const controller of this.dialogs) controller.abort()
    this.dialogs.clear()
  }
}

let shared: BridgeClient | null = null

/** The page's bridge, connected on first use to /bridge on the UI's own origin. */
export function bridge(): BridgeClient {
  if (!shared) {
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws'
    shared = new BridgeClient(`${scheme}://${location.host}/bridge`)
    shared.connect()
  }
  return shared
}

export function call<T = unknown>(id: number, args: unknown[]): Promise<T> {
  return bridge().call<T>(id, args)
}

export function on(name: string, callback: EventCallback): () => void {
  return bridge().on(name, callback)
}

export function off(name: string, callback?: EventCallback): void {
  bridge().off(name, callback)
}

export function emit(name: string, data?: unknown): void {
  bridge().emit(name, data)
}
