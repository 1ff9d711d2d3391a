/** The band that hides the source's own burned-in subtitles: its styles, bounds and texts. */

export interface MaskRegion {
  y: number
  height: number
  width: number
  effect: string
}

export const MASK_STYLES = [
  {
    value: 'gaussian',
    label: '高斯模糊',
    description: '整条柔化，最稳妥，适合画面底色均匀的场景',
    picture: '/post-production/mask/gaussian.svg',
  },
  {
    value: 'ink-block',
    label: '水墨飞白',
    description: '边缘起伏带墨晕，观感更自然，适合古装与写意题材',
    picture: '/post-production/mask/ink-block.svg',
  },
  {
    value: 'ink-strand',
    label: '横丝笔触',
    description: '两端收尖的横丝叠成，笔触感强，适合短剧快节奏',
    picture: '/post-production/mask/ink-strand.svg',
  },
] as const

/** The style of an effect value; an unknown value shows the first style. */
export function maskStyle(effect: unknown) {
  return MASK_STYLES.find((s) => s.value === effect) ?? MASK_STYLES[0]
}

export function defaultRegion(effect = 'gaussian'): MaskRegion {
  return { y: 74, height: 14, width: 90, effect }
}

function round1(v: number): number {
  return Math.round(v * 10) / 10
}

function clamp(v: unknown, lo: number, hi: number): number {
  const n = Number(v)
  if (v === null || v === '' || !Number.isFinite(n)) return lo
  return Math.min(hi, Math.max(lo, n))
}

/** Width into 20..100, height into 1..100, then the top so the band stays inside; one decimal. */
export function normalizeRegion(r: Partial<MaskRegion>): MaskRegion {
  const width = round1(clamp(r.width, 20, 100))
  const height = round1(clamp(r.height, 1, 100))
  const y = round1(clamp(r.y, 0, 100 - height))
  return { y, height, width, effect: typeof r.effect === 'string' && r.effect ? r.effect : 'gaussian' }
}

/** At most one decimal, without a trailing ".0". */
export function fmt1(v: unknown): string {
  return String(round1(Number(v) || 0))
}

/** The second at which a fresh mask takes its frame: uniformly from 1 to half the duration. */
export function halfDuration(duration: number | undefined): number {
  const d = duration && duration > 0 ? duration : 60
  return Math.max(1, Math.round(d * 0.5))
}

export function randomReferenceTime(duration: number | undefined, random = Math.random): number {
  const half = halfDuration(duration)
  return 1 + Math.floor(random() * half)
}

/** The first failing rule of an enabled mask, or empty. */
export function maskError(mask: { enabled?: boolean; regions?: unknown } | undefined): string {
  if (!mask?.enabled) return ''
  const r = Array.isArray(mask.regions) ? (mask.regions[0] as MaskRegion | undefined) : undefined
  if (!r) return '原字幕遮挡未设置遮挡区域'
  if (!(Number(r.height) > 0)) return '原字幕遮挡的遮挡高度需大于 0'
  if (!(Number(r.width) > 0)) return '原字幕遮挡的遮挡宽度需大于 0'
  if (Number(r.y) < 0 || Number(r.y) + Number(r.height) > 100.01) return '原字幕遮挡的遮挡区域超出画面范围'
  return ''
}

export function maskSummary(mask: { enabled?: boolean; regions?: unknown } | undefined): string {
  if (!mask?.enabled) return '未启用'
  const r = Array.isArray(mask.regions) ? (mask.regions[0] as MaskRegion | undefined) : undefined
  if (!r) return '未设置遮挡区域'
  return `顶部 ${fmt1(r.y)}% · 高 ${fmt1(r.height)}% · 宽 ${fmt1(r.width)}% · ${maskStyle(r.effect).label}`
}

/** Seconds as m:ss (h:mm:ss from an hour on). */
export function formatDuration(seconds: number): string {
  const s = Math.max(0, Math.round(seconds || 0))
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  const ss = String(s % 60).padStart(2, '0')
  return h ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`
}

export type DragAction = 'new' | 'top' | 'bottom' | 'sides' | 'move'

export interface Box {
  top: number
  bottom: number
  left: number
  right: number
}

const TOLERANCE = 8

/** What pressing at (x, y) on the stage does to the box (pixels). */
export function dragAction(box: Box | null, x: number, y: number): DragAction {
  if (!box) return 'new'
  const t = TOLERANCE
  if (x < box.left - t || x > box.right + t || y < box.top - t || y > box.bottom + t) return 'new'
  const between = x >= box.left && x <= box.right
  if (between && Math.abs(y - box.top) <= t) return 'top'
  if (between && Math.abs(y - box.bottom) <= t) return 'bottom'
  if (Math.abs(x - box.left) <= t || Math.abs(x - box.right) <= t) return 'sides'
  return 'move'
}
