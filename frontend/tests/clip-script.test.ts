import { describe, expect, it } from 'vitest'
import { ref } from 'vue'
import { useProjectEditor } from '@/lib/clip/editor'
import { trackOf, type Raw } from '@/lib/clip/project'
import { buildScript, checkTimes, droppedSegments, formatTime, newRowRange, parseTime, rowsFromProject, type Row } from '@/lib/clip/script-rows'

const S = 1_000_000

describe('storyboard times', () => {
  it.each([
    ['62.5', 62.5],
    ['1:02.5', 62.5],
    ['1:02,5', 62.5],
    ['01:00:01.250', 3601.25],
    ['1:2:3:4', null],
    ['abc', null],
    ['', null],
    ['-1', null],
  ])('reads %j', (text, sec) => {
    expect(parseTime(text)).toBe(sec)
  })

  it('shows, checks and places rows', () => {
    expect(formatTime(3723.5)).toBe('01:02:03.500')
    expect(checkTimes(3, 3.9, true, 0)).toBe('原声片段至少 1 秒')
    expect(checkTimes(3, 3.2, false, 0)).toEqual({ start: 3, end: 3.2 })
    expect(checkTimes(3, 3.1, false, 0)).toBe('分镜至少 0.2 秒')
    expect(checkTimes(5, 4, false, 0)).toBe('结束时间必须晚于开始时间')
    expect(checkTimes(-1, 12.34, false, 10)).toEqual({ start: 0, end: 10 })
    // The preview in the material's last second gives a row over that second; a short material is covered whole.
    expect(newRowRange(9.5, 10)).toEqual({ start: 9, end: 10 })
    expect(newRowRange(2, 10)).toEqual({ start: 2, end: 5 })
    expect(newRowRange(0.3, 0.8)).toEqual({ start: 0, end: 0.8 })
  })

  it('builds the script from rows, refusing the first bad row', () => {
    const mats = new Map([[5, { id: 5, title: 'a', path: '/a.mp4', duration: 30 }]])
    const row = (over: Partial<Row>): Row => ({ key: 'k', index: 1, materialId: 5, materialIndex: 1, materialTitle: 'a', materialPath: '/a.mp4', start: 0, end: 2, text: '话', ost: false, voiceStale: false, ...over })
    expect(buildScript([], mats, 1)).toBe('至少保留一个分镜')
    expect(buildScript([row({}), row({ ost: true, start: 1, end: 1.9 })], mats, 1)).toBe('第 2 条原声分镜至少 1 秒')
    expect(buildScript([row({ text: ' ' })], mats, 1)).toBe('第 1 条分镜文案为空')
    expect(buildScript([row({ start: 40, end: 50 })], mats, 1)).toBe('第 1 条分镜起止时间不合法')
    const ok = buildScript([row({ start: 0.04, end: 0.24 }), row({ ost: true, start: 10, end: 31, text: '不留' })], mats, 1)
    expect(ok).toEqual({
      segments: [
        { index: 1, text: '话', material_id: 5, material_index: 1, start: 0, end: 0.2, dur: 0.2, ost: false },
        { index: 2, text: '', material_id: 5, material_index: 1, start: 10, end: 30, dur: 20, ost: true },
      ],
      total_duration: 20.2,
      material_count: 1,
    })
  })
})

describe('storyboard rows from a project', () => {
  function doc(): Raw {
    return {
      schema: 'corvanta.clip.project',
      version: 1,
      timebase: 1000000,
      assets: [
        { id: 'mat_5', kind: 'video', materialId: 5, path: '/a.mp4', duration: 30 * S },
        { id: 'tts_1', kind: 'audio', path: '/t1.mp3', duration: 3 * S, tts: { text: '旧的一句', voiceId: 2 } },
      ],
      tracks: [
        { id: 'm', role: 'main', clips: [
          { id: 'shot_1', assetId: 'mat_5', scriptIndex: 1, timelineStart: 0, timelineDuration: 2 * S, sourceIn: 4 * S, sourceOut: 6 * S, speed: 1, text: '新的一句', audio: { enabled: false } },
          { id: 'shot_3', assetId: 'mat_5', scriptIndex: 3, timelineStart: 2 * S, timelineDuration: 2 * S, sourceIn: 10 * S, sourceOut: 12 * S, speed: 1, audio: { enabled: true } },
        ] },
        { id: 'v', role: 'voice', clips: [{ id: 'voice_1', assetId: 'tts_1', timelineStart: 0, timelineDuration: 3 * S, sourceIn: 0, sourceOut: 3 * S, speed: 1 }] },
      ],
    }
  }

  it('reads segments, voices and the script segments left out', () => {
    const rows = rowsFromProject(doc(), new Map(), [5])
    expect(rows.map((r) => [r.key, r.index, r.start, r.end, r.ost, r.voiceClipId, r.voiceDuration, r.voiceStale])).toEqual([
      ['shot_1', 1, 4, 6, false, 'voice_1', 3, true],
      ['shot_3', 2, 10, 12, true, 'voice_1', 3, true],
    ])
    expect(rows[0].materialTitle).toBe('a.mp4')
    const script = { segments: [1, 2, 3].map((index) => ({ index, text: '', material_id: 5, material_index: 1, start: 0, end: 1, dur: 1, ost: false })), total_duration: 3, material_count: 1 }
    expect(droppedSegments(script, doc()).map((s) => s.index)).toEqual([2])
  })

  it('sets both edges of a shot in one undo step', () => {
    const project = ref<Raw | null>(doc())
    const ed = useProjectEditor(project as any)
    ed.beginInteraction()
    ed.trimBy('shot_1', 'start', 1 * S)
    ed.trimBy('shot_1', 'end', 2 * S)
    ed.endInteraction()
    const c = trackOf(project.value!, 'main')!.clips[0]
    expect([c.sourceIn / S, c.sourceOut / S, c.timelineDuration / S]).toEqual([5, 8, 3])
    expect(ed.state.undo.length).toBe(1)
  })
})
