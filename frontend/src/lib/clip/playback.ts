/**
 * The console's playback clock: a playhead in microseconds that advances with real
 * time while playing, frame stepping, and listeners (the preview) told at most 61
 * times a second.
 */
import { reactive } from 'vue'
import { parseFps } from './project'

const NOTIFY_GAP_MS = 1000 / 61

export interface ClockState {
  playhead: number
  playing: boolean
  fps: number
  total: number
  volume: number
  muted: boolean
}

export interface ClockDeps {
  now: () => number
  frame: (cb: () => void) => number
  cancel: (id: number) => void
}

const browserDeps: ClockDeps = {
  now: () => performance.now(),
  frame: (cb) => requestAnimationFrame(cb),
  cancel: (id) => cancelAnimationFrame(id),
}

export function usePlaybackClock(deps: ClockDeps = browserDeps) {
  const state = reactive<ClockState>({ playhead: 0, playing: false, fps: 30, total: 0, volume: 0.8, muted: false })
  const listeners = new Set<(t: number) => void>()
  let raf = 0
  let lastTick = 0
  let lastNotify = -Infinity

  function notify(force = false): void {
    const now = deps.now()
    if (!force && now - lastNotify < NOTIFY_GAP_MS) return
    lastNotify = now
    for (const l of listeners) l(state.playhead)
  }

  const frameUs = () => 1_000_000 / state.fps

  function tick(): void {
    if (!state.playing) return
    const now = deps.now()
    const next = state.playhead + (now - lastTick) * 1000
    lastTick = now
    if (next >= state.total) {
      state.playhead = Math.max(0, state.total - 1)
      state.playing = false
      notify(true)
      return
    }
    state.playhead = next
    notify()
    raf = deps.frame(tick)
  }

  function pause(): void {
    if (!state.playing) return
    state.playing = false
    deps.cancel(raf)
    // A paused picture sits on a whole frame; a playhead put somewhere by a seek stays.
    const snapped = Math.round(Math.round((state.playhead * state.fps) / 1_000_000) * frameUs())
    state.playhead = Math.min(Math.max(0, snapped), Math.max(0, state.total))
    notify(true)
  }

  function seek(us: number): void {
    state.playhead = Math.min(Math.max(0, Math.round(us)), Math.max(0, state.total))
    if (state.playing) lastTick = deps.now()
    notify(true)
  }

  return {
    state,
    onTick(l: (t: number) => void): () => void {
      listeners.add(l)
      return () => listeners.delete(l)
    },
    play(): void {
      if (state.total <= 0 || state.playing) return
      if (Math.abs(state.total - state.playhead) <= 1) state.playhead = 0
      state.playing = true
      lastTick = deps.now()
      notify(true)
      raf = deps.frame(tick)
    },
    pause,
    toggle(): void {
      if (state.playing) pause()
      else this.play()
    },
    seek,
    step(dir: 1 | -1): void {
      pause()
      const frame = Math.round((state.playhead * state.fps) / 1_000_000) + dir
      seek(frame * frameUs())
    },
    /** A new or changed project: the frame rate and length; `fresh` starts over. */
    setProject(total: number, fpsText: unknown, fresh: boolean): void {
      const fps = parseFps(fpsText)
      state.fps = fps > 0 ? fps : 30
      state.total = Math.max(0, Math.round(Number(total) || 0))
      if (fresh) {
        if (state.playing) pause()
        state.playhead = 0
      } else if (state.playhead > state.total) {
        state.playhead = state.total
      }
      notify(true)
    },
    dispose(): void {
      state.playing = false
      deps.cancel(raf)
      listeners.clear()
    },
  }
}

export type PlaybackClock = ReturnType<typeof usePlaybackClock>

/** MM:SS.cc of a time in microseconds. */
export function clockText(us: number): string {
  const cs = Math.floor(Math.max(0, us) / 10_000)
  const m = Math.floor(cs / 6000)
  const s = Math.floor((cs % 6000) / 100)
  return `${String(m).padStart(2, '0')}:${String(s).padStart(2, '0')}.${String(cs % 100).padStart(2, '0')}`
}
