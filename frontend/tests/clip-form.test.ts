import { describe, expect, it } from 'vitest'
import {
  applySavedForm,
  checkedModel,
  commitKeptSeconds,
  defaultForm,
  estimateSeconds,
  estimateSummary,
  materialReason,
  maxKeptSeconds,
  shortFootageWarning,
  type Form,
} from '@/lib/clip/form'

const form = (over: Form = {}): Form => ({ ...defaultForm(), ...over })
const mat = (id: number, duration: number, title = `素材${id}`) => ({ id, duration, title })

describe('clip form figures', () => {
  it.each([
    [{}, 75],
    [{ speed: 1.25 }, 60],
    [{ speed: 1.25, commentaryMode: 'mixed' }, 80],
    [{ speed: 0.1 }, 150], // below 0.5 counts as 0.5
    [{ targetWords: 'x' }, 0],
    [{ plan: 'highlight', originalAudioSeconds: 90, targetWords: 4000 }, 90],
  ])('%o estimates %i s', (over, secs) => {
    expect(estimateSeconds(form(over))).toBe(secs)
  })

  it('bounds the kept seconds by the footage', () => {
    const two = [mat(1, 100), mat(2, 300)]
    expect(maxKeptSeconds(form({ plan: 'highlight' }), two)).toBe(400)
    expect(maxKeptSeconds(form({ plan: 'highlight' }), [])).toBe(600)
    expect(maxKeptSeconds(form({ plan: 'highlight' }), [mat(1, 3.5)])).toBe(5)
    // Narration of 75 s comes off the shortest material, or off the whole series.
    expect(maxKeptSeconds(form(), two)).toBe(25)
    expect(maxKeptSeconds(form({ plan: 'series' }), two)).toBe(325)
    expect(maxKeptSeconds(form(), [mat(1, 60)])).toBe(5)
    expect(maxKeptSeconds(form(), [mat(1, 0)])).toBe(600)
    expect(commitKeptSeconds('12.6', 600)).toBe(13)
    expect(commitKeptSeconds(2, 600)).toBe(5)
    expect(commitKeptSeconds(900, 120)).toBe(120)
    expect(commitKeptSeconds('abc', 600)).toBe(20)
    expect(commitKeptSeconds('', 600)).toBe(20)
  })

  it('names the material count rule and the summary', () => {
    expect(materialReason(form(), 0)).toBe('请先选择要剪辑的素材')
    expect(materialReason(form({ plan: 'series' }), 1)).toBe('多集浓缩至少选择 2 个素材')
    expect(materialReason(form(), 21)).toBe('最多只能选择 20 个素材')
    expect(materialReason(form({ plan: 'highlight' }), 1)).toBe('')
    expect(estimateSummary(form(), 0)).toBe('尚未选择素材')
    expect(estimateSummary(form(), 3)).toBe('单集解说 · 将提交 3 个任务（指标为每个任务的口径）')
    expect(estimateSummary(form({ plan: 'series' }), 3)).toBe('合并 3 段素材为 1 个任务')
    expect(estimateSummary(form({ plan: 'highlight' }), 2)).toBe('高光混剪 · 全部 2 段素材合并为 1 个任务')
    expect(estimateSummary(form(), 1)).toBe('单个素材 · 1 个任务')
  })

  it('warns when the footage is shorter than the video it should give', () => {
    expect(shortFootageWarning(form(), [mat(1, 300), mat(2, 60, '第二集')])).toBe(
      '素材《第二集》时长 1分0秒，小于预计总时长 1分15秒（解说 75 秒），成片可能超出原片。',
    )
    expect(shortFootageWarning(form({ commentaryMode: 'mixed' }), [mat(1, 90)])).toBe(
      '素材《素材1》时长 1分30秒，小于预计总时长 1分35秒（解说 75 秒 + 原声 20 秒），成片可能超出原片。',
    )
    expect(shortFootageWarning(form({ plan: 'series' }), [mat(1, 30), mat(2, 30)])).toBe(
      '所选素材总时长 1分0秒，小于预计总时长 1分15秒（解说 75 秒），成片可能超出原片。',
    )
    expect(shortFootageWarning(form({ plan: 'highlight', originalAudioSeconds: 90 }), [mat(1, 60)])).toBe(
      '所选素材总时长 1分0秒，小于预计总时长 1分30秒（保留时长 90 秒），成片可能超出原片。',
    )
    expect(shortFootageWarning(form(), [mat(1, 300)])).toBe('')
    expect(shortFootageWarning(form(), [mat(1, 0)])).toBe('')
  })
})

describe('applying a saved form', () => {
  it('merges onto the defaults and mends what cannot stand', () => {
    const f = applySavedForm({
      commentaryMode: 'mixed',
      originalAudioSeconds: 3,
      tail: 'other',
      speed: '1.2',
      focus: ['hook'],
      stranger: 1,
      post: { subtitle: { mode: 'burn', style: { size: 70 } } },
    })
    expect(f.commentaryMode).toBe('mixed')
    expect(f.originalAudioSeconds).toBe(20)
    expect(f.tail).toBe('freeze')
    expect(f.speed).toBe(1) // a text where the default is a number keeps the default
    expect(f.focus).toEqual(['hook'])
    expect(f.stranger).toBeUndefined()
    expect(f.post.subtitle.style.size).toBe(70)
    expect(applySavedForm({ commentaryMode: 'loud', originalAudioSeconds: 33.4 })).toMatchObject({ commentaryMode: 'pure', originalAudioSeconds: 33 })
    expect(applySavedForm({ execMode: 'step' }).execMode).toBe('auto')
    expect(applySavedForm({ execMode: 'confirm' }).execMode).toBe('confirm')
    expect(applySavedForm(null)).toEqual(defaultForm())
  })

  it('keeps the model and effort the model list allows', () => {
    const models = [
      { id: 1, name: 'a', capabilities: { reasoning_efforts: ['max'] } },
      { id: 2, name: 'b', capabilities: { reasoning_efforts: [] } },
      { id: 3, name: 'c', capabilities: { reasoning_efforts: ['high', 'max'] } },
      { id: 4, name: 'd', capabilities: { reasoning_efforts: ['low'] } },
    ]
    expect(checkedModel(models, 1, 'high')).toEqual({ modelId: 1, effort: 'max' })
    expect(checkedModel(models, 2, 'high')).toEqual({ modelId: 2, effort: 'max' })
    expect(checkedModel(models, 3, 'high')).toEqual({ modelId: 3, effort: 'high' })
    expect(checkedModel(models, 4, 'high')).toEqual({ modelId: 4, effort: 'max' })
    expect(checkedModel(models, 99, 'high')).toEqual({ modelId: 1, effort: 'max' })
    expect(checkedModel([], 5, 'high')).toEqual({ modelId: 0, effort: 'high' })
  })
})
