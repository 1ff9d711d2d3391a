/**
 * Shared rules of the voice dialogs: labels, the fixed figures, sample spans and
 * the one demo player of the page.
 */
import { ref } from 'vue'
import { toast } from 'vue-sonner'

export const VOICE_PAGE_SIZE = 12
export const MATERIAL_PAGE_SIZE = 8
export const SEARCH_DEBOUNCE_MS = 300
export const REVIEW_POLL_MS = 10_000
export const CLONE_NAME_MAX = 20
export const CLONE_QUOTA = 20
export const SPAN_MIN = 8
export const SPAN_MAX = 30
/** Sentences this close to the span's ends still count as inside it. */
export const SPAN_TOLERANCE = 0.05

export type VoiceSource = 'system' | 'clone'

export interface VoiceChoice {
  id: number
  name: string
  source: VoiceSource
}

export interface VoiceLibraryOptions {
  voiceId?: number
  voiceName?: string
  source?: VoiceSource
  modelId?: number
}

export interface SystemVoice {
  id: number
  name: string
  gender: string
  demo_url: string
  tags: string
  description: string
}

export interface UserVoice {
  id: number
  name: string
  gender: string
  model_name: string
  status: number
  fail_reason: string
  demo_url: string
}

export interface VoiceSample {
  path: string
  duration: number
}

export interface Sentence {
  start: number
  end: number
  text: string
}

export function genderLabel(gender: string): string {
  if (gender === 'male') return '男声'
  if (gender === 'female') return '女声'
  return ''
}

export function cloneStatusLabel(status: number): string {
  return ({ 0: '审核中', 1: '可用', 2: '失败' } as Record<number, string>)[status] ?? '未知'
}

/** At most three tags from the comma-separated text, trimmed, empty ones dropped. */
export function voiceTags(tags: string | null | undefined): string[] {
  return (tags ?? '')
    .split(',')
    .map((t) => t.trim())
    .filter(Boolean)
    .slice(0, 3)
}

/** Only plain and secure web addresses are played as demos. */
export function isWebAddress(url: string | null | undefined): boolean {
  try {
    const p = new URL(url ?? '').protocol
    return p === 'http:' || p === 'https:'
  } catch {
    return false
  }
}

export function round1(x: number): number {
  return Math.round(x * 10) / 10
}

export function codePoints(text: string): number {
  return Array.from(text).length
}

/** The first `max` code points. */
export function cutName(text: string, max = CLONE_NAME_MAX): string {
  const chars = Array.from(text)
  return chars.length > max ? chars.slice(0, max).join('') : text
}

export function spanLength(start: number, end: number): number {
  return round1(end - start)
}

export function spanValid(start: number, end: number): boolean {
  const len = spanLength(start, end)
  return len >= SPAN_MIN && len <= SPAN_MAX
}

/**
 * The span of the selected sentences: earliest start to latest end, kept inside
 * [0, duration] (duration 0 = unknown), each rounded to 0.1 s; nothing selected is 0~0.
 */
export function spanOf(sentences: Sentence[], selected: Iterable<number>, duration = 0): { start: number; end: number } {
  let start = Infinity
  let end = -Infinity
  for (const i of selected) {
    const s = sentences[i]
    if (!s) continue
    start = Math.min(start, s.start)
    end = Math.max(end, s.end)
  }
  if (start === Infinity) return { start: 0, end: 0 }
  start = Math.max(0, start)
  if (duration > 0) end = Math.min(end, duration)
  return { start: round1(start), end: round1(end) }
}

export function insideSpan(s: Sentence, start: number, end: number): boolean {
  return end > start && s.start >= start - SPAN_TOLERANCE && s.end <= end + SPAN_TOLERANCE
}

/** A span field's value: rounded to 0.1 s, at least 0, at most the duration when known. */
export function clampSpanValue(x: number, duration = 0): number {
  let v = Number.isFinite(x) ? Math.max(0, x) : 0
  if (duration > 0) v = Math.min(v, duration)
  return round1(v)
}

// ---- the demo player: one audio element for the page

let audio: HTMLAudioElement | null = null
/** The key of what plays (a system voice's id, a cloned voice's negated id, or a sample's). */
export const playingKey = ref<string | number | null>(null)
/** Demo addresses by "system:<id>" or "clone:<id>", for the life of the page. */
export const demoCache = new Map<string, string>()

export function cacheDemo(key: string, url: string | null | undefined): void {
  if (url) demoCache.set(key, url)
}

export function stopDemo(): void {
  if (audio) {
    audio.pause()
    audio.removeAttribute('src')
    audio.load()
  }
  playingKey.value = null
}

/**
 * Plays `url` under `key`, or stops it when that key is playing. Whatever played
 * before stops first.
 */
export function toggleDemo(key: string | number, url: string): void {
  if (playingKey.value === key) {
    stopDemo()
    return
  }
  stopDemo()
  if (!isWebAddress(url)) {
    toast.warning('试听地址无效，请稍后重试')
    return
  }
  if (!audio) {
    audio = new Audio()
    audio.addEventListener('ended', () => (playingKey.value = null))
  }
  const el = audio
  playingKey.value = key
  el.src = url
  el.play().catch((err: unknown) => {
    if (playingKey.value !== key) return
    playingKey.value = null
    // A play interrupted by the next one is no fault of the file.
    if (err instanceof DOMException && err.name === 'AbortError') return
    toast.error('音频无法播放，请确认文件格式')
  })
}
