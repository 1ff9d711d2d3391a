/**
 * Between a project's post-production section (subtitle mode, mask and the subtitle
 * track's style) and the task's post-production configuration: the task's settings are
 * laid onto the project, and the project's are saved beside it and merged back.
 */
import { configuredSubtitleStyle, normalizePostConfig } from './post-config'
import { clipsOf, defaultTrackStyle, trackOf, type Raw } from './project'

const POSITIONS = ['top', 'center', 'left', 'right', 'lower', 'bottom', 'customize', 'none']

/** A subtitle position as post-production reads it, or null when it is not one. */
export function normalPosition(p: unknown): string | null {
  const v = p === 'middle' ? 'center' : p
  return typeof v === 'string' && POSITIONS.includes(v) ? v : null
}

function maskOf(m: Raw | undefined): Raw {
  return {
    enabled: !!m?.enabled,
    regions: Array.isArray(m?.regions) ? JSON.parse(JSON.stringify(m.regions)) : [],
    referenceTime: Number(m?.referenceTime) || 0,
  }
}

/** A mask as the project keeps it: regions read as the project builder stores them. */
function storedMask(m: Raw | undefined): Raw {
  const out = maskOf(m)
  out.regions = (out.regions as unknown[])
    .filter((r): r is Raw => !!r && typeof r === 'object' && !Array.isArray(r))
    .map((r) => ({
      y: typeof r.y === 'number' ? r.y : 0,
      height: typeof r.height === 'number' ? r.height : 0,
      width: typeof r.width === 'number' ? r.width : 0,
      effect: (typeof r.effect === 'string' && r.effect.trim()) || 'gaussian',
    }))
  return out
}

function emptyStyle(s: Raw): boolean {
  return (
    !s.fontFamily && !s.color && !s.strokeColor && !s.position && !s.align && !Number(s.fontSize) && !Number(s.strokeWidth)
  )
}

/** The JSON text of a value with every object's keys sorted: equal for equal values. */
function canonical(v: unknown): string {
  return JSON.stringify(v, (_, x) =>
    x && typeof x === 'object' && !Array.isArray(x) ? Object.fromEntries(Object.keys(x).sort().map((k) => [k, x[k]])) : x,
  )
}

/** A track style with the defaults filled in after its own keys, which keep their order. */
function withDefaults(base: Raw | undefined): Raw {
  const out: Raw = { ...(base ?? {}) }
  for (const [k, v] of Object.entries(defaultTrackStyle())) if (!(k in out)) out[k] = v
  return out
}

/** A subtitle track style (defaults filled in) overlaid with a post-production subtitle style. */
function laidOver(base: Raw | undefined, s: Raw): Raw {
  const out = withDefaults(base)
  if (s.font) out.fontFamily = s.font
  if (Number(s.size) > 0) out.fontSize = Number(s.size)
  if (s.color) out.color = s.color
  if (s.strokeColor) out.strokeColor = s.strokeColor
  if (typeof s.strokeWidth === 'number') out.strokeWidth = s.strokeWidth
  if (s.bgColor) out.bgColor = s.bgColor
  else delete out.bgColor
  const pos = normalPosition(s.position)
  if (pos) out.position = pos
  if (typeof s.positionY === 'number') out.positionY = s.positionY
  return out
}

/**
 * Lays the task's post-production settings onto the project; whether anything changed.
 * Only the style values the configuration itself holds are laid over the track's style:
 * the subtitle dialog's defaults would overwrite what the project builder wrote.
 */
export function applyTaskPost(doc: Raw, taskConfig: Raw | undefined): boolean {
  const before = canonical(doc)
  const n = normalizePostConfig(taskConfig ?? {})
  const mode: string = n.subtitle.mode
  const mask = maskOf(n.mask)
  if (!doc.post || typeof doc.post !== 'object') {
    doc.post = { subtitle: { mode }, mask }
  } else {
    if (doc.post.subtitle?.mode !== mode) doc.post.subtitle = { ...(doc.post.subtitle ?? {}), mode }
    if (!doc.post.mask || canonical(storedMask(doc.post.mask)) !== canonical(storedMask(mask))) doc.post.mask = mask
  }
  const track = trackOf(doc, 'subtitle')
  for (const c of clipsOf(track)) if (c.style && typeof c.style === 'object' && emptyStyle(c.style)) delete c.style
  if (mode !== 'none' && track) {
    const s = configuredSubtitleStyle(taskConfig)
    const out = laidOver(track.style, s)
    if (mode === 'burn' && 'effects' in s) out.effects = Array.isArray(s.effects) ? [...s.effects] : []
    track.style = out
  }
  return canonical(doc) !== before
}

/** The burned-subtitle style that a subtitle track's style stands for. */
export function burnStyleOf(trackStyle: Raw | undefined): Raw {
  const t = withDefaults(trackStyle)
  return {
    enabled: true,
    presetId: 'p1',
    font: t.fontFamily,
    size: t.fontSize,
    color: t.color,
    strokeColor: t.strokeColor,
    strokeWidth: t.strokeWidth,
    bgColor: t.bgColor ?? null,
    position: normalPosition(t.position) ?? 'bottom',
    positionY: typeof t.positionY === 'number' ? t.positionY : 10,
    effects: Array.isArray(t.effects) ? [...t.effects] : [],
  }
}

/** A burned-subtitle style as a subtitle track style. */
export function trackStyleOfBurn(burn: Raw, base?: Raw): Raw {
  const out = laidOver(base, burn)
  out.effects = Array.isArray(burn.effects) ? [...burn.effects] : []
  return out
}

/** What is saved beside the project and merged into the task's configuration. */
export function projectPostConfig(doc: Raw): Raw {
  const mask = maskOf(doc.post?.mask)
  const mode = doc.post?.subtitle?.mode ?? 'none'
  if (mode === 'motion') return { mask }
  if (mode === 'burn') return { subtitle: { mode: 'burn', style: burnStyleOf(trackOf(doc, 'subtitle')?.style) }, mask }
  return { subtitle: { mode: 'none' }, mask }
}

/** The task configuration with the given post keys overwritten and every other key kept. */
export function mergeTaskConfig(config: Raw, post: Raw): Raw {
  const old = config.post && typeof config.post === 'object' && !Array.isArray(config.post) ? config.post : {}
  return { ...config, post: { ...old, ...post } }
}
