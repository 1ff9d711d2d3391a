import { describe, expect, it } from 'vitest'
import {
  clampSpanValue,
  cloneStatusLabel,
  cutName,
  genderLabel,
  insideSpan,
  isWebAddress,
  spanOf,
  spanValid,
  voiceTags,
} from '@/lib/voice/voices'

describe('voice labels', () => {
  it('names genders and clone states, and nothing for the unknown', () => {
    expect([genderLabel('male'), genderLabel('female'), genderLabel('other')]).toEqual(['男声', '女声', ''])
    expect([0, 1, 2, 7].map(cloneStatusLabel)).toEqual(['审核中', '可用', '失败', '未知'])
  })

  it('keeps at most three trimmed, non-empty tags', () => {
    expect(voiceTags(' 新闻, ,沉稳,解说,温柔 ')).toEqual(['新闻', '沉稳', '解说'])
    expect(voiceTags(null)).toEqual([])
  })
})

describe('demo addresses', () => {
  it.each([
    ['https://cdn.example.com/a.mp3', true],
    ['http://127.0.0.1:8080/voice-demo/1.wav', true],
    ['file:///home/a.wav', false],
    ['javascript:alert(1)', false],
    ['/voice-demo/1.wav', false],
    ['', false],
  ])('%s plays: %s', (url, ok) => expect(isWebAddress(url)).toBe(ok))
})

describe('clone names', () => {
  it('are cut at 20 code points', () => {
    expect(Array.from(cutName('音'.repeat(21)))).toHaveLength(20)
    expect(cutName('😀'.repeat(20))).toBe('😀'.repeat(20))
  })
})

describe('sample spans', () => {
  const sentences = [
    { start: 0.44, end: 4.02, text: 'a' },
    { start: 4.5, end: 9.96, text: 'b' },
    { start: 10.2, end: 21.3, text: 'c' },
  ]

  it('merge the selected sentences, rounded to 0.1 s and kept inside the duration', () => {
    expect(spanOf(sentences, [0, 1])).toEqual({ start: 0.4, end: 10 })
    expect(spanOf(sentences, [2], 20)).toEqual({ start: 10.2, end: 20 })
    expect(spanOf(sentences, [])).toEqual({ start: 0, end: 0 })
  })

  it('are valid from 8 to 30 seconds only', () => {
    expect([spanValid(0, 8), spanValid(0, 30), spanValid(0, 7.9), spanValid(0, 30.5), spanValid(5, 5)]).toEqual([
      true,
      true,
      false,
      false,
      false,
    ])
  })

  it('shade sentences within 0.05 s of the span', () => {
    expect(insideSpan(sentences[1], 4.55, 9.92)).toBe(true)
    expect(insideSpan(sentences[1], 4.6, 10)).toBe(false)
    expect(insideSpan(sentences[0], 0, 0)).toBe(false)
  })

  it('take typed values rounded and within the duration', () => {
    expect([clampSpanValue(-3), clampSpanValue(12.345), clampSpanValue(50, 40), clampSpanValue(NaN)]).toEqual([0, 12.3, 40, 0])
  })
})
