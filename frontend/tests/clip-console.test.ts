import { describe, expect, it } from 'vitest'
import { clockText, usePlaybackClock } from '@/lib/clip/playback'
import { TICK_MIN_PX, clipTitle, dragTarget, rulerTicks, snapOffset, snapSeek, sliderFromZoom, tickLabel, zoomFromSlider } from '@/lib/clip/timeline'

const S = 1_000_000

describe('timeline rules', () => {
  it('ticks, zoom, snapping, drag targets and titles', () => {
    expect(rulerTicks(0, 60)).toEqual([0])
    expect(zoomFromSlider(0)).toBeCloseTo(8)
    expect(zoomFromSlider(100)).toBeCloseTo(400)
    expect(zoomFromSlider(sliderFromZoom(60))).toBeCloseTo(60)
    expect(snapOffset(234_000, true)).toBe(200_000)
    expect(snapOffset(234_000, false)).toBe(234_000)
    const d = { tracks: [{ role: 'main', clips: [{ timelineStart: 0, timelineDuration: 1_030_000 }] }, { role: 'bgm', clips: [{ timelineStart: 0, timelineDuration: 1_080_000 }] }] }
    expect(snapSeek(d, 1_060_000, true)).toBe(1_030_000)
    expect(snapSeek(d, 1_560_000, true)).toBe(1_600_000)
    const groups = [2, 4, 1].map((s, i) => ({ key: `k${i}`, number: i + 1, clip: {}, duration: s * S }))
    expect(dragTarget(groups, 0, 240, 60)).toBe(1)
    expect(dragTarget(groups, 0, 100, 60)).toBe(0)
    expect(dragTarget(groups, 0, 400, 60)).toBe(2)
    expect(dragTarget(groups, 2, -80, 60)).toBe(2)
    expect(dragTarget(groups, 2, -130, 60)).toBe(1)
    expect(clipTitle({ id: 'voice_3b', scriptIndex: 3 }, 'voice', 4)).toBe('配音 3 · 后段')
    expect(clipTitle({ id: 'shot_3b', label: '镜头 3' }, 'main', 4)).toBe('镜头 3 · 后段')
    expect(clipTitle({ id: 'x' }, 'overlay', 2)).toBe('片段 2')
  })
})

describe('timeline ruler', () => {
  it.each<[number, number, number]>([
    // length s, zoom px/s, step s
    [5, 60, 1],
    [5.5, 400, 1],
    [100, 60, 1],
    [100, 8, 10],
    [100, 20, 5],
    [3600, 8, 10],
    [100000, 0.01, 1200],
  ])('a %s s project at %s px/s has one label per %s s', (len, zoom, step) => {
    const ticks = rulerTicks(len, zoom)
    expect(ticks[0]).toBe(0)
    expect(ticks[1] - ticks[0]).toBe(step)
    expect(ticks[ticks.length - 1]).toBeLessThanOrEqual(len)
    expect(ticks[ticks.length - 1] + step).toBeGreaterThan(len)
    const labels = ticks.map(tickLabel)
    expect(new Set(labels).size).toBe(labels.length)
    if (step < 1200) expect(step * zoom).toBeGreaterThanOrEqual(TICK_MIN_PX)
  })
})

describe('playback clock', () => {
  it('plays with real time, stops before the end, snaps a pause to a frame and steps frames', () => {
    let now = 0
    const frames: (() => void)[] = []
    const clock = usePlaybackClock({ now: () => now, frame: (cb) => frames.push(cb), cancel: () => {} })
    const heard: number[] = []
    clock.onTick((t) => heard.push(t))
    clock.setProject(2 * S, '25/1', true)
    clock.play()
    now = 1010.5
    frames.shift()!()
    expect(clock.state.playhead).toBe(1_010_500)
    clock.pause()
    // 1.0105 s is frame 25.26 at 25 fps: the picture rests on frame 25.
    expect(clock.state.playhead).toBe(1_000_000)
    clock.step(1)
    expect(clock.state.playhead).toBe(1_040_000)
    clock.step(-1)
    clock.step(-1)
    expect(clock.state.playhead).toBe(960_000)
    clock.play()
    now += 5000
    frames.shift()!()
    expect(clock.state).toMatchObject({ playing: false, playhead: 2 * S - 1 })
    // Playing at the end starts over; a shorter project clamps the playhead.
    clock.play()
    expect(clock.state.playhead).toBe(0)
    clock.pause()
    clock.seek(5 * S)
    expect(clock.state.playhead).toBe(2 * S)
    clock.setProject(1 * S, 'x', false)
    expect(clock.state).toMatchObject({ playhead: 1 * S, fps: 30 })
    expect(heard.length).toBeGreaterThan(3)
    expect(clockText(62_345_678)).toBe('01:02.34')
  })
})
