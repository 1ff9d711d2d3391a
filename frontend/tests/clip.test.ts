import { describe, expect, it } from 'vitest'
import { outputOf, parseScript, toTask, voiceParams } from '@/lib/clip/client'
import { actionsFor } from '@/lib/clip/actions'
import { moveTo } from '@/lib/clip/project'
import { canvasSize, formatSeconds, statusDisplay } from '@/lib/clip/options'
import { normalizePostConfig, postConfigEnabled } from '@/lib/clip/post-config'

const task = (over: Record<string, unknown> = {}) =>
  toTask({ id: 7, clip_type: 'commentary', status: 'SUCCESS', title: 't', script_ready: true, ...over })

describe('clip task records', () => {
  it('maps backend records, with and without a post summary', () => {
    const plain = task({ path: '/o/a.mp4', duration: 12 })
    expect(plain.post).toBeUndefined()
    expect(plain.materialIds).toEqual([])
    expect(plain.config).toEqual({})
    expect(outputOf(plain)).toEqual({ kind: 'base', path: '/o/a.mp4', duration: 12 })
    const packaged = task({ path: '/o/a.mp4', post: { ready: true, status: 'SUCCESS', path: '/o/p.mp4', duration: 9, job_id: 3 } })
    expect(packaged.post?.jobId).toBe(3)
    expect(outputOf(packaged)?.kind).toBe('package')
    expect(outputOf(task())).toBeNull()
  })

  it('reads voice parameters and scripts by their rules', () => {
    expect(voiceParams({ voiceId: 0 })).toBeNull()
    expect(voiceParams({ voiceId: 9, speed: 3 })).toEqual({ voiceId: 9, voiceType: 1, speed: 1 })
    expect(voiceParams({ voiceId: 9, speed: 'x', voiceMode: 'clone' })).toEqual({ voiceId: 9, voiceType: 2, speed: 1 })
    expect(parseScript('{}')).toBeNull()
    expect(parseScript('not json')).toBeNull()
    expect(parseScript('{"segments":[]}')?.segments).toEqual([])
  })

  it('sizes canvases from aspect and resolution', () => {
    expect(canvasSize('source', '1080p')).toBeNull()
    expect(canvasSize('16:9', 'source')).toBeNull()
    expect(canvasSize('1:1', '2k')).toEqual({ width: 1440, height: 1440 })
    expect(canvasSize('9:16', '1080p')).toEqual({ width: 1080, height: 1920 })
    expect(canvasSize('4:3', '720p')).toEqual({ width: 960, height: 720 })
  })

  it('shows statuses and durations', () => {
    expect(statusDisplay('VOICEOK')).toMatchObject({ label: '剪辑中', done: 2, showProgress: true })
    expect(statusDisplay('WHAT').label).toBe('未知状态')
    expect(formatSeconds(60)).toBe('1分0秒')
    expect(formatSeconds(42)).toBe('42秒')
  })
})

describe('task card actions', () => {
  it('offer what the state allows', () => {
    const ready = task({ status: 'READY', path: '/o/a.mp4', project_ready: true, post: { status: 'RUNNING', progress: 40 } })
    expect(actionsFor(ready).map((a) => a.label)).toEqual(['取消包装', '查看详情'])
    const done = task({ status: 'SUCCESS', path: '/o/a.mp4', project_ready: true })
    const labels = actionsFor(done).map((a) => a.label)
    expect(labels.slice(0, 2)).toEqual(['后期包装', '重新导出'])
    expect(labels).toContain('打开文件夹')
    expect(actionsFor(task({ status: 'GENFAIL', clip_type: 'highlight' }))[0].label).toBe('重新挑选片段')
    // Without a project there is no draft; without a video nothing to reveal.
    const noVideo = actionsFor(task({ status: 'FAIL' })).map((a) => a.id)
    expect(noVideo).not.toContain('draft')
    expect(noVideo).not.toContain('reveal')
  })
})

describe('post-production configuration', () => {
  it('normalises old and new forms onto the defaults', () => {
    expect(normalizePostConfig(null).subtitle).toEqual({ mode: 'none' })
    const burn = normalizePostConfig({ post: { subtitle: { mode: 'burn', style: { size: 80, bogus: 1 } } } })
    expect(burn.subtitle.style.size).toBe(80)
    expect(burn.subtitle.style.bogus).toBeUndefined()
    expect(burn.subtitle.style.color).toBe('#ffffff')
    const legacy = normalizePostConfig({ motion: { enabled: true }, subtitle: { size: 50 } })
    expect(legacy.subtitle.mode).toBe('motion')
    expect(legacy.subtitle.style.size).toBe(50)
    expect(legacy.subtitle.style.presetId).toBe('spring-rise')
    const tpl = normalizePostConfig({ template: { id: ' t1 ' }, stickers: [1, {}], mask: { enabled: true, extra: 1 } })
    expect(tpl.template).toEqual({ enabled: true, templateId: 't1', params: {} })
    expect(tpl.stickers).toEqual([{}])
    expect(tpl.mask).toEqual({ enabled: true, regions: [], referenceTime: 0 })
    expect(postConfigEnabled(normalizePostConfig({}))).toBe(false)
    expect(postConfigEnabled(tpl)).toBe(true)
  })
})

describe('console edits', () => {
  it('moves a main clip with its narration and lays the track out end to end', () => {
    const S = 1_000_000
    const project = {
      duration: 6 * S,
      tracks: [
        { role: 'main', clips: [
          { id: 'a', scriptIndex: 0, timelineStart: 0, timelineDuration: 2 * S },
          { id: 'b', scriptIndex: 1, timelineStart: 2 * S, timelineDuration: 4 * S },
        ] },
        { role: 'voice', clips: [{ id: 'v1', scriptIndex: 1, timelineStart: 2.5 * S, timelineDuration: 1 * S }] },
        { role: 'bgm', clips: [{ id: 'm', timelineStart: 0, timelineDuration: 6 * S }] },
      ],
    }
    expect(moveTo(project, 'script_0', 0)).toBe(false)
    expect(moveTo(project, 'script_0', 1)).toBe(true)
    expect(project.tracks[0].clips.map((c) => [c.id, c.timelineStart])).toEqual([['b', 0], ['a', 4 * S]])
    expect(project.tracks[1].clips[0].timelineStart).toBe(0.5 * S)
    expect(project.tracks[2].clips[0].timelineStart).toBe(0)
    expect(project.duration).toBe(6 * S)
  })
})
