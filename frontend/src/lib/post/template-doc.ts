/**
 * The frame-template document as the editor sees it: the placeholder grammar, the
 * variable records, the CSS picture references that the editor shows through the media
 * server, and the decoration that makes placeholders visible in the editing frame and is
 * undone again when the document is written back.
 */
import { localAssetUrl, localPathOf } from '../media-url'

/** The placeholder grammar the backend derives fields from. */
const PLACEHOLDER_SOURCE = '\\{\\{([a-zA-Z_][a-zA-Z0-9_]*)(?::([a-z]+))?(?:=([^}]+))?\\}\\}'

export function placeholderPattern(): RegExp {
  return new RegExp(PLACEHOLDER_SOURCE, 'g')
}

export function hasPlaceholder(text: string): boolean {
  return new RegExp(PLACEHOLDER_SOURCE).test(text)
}

export interface Token {
  name: string
  type: string
  def: string
  raw: string
}

export function findTokens(text: string): Token[] {
  const out: Token[] = []
  for (const m of text.matchAll(placeholderPattern())) {
    out.push({ name: m[1], type: m[2] ?? '', def: m[3] ?? '', raw: m[0] })
  }
  return out
}

/** Names that are never variables: the video picture and the running number. */
const RESERVED = new Set(['image', 'index'])

/** The variable keys of a document: every placeholder name once, in order of first appearance. */
export function variableKeys(html: string): string[] {
  const keys: string[] = []
  for (const t of findTokens(html)) if (!RESERVED.has(t.name) && !keys.includes(t.name)) keys.push(t.name)
  return keys
}

export const FIELD_TYPES = [
  { value: 'text', label: '文本' },
  { value: 'textarea', label: '长文本' },
  { value: 'number', label: '数字' },
  { value: 'color', label: '颜色' },
  { value: 'bool', label: '开关' },
  { value: 'string_list', label: '列表' },
] as const

export type FieldType = (typeof FIELD_TYPES)[number]['value']

/** The field types whose text the AI may write. */
export const AI_TYPES: ReadonlySet<string> = new Set(['text', 'textarea', 'string_list'])

export interface VariableRecord {
  key: string
  label: string
  type: FieldType
  defaultValue: string
  ai: boolean
  maxLength: number
  font: string
  color: string
}

export function defaultVariable(key: string): VariableRecord {
  return { key, label: key, type: 'text', defaultValue: '', ai: true, maxLength: 0, font: '', color: '' }
}

const VARIABLE_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/
const HEX_COLOR = /^#[0-9a-fA-F]{6}$/

/** Why a new variable name is refused, or empty when it may be added. */
export function variableNameError(name: string, existing: ReadonlyArray<string>): string {
  if (!VARIABLE_NAME.test(name)) return '变量名需以字母或下划线开头，只含字母、数字、下划线'
  if (existing.includes(name)) return '变量名已存在'
  return ''
}

function normalType(type: unknown): FieldType {
  const t = String(type ?? '').trim().toLowerCase()
  return (FIELD_TYPES.find((f) => f.value === t)?.value ?? 'text') as FieldType
}

function defaultText(value: unknown): string {
  if (value === undefined || value === null) return ''
  if (Array.isArray(value)) return value.map(String).join(' ')
  return String(value)
}

/** One field of the template as the service lists it. */
export interface TemplateParam {
  key: string
  label?: string
  type?: string
  default?: unknown
  ai?: boolean
  maxLength?: number
  font?: string
  color?: string
}

/**
 * The variable records of a template's fields; a font is kept only when `knownFont` knows
 * it, a colour only when it is a hash and six hex digits.
 */
export function variablesFromParams(
  params: ReadonlyArray<TemplateParam> | null | undefined,
  knownFont: (font: string) => string,
): Record<string, VariableRecord> {
  const out: Record<string, VariableRecord> = {}
  for (const p of params ?? []) {
    if (!p?.key) continue
    out[p.key] = {
      key: p.key,
      label: p.label || p.key,
      type: normalType(p.type),
      defaultValue: defaultText(p.default),
      ai: !!p.ai,
      maxLength: Math.max(0, Math.trunc(Number(p.maxLength) || 0)),
      font: p.font ? knownFont(p.font) : '',
      color: p.color && HEX_COLOR.test(p.color) ? p.color : '',
    }
  }
  return out
}

/**
 * The token of a variable: the key, ":" and the type unless it is text, "=" and the default
 * when there is one. A type the placeholder grammar cannot hold ("string_list") is left to
 * the sidecar, and a closing brace cannot stand in a default, so it is dropped: either would
 * otherwise turn the token into plain text and lose the variable.
 */
export function tokenFor(v: VariableRecord): string {
  const def = v.defaultValue.replace(/\}/g, '')
  const type = v.type !== 'text' && /^[a-z]+$/.test(v.type) ? ':' + v.type : ''
  return `{{${v.key}${type}${def ? '=' + def : ''}}}`
}

/** Every placeholder of a key with a record becomes that record's token; others stay. */
export function rewriteTokens(html: string, vars: Readonly<Record<string, VariableRecord>>): string {
  return html.replace(placeholderPattern(), (raw, name: string) =>
    Object.hasOwn(vars, name) && !RESERVED.has(name) ? tokenFor(vars[name]) : raw,
  )
}

/**
 * After the source was edited by hand, each variable takes the type and default of its first
 * token, so that saving does not put back what the user just replaced. A list keeps its type
 * when the token names none (the grammar cannot name it). A placeholder without a variable
 * gets one as written; with `onlyMissing` the others are left alone.
 */
export function syncVariables(html: string, vars: Record<string, VariableRecord>, onlyMissing = false): void {
  const seen = new Set<string>()
  for (const t of findTokens(html)) {
    if (seen.has(t.name) || RESERVED.has(t.name)) continue
    seen.add(t.name)
    let v = vars[t.name]
    if (!v) v = vars[t.name] = defaultVariable(t.name)
    else if (onlyMissing) continue
    v.defaultValue = t.def
    if (t.type) v.type = normalType(t.type)
    else if (v.type !== 'string_list') v.type = 'text'
  }
}

/** The sidecar entries of the variables, as the save request carries them. */
export function fieldMetas(keys: ReadonlyArray<string>, vars: Readonly<Record<string, VariableRecord>>) {
  const out: Record<string, unknown> = {}
  for (const key of keys) {
    const v = vars[key] ?? defaultVariable(key)
    out[key] = {
      label: v.label || key,
      description: '',
      type: v.type,
      ai: v.ai,
      maxLength: v.maxLength,
      maxItems: 0,
      min: null,
      max: null,
      options: [],
      font: v.font || '',
      color: v.color || '',
    }
  }
  return out
}

/** Tags text split at ASCII or full-width commas, trimmed, empty items dropped. */
export function splitTags(text: string): string[] {
  return text
    .split(/[,，]/)
    .map((t) => t.trim())
    .filter(Boolean)
}

// ---- CSS picture references

// A CSS url function: its target quoted (also by an HTML entity, as in a style attribute of
// the raw document) or bare.
const CSS_URL = /url\(\s*(?:(&quot;|&#0*39;|&apos;)(.*?)\1|(['"])(.*?)\3|([^'")\s]*))\s*\)/gi
const KEEP_AS_IS = /^(?:data:|https?:|blob:|\/|#|\{\{)/i

/** Replaces the target of every CSS url function for which `map` answers a new one. */
function mapCssUrls(text: string, map: (target: string) => string | null): string {
  return text.replace(CSS_URL, (whole, eq?: string, eqTarget?: string, q?: string, qTarget?: string, bare?: string) => {
    const quote = eq ?? q ?? ''
    const target = (eqTarget ?? qTarget ?? bare ?? '').trim()
    const next = map(target)
    return next === null ? whole : `url(${quote}${next}${quote})`
  })
}

/** A path joined to a folder, with "." and ".." elements resolved. */
export function joinPath(dir: string, rel: string): string {
  const parts = `${dir}/${rel}`.split('/')
  const out: string[] = []
  for (const p of parts) {
    if (p === '' || p === '.') continue
    if (p === '..') out.pop()
    else out.push(p)
  }
  return '/' + out.join('/')
}

/** The path of a file relative to a folder ("../" where it lies outside). */
export function relativePath(dir: string, file: string): string {
  const from = dir.split('/').filter(Boolean)
  const to = file.split('/').filter(Boolean)
  let i = 0
  while (i < from.length && i < to.length - 1 && from[i] === to[i]) i++
  return [...from.slice(i).map(() => '..'), ...to.slice(i)].join('/')
}

/** Relative CSS picture references resolved against the template folder into media URLs. */
export function resolveCssUrls(text: string, entryDir: string, toUrl: (path: string) => string = localAssetUrl): string {
  if (!entryDir) return text
  return mapCssUrls(text, (t) => (!t || KEEP_AS_IS.test(t) ? null : toUrl(joinPath(entryDir, t))))
}

/**
 * Media URLs of local files in CSS picture references made relative to the template folder
 * again (with ".." for a file outside it, so no media address of this run is ever saved).
 */
export function relativizeCssUrls(text: string, entryDir: string): string {
  if (!entryDir) return text
  return mapCssUrls(text, (t) => {
    const path = localPathOf(t)
    return path === t || !path.startsWith('/') ? null : relativePath(entryDir, path)
  })
}

// ---- decoration of the editing frame

export const EDITOR_ATTR = 'data-ft-editor'
export const SELECTED_ATTR = 'data-ft-selected'
export const FONT_STYLE_ID = 'tpl-field-fonts'

/** The grey stand-in for the video picture. */
export const VIDEO_STANDIN =
  'data:image/svg+xml;charset=utf-8,' +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="800" height="450"><rect width="800" height="450" fill="#6b7280"/>' +
      '<text x="400" y="240" font-size="48" fill="#e5e7eb" text-anchor="middle">视频画面</text></svg>',
  )

const EDITOR_CSS =
  `[${SELECTED_ATTR}]{outline:2px solid #7dd3fc !important;outline-offset:-2px}` +
  '[data-slot="video"]{outline:2px dashed #7dd3fc;outline-offset:-2px}' +
  '[data-ft-var]{outline:1px dashed rgba(125,211,252,.9)}' +
  'a{pointer-events:auto}'

function defaultsFor(text: string): string {
  return text.replace(placeholderPattern(), (_raw, name: string, _type: string, def: string | undefined) => {
    if (name === 'image') return VIDEO_STANDIN
    if (name === 'index') return '1'
    return def || name
  })
}

function insideRaw(node: Node): boolean {
  for (let p = node.parentElement; p; p = p.parentElement) {
    const tag = p.tagName.toLowerCase()
    if (tag === 'script' || tag === 'style' || tag === 'textarea') return true
  }
  return false
}

/** A span standing for one placeholder: it shows the default (or the key) and keeps the exact token. */
export function variableSpan(doc: Document, key: string, token: string, shown: string): HTMLElement {
  const span = doc.createElement('span')
  span.setAttribute('data-ft-var', key)
  span.setAttribute('data-ft-token', token)
  span.textContent = shown
  return span
}

/**
 * Makes the placeholders of a loaded template visible: text placeholders become spans,
 * attribute and style-element placeholders show their defaults while the written values are
 * kept aside for `serialize`. `fontCss` is the editor's font rules.
 */
export function decorate(doc: Document, fontCss = ''): void {
  const head = doc.head ?? doc.documentElement
  const style = doc.createElement('style')
  style.setAttribute(EDITOR_ATTR, '')
  style.textContent = EDITOR_CSS
  head.appendChild(style)

  const texts: Text[] = []
  const walker = doc.createTreeWalker(doc.body ?? doc.documentElement, 4 /* NodeFilter.SHOW_TEXT */)
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (hasPlaceholder(n.nodeValue ?? '') && !insideRaw(n)) texts.push(n as Text)
  }
  for (const node of texts) {
    const text = node.nodeValue ?? ''
    const frag = doc.createDocumentFragment()
    let last = 0
    for (const m of text.matchAll(placeholderPattern())) {
      const at = m.index ?? 0
      if (at > last) frag.appendChild(doc.createTextNode(text.slice(last, at)))
      const key = m[1]
      const shown = key === 'index' ? '1' : m[3] || key
      frag.appendChild(variableSpan(doc, key, m[0], shown))
      last = at + m[0].length
    }
    if (last < text.length) frag.appendChild(doc.createTextNode(text.slice(last)))
    node.parentNode?.replaceChild(frag, node)
  }

  for (const el of Array.from(doc.querySelectorAll('*'))) {
    const tag = el.tagName.toLowerCase()
    if (tag === 'style' && !el.hasAttribute(EDITOR_ATTR)) {
      const text = el.textContent ?? ''
      if (hasPlaceholder(text)) {
        el.setAttribute('data-ft-style', text)
        el.textContent = defaultsFor(text)
      }
    }
    const kept: Record<string, string> = {}
    for (const attr of Array.from(el.attributes)) {
      if (attr.name === 'style' || attr.name.startsWith('data-ft-')) continue
      if (hasPlaceholder(attr.value)) kept[attr.name] = attr.value
    }
    for (const [name, value] of Object.entries(kept)) el.setAttribute(name, defaultsFor(value))
    if (Object.keys(kept).length) el.setAttribute('data-ft-attrs', JSON.stringify(kept))
  }

  const fonts = doc.createElement('style')
  fonts.id = FONT_STYLE_ID
  fonts.setAttribute(EDITOR_ATTR, '')
  fonts.textContent = fontCss
  head.appendChild(fonts)
}

/**
 * The template as the editing frame loads it: decorated while still inert (a parsed document
 * loads nothing), so the frame never asks for a placeholder such as "{{image}}" as an address.
 * The font rules are left empty for the frame's owner to fill.
 */
export function decoratedSource(html: string): string {
  const doc = new DOMParser().parseFromString(html, 'text/html')
  decorate(doc)
  return '<!DOCTYPE html>\n' + doc.documentElement.outerHTML
}

/**
 * The document as text for saving: the decoration undone (tokens, kept attributes and
 * style texts back), editor marks gone, CSS picture references relative again.
 */
export function serialize(doc: Document, entryDir: string): string {
  // The copy is made in an inert document: put back into the editing frame's own document, an
  // attribute such as src="{{image}}" would be fetched as an address the moment it is set.
  const inert = new DOMParser().parseFromString('', 'text/html')
  const root = inert.importNode(doc.documentElement, true) as HTMLElement
  for (const el of Array.from(root.querySelectorAll(`[${EDITOR_ATTR}]`))) el.remove()
  for (const el of Array.from(root.querySelectorAll('style[data-ft-style]'))) {
    el.textContent = el.getAttribute('data-ft-style')
    el.removeAttribute('data-ft-style')
  }
  for (const span of Array.from(root.querySelectorAll('[data-ft-token]'))) {
    span.replaceWith(inert.createTextNode(span.getAttribute('data-ft-token') ?? ''))
  }
  for (const el of Array.from(root.querySelectorAll('[data-ft-attrs]'))) {
    try {
      const kept = JSON.parse(el.getAttribute('data-ft-attrs') ?? '{}') as Record<string, string>
      for (const [name, value] of Object.entries(kept)) el.setAttribute(name, value)
    } catch {
      // A mangled record leaves the shown values; nothing better is known.
    }
    el.removeAttribute('data-ft-attrs')
  }
  for (const el of Array.from(root.querySelectorAll(`[${SELECTED_ATTR}]`))) el.removeAttribute(SELECTED_ATTR)
  root.normalize()
  for (const el of [root, ...Array.from(root.querySelectorAll('[style]'))]) {
    const value = el.getAttribute('style')
    if (value !== null) {
      const rel = relativizeCssUrls(value, entryDir)
      if (rel !== value) el.setAttribute('style', rel)
    }
  }
  for (const el of Array.from(root.querySelectorAll('style'))) {
    const text = el.textContent ?? ''
    const rel = relativizeCssUrls(text, entryDir)
    if (rel !== text) el.textContent = rel
  }
  return '<!DOCTYPE html>\n' + root.outerHTML
}

/**
 * A template text in the form the visual editor writes it back (parsed, shown in the frame
 * and serialised again), so two texts that only differ in how the parser spells them compare
 * equal.
 */
export function canonicalText(html: string, entryDir: string): string {
  const shown = decoratedSource(resolveCssUrls(html, entryDir))
  return serialize(new DOMParser().parseFromString(shown, 'text/html'), entryDir)
}

// ---- element tree and selection

export interface TreeNode {
  path: string
  tag: string
  label: string
  isVideo: boolean
  children: TreeNode[]
}

const TREE_LIMIT = 400

function skipInTree(el: Element): boolean {
  const tag = el.tagName.toLowerCase()
  return tag === 'script' || tag === 'style' || el.hasAttribute(EDITOR_ATTR) || el.hasAttribute('data-ft-var')
}

export function elementLabel(el: Element): string {
  let label = el.tagName.toLowerCase()
  if (el.id) label += '#' + el.id
  const first = el.classList?.[0]
  if (first) label += '.' + first
  return label
}

/** The outline of the body's elements (at most about 400 visited). */
export function buildTree(body: Element): TreeNode[] {
  let visited = 0
  function walk(parent: Element, prefix: string): TreeNode[] {
    const out: TreeNode[] = []
    const kids = Array.from(parent.children)
    for (let i = 0; i < kids.length && visited < TREE_LIMIT; i++) {
      const el = kids[i]
      if (skipInTree(el)) continue
      visited++
      const path = prefix ? `${prefix}/${i}` : String(i)
      out.push({
        path,
        tag: el.tagName.toLowerCase(),
        label: elementLabel(el),
        isVideo: el.getAttribute('data-slot') === 'video',
        children: walk(el, path),
      })
    }
    return out
  }
  return walk(body, '')
}

export function pathOf(el: Element, body: Element): string {
  const parts: number[] = []
  for (let e: Element | null = el; e && e !== body; e = e.parentElement) {
    const parent: Element | null = e.parentElement
    if (!parent) return ''
    parts.unshift(Array.prototype.indexOf.call(parent.children, e))
  }
  return parts.join('/')
}

export function elementAt(body: Element, path: string): Element | null {
  let el: Element | null = body
  if (!path) return body
  for (const p of path.split('/')) {
    el = el?.children[Number(p)] ?? null
    if (!el) return null
  }
  return el
}
