import { describe, expect, it } from 'vitest'
import { defaultMotionStyle, defaultSubtitleStyle } from '@/lib/clip/post-config'
import { filterTemplates, keepSelected, sizeGroups } from '@/lib/post/library'
import { dragAction, maskError, maskSummary, normalizeRegion, randomReferenceTime } from '@/lib/post/mask'
import { editedValue, postConfigError, prefillParams, subtitleSummary } from '@/lib/post/panel'
import type { TemplateBrief } from '@/lib/post/shared'
import {
  applyPreset,
  burnStyleError,
  copyShared,
  findPreset,
  fontOptionFor,
  markCustomIfChanged,
  matchesPreset,
  motionStyleError,
  paramStep,
  reconcileMotionPreset,
  sizeHint,
} from '@/lib/post/subtitle-style'
import { toFontOptions } from '@/lib/subtitle-fonts'

describe('mask band', () => {
  it.each([
    [{ y: 50, height: 60, width: 90 }, { y: 40, height: 60, width: 90 }],
    [{ y: 74.04, height: 14.06, width: 10 }, { y: 74, height: 14.1, width: 20 }],
    [{ y: Number.NaN, height: 0, width: 130 }, { y: 0, height: 1, width: 100 }],
    [{ y: -5, height: 120, width: 55.55 }, { y: 0, height: 100, width: 55.6 }],
  ])('%o is stored as %o', (given, want) => {
    expect(normalizeRegion({ ...given, effect: 'ink-block' })).toEqual({ ...want, effect: 'ink-block' })
  })

  it('takes a fresh frame from the first half of the footage', () => {
    expect(randomReferenceTime(10, () => 0)).toBe(1)
    expect(randomReferenceTime(10, () => 0.999)).toBe(5)
    expect(randomReferenceTime(0, () => 0.999)).toBe(30)
    expect(randomReferenceTime(1, () => 0.999)).toBe(1)
  })

  it('chooses the drag action by where the pointer is pressed', () => {
    const box = { top: 100, bottom: 140, left: 20, right: 300 }
    const cases: Array<[number, number, string]> = [
      [150, 60, 'new'],
      [150, 95, 'top'],
      [150, 146, 'bottom'],
      [14, 120, 'sides'],
      [305, 120, 'sides'],
      [150, 120, 'move'],
    ]
    for (const [x, y, want] of cases) expect([x, y, dragAction(box, x, y)]).toEqual([x, y, want])
    expect(dragAction(null, 150, 120)).toBe('new')
  })

  it.each([
    [{ enabled: false, regions: [] }, ''],
    [{ enabled: true, regions: [] }, '原字幕遮挡未设置遮挡区域'],
    [{ enabled: true, regions: [{ y: 10, height: 0, width: 90 }] }, '原字幕遮挡的遮挡高度需大于 0'],
    [{ enabled: true, regions: [{ y: 10, height: 5, width: 0 }] }, '原字幕遮挡的遮挡宽度需大于 0'],
    [{ enabled: true, regions: [{ y: 90, height: 10.02, width: 90 }] }, '原字幕遮挡的遮挡区域超出画面范围'],
    [{ enabled: true, regions: [{ y: 90, height: 10.01, width: 90 }] }, ''],
  ])('mask %o validates to %o', (mask, message) => {
    expect(maskError(mask)).toBe(message)
  })

  it('summarises the first band with an unknown effect shown as the first style', () => {
    expect(maskSummary({ enabled: true, regions: [{ y: 74, height: 14.04, width: 90, effect: 'ink-strand' }] })).toBe('顶部 74% · 高 14% · 宽 90% · 横丝笔触')
    expect(maskSummary({ enabled: true, regions: [{ y: 1, height: 2, width: 30, effect: 'odd' }] })).toBe('顶部 1% · 高 2% · 宽 30% · 高斯模糊')
    expect(maskSummary({ enabled: true, regions: [] })).toBe('未设置遮挡区域')
  })
})

describe('subtitle style', () => {
  it('p14 gives a black box without stroke; a colour change turns it custom', () => {
    const s = defaultSubtitleStyle()
    applyPreset(s, findPreset('p14')!)
    expect([s.color, s.strokeColor, s.strokeWidth, s.bgColor]).toEqual(['#ffffff', '#000000', 0, '#000000'])
    expect(matchesPreset(s, findPreset('p14')!)).toBe(true)
    s.color = '#ffde00'
    markCustomIfChanged(s)
    expect(s.presetId).toBe('custom')
  })

  it.each([
    [{ size: 9 }, '字幕字号需在 10–120 之间'],
    [{ size: 121 }, '字幕字号需在 10–120 之间'],
    [{ position: '' }, '字幕样式未选择位置'],
    [{ color: '#fff' }, '字幕颜色无效'],
    [{ size: 120 }, ''],
  ])('an ordinary style with %o gives %o', (patch, message) => {
    expect(burnStyleError({ ...defaultSubtitleStyle(), ...patch }, '字体')).toBe(message)
  })

  it.each([
    [{ presetId: '' }, '请选择动效字幕样式'],
    [{ size: 10.5, highlightColor: 'yellow' }, '动效字幕高亮色无效'],
    [{ strokeWidth: 11 }, '动效字幕描边宽度需在 0–10 之间'],
    [{ position: '' }, '动效字幕未选择位置'],
  ])('a motion style with %o gives %o', (patch, message) => {
    expect(motionStyleError({ ...defaultMotionStyle(), ...patch })).toBe(message)
  })

  it('switching kinds keeps the shared fields only', () => {
    const burn = { ...defaultSubtitleStyle(), font: 'F', size: 80, color: '#123456', effects: ['glow'] }
    const motion = defaultMotionStyle()
    copyShared(burn, motion)
    expect([motion.font, motion.size, motion.color, motion.highlightColor, 'effects' in motion]).toEqual(['F', 80, '#123456', '#ffe066', false])
  })

  it('replaces a motion preset that is no longer listed and merges its defaults under the stored params', () => {
    const presets = [
      { id: 'pop', name: '弹跳', defaults: { speed: 1, bounce: true } },
      { id: 'type', name: '打字机', defaults: { speed: 2 } },
    ]
    const gone = { ...defaultMotionStyle(), presetId: 'old', params: { speed: 3 } }
    reconcileMotionPreset(gone, presets)
    expect([gone.presetId, gone.params]).toEqual(['pop', { speed: 3, bounce: true }])
    const kept = { ...defaultMotionStyle(), presetId: 'type', params: {} }
    reconcileMotionPreset(kept, presets)
    expect([kept.presetId, kept.params]).toEqual(['type', { speed: 2 }])
  })

  it('maps stored font names to catalogue options', () => {
    const opts = toFontOptions([
      { family: '霞鹜文楷', path: '/f/LXGWWenKai.ttf' },
      { family: '阿里巴巴普惠体 3.0 55 Regular', path: '/f/a.ttf' },
    ])
    expect(['', 'wenkai', 'ZCOOL', '霞鹜文楷', 'LXGWWenKai.ttf', 'gone'].map((n) => fontOptionFor(n, opts)?.value)).toEqual([
      '阿里巴巴普惠体 3.0 55 Regular',
      '阿里巴巴普惠体 3.0 55 Regular',
      '阿里巴巴普惠体 3.0 55 Regular',
      '霞鹜文楷',
      '霞鹜文楷',
      '阿里巴巴普惠体 3.0 55 Regular',
    ])
  })

  it('explains the burned and rendered size', () => {
    expect(sizeHint(60, 720, 1.2)).toBe('ffmpeg 字号（1080 短边基准），成片 40；当前字体渲染约 48px（短边 6.7%），建议 30–40')
    expect(sizeHint(60, 0, 1)).toContain('（短边 0.0%）')
    expect([paramStep(1, 0, 10), paramStep(0.25, 0, 1.5), paramStep(undefined)]).toEqual([1, 0.01, 1])
  })
})

describe('post-production panel', () => {
  const fonts = toFontOptions([{ family: '阿里巴巴普惠体 3.0 55 Regular', path: '/f/a.ttf' }])

  it('validates the subtitle section first, then the mask', () => {
    const config = {
      subtitle: { mode: 'motion', style: { ...defaultMotionStyle(), highlightColor: 'x' } },
      mask: { enabled: true, regions: [] },
    }
    expect(postConfigError(config, fonts)).toBe('动效字幕高亮色无效')
    config.subtitle = { mode: 'none' } as any
    expect(postConfigError(config, fonts)).toBe('原字幕遮挡未设置遮挡区域')
    expect(postConfigError({ subtitle: { mode: 'burn', style: defaultSubtitleStyle() }, mask: { enabled: false } }, fonts)).toBe('')
  })

  it('summarises subtitles by preset, font, size and position', () => {
    expect(subtitleSummary({ mode: 'burn', style: { ...defaultSubtitleStyle(), position: 'odd' } }, fonts, [])).toBe(
      '白字黑边 · 阿里巴巴普惠体 3.0 55 Regular · 字号 60 · 底部',
    )
    expect(subtitleSummary({ mode: 'motion', style: { presetId: 'gone' } }, fonts, [{ id: 'x', name: 'X' }])).toBe('动效字幕 · gone')
    expect(subtitleSummary({ mode: 'none' }, fonts, [])).toBe('未启用')
  })

  it('prefills an empty title and text from the task', () => {
    const narration = '第一段  解说\n\n' + '字'.repeat(80)
    const fields = [{ key: 'title', maxLength: 4 }, { key: 'text' }]
    const out = prefillParams({ title: '', text: '', other: '' }, fields, '一部很长的片名', narration)
    expect(out.title).toBe('一部很长')
    expect(out.text).toBe(('第一段 解说 ' + '字'.repeat(80)).slice(0, 60))
    expect(prefillParams({ title: '已填' }, fields, '片名', '').title).toBe('已填')
  })

  it('splits list fields by line and cuts text to its limit', () => {
    expect(editedValue({ type: 'string_list', maxItems: 2 }, ' a \n\n b\nc')).toEqual(['a', 'b'])
    expect(editedValue({ type: 'text', maxLength: 3 }, '一二三四')).toBe('一二三')
  })
})

describe('template library', () => {
  const t = (id: string, width: number, height: number, extra: Partial<TemplateBrief> = {}): TemplateBrief => ({
    id,
    name: id,
    description: '',
    width,
    height,
    builtin: false,
    hasUserCopy: true,
    ...extra,
  })
  const list = [t('a', 1080, 1920, { tags: ['胶片'] }), t('b', 1920, 1080, { name: '新闻框' }), t('c', 1080, 1920)]

  it('groups by size in list order and falls back to the first group', () => {
    const groups = sizeGroups(list)
    expect(groups.map((g) => [g.key, g.count])).toEqual([
      ['1080x1920', 2],
      ['1920x1080', 1],
    ])
    expect(keepSelected('1920x1080', groups)).toBe('1920x1080')
    expect(keepSelected('720x720', groups)).toBe('1080x1920')
    expect(keepSelected('1920x1080', sizeGroups([list[0]]))).toBe('1080x1920')
  })

  it('searches name, description and tags within the selected size only', () => {
    expect(filterTemplates(list, '1080x1920', ' 胶片 ').map((x) => x.id)).toEqual(['a'])
    expect(filterTemplates(list, '1080x1920', '新闻').map((x) => x.id)).toEqual([])
    expect(filterTemplates(list, '1920x1080', '新闻').map((x) => x.id)).toEqual(['b'])
  })
})
