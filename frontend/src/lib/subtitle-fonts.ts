/**
 * The subtitle-font loader that every subtitle style control shares: the font catalogue as
 * options, and each listed font made usable by the page through a font-face rule whose
 * source the loopback media server serves. One load per page load.
 */
import { reactive } from 'vue'
import { Font } from './bindings.gen'
import { toUserMessage } from './errors'
import { toMediaUrl } from './media-url'

/** One catalogue entry as the font service sends it. */
export interface CatalogueFont {
  name?: string
  family?: string
  path?: string
  emRatio?: number
  textTopInset?: number
}

export interface SubtitleFontOption {
  value: string
  label: string
  /** The CSS font-family value: the quoted family, then sans-serif. */
  cssFamily: string
  weight: number
  emRatio: number
  path: string
}

export const FONT_FACES_STYLE_ID = 'subtitle-font-faces'
export const LOAD_FONTS_ERROR_TEXT = '加载本地字体失败'

const PREFERRED_VALUE = '阿里巴巴普惠体 3.0 55 Regular'
const PREFERRED_PREFIX = '阿里巴巴普惠体'
const PREFERRED_LATIN_PREFIX = 'alibabapuhuiti'

/** A CSS string: the text in double quotes, backslashes and double quotes escaped. */
export function cssString(text: string): string {
  return `"${text.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`
}

/** The catalogue as options: duplicates and nameless fonts dropped, the default font first. */
export function toFontOptions(fonts: ReadonlyArray<CatalogueFont> | null | undefined): SubtitleFontOption[] {
  const options: SubtitleFontOption[] = []
  const seen = new Set<string>()
  for (const font of fonts ?? []) {
    const value = (font.family || font.name || '').trim()
    if (!value || seen.has(value)) continue
    seen.add(value)
    options.push({
      value,
      label: value,
      cssFamily: `${cssString(value)}, sans-serif`,
      weight: 400,
      emRatio: typeof font.emRatio === 'number' && font.emRatio > 0 ? font.emRatio : 1,
      path: font.path ?? '',
    })
  }
  const rules: Array<(v: string) => boolean> = [
    (v) => v === PREFERRED_VALUE,
    (v) => v.startsWith(PREFERRED_PREFIX),
    (v) => v.toLowerCase().startsWith(PREFERRED_LATIN_PREFIX),
  ]
  let index = 0
  for (const rule of rules) {
    const found = options.findIndex((o) => rule(o.value))
    if (found >= 0) {
      index = found
      break
    }
  }
  if (index > 0) options.unshift(...options.splice(index, 1))
  return options
}

/** One font-face rule per option with a file, separated by line feeds. */
export function fontFaceRules(options: ReadonlyArray<SubtitleFontOption>): string {
  return options
    .filter((o) => o.path)
    .map(
      (o) =>
        `@font-face { font-family: ${cssString(o.value)}; src: url(${cssString(toMediaUrl(o.path))}); ` +
        'font-style: normal; font-weight: 400; }',
    )
    .join('\n')
}

/** Writes the rules into the one style element of the document head (made on first use). */
function applyFontFaces(options: ReadonlyArray<SubtitleFontOption>): void {
  if (typeof document === 'undefined') return
  let style = document.getElementById(FONT_FACES_STYLE_ID) as HTMLStyleElement | null
  if (!style) {
    style = document.createElement('style')
    style.id = FONT_FACES_STYLE_ID
    document.head.appendChild(style)
  }
  style.textContent = fontFaceRules(options)
}

export interface SubtitleFontState {
  options: SubtitleFontOption[]
  loading: boolean
  loaded: boolean
  /** The text of the last failed load, empty after a successful one. */
  error: string
}

/** A loader over `listFonts`; the page's shared one below asks the font service. */
export function createSubtitleFontLoader(listFonts: () => Promise<CatalogueFont[] | null>) {
  const state = reactive<SubtitleFontState>({ options: [], loading: false, loaded: false, error: '' })
  let running: Promise<void> | null = null

  async function run(): Promise<void> {
    state.loading = true
    try {
      const options = toFontOptions(await listFonts())
      applyFontFaces(options)
      state.options = options
      state.loaded = true
      state.error = ''
    } catch (error) {
      // The options stay as they were.
      state.error = toUserMessage(error, LOAD_FONTS_ERROR_TEXT)
    } finally {
      state.loading = false
    }
  }

  /** Loads once; a running load is joined, a finished one kept unless `force`. */
  function load(force = false): Promise<void> {
    if (running) return running
    if (state.loaded && !force) return Promise.resolve()
    running = run().finally(() => {
      running = null
    })
    return running
  }

  return { state, load }
}

const shared = createSubtitleFontLoader(() => Font.ListFonts() as Promise<CatalogueFont[] | null>)

export const subtitleFonts = shared.state
export const loadSubtitleFonts = shared.load
