/** Rules of the console's timeline: zoom, ruler ticks, snapping, drag targets and clip titles. */
import { MIN_CLIP_US, clipsOf, endOf, startOf, tracksOf, US, type Raw, type SegmentGroup } from './project'

export const ZOOM_MIN = 8
export const ZOOM_MAX = 400
export const ZOOM_DEFAULT = 60
export const LABEL_WIDTH = 116
export const LANE_ORDER = ['overlay', 'subtitle', 'main', 'voice', 'bgm']

export const clampZoom = (z: number): number => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z))

/** The zoom slider's 0–100 on a logarithmic scale between the limits. */
export function zoomFromSlider(v: number): number {
  return clampZoom(ZOOM_MIN * Math.pow(ZOOM_MAX / ZOOM_MIN, Math.min(100, Math.max(0, v)) / 100))
}
export function sliderFromZoom(z: number): number {
  return (Math.log(clampZoom(z) / ZOOM_MIN) / Math.log(ZOOM_MAX / ZOOM_MIN)) * 100
}

export function laneWidth(durationUs: number, zoom: number): number {
  return Math.max(480, (durationUs / US) * zoom)
}

/** Tracks in display order: overlay, subtitle, main, voice, music, then the rest. */
export function orderedTracks(doc: Raw): Raw[] {
  const rank = (t: Raw) => {
    const i = LANE_ORDER.indexOf(t.role)
    return i < 0 ? LANE_ORDER.length : i
  }
  return tracksOf(doc)
    .map((t, i) => ({ t, i }))
    .sort((a, b) => rank(a.t) - rank(b.t) || a.i - b.i)
    .map((x) => x.t)
}

// Labels read m:ss, so a step is at least one second: a finer one would label one second twice.
const STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 1200]
// The room one label ("10:00" and its gap) takes on the ruler.
export const TICK_MIN_PX = 48

/**
 * Ruler ticks in seconds, from 0 to the project's length: the first step whose ticks lie at
 * least TICK_MIN_PX apart at this zoom (pixels per second), so that no two labels touch and
 * each names another second.
 */
export function rulerTicks(lengthSec: number, zoom: number): number[] {
  const len = Math.max(0.1, lengthSec)
  const step = STEPS.find((s) => s * zoom >= TICK_MIN_PX) ?? STEPS[STEPS.length - 1]
  const out: number[] = []
  for (let t = 0; t <= len + 1e-9; t += step) out.push(t)
  return out
}

export function tickLabel(sec: number): string {
  const s = Math.floor(sec)
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`
}

/** A trim offset on the 0.1 s grid when snapping (0.234 s trims by 0.2 s). */
export function snapOffset(us: number, snap: boolean): number {
  return snap ? Math.round(us / 100_000) * 100_000 : Math.round(us)
}

/** A seek target: the 0.1 s grid, or a clip edge (not music) closer than 0.15 s when nearer. */
export function snapSeek(doc: Raw, us: number, snap: boolean): number {
  if (!snap) return Math.round(us)
  let best = Math.round(us / 100_000) * 100_000
  let gap = Math.abs(best - us)
  for (const t of tracksOf(doc)) {
    if (t.role === 'bgm') continue
    for (const c of clipsOf(t)) {
      for (const edge of [startOf(c), endOf(c)]) {
        const d = Math.abs(edge - us)
        if (d < 150_000 && d < gap) {
          best = edge
          gap = d
        }
      }
    }
  }
  return best
}

/**
 * Where a dragged segment lands: walking the groups' widths (each at least 0.2 s)
 * from the dragged one in the pointer's direction, passing a group once the pointer
 * has crossed its middle.
 */
export function dragTarget(groups: SegmentGroup[], from: number, dx: number, zoom: number): number {
  const px = (g: SegmentGroup) => (Math.max(g.duration, MIN_CLIP_US) / US) * zoom
  let target = from
  let left = Math.abs(dx)
  const dir = dx > 0 ? 1 : -1
  for (let i = from + dir; i >= 0 && i < groups.length; i += dir) {
    const w = px(groups[i])
    if (left < w / 2) break
    target = i
    left -= w
  }
  return target
}

/** Whether a cut at `t` leaves at least 0.2 s on both sides of the clip. */
export function canSplit(clip: Raw | null | undefined, t: number): boolean {
  if (!clip) return false
  return t - startOf(clip) >= MIN_CLIP_US && endOf(clip) - t >= MIN_CLIP_US
}

export function clipTitle(clip: Raw, role: string, position: number): string {
  if (clip.text) return clip.text
  const half = String(clip.id ?? '').endsWith('b') ? ' · 后段' : ''
  if (clip.label) return clip.label + half
  if (role === 'voice') return `配音 ${clip.scriptIndex || position}${half}`
  return `片段 ${position}`
}

/** Seconds with one decimal and "s". */
export const secText = (us: number): string => `${(us / US).toFixed(1)}s`
