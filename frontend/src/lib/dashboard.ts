/** The Dashboard's figures: how its numbers read, its trend lines and the chart's label ticks. */
import { clockText } from '@/lib/clip/options'

export const RANGES = [
  { value: '7d', label: '近7天' },
  { value: '30d', label: '近30天' },
  { value: 'all', label: '全部' },
]

const num = (v: unknown): number => Number(v) || 0

/** A percentage: whole numbers as they are, else with one decimal. */
export function rateText(v: unknown): string {
  const n = num(v)
  return `${Number.isInteger(n) ? n : n.toFixed(1)}%`
}

export function sizeText(bytes: number): string {
  if (!(bytes > 0)) return '0 B'
  if (bytes >= 2 ** 30) return `${(bytes / 2 ** 30).toFixed(1)}GB`
  if (bytes >= 2 ** 20) return `${(bytes / 2 ** 20).toFixed(1)}MB`
  return `${Math.max(1, Math.round(bytes / 1024))}KB`
}

/** Total seconds as hours from an hour on, else as minutes, each with one decimal. */
export function durationFigure(seconds: number): { value: string; unit: string } {
  if (seconds >= 3600) return { value: (seconds / 3600).toFixed(1), unit: '小时' }
  return { value: (seconds / 60).toFixed(1), unit: '分钟' }
}

/** Week-on-week growth as "+x.y%", or '' when there is none (the line then reads "持平"). */
export function growthText(fraction: unknown): string {
  const g = num(fraction)
  return g > 0 ? `+${(g * 100).toFixed(1)}%` : ''
}

export function averageText(seconds: unknown): string {
  return num(seconds) > 0 ? clockText(num(seconds)) : '暂无已完成成片'
}

/**
 * A smooth line through the points, scaled between their minimum and maximum with 4 px
 * free above and below, and the area under it; nothing for fewer than two points.
 */
export function sparkPaths(points: unknown, w = 160, h = 36): { line: string; area: string } {
  const p = Array.isArray(points) ? points.map(num) : []
  if (p.length < 2) return { line: '', area: '' }
  const min = Math.min(...p)
  const span = Math.max(...p) - min || 1
  const xy = p.map((v, i) => [(i / (p.length - 1)) * w, 4 + (1 - (v - min) / span) * (h - 8)])
  const f = (n: number) => n.toFixed(1)
  let line = `M${f(xy[0][0])},${f(xy[0][1])}`
  // Catmull-Rom segments as cubic curves: each control point follows its neighbours' slope.
  for (let i = 0; i < xy.length - 1; i++) {
    const [p0, p1, p2, p3] = [xy[Math.max(0, i - 1)], xy[i], xy[i + 1], xy[Math.min(xy.length - 1, i + 2)]]
    const c1 = [p1[0] + (p2[0] - p0[0]) / 6, p1[1] + (p2[1] - p0[1]) / 6]
    const c2 = [p2[0] - (p3[0] - p1[0]) / 6, p2[1] - (p3[1] - p1[1]) / 6]
    line += ` C${f(c1[0])},${f(c1[1])} ${f(c2[0])},${f(c2[1])} ${f(p2[0])},${f(p2[1])}`
  }
  return { line, area: `${line} L${f(w)},${h} L0,${h} Z` }
}

/** Which of n labels the chart's label axis shows: all up to 7, else every ceil(n / 7)-th and the last. */
export function labelTicks(n: number): number[] {
  const every = n <= 7 ? 1 : Math.ceil(n / 7)
  const out: number[] = []
  for (let i = 0; i < n; i++) if (i % every === 0 || i === n - 1) out.push(i)
  return out
}

/** The value axis' top: the largest value, 1 when all are 0. */
export function valueTop(...series: unknown[][]): number {
  return Math.max(1, ...series.flat().map(num))
}
