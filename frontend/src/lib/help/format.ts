/** Help articles: kinds, cover tints and the relative update time. */

export interface HelpItemBrief {
  id: number
  title: string
  summary: string
  cover_url: string
  video_url: string
  is_video: boolean
  sort: number
  created_at: string
  updated_at: string
}

export interface HelpItemDetail extends HelpItemBrief {
  content: string
}

export const HELP_PAGE_SIZE = 12

/** A video article: marked so, or with a video address (blanks alone name no video). */
export function isVideoArticle(item: Pick<HelpItemBrief, 'is_video' | 'video_url'>): boolean {
  return item.is_video === true || !!item.video_url?.trim()
}

const TINTS = ['purple', 'blue', 'teal', 'amber'] as const
export type Tint = (typeof TINTS)[number]

export function coverTint(id: number): Tint {
  return TINTS[((Math.trunc(id) % 4) + 4) % 4]
}

function parseTime(value: string): Date | null {
  const v = value.trim()
  if (!v) return null
  const d = new Date(/^\d{4}-\d{2}-\d{2} /.test(v) ? v.replace(' ', 'T') : v)
  return Number.isNaN(d.getTime()) ? null : d
}

/** "刚刚", "n 分钟前", else "MM-DD HH:mm"; '' when empty or unparsable. */
export function relativeTime(value: string | undefined, nowMs = Date.now()): string {
  const d = parseTime(value ?? '')
  if (!d) return ''
  const diff = nowMs - d.getTime()
  if (diff < 60_000) return '刚刚'
  if (diff < 3_600_000) return `${Math.floor(diff / 60_000)} 分钟前`
  const pad = (n: number) => String(n).padStart(2, '0')
  return `${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`
}

/** An article id the dialog can load: a positive whole number. */
export function validArticleId(id: unknown): id is number {
  return typeof id === 'number' && Number.isInteger(id) && id > 0
}
