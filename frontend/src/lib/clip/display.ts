/**
 * What a task card shows besides its actions: the artefact chips (script, project,
 * finished video) and the short texts of its configuration and output.
 */
import { outputOf, type ClipTaskRecord } from './client'
import { COMMENTARY_MODES, FOCUS_POINTS, FRAME_RATES, RESOLUTIONS, formatSeconds, statusGroupOf } from './options'

export type ChipState = 'pending' | 'running' | 'done' | 'failed' | 'stale'

export interface ArtefactChip {
  key: 'script' | 'project' | 'video'
  label: string
  state: ChipState
  /** Shown beside a running video chip. */
  progress?: number
  hint?: string
}

export const CHIP_MARKS: Partial<Record<ChipState, string>> = { done: '✓', failed: '✕', stale: '!' }

const STALE_VIDEO_HINT = '当前成片是上一版：工程已重新处理过，重新导出后会用最新工程覆盖它'
const FAILED_VIDEO_HINT = '上一版成片仍在，本次剪辑失败。可调整参数后重新导出，或打开脚本编辑调整分镜'

export function artefactChips(t: ClipTaskRecord): ArtefactChip[] {
  const group = statusGroupOf(t.status)?.key ?? ''
  const highlight = t.clipType === 'highlight'

  let script: ChipState = 'pending'
  if (group === 'GENING') script = 'running'
  else if (group === 'FAIL' && !t.scriptReady) script = 'failed'
  else if (['GENOK', 'CLIP', 'READY', 'EXPORT', 'SUCCESS', 'FAIL'].includes(group)) script = 'done'

  let project: ChipState = 'pending'
  if (group === 'CLIP') project = 'running'
  else if (t.projectReady) project = 'done'
  else if (group === 'FAIL' && t.scriptReady) project = 'failed'

  const video: ArtefactChip = { key: 'video', label: '成片', state: 'pending' }
  if (group === 'EXPORT') Object.assign(video, { state: 'running', progress: t.progress })
  else if (group === 'SUCCESS') video.state = 'done'
  else if (group === 'READY' && t.path) Object.assign(video, { state: 'stale', hint: STALE_VIDEO_HINT })
  else if (t.status === 'FAIL' && t.path) Object.assign(video, { state: 'failed', hint: FAILED_VIDEO_HINT })

  return [
    { key: 'script', label: highlight ? '片段' : '文案', state: script },
    { key: 'project', label: '工程', state: project },
    video,
  ]
}

/**
 * Which version the card's output is, or how its post-production stands. A package that
 * runs or waits is told first: while a new one is made the earlier packaged video stays the
 * output, and the card would otherwise say nothing of the work.
 */
export function packageLabel(t: ClipTaskRecord): string {
  const out = outputOf(t)
  if (!out) return ''
  if (t.post?.status === 'RUNNING') return `包装中 ${t.post.progress}%`
  if (t.post?.status === 'PENDING') return '包装排队中'
  if (out.kind === 'package') return '包装版'
  switch (t.post?.status) {
    case 'FAIL':
      return '包装失败'
    case 'STALE':
      return '净剪版'
    default:
      return ''
  }
}

export function durationText(t: ClipTaskRecord): string {
  const out = outputOf(t)
  const secs = out && out.duration > 0 ? out.duration : t.duration
  if (secs > 0) return formatSeconds(secs)
  if (t.estimatedSeconds > 0) return `约${formatSeconds(t.estimatedSeconds)}`
  return '—'
}

export const voiceText = (t: ClipTaskRecord): string => String(t.config.voiceName ?? '') || '—'

/** The first `max` characters, with "…" when the text was longer. */
export function shorten(text: string, max = 12): string {
  const chars = Array.from(text)
  return chars.length > max ? chars.slice(0, max).join('') + '…' : text
}

export function styleText(t: ClipTaskRecord): string {
  const prompt = typeof t.config.stylePrompt === 'string' ? t.config.stylePrompt.trim() : ''
  if (prompt) return shorten(prompt.split(/[。；;\r\n]/, 1)[0])
  if (t.clipType === 'highlight') return '默认'
  const focus: unknown[] = Array.isArray(t.config.focus) ? t.config.focus : []
  const labels = focus.map((f) => FOCUS_POINTS.find((p) => p.value === f)?.label).filter(Boolean)
  if (labels.length) return shorten(labels.join(' / '))
  return COMMENTARY_MODES.find((m) => m.value === t.config.commentaryMode)?.label ?? COMMENTARY_MODES[0].label
}

export function musicText(t: ClipTaskRecord): string {
  const bgm = typeof t.config.bgm === 'string' ? t.config.bgm : ''
  return bgm.split(/[\\/]/).filter(Boolean).pop() || '—'
}

export function pictureText(t: ClipTaskRecord): string {
  const label = (opts: { value: string | number; label: string }[], v: unknown) =>
    opts.find((o) => String(o.value) === String(v ?? 'source'))?.label ?? opts[0].label
  const res = label(RESOLUTIONS, t.config.resolution)
  const fps = label(FRAME_RATES, t.config.fps)
  return res === fps ? res : `${res} / ${fps}`
}

export const sourceText = (t: ClipTaskRecord): string => t.sourceTitle || '素材已删除'
