import { describe, expect, it } from 'vitest'
import { averageText, durationFigure, growthText, labelTicks, rateText, sizeText, sparkPaths, valueTop } from '@/lib/dashboard'

describe('dashboard figures', () => {
  it('read rates, sizes, durations and growth', () => {
    expect([rateText(80), rateText(66.667), rateText(undefined)]).toEqual(['80%', '66.7%', '0%'])
    expect([sizeText(0), sizeText(100), sizeText(5 * 1024), sizeText(3.25 * 2 ** 20), sizeText(1.5 * 2 ** 30)]).toEqual([
      '0 B',
      '1KB',
      '5KB',
      '3.3MB',
      '1.5GB',
    ])
    expect(durationFigure(5400)).toEqual({ value: '1.5', unit: '小时' })
    expect(durationFigure(90)).toEqual({ value: '1.5', unit: '分钟' })
    expect([growthText(0), growthText(-0.2), growthText(0.125)]).toEqual(['', '', '+12.5%'])
    expect([averageText(0), averageText(75)]).toEqual(['暂无已完成成片', '01:15'])
  })

  it('tick the label axis and top the value axis', () => {
    expect(labelTicks(30)).toEqual([0, 5, 10, 15, 20, 25, 29])
    expect(labelTicks(7)).toEqual([0, 1, 2, 3, 4, 5, 6])
    expect(labelTicks(8)).toEqual([0, 2, 4, 6, 7])
    expect(labelTicks(0)).toEqual([])
    expect(valueTop([0, 0], [])).toBe(1)
    expect(valueTop([3, 7], [9])).toBe(9)
  })

  it('draw trend lines only from two points, inside 4 px of the edges', () => {
    expect(sparkPaths([5])).toEqual({ line: '', area: '' })
    expect(sparkPaths(null).line).toBe('')
    const { line, area } = sparkPaths([0, 10], 160, 36)
    expect(line.startsWith('M0.0,32.0')).toBe(true)
    expect(line.endsWith('160.0,4.0')).toBe(true)
    expect(area.endsWith('L160.0,36 L0,36 Z')).toBe(true)
    // A flat line sits at the bottom of its band.
    expect(sparkPaths([3, 3]).line.startsWith('M0.0,32.0')).toBe(true)
  })
})
