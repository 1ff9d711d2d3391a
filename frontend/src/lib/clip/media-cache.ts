/**
 * Pictures for the timeline lanes: video frames grabbed one at a time by one hidden
 * player, and audio peaks decoded once per file; both cached with the oldest dropped.
 */

import { localPathOf } from '../media-url'

const FRAMES_PER_SOURCE = 260
const WAVE_FILES = 24
const WAVE_RATE = 48_000
const PEAK_BLOCK = 64

// ---- frame thumbnails

const frames = new Map<string, Map<number, string>>()
const failedSources = new Set<string>()
type Job = { url: string; sec: number; resolve: (v: string | null) => void }
const queue: Job[] = []
let player: HTMLVideoElement | null = null
let busy = false

const frameKey = (sec: number) => Math.round(sec * 2) / 2

function remember(url: string, key: number, data: string): void {
  let m = frames.get(url)
  if (!m) frames.set(url, (m = new Map()))
  m.delete(key)
  m.set(key, data)
  while (m.size > FRAMES_PER_SOURCE) m.delete(m.keys().next().value as number)
}

function once(el: HTMLElement, ok: string, timeoutMs = 8000): Promise<void> {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => done(new Error('timeout')), timeoutMs)
    const onOk = () => done()
    const onErr = () => done(new Error('media error'))
    function done(e?: Error) {
      clearTimeout(t)
      el.removeEventListener(ok, onOk)
      el.removeEventListener('error', onErr)
      if (e) reject(e)
      else resolve()
    }
    el.addEventListener(ok, onOk)
    el.addEventListener('error', onErr)
  })
}

async function grab(url: string, sec: number): Promise<string> {
  if (!player) {
    player = document.createElement('video')
    player.muted = true
    player.preload = 'auto'
    player.crossOrigin = 'anonymous'
  }
  const v = player
  if (v.src !== url) {
    v.src = url
    await once(v, 'loadeddata')
  }
  v.currentTime = Math.min(Math.max(0, sec), Math.max(0, (v.duration || sec) - 0.05))
  await once(v, 'seeked')
  const w = 128
  const h = Math.max(1, Math.round((w * (v.videoHeight || 9)) / (v.videoWidth || 16)))
  const canvas = document.createElement('canvas')
  canvas.width = w
  canvas.height = h
  canvas.getContext('2d')!.drawImage(v, 0, 0, w, h)
  return canvas.toDataURL('image/jpeg', 0.6)
}

async function drain(): Promise<void> {
  if (busy) return
  busy = true
  while (queue.length) {
    const job = queue.shift()!
    const key = frameKey(job.sec)
    const cached = frames.get(job.url)?.get(key)
    if (cached || failedSources.has(job.url)) {
      job.resolve(cached ?? null)
      continue
    }
    try {
      const data = await grab(job.url, key)
      remember(job.url, key, data)
      job.resolve(data)
    } catch {
      // A source that fails once is not tried again.
      failedSources.add(job.url)
      job.resolve(null)
    }
  }
  busy = false
}

/** A JPEG data URL of the frame near `sec` seconds, or null when the source cannot be read. */
export function thumbnail(url: string, sec: number): Promise<string | null> {
  const cached = frames.get(url)?.get(frameKey(sec))
  if (cached) return Promise.resolve(cached)
  if (failedSources.has(url)) return Promise.resolve(null)
  return new Promise((resolve) => {
    queue.push({ url, sec, resolve })
    void drain()
  })
}

/** The seconds at which a clip's thumbnails are taken: the middles of equal parts of its source range. */
export function thumbTimes(sourceInSec: number, sourceOutSec: number, widthPx: number): number[] {
  const n = Math.min(8, Math.max(1, Math.floor(widthPx / 72)))
  const span = Math.max(0, sourceOutSec - sourceInSec)
  return Array.from({ length: n }, (_, i) => sourceInSec + (span * (i + 0.5)) / n)
}

// ---- waveforms

export interface Peaks {
  /** Peak of every 64 samples at 48 kHz, normalised to the largest (0–1). */
  values: Float32Array
  rate: number
}

const waves = new Map<string, Promise<Peaks | null>>()

/** Peaks of a mono signal in blocks, normalised to the largest peak. */
export function peaksOf(samples: Float32Array, block = PEAK_BLOCK): Float32Array {
  const out = new Float32Array(Math.ceil(samples.length / block))
  let top = 0
  for (let i = 0; i < out.length; i++) {
    let p = 0
    const end = Math.min(samples.length, (i + 1) * block)
    for (let j = i * block; j < end; j++) p = Math.max(p, Math.abs(samples[j]))
    out[i] = p
    top = Math.max(top, p)
  }
  if (top > 0) for (let i = 0; i < out.length; i++) out[i] /= top
  return out
}

async function decode(url: string): Promise<Peaks | null> {
  const response = await fetch(url)
  if (!response.ok) {
    // A narration or music file removed by clearing the cache: its lane stays without a wave.
    if (response.status === 404) console.warn(`[剪辑控制台] 音频文件已不存在（可能已清理缓存）: ${localPathOf(url)}`)
    return null
  }
  const data = await response.arrayBuffer()
  const ctx = new OfflineAudioContext(1, WAVE_RATE, WAVE_RATE)
  const buf = await ctx.decodeAudioData(data)
  const mono = new Float32Array(buf.length)
  for (let c = 0; c < buf.numberOfChannels; c++) {
    const ch = buf.getChannelData(c)
    for (let i = 0; i < ch.length; i++) mono[i] += ch[i] / buf.numberOfChannels
  }
  return { values: peaksOf(mono), rate: WAVE_RATE / PEAK_BLOCK }
}

/** A file's peaks, decoded once even when asked for twice at the same time; null when unreadable. */
export function waveform(url: string): Promise<Peaks | null> {
  const hit = waves.get(url)
  if (hit) {
    waves.delete(url)
    waves.set(url, hit)
    return hit
  }
  const p = decode(url).catch(() => null)
  waves.set(url, p)
  while (waves.size > WAVE_FILES) waves.delete(waves.keys().next().value as string)
  return p
}

/** Bars of a part of the file, one per `barPx` pixels over `widthPx`. */
export function bars(peaks: Peaks, fromSec: number, toSec: number, widthPx: number, barPx = 3): number[] {
  const n = Math.max(1, Math.floor(widthPx / barPx))
  const a = Math.max(0, Math.floor(fromSec * peaks.rate))
  const b = Math.min(peaks.values.length, Math.ceil(toSec * peaks.rate))
  const out: number[] = []
  for (let i = 0; i < n; i++) {
    const s = a + Math.floor(((b - a) * i) / n)
    const e = Math.max(s + 1, a + Math.floor(((b - a) * (i + 1)) / n))
    let p = 0
    for (let j = s; j < e && j < peaks.values.length; j++) p = Math.max(p, peaks.values[j])
    out.push(p)
  }
  return out
}
