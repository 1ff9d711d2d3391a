/** The post-production panel's texts and rules: card summaries, validation, template prefill. */
import type { SubtitleFontOption } from '../subtitle-fonts'
import { maskError } from './mask'
import type { MotionPreset, TemplateBrief } from './shared'
import { POSITIONS, findPreset, fontOptionFor, subtitleError } from './subtitle-style'

type Raw = Record<string, any>

export function subtitleSummary(sub: Raw | undefined, fonts: ReadonlyArray<SubtitleFontOption>, presets: ReadonlyArray<MotionPreset>): string {
  if (!sub || sub.mode === 'none' || !sub.mode) return '未启用'
  const s = sub.style ?? {}
  if (sub.mode === 'motion') return '动效字幕 · ' + (presets.find((p) => p.id === s.presetId)?.name ?? s.presetId ?? '')
  const preset = findPreset(s.presetId)?.name ?? '自定义样式'
  const font = fontOptionFor(s.font, fonts)?.label ?? String(s.font ?? '')
  const position = POSITIONS.find((p) => p.value === s.position)?.label ?? '底部'
  return [preset, font, `字号 ${s.size}`, position].join(' · ')
}

export function templateSummary(tpl: Raw | undefined, list: ReadonlyArray<TemplateBrief>): string {
  if (!tpl?.enabled || !tpl.templateId) return '未启用'
  return list.find((t) => t.id === tpl.templateId)?.name ?? tpl.templateId
}

/** The message that disables the hosts' confirm buttons, or empty when the configuration is valid. */
export function postConfigError(config: Raw | undefined, fonts: ReadonlyArray<SubtitleFontOption>): string {
  const sub = subtitleError(config?.subtitle, (name) => {
    const option = fontOptionFor(name, fonts)
    // Before the catalogue is known the stored name stands for itself.
    return option?.label ?? String(name ?? '').trim()
  })
  return sub || maskError(config?.mask)
}

function cut(text: string, max: unknown): string {
  const n = Number(max) || 0
  const chars = Array.from(text)
  return n > 0 && chars.length > n ? chars.slice(0, n).join('') : text
}

/**
 * Fills an empty `title` with the task title and an empty `text` with the start of the
 * narration (white space runs flattened, 60 characters), each cut to the field's limit.
 */
export function prefillParams(params: Raw, fields: ReadonlyArray<Raw>, taskTitle: string, narration: string): Raw {
  const out = { ...params }
  const field = (key: string) => fields.find((f) => f.key === key)
  if ('title' in out && out.title === '' && taskTitle) out.title = cut(taskTitle, field('title')?.maxLength)
  if ('text' in out && out.text === '' && narration) {
    const flat = Array.from(narration.replace(/\s+/g, ' ').trim()).slice(0, 60).join('')
    out.text = cut(flat, field('text')?.maxLength)
  }
  return out
}

/** A text field's new value: lists one item per line (trimmed, empties dropped, capped), text cut to its limit. */
export function editedValue(field: Raw, text: string): unknown {
  if (field.type === 'string_list') {
    const items = text
      .split('\n')
      .map((s) => s.trim())
      .filter(Boolean)
    const max = Number(field.maxItems) || 0
    return max > 0 ? items.slice(0, max) : items
  }
  return cut(text, field.maxLength)
}

/** Portrait unless wider than high. */
export function isLandscape(width: number, height: number): boolean {
  return width > height
}
