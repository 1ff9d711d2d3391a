import { describe, expect, it } from 'vitest'
import {
  factsLine,
  formatDuration,
  mergeOutputName,
  normalizeCategoryName,
  parseButton,
  statusBadge,
  tintOf,
} from '../src/lib/materials/types'
import { isHevcProbe } from '../src/lib/materials/hevc-hint'

describe('material labels', () => {
  it('badges show the status, with progress only while parsing', () => {
    expect(statusBadge(0, 0)).toEqual({ label: '待解析', tone: 'amber' })
    expect(statusBadge(1, 0).label).toBe('解析中')
    expect(statusBadge(1, 42).label).toBe('解析中 42%')
    expect(statusBadge(2, 42).label).toBe('已解析')
    expect(statusBadge(3, 0).tone).toBe('red')
    expect(statusBadge(9, 0)).toEqual({ label: '未知状态', tone: 'amber' })
  })

  it('the parse button follows the pending set first, then the status', () => {
    expect(parseButton(0, true)).toEqual({ label: '准备中…', enabled: false })
    expect(parseButton(1, false)).toEqual({ label: '解析中…', enabled: false })
    expect(parseButton(3, false)).toEqual({ label: '重新解析', enabled: true })
    expect(parseButton(0, false)).toEqual({ label: '解析视频', enabled: true })
    expect(parseButton(7, false)).toEqual({ label: '未解析', enabled: true })
  })

  it('durations, tints, class names and merge names', () => {
    expect(formatDuration(0)).toBe('--:--')
    expect(formatDuration(75)).toBe('01:15')
    expect(formatDuration(3725)).toBe('1:02:05')
    expect([0, 1, 2, 3, 4, -1].map(tintOf)).toEqual(['purple', 'blue', 'teal', 'amber', 'purple', 'amber'])
    expect(normalizeCategoryName('  纪录 \t  片 ')).toBe('纪录 片')
    expect(normalizeCategoryName('   ')).toBe('')
    expect(mergeOutputName(new Date(2026, 0, 2, 3, 4, 5))).toBe('merged_20260102_030405.mp4')
  })

  it('the facts line: frame size, file size and class, "未分类" without one', () => {
    expect(factsLine({ width: 1920, height: 1080, file_size: 1536 * 1024, class: '纪录片' })).toBe('1920×1080 · 1.5 MB · 纪录片')
    expect(factsLine({ width: 0, height: 1080, file_size: 0, class: '' })).toBe('0 B · 未分类')
  })

  it('only an HEVC video stream in an MP4-family container counts as HEVC', () => {
    expect(isHevcProbe({ codec: 'HEVC', format: 'mov,mp4,m4a,3gp,3g2,mj2', has_video: true })).toBe(true)
    expect(isHevcProbe({ codec: 'h265', format: 'MP4', has_video: true })).toBe(true)
    expect(isHevcProbe({ codec: 'hevc', format: 'matroska,webm', has_video: true })).toBe(false)
    expect(isHevcProbe({ codec: 'h264', format: 'mp4', has_video: true })).toBe(false)
    expect(isHevcProbe({ codec: 'hevc', format: 'mp4', has_video: false })).toBe(false)
    expect(isHevcProbe(null)).toBe(false)
  })
})
