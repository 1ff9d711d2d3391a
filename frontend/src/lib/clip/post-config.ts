/**
 * The UI's post-production configuration: the default subtitle styles and the
 * normaliser that turns whatever a task's configuration or a preset holds into
 * one well-formed configuration.
 */
type Raw = Record<string, any>

const DEFAULT_FONT = '阿里巴巴普惠体 3.0 55 Regular'

/** The ordinary (burned) subtitle style. */
export function defaultSubtitleStyle(): Raw {
  return {
    enabled: true,
    presetId: 'p1',
    color: '#ffffff',
    strokeColor: '#000000',
    strokeWidth: 4,
    bgColor: null,
    font: DEFAULT_FONT,
    size: 60,
    position: 'bottom',
    positionY: 10,
    effects: [],
  }
}

/** The motion subtitle style. */
export function defaultMotionStyle(): Raw {
  return {
    presetId: 'spring-rise',
    font: DEFAULT_FONT,
    size: 64,
    color: '#ffffff',
    highlightColor: '#ffe066',
    strokeColor: '#000000',
    strokeWidth: 4,
    bgColor: null,
    position: 'bottom',
    positionY: 10,
    params: {},
  }
}

export function defaultMask(): Raw {
  return { enabled: false, regions: [], referenceTime: 0 }
}

export function defaultPostConfig(): Raw {
  return {
    version: 2,
    subtitle: { mode: 'none' },
    mask: defaultMask(),
    template: { enabled: false, templateId: '', params: {} },
    stickers: [],
  }
}

function isObject(v: unknown): v is Raw {
  return !!v && typeof v === 'object' && !Array.isArray(v)
}

/** The defaults overlaid by the given keys that the defaults also have (missing values keep the default). */
function overlay(defaults: Raw, given: unknown): Raw {
  const out = { ...defaults }
  if (!isObject(given)) return out
  for (const k of Object.keys(defaults)) if (given[k] !== undefined && given[k] !== null) out[k] = given[k]
  return out
}

function burn(style: unknown): Raw {
  const s = overlay(defaultSubtitleStyle(), style)
  s.enabled = true
  s.effects = Array.isArray(s.effects) ? s.effects : []
  return { mode: 'burn', style: s }
}

function motion(style: unknown): Raw {
  const s = overlay(defaultMotionStyle(), style)
  s.presetId = typeof s.presetId === 'string' && s.presetId ? s.presetId : 'spring-rise'
  s.params = isObject(s.params) ? s.params : {}
  return { mode: 'motion', style: s }
}

// The keys an older configuration's subtitle object gives a motion style.
const MOTION_KEYS = ['font', 'size', 'color', 'strokeColor', 'strokeWidth', 'bgColor', 'position', 'positionY']

export function normalizePostConfig(input: unknown): Raw {
  const out = defaultPostConfig()
  if (!isObject(input)) return out
  const src: Raw = isObject(input.post) ? input.post : input
  const sub = src.subtitle
  if (isObject(sub) && typeof sub.mode === 'string') {
    if (sub.mode === 'burn') out.subtitle = burn(sub.style)
    else if (sub.mode === 'motion') out.subtitle = motion(sub.style)
  } else if (isObject(src.motion) && src.motion.enabled === true) {
    const picked: Raw = {}
    if (isObject(sub)) for (const k of MOTION_KEYS) if (k in sub) picked[k] = sub[k]
    out.subtitle = motion(picked)
  } else if (isObject(sub) && sub.enabled === true) {
    out.subtitle = burn(sub)
  }
  out.mask = overlay(defaultMask(), src.mask)
  const tpl = src.template
  if (isObject(tpl)) {
    const id = String(typeof tpl.templateId === 'string' ? tpl.templateId : typeof tpl.id === 'string' ? tpl.id : '').trim()
    const enabled = typeof tpl.enabled === 'boolean' ? tpl.enabled : id !== ''
    if (enabled && id) {
      out.template = { enabled: true, templateId: id, params: isObject(tpl.params) ? tpl.params : {} }
      if (tpl.paramsSource === 'ai' || tpl.paramsSource === 'manual') out.template.paramsSource = tpl.paramsSource
    }
  }
  out.stickers = Array.isArray(src.stickers) ? src.stickers.filter(isObject) : []
  return out
}

/**
 * The subtitle style object exactly as the configuration holds it, without the defaults the
 * normaliser fills in (an empty object when it holds none). The source is chosen as the
 * normaliser chooses it. A stored project carries only these values over its own style, so
 * laying anything more over it would change a project nobody edited.
 */
export function configuredSubtitleStyle(input: unknown): Raw {
  if (!isObject(input)) return {}
  const src: Raw = isObject(input.post) ? input.post : input
  const sub = src.subtitle
  if (isObject(sub) && typeof sub.mode === 'string') return isObject(sub.style) ? { ...sub.style } : {}
  if (isObject(src.motion) && src.motion.enabled === true) {
    const picked: Raw = {}
    if (isObject(sub)) for (const k of MOTION_KEYS) if (k in sub) picked[k] = sub[k]
    return picked
  }
  if (isObject(sub) && sub.enabled === true) return { ...sub }
  return {}
}

export function postConfigEnabled(c: Raw): boolean {
  return (
    c.subtitle?.mode !== 'none' ||
    !!c.mask?.enabled ||
    (!!c.template?.enabled && !!c.template?.templateId) ||
    (Array.isArray(c.stickers) && c.stickers.length > 0)
  )
}
