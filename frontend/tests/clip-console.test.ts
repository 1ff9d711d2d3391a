import { describe, expect, it } from 'vitest'
import { clockText, usePlaybackClock } from '@/lib/clip/playback'
import { clipTitle, dragTarget, rulerTicks, snapOffset, snapSeek, sliderFromZoom, zoomFromSlider } from '@/lib/clip/timeline'

const S = 1_000_000

describe('timeline rules', () => {
  it('ticks, zoom, snapping, drag targets and titles', () => {
    expect(rulerTicks(0)).toEqual([0])
    expect(rulerTicks(5)).toEqual([0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5])
    expect(rulerTicks(100).slice(0, 3)).toEqual([0, 10, 20])
    expect(rulerTicks(100000)[1]).toBe(1200)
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
