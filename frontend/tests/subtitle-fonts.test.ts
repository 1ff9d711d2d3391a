import { afterEach, describe, expect, it, vi } from 'vitest'
import { setMediaBaseUrl, setMediaToken } from '@/lib/media-url'
import {
  createSubtitleFontLoader,
  cssString,
  fontFaceRules,
  toFontOptions,
  type CatalogueFont,
} from '@/lib/subtitle-fonts'

afterEach(() => {
  setMediaBaseUrl('')
  setMediaToken('')
})

const font = (family: string, name = family, extra: Partial<CatalogueFont> = {}): CatalogueFont => ({
  name,
  family,
  path: `/fonts/${name}.ttf`,
  emRatio: 0.9,
  ...extra,
})

describe('subtitle font options', () => {
  it('maps fonts to options, dropping empty and repeated values', () => {
    const options = toFontOptions([
      font('Arial'),
      font('', 'NoFamily'),
      font('Arial', 'ArialCopy'),
      font('  ', ' '),
      font('Zero', 'Zero', { emRatio: 0 }),
    ])
    expect(options.map((o) => o.value)).toEqual(['Arial', 'NoFamily', 'Zero'])
    expect(options[0]).toEqual({
      value: 'Arial',
      label: 'Arial',
      cssFamily: '"Arial", sans-serif',
      weight: 400,
      emRatio: 0.9,
      path: '/fonts/Arial.ttf',
    })
    expect(options[2].emRatio).toBe(1)
  })

  it.each([
    [['Arial', '阿里巴巴普惠体 3.0 85 Bold', '阿里巴巴普惠体 3.0 55 Regular'], '阿里巴巴普惠体 3.0 55 Regular'],
    [['Arial', 'Zen', '阿里巴巴普惠体 3.0 85 Bold'], '阿里巴巴普惠体 3.0 85 Bold'],
    [['Arial', 'AlibabaPuHuiTi-3-65'], 'AlibabaPuHuiTi-3-65'],
    [['Arial', 'Zen'], 'Arial'],
  ])('puts the default font of %j first: %s', (families, first) => {
    const options = toFontOptions(families.map((f) => font(f)))
    expect(options[0].value).toBe(first)
    expect(options.map((o) => o.value).sort()).toEqual([...families].sort())
  })

  it('gives no options for no catalogue or an empty one', () => {
    expect(toFontOptions(null)).toEqual([])
    expect(toFontOptions([])).toEqual([])
    expect(fontFaceRules([])).toBe('')
  })

  it('writes font-face rules with escaped names and media-server URLs', () => {
    setMediaBaseUrl('http://127.0.0.1:9001')
    setMediaToken('abcdef0123456789')
    expect(cssString('a"b\\c')).toBe('"a\\"b\\\\c"')
    const rules = fontFaceRules(toFontOptions([font('Say "Hi"', 'hi'), font('No File', 'nf', { path: '' })]))
    expect(rules).toBe(
      '@font-face { font-family: "Say \\"Hi\\""; ' +
        'src: url("http://127.0.0.1:9001/localassets?file=%2Ffonts%2Fhi.ttf&token=abcdef0123456789"); ' +
        'font-style: normal; font-weight: 400; }',
    )
  })
})

describe('subtitle font loader', () => {
  it('loads once, joins a running load and reloads only when forced', async () => {
    let release: () => void = () => {}
    const list = vi.fn(
      () => new Promise<CatalogueFont[]>((resolve) => (release = () => resolve([font('Arial')]))),
    )
    const loader = createSubtitleFontLoader(list)
    const first = loader.load()
    const second = loader.load()
    expect(loader.state.loading).toBe(true)
    release()
    await Promise.all([first, second])
    expect(list).toHaveBeenCalledTimes(1)
    expect(loader.state.options.map((o) => o.value)).toEqual(['Arial'])
    await loader.load()
    expect(list).toHaveBeenCalledTimes(1)
    const forced = loader.load(true)
    release()
    await forced
    expect(list).toHaveBeenCalledTimes(2)
  })

  it('keeps the options and tells the error when the call fails', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    let fail = false
    const loader = createSubtitleFontLoader(async () => {
      if (fail) throw new Error('')
      return [font('Arial')]
    })
    await loader.load()
    fail = true
    await loader.load(true)
    expect(loader.state.error).toBe('加载本地字体失败')
    expect(loader.state.options.map((o) => o.value)).toEqual(['Arial'])
    errors.mockRestore()
  })
})
