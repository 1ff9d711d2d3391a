/**
 * What the subtitle-style dialog and the post-production panel know of subtitle styles:
 * the colour presets, positions and effects, the shared fields of the two style kinds,
 * validation, and how a stored font name maps to a catalogue option.
 */
import type { SubtitleFontOption } from '../subtitle-fonts'
import type { MotionPreset } from './shared'

type Raw = Record<string, any>

export interface ColorPreset {
  id: string
  name: string
  color: string
  strokeColor: string | null
  strokeWidth: number
  bgColor: string | null
}

function preset(id: string, name: string, color: string, strokeColor: string | null, strokeWidth = 4, bgColor: string | null = null): ColorPreset {
  return { id, name, color, strokeColor, strokeWidth, bgColor }
}

export const COLOR_PRESETS: ReadonlyArray<ColorPreset> = [
  preset('p1', '白字黑边', '#ffffff', '#000000'),
  preset('p2', '黑字白边', '#000000', '#ffffff'),
  preset('p3', '黄字黑边', '#ffde00', '#000000'),
  preset('p4', '白字珊瑚边', '#ffffff', '#fe8a80'),
  preset('p5', '天蓝字黑边', '#b7dcf6', '#000000'),
  preset('p6', '粉字玫红边', '#ffd9e8', '#ff619d'),
  preset('p7', '青字蓝边', '#c0f1f5', '#469df3'),
  preset('p8', '橄榄字墨绿边', '#c3cf47', '#3c5c37'),
  preset('p9', '雾蓝字深蓝边', '#90c2cd', '#465773'),
  preset('p10', '白字红边', '#ffffff', '#ff1837'),
  preset('p11', '砖红字白边', '#ab4a37', '#ffffff'),
  preset('p12', '米黄字深褐边', '#f9f3c4', '#4a4238'),
  preset('p13', '浅橙字豆沙边', '#ffd9c6', '#a74f59'),
  preset('p14', '白字黑底', '#ffffff', null, 0, '#000000'),
]

export const POSITIONS = [
  { value: 'top', label: '顶部' },
  { value: 'center', label: '中间' },
  { value: 'left', label: '左中' },
  { value: 'right', label: '右中' },
  { value: 'lower', label: '中下' },
  { value: 'bottom', label: '底部' },
  { value: 'customize', label: '自定义' },
  { value: 'none', label: '不显示字幕' },
] as const

export const EFFECTS = [
  { value: 'glow', label: '发光' },
  { value: 'shadow', label: '阴影' },
] as const

export const SHARED_KEYS = ['font', 'size', 'color', 'strokeColor', 'strokeWidth', 'bgColor', 'position', 'positionY'] as const

/** Copies the fields both style kinds share. */
export function copyShared(from: Raw, to: Raw): void {
  for (const k of SHARED_KEYS) if (k in from) to[k] = from[k]
}

export function findPreset(id: unknown): ColorPreset | undefined {
  return COLOR_PRESETS.find((p) => p.id === id)
}

function sameColor(a: unknown, b: unknown): boolean {
  return String(a ?? '').toLowerCase() === String(b ?? '').toLowerCase()
}

/** Whether the style's colours are still those of the preset. */
export function matchesPreset(style: Raw, p: ColorPreset): boolean {
  return (
    sameColor(style.color, p.color) &&
    sameColor(style.strokeColor, p.strokeColor ?? '#000000') &&
    Number(style.strokeWidth) === p.strokeWidth &&
    (p.bgColor ? sameColor(style.bgColor, p.bgColor) : !style.bgColor)
  )
}

/** Applies a colour preset to an ordinary style. */
export function applyPreset(style: Raw, p: ColorPreset): void {
  style.presetId = p.id
  style.color = p.color
  style.strokeColor = p.strokeColor ?? '#000000'
  style.strokeWidth = p.strokeWidth
  style.bgColor = p.bgColor
}

/** After a manual colour change: "custom" once the colours leave the preset. */
export function markCustomIfChanged(style: Raw): void {
  const p = findPreset(style.presetId)
  if (p && !matchesPreset(style, p)) style.presetId = 'custom'
}

const HEX = /^#[0-9a-fA-F]{6}$/

function sizeOk(v: unknown): boolean {
  const n = Number(v)
  return typeof v === 'number' && Number.isFinite(n) && n >= 10 && n <= 120
}

/** The first failing rule of an ordinary style, or empty. `fontLabel` is the shown font. */
export function burnStyleError(style: Raw, fontLabel: string): string {
  if (!fontLabel) return '字幕样式未选择字体'
  if (!sizeOk(style.size)) return '字幕字号需在 10–120 之间'
  if (!style.position) return '字幕样式未选择位置'
  if (!HEX.test(String(style.color ?? ''))) return '字幕颜色无效'
  return ''
}

export function motionStyleError(style: Raw): string {
  if (!style.presetId) return '请选择动效字幕样式'
  if (!sizeOk(style.size)) return '动效字幕字号需在 10–120 之间'
  if (!HEX.test(String(style.color ?? ''))) return '动效字幕颜色无效'
  if (!HEX.test(String(style.highlightColor ?? ''))) return '动效字幕高亮色无效'
  const w = Number(style.strokeWidth)
  if (typeof style.strokeWidth !== 'number' || !(w >= 0 && w <= 10)) return '动效字幕描边宽度需在 0–10 之间'
  if (!style.position) return '动效字幕未选择位置'
  return ''
}

/** The validation message of a subtitle section. */
export function subtitleError(section: Raw | undefined, fontLabel: (name: unknown) => string): string {
  if (section?.mode === 'burn') return burnStyleError(section.style ?? {}, fontLabel(section.style?.font))
  if (section?.mode === 'motion') return motionStyleError(section.style ?? {})
  return ''
}

const LEGACY_ALIASES = new Set(['alibaba', 'source-bold', 'zcool', 'wenkai'])
const DEFAULT_FONT_NAME = '阿里巴巴普惠体 3.0 55 Regular'

function fileName(path: string): string {
  return path.split(/[\\/]/).pop() ?? ''
}

/** The option a stored font name stands for (the default option when none fits). */
export function fontOptionFor(name: unknown, options: ReadonlyArray<SubtitleFontOption>): SubtitleFontOption | undefined {
  const n = String(name ?? '').trim()
  if (!options.length) return undefined
  if (!n || n === DEFAULT_FONT_NAME || LEGACY_ALIASES.has(n.toLowerCase())) return options[0]
  return options.find((o) => o.value === n || (o.path && fileName(o.path) === n)) ?? options[0]
}

/** The hint under the size slider. */
export interface Size {
  w: number
  h: number
}

function sized(width: unknown, height: unknown): Size | null {
  const w = Number(width)
  const h = Number(height)
  return w > 0 && h > 0 ? { w, h } : null
}

/**
 * The preview stage's shape: the output's canvas when given, else the loaded frame picture,
 * else (before it has loaded) the material's own size, else 16 : 9.
 */
export function stageSize(
  canvas: { width: number; height: number } | null | undefined,
  frame: Size | null,
  material: { width?: number; height?: number } | null | undefined,
): Size {
  return sized(canvas?.width, canvas?.height) ?? frame ?? sized(material?.width, material?.height) ?? { w: 16, h: 9 }
}

/**
 * The short side the size hint measures against: the canvas, else the material's size (its
 * record's, else its frame picture's), else the 1080 the sizes are given for.
 */
export function hintShortSide(
  canvas: { width: number; height: number } | null | undefined,
  frame: Size | null,
  material: { width?: number; height?: number } | null | undefined,
): number {
  const s = sized(canvas?.width, canvas?.height) ?? sized(material?.width, material?.height) ?? frame
  return s ? Math.min(s.w, s.h) : 1080
}

export function sizeHint(size: number, shortSide: number, emRatio: number): string {
  const burned = Math.round((size * shortSide) / 1080)
  const rendered = Math.round(burned * emRatio)
  const share = shortSide > 0 ? ((rendered / shortSide) * 100).toFixed(1) : '0.0'
  return (
    `ffmpeg 字号（1080 短边基准），成片 ${burned}；当前字体渲染约 ${rendered}px（短边 ${share}%），` +
    `建议 ${Math.round(36 / emRatio)}–${Math.round(48 / emRatio)}`
  )
}

/** Where the preview places the text: CSS for an absolutely placed line. */
export function previewPlacement(position: string, positionY: number): Raw {
  switch (position) {
    case 'top':
    case 'customize':
      return { top: `${positionY}%`, left: '50%', transform: 'translateX(-50%)' }
    case 'bottom':
      return { bottom: `${positionY}%`, left: '50%', transform: 'translateX(-50%)' }
    case 'lower':
      return { bottom: '30%', left: '50%', transform: 'translateX(-50%)' }
    case 'left':
      return { top: '50%', left: '4%', transform: 'translateY(-50%)' }
    case 'right':
      return { top: '50%', right: '4%', transform: 'translateY(-50%)' }
    default:
      return { top: '50%', left: '50%', transform: 'translate(-50%, -50%)' }
  }
}

/** The step of a number parameter: 10 to the minus the most decimals among its numbers. */
export function paramStep(...values: unknown[]): number {
  let decimals = 0
  for (const v of values) {
    if (typeof v !== 'number' || !Number.isFinite(v)) continue
    const s = String(v)
    const dot = s.indexOf('.')
    if (dot >= 0) decimals = Math.max(decimals, s.length - dot - 1)
  }
  return Math.pow(10, -decimals)
}

/**
 * A motion style against the listed presets: an id no longer listed becomes the first
 * preset's, and the params are that preset's defaults overlaid by the stored ones.
 */
export function reconcileMotionPreset(style: Raw, presets: ReadonlyArray<MotionPreset>): void {
  if (!presets.length) return
  let p = presets.find((x) => x.id === style.presetId)
  if (!p) {
    p = presets[0]
    style.presetId = p.id
  }
  style.params = { ...(p.defaults ?? {}), ...(style.params ?? {}) }
}
