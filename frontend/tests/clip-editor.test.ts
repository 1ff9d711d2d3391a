import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { mainClipAt, useProjectEditor } from '@/lib/clip/editor'
import { applyTaskPost, mergeTaskConfig, projectPostConfig } from '@/lib/clip/post-bridge'
import { isEditable, relayout, secondHalfId, segmentGroups, segmentKey, trackOf, type Raw } from '@/lib/clip/project'
import { useVoiceSynth, voiceParamsOf } from '@/lib/clip/voice'

vi.mock('vue-sonner', () => ({ toast: { warning: vi.fn(), error: vi.fn(), success: vi.fn() } }))
import { toast } from 'vue-sonner'

const S = 1_000_000

function shot(n: number, start: number, dur: number, src = start): Raw {
  return {
    id: `shot_${n}`,
    assetId: 'mat_1',
    materialId: 1,
    scriptIndex: n,
    label: `镜头 ${n}`,
    timelineStart: start * S,
    timelineDuration: dur * S,
    sourceIn: src * S,
    sourceOut: (src + dur) * S,
    speed: 1,
    audio: { enabled: false, volume: 0, fadeIn: 0, fadeOut: 0 },
  }
}

/** Three shots of 2 s, 3 s and 1 s with a voice and a subtitle each, and music. */
function doc(): Raw {
  const spans = [
    [0, 2],
    [2, 3],
    [5, 1],
  ]
  return {
    schema: 'corvanta.clip.project',
    version: 1,
    timebase: 1000000,
    duration: 6 * S,
    canvas: { width: 1080, height: 1920, fps: '30/1', sampleRate: 48000 },
    audioMix: { master: 100, voice: 80, bgm: 30, original: 100 },
    assets: [
      { id: 'mat_1', kind: 'video', source: 'material', materialId: 1, path: '/m/a.mp4', duration: 20 * S },
      ...spans.map(([, d], i) => ({
        id: `tts_${i + 1}`,
        kind: 'audio',
        source: 'tts',
        path: `/t/${i + 1}.mp3`,
        duration: d * S,
        tts: { text: `第${i + 1}句`, voiceId: 9, voiceType: 2, speed: 1.2 },
      })),
      { id: 'bgm_1', kind: 'audio', source: 'file', path: '/b.mp3', duration: 60 * S },
    ],
    tracks: [
      { id: 'track_subtitle', role: 'subtitle', enabled: true, locked: false, clips: spans.map(([s, d], i) => ({ id: `sub_${i + 1}`, scriptIndex: i + 1, timelineStart: s * S, timelineDuration: d * S, sourceIn: 0, sourceOut: 0, speed: 1, text: `第${i + 1}句` })) },
      { id: 'track_overlay', role: 'overlay', enabled: true, locked: false, clips: [] },
      { id: 'track_video_main', role: 'main', enabled: true, locked: false, clips: spans.map(([s, d], i) => shot(i + 1, s, d, s)) },
      { id: 'track_voice', role: 'voice', enabled: true, locked: false, clips: spans.map(([s, d], i) => ({ id: `voice_${i + 1}`, assetId: `tts_${i + 1}`, scriptIndex: i + 1, timelineStart: s * S, timelineDuration: d * S, sourceIn: 0, sourceOut: d * S, speed: 1, audio: { enabled: true, volume: 100 }, text: `第${i + 1}句` })) },
      { id: 'track_bgm', role: 'bgm', enabled: true, locked: false, clips: [{ id: 'bgm_1', assetId: 'bgm_1', timelineStart: 0, timelineDuration: 6 * S, sourceIn: 0, sourceOut: 60 * S, speed: 1 }] },
    ],
    post: { subtitle: { mode: 'none' }, mask: { enabled: false } },
  }
}

const spans = (d: Raw, role: string) => trackOf(d, role)!.clips.map((c: Raw) => [c.id, c.timelineStart / S, c.timelineDuration / S])

describe('project document rules', () => {
  it('tells editable documents, keys and ids', () => {
    expect(isEditable(doc())).toBe(true)
    expect(isEditable({ ...doc(), version: 2 })).toBe(false)
    expect(isEditable({ ...doc(), timebase: 1000 })).toBe(false)
    expect(segmentKey({ id: 'shot_3' })).toBe('seg_3')
    expect(segmentKey({ id: 'shot_3b' })).toBe('seg_3b')
    expect(segmentKey({ id: 'x', scriptIndex: 4 })).toBe('script_4')
    expect(segmentKey({ id: 'x' })).toBe('clip_x')
    const d = doc()
    expect(secondHalfId(d, 'shot_2')).toBe('shot_2b')
    expect(secondHalfId(d, 'abc')).toBe('abcb')
    expect(secondHalfId(d, 'shot_17_2')).toBe('shot_17_17_2b')
  })

  it('lays out main clips end to end, each taking at least 0.2 s, and keeps the rest inside', () => {
    const d = doc()
    const main = trackOf(d, 'main')!
    main.clips = [shot(1, 0, 1), { ...shot(2, 1, 0.1), timelineDuration: 100_000 }]
    trackOf(d, 'voice')!.clips.push({ id: 'late', timelineStart: 1.15 * S, timelineDuration: 0.5 * S, sourceIn: 0, sourceOut: 0.5 * S, speed: 1 })
    relayout(d)
    expect(d.duration).toBe(1.2 * S)
    expect(main.clips[1].timelineDuration).toBe(100_000)
    // Everything from 1.2 s on is gone, what runs past it is cut, what is left under 0.2 s is dropped.
    expect(spans(d, 'voice')).toEqual([['voice_1', 0, 1.2]])
    expect(trackOf(d, 'voice')!.clips[0].sourceOut).toBe(1.2 * S)
    expect(spans(d, 'bgm')).toEqual([['bgm_1', 0, 6]])
    expect(d.updatedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/)
  })
})

describe('project editor', () => {
  let project: ReturnType<typeof ref<Raw | null>>
  let ed: ReturnType<typeof useProjectEditor>
  beforeEach(() => {
    project = ref<Raw | null>(doc())
    ed = useProjectEditor(project as any)
  })
  afterEach(() => vi.useRealTimers())
  const d = () => project.value!

  it('moves a segment with its voice and subtitle, as one undo step around the drag', () => {
    ed.beginInteraction()
    expect(ed.moveTo('seg_3', 0)).toBe(true)
    ed.endInteraction()
    expect(spans(d(), 'main')).toEqual([['shot_3', 0, 1], ['shot_1', 1, 2], ['shot_2', 3, 3]])
    expect(spans(d(), 'voice')).toEqual([['voice_3', 0, 1], ['voice_1', 1, 2], ['voice_2', 3, 3]])
    expect(spans(d(), 'subtitle').map((s: any[]) => s[0])).toEqual(['sub_3', 'sub_1', 'sub_2'])
    expect(d().manualEdited).toBe(true)
    expect(ed.moveTo('seg_3', 0)).toBe(false)
    expect(ed.moveTo('seg_9', 1)).toBe(false)
    ed.undo()
    expect(spans(d(), 'main').map((s: any[]) => s[0])).toEqual(['shot_1', 'shot_2', 'shot_3'])
    ed.redo()
    expect(spans(d(), 'main').map((s: any[]) => s[0])).toEqual(['shot_3', 'shot_1', 'shot_2'])
  })

  it('removes a main shot, closing its span on the tracks that follow it', () => {
    // A narration that straddles the removed shot keeps its part after it, with the source moved on.
    trackOf(d(), 'voice')!.clips[2] = { ...trackOf(d(), 'voice')!.clips[2], timelineStart: 4 * S, timelineDuration: 2 * S, sourceOut: 2 * S }
    ed.select('shot_2')
    expect(ed.removeSelected()).toBe(true)
    expect(spans(d(), 'main')).toEqual([['shot_1', 0, 2], ['shot_3', 2, 1]])
    expect(spans(d(), 'subtitle')).toEqual([['sub_1', 0, 2], ['sub_3', 2, 1]])
    expect(spans(d(), 'voice')).toEqual([['voice_1', 0, 2], ['voice_3', 2, 1]])
    expect(trackOf(d(), 'voice')!.clips[1].sourceIn).toBe(1 * S)
    expect(d().duration).toBe(3 * S)
    expect(ed.state.selectedClipId).toMatch(/^(sub|shot|voice)_3$/)
    ed.select('bgm_1')
    expect(ed.removeSelected()).toBe(false)
  })

  it('splits only where both halves last 0.2 s, and the halves meet in the source', () => {
    ed.select(null)
    expect(ed.splitAt(2.1 * S)).toBe(false)
    expect(ed.splitAt(4.9 * S)).toBe(false)
    expect(ed.splitAt(3.5 * S)).toBe(true)
    const main = trackOf(d(), 'main')!.clips
    expect(main.map((c: Raw) => [c.id, c.sourceIn / S, c.sourceOut / S])).toEqual([
      ['shot_1', 0, 2],
      ['shot_2', 2, 3.5],
      ['shot_2b', 3.5, 5],
      ['shot_3', 5, 6],
    ])
    // A subtitle's second half starts empty; splitting the same clip again still gives unique ids.
    ed.select('sub_2')
    expect(ed.splitAt(3 * S)).toBe(true)
    expect(trackOf(d(), 'subtitle')!.clips.find((c: Raw) => c.id === 'sub_2b').text).toBe('')
    ed.select('shot_2')
    expect(ed.splitAt(2.5 * S)).toBe(true)
    const ids = trackOf(d(), 'main')!.clips.map((c: Raw) => c.id)
    expect(new Set(ids).size).toBe(ids.length)
    expect(mainClipAt(d(), 0.5 * S)?.id).toBe('shot_1')
  })

  it.each([
    // [clip, edge, offset s, → source in, source out, duration, speed, freeze, an undo step]
    ['voice_2', 'end', -1, 0, 2, 3, 2 / 3, undefined, true],
    ['shot_3', 'end', 20, 5, 20, 21, 1, 6, true],
    ['shot_1', 'start', 0.5, 0.5, 2, 1.5, 1, undefined, true],
    ['shot_1', 'start', -3, 0, 2, 2, 1, undefined, false],
    ['shot_1', 'end', -5, 0, 0.2, 0.2, 1, undefined, true],
  ])('trims %s %s by %s s', (id, edge, off, sIn, sOut, dur, speed, freeze, recorded) => {
    ed.beginInteraction()
    // Intermediate pointer moves do not accumulate: each is taken from the drag's start.
    ed.trimBy(id as string, edge as 'start' | 'end', 0.3 * S)
    ed.trimBy(id as string, edge as 'start' | 'end', (off as number) * S)
    ed.endInteraction()
    const c = [...trackOf(d(), 'main')!.clips, ...trackOf(d(), 'voice')!.clips].find((x: Raw) => x.id === id)
    expect([c.sourceIn / S, c.sourceOut / S, c.timelineDuration / S]).toEqual([sIn, sOut, dur])
    expect(c.speed).toBeCloseTo(speed as number)
    expect(c.freezePad === undefined ? undefined : c.freezePad / S).toBe(freeze)
    expect(ed.canUndo.value).toBe(recorded)
  })

  it('trimming a main clip carries what follows it', () => {
    ed.beginInteraction()
    ed.trimBy('shot_1', 'end', -1 * S)
    ed.endInteraction()
    expect(spans(d(), 'main')).toEqual([['shot_1', 0, 1], ['shot_2', 1, 3], ['shot_3', 4, 1]])
    expect(spans(d(), 'voice')).toEqual([['voice_1', 0, 2], ['voice_2', 1, 3], ['voice_3', 4, 1]])
  })

  it('inserts a shot with its subtitle and adds and renews voices', () => {
    const id = ed.insertClip({ materialId: 1, sourceIn: -1 * S, sourceOut: 30 * S, text: '新镜头', ost: true, afterClipId: 'shot_1' })!
    expect(id).toMatch(/^shot_\d+$/)
    const ins = trackOf(d(), 'main')!.clips[1]
    expect([ins.id, ins.timelineStart / S, ins.sourceIn, ins.sourceOut / S, ins.audio]).toEqual([id, 2, 0, 20, { enabled: true, volume: 100, fadeIn: 0, fadeOut: 0 }])
    expect(spans(d(), 'voice').map((s: any[]) => s[1])).toEqual([0, 22, 25])
    expect(trackOf(d(), 'subtitle')!.clips[1]).toMatchObject({ timelineStart: 2 * S, timelineDuration: 20 * S, text: '新镜头' })
    expect(ed.insertClip({ materialId: 7, sourceIn: 0, sourceOut: S, text: '', ost: false })).toBeNull()

    // A voice longer than its shot lengthens the shot (holding its last frame) and pushes the rest.
    const v = ed.addVoiceToMain('shot_3', { path: '/t/new.mp3', duration: 2.5 * S, text: '加配音', voiceId: 9, voiceType: 1, speed: 1 })!
    const voice = trackOf(d(), 'voice')!.clips.find((c: Raw) => c.id === v)
    expect(voice).toMatchObject({ timelineStart: 25 * S, timelineDuration: 2.5 * S, audio: { volume: 80 } })
    expect(trackOf(d(), 'main')!.clips[3]).toMatchObject({ timelineDuration: 2.5 * S, freezePad: 1.5 * S })
    expect(d().duration).toBe(27.5 * S)

    expect(ed.applyVoiceRegenAndFit('voice_1', '/t/re.mp3', 3 * S)).toBe(true)
    expect(spans(d(), 'main')[0]).toEqual(['shot_1', 0, 3])
    expect(d().assets.find((a: Raw) => a.id === 'tts_1')).toMatchObject({ path: '/t/re.mp3', duration: 3 * S })
    expect(ed.applyVoiceRegen('voice_2', '', 3 * S)).toBe(false)
    // Without fitting the shot stays, but the asset still describes the file it now names.
    expect(ed.applyVoiceRegen('voice_3', '/t/re3.mp3', 0.5 * S)).toBe(true)
    expect(d().assets.find((a: Raw) => a.id === 'tts_3')).toMatchObject({ path: '/t/re3.mp3', duration: 0.5 * S })
    expect(trackOf(d(), 'voice')!.clips.find((c: Raw) => c.id === 'voice_3')).toMatchObject({ sourceOut: 0.5 * S, timelineDuration: 0.5 * S })
    expect(ed.voiceClipOf('shot_2')?.id).toBe('voice_2')
    expect(ed.voiceClipOf('sub_1')?.id).toBe('voice_1')
  })

  it('records a burst of property edits as one step; an edit after undo empties redo', () => {
    vi.useFakeTimers()
    for (let i = 0; i < 11; i++) {
      ed.setTrackVolume('track_voice', 50 + i)
      vi.advanceTimersByTime(250)
    }
    vi.advanceTimersByTime(300)
    expect(ed.state.undo.length).toBe(1)
    expect(trackOf(d(), 'voice')!.clips[0].audio.volume).toBe(60)
    ed.undo()
    expect(trackOf(d(), 'voice')!.clips[0].audio.volume).toBe(100)
    expect(ed.canRedo.value).toBe(true)
    ed.setClipText('shot_2', '新文案')
    expect(ed.canRedo.value).toBe(true)
    vi.advanceTimersByTime(300)
    expect(ed.canRedo.value).toBe(false)
    // The text reaches every clip over the shot but music and overlay.
    expect(spans(d(), 'voice').length).toBe(3)
    expect(trackOf(d(), 'voice')!.clips[1].text).toBe('新文案')
    expect(trackOf(d(), 'subtitle')!.clips[1].text).toBe('新文案')
    expect(trackOf(d(), 'voice')!.clips[0].text).toBe('第1句')
    // History keeps fifty steps.
    for (let i = 0; i < 60; i++) ed.insertClip({ materialId: 1, sourceIn: 0, sourceOut: S, text: '', ost: false })
    expect(ed.state.undo.length).toBe(50)
  })

  it('clears a selection whose clip an undo took away', () => {
    const id = ed.insertClip({ materialId: 1, sourceIn: 0, sourceOut: S, text: '', ost: false })!
    ed.select(id)
    ed.undo()
    expect(ed.state.selectedClipId).toBeNull()
    ed.setClipAudio('shot_1', { enabled: true })
    expect(trackOf(d(), 'main')!.clips[0].audio).toMatchObject({ enabled: true, volume: 100 })
    ed.setPostSubtitleMode('burn')
    expect(d().post.subtitle.mode).toBe('burn')
  })
})

describe('post bridge', () => {
  it('applies the task settings to the project and builds its post configuration', () => {
    const d = doc()
    trackOf(d, 'subtitle')!.clips[0].style = { fontFamily: '', color: '', fontSize: 0, strokeWidth: 0 }
    const config = { post: { subtitle: { mode: 'burn', style: { size: 72, color: '#ff0000', position: 'middle', effects: ['glow'] } }, mask: { enabled: true, regions: [{ y: 80, height: 10, width: 100 }] } } }
    expect(applyTaskPost(d, config)).toBe(true)
    expect(d.post).toEqual({ subtitle: { mode: 'burn' }, mask: { enabled: true, regions: [{ y: 80, height: 10, width: 100 }], referenceTime: 0 } })
    expect(trackOf(d, 'subtitle')!.clips[0].style).toBeUndefined()
    // What the configuration does not say stays the track's.
    expect(trackOf(d, 'subtitle')!.style).toMatchObject({ fontSize: 72, color: '#ff0000', position: 'center', effects: ['glow'], fontFamily: 'Noto Sans SC', strokeWidth: 2 })
    expect(applyTaskPost(d, config)).toBe(false)

    const post = projectPostConfig(d)
    expect(post.subtitle).toEqual({
      mode: 'burn',
      style: { enabled: true, presetId: 'p1', font: 'Noto Sans SC', size: 72, color: '#ff0000', strokeColor: '#000000', strokeWidth: 2, bgColor: null, position: 'center', positionY: 10, effects: ['glow'] },
    })
    d.post.subtitle.mode = 'motion'
    expect(projectPostConfig(d)).toEqual({ mask: post.mask })
    d.post.subtitle.mode = 'none'
    expect(projectPostConfig(d).subtitle).toEqual({ mode: 'none' })
    expect(mergeTaskConfig({ voiceId: 3, post: { template: { id: 't' }, mask: 1 } }, { mask: 2 })).toEqual({ voiceId: 3, post: { template: { id: 't' }, mask: 2 } })
  })

  // A project as the project builder stores it for a task with burned subtitles: its own
  // style (keys in the builder's order), a post section from the same configuration.
  function built(config: Raw): Raw {
    const d = doc()
    trackOf(d, 'subtitle')!.style = { fontFamily: 'Noto Sans SC', fontSize: 36, color: '#FFFFFF', strokeColor: '#000000', strokeWidth: 2, position: 'bottom', align: 'center', positionY: 10 }
    d.post = { subtitle: { mode: 'burn' }, mask: { enabled: false } }
    if (config.post?.subtitle?.style?.color) trackOf(d, 'subtitle')!.style.color = config.post.subtitle.style.color
    if (config.post?.mask) d.post.mask = { enabled: true, regions: [{ y: 80, height: 10, width: 100, effect: 'gaussian' }] }
    return d
  }

  it.each<[string, Raw]>([
    ['a burn mode without a style', { post: { subtitle: { mode: 'burn' } } }],
    ['a style that gives only a colour', { post: { subtitle: { mode: 'burn', style: { color: '#ffde00' } } } }],
    ['the older on/off form', { subtitle: { enabled: true } }],
    ['a mask band given without its effect', { post: { subtitle: { mode: 'burn' }, mask: { enabled: true, regions: [{ x: 0, y: 80, width: 100, height: 10 }] } } }],
  ])('leaves a stored project as it is for %s', (_, config) => {
    const d = built(config)
    const stored = JSON.parse(JSON.stringify(d))
    expect(applyTaskPost(d, config)).toBe(false)
    expect(d).toEqual(stored)
    expect(trackOf(d, 'subtitle')!.style).toMatchObject({ fontFamily: 'Noto Sans SC', strokeWidth: 2 })
  })
})

describe('voice synthesis', () => {
  it('builds requests from the clip voice parameters and refuses what cannot be synthesised', async () => {
    const d = doc()
    const voice = trackOf(d, 'voice')!.clips[0]
    expect(voiceParamsOf(d, voice)).toEqual({ voiceId: 9, voiceType: 2, speed: 1.2, text: '第1句' })
    expect(voiceParamsOf(d, trackOf(d, 'main')!.clips[0])).toBeNull()
    const calls: unknown[][] = []
    const answers: any[] = [{ path: '/t/x.mp3', duration: 1.5 }, { path: '', duration: 2 }]
    const s = useVoiceSynth(async (...a) => {
      calls.push(a)
      return answers.shift()
    })
    expect(await s.synthesize(d, voice, '  新的一句 ')).toEqual({ path: '/t/x.mp3', duration: 1.5 })
    expect(calls[0]).toEqual(['新的一句', 9, 2, 1.2])
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(await s.synthesize(d, voice)).toBeNull()
    expect(toast.error).toHaveBeenLastCalledWith('语音合成未返回有效文件')
    expect(logged).toHaveBeenCalledWith(new Error('语音合成未返回有效文件'))
    logged.mockRestore()
    expect(await s.synthesizeRaw('   ', { voiceId: 1, voiceType: 1, speed: 1 })).toBeNull()
    expect(toast.warning).toHaveBeenLastCalledWith('解说文案为空，无法合成语音')
    expect(await s.synthesize(d, trackOf(d, 'main')!.clips[0])).toBeNull()
    expect(toast.error).toHaveBeenLastCalledWith('该片段没有配音信息，无法重新合成')
    expect(calls.length).toBe(2)
    expect(s.pending.value).toBeNull()
  })
})

describe('segment groups', () => {
  it('numbers the main clips by segment', () => {
    expect(segmentGroups(doc()).map((g) => [g.key, g.number, g.duration / S])).toEqual([
      ['seg_1', 1, 2],
      ['seg_2', 2, 3],
      ['seg_3', 3, 1],
    ])
  })
})
