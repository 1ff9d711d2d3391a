/** Records of the material library as the Material service hands them to the UI. */
import { formatSize } from '@/lib/format-size'

export interface Material {
  id: number
  title: string
  class_id: number
  class: string
  type: number
  remarks: string
  tags: string[]
  path: string
  managed: boolean
  file_size: number
  width: number
  height: number
  duration: number
  parse_type: number
  parse_status: number
  parse_msg: string
  parse_progress: number
  summary: string
  total: number
  created_at: string
}

export interface MaterialDetail extends Material {
  parse: string
}

export interface MaterialStats {
  total: number
  parsed: number
  parsing: number
  pending: number
  failed: number
}

export interface MaterialQuery {
  ClassID: number
  Keyword: string
  ParseStatus: number
  Duration: string
  Sort: string
  Page: number
  Size: number
}

export interface Category {
  id: number
  name: string
  count: number
}

export interface PickedFile {
  Path: string
  Name: string
  Size: number
}

export const PAGE_SIZE = 8
export const ALL = '全部'

export const STATUS = { pending: 0, parsing: 1, parsed: 2, failed: 3 } as const

export const STATUS_OPTIONS = [
  { value: -1, label: '全部' },
  { value: 2, label: '已解析' },
  { value: 1, label: '解析中' },
  { value: 0, label: '待解析' },
  { value: 3, label: '解析失败' },
]

export const DURATION_OPTIONS = [
  { value: '', label: '时长' },
  { value: 'lt1', label: '1 分钟内' },
  { value: '1to5', label: '1-5 分钟' },
  { value: 'gt5', label: '5 分钟以上' },
]

export const SORT_OPTIONS = [
  { value: 'time', label: '时间排序' },
  { value: 'name', label: '名称排序' },
  { value: 'duration', label: '时长排序' },
]

const BADGES: Record<number, { label: string; tone: string }> = {
  0: { label: '待解析', tone: 'amber' },
  1: { label: '解析中', tone: 'blue' },
  2: { label: '已解析', tone: 'green' },
  3: { label: '解析失败', tone: 'red' },
}

/** The status badge's label and colour; parsing shows its progress when above 0. */
export function statusBadge(status: number, progress: number): { label: string; tone: string } {
  const b = BADGES[status] ?? { label: '未知状态', tone: 'amber' }
  if (status === 1 && progress > 0) return { label: `解析中 ${progress}%`, tone: b.tone }
  return b
}

/** The parse button of a material that is not parsed. */
export function parseButton(status: number, pending: boolean): { label: string; enabled: boolean } {
  if (pending) return { label: '准备中…', enabled: false }
  if (status === 1) return { label: '解析中…', enabled: false }
  if (status === 3) return { label: '重新解析', enabled: true }
  if (status === 0) return { label: '解析视频', enabled: true }
  return { label: '未解析', enabled: true }
}

/** A material's facts: width×height, size and class (or "未分类"), joined by " · "; an unknown frame size is left out. */
export function factsLine(m: Pick<Material, 'width' | 'height' | 'file_size' | 'class'>): string {
  return [m.width && m.height ? `${m.width}×${m.height}` : '', formatSize(m.file_size), m.class || '未分类']
    .filter((s) => s)
    .join(' · ')
}

/** "mm:ss" (or "h:mm:ss"); "--:--" for 0. */
export function formatDuration(seconds: number): string {
  if (!seconds || seconds <= 0) return '--:--'
  const h = Math.floor(seconds / 3600)
  const m = Math.floor((seconds % 3600) / 60)
  const s = Math.floor(seconds % 60)
  const mm = String(m).padStart(2, '0')
  const ss = String(s).padStart(2, '0')
  return h > 0 ? `${h}:${mm}:${ss}` : `${mm}:${ss}`
}

export const TINTS = ['purple', 'blue', 'teal', 'amber'] as const
export function tintOf(id: number): (typeof TINTS)[number] {
  return TINTS[((id % 4) + 4) % 4]
}

/** The top border colour of each tint, for cards and list rows. */
export const TINT_BORDER: Record<(typeof TINTS)[number], string> = {
  purple: 'border-t-violet-500',
  blue: 'border-t-blue-500',
  teal: 'border-t-teal-500',
  amber: 'border-t-amber-500',
}

/** Collapses runs of white space and trims a class name. */
export function normalizeCategoryName(name: string): string {
  return name.replace(/\s+/g, ' ').trim()
}

/** "merged_YYYYMMDD_HHMMSS.mp4" by the local clock. */
export function mergeOutputName(now: Date = new Date()): string {
  const p = (n: number) => String(n).padStart(2, '0')
  return `merged_${now.getFullYear()}${p(now.getMonth() + 1)}${p(now.getDate())}_${p(now.getHours())}${p(now.getMinutes())}${p(now.getSeconds())}.mp4`
}

export function baseName(path: string): string {
  return path.split(/[\\/]/).pop() || path
}
