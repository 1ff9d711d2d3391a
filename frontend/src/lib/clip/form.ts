/**
 * The clip submission form: its defaults (which are also a submitted task's
 * `config` and a preset's `form`), how a saved form is applied, the script
 * models' reasoning levels, and the figures the dialog derives from the form.
 */
import { defaultPostConfig, normalizePostConfig } from './post-config'
import { formatSeconds, planOf } from './options'

export type Form = Record<string, any>

/** A material as the dialog knows it; only `id` is known until it is resolved. */
export interface FormMaterial {
  id: number
  title?: string
  duration?: number
  path?: string
  class?: string
}

/** The preset last applied or saved in the dialog. */
export interface AppliedPreset {
  id: string
  name: string
}

// A plain deep copy (the form lives in reactive proxies, which structured cloning refuses).
export const deepCopy = <T>(v: T): T => (v === undefined ? v : JSON.parse(JSON.stringify(v)))

export function defaultForm(): Form {
  return {
    modelId: 0,
    reasoningEffort: 'high',
    materialIds: [],
    prevTaskIds: [],
    targetWords: 300,
    execMode: 'auto',
    plan: 'single',
    commentaryMode: 'pure',
    originalAudioSeconds: 20,
    perspective: 'third',
    narratorName: '',
    language: '简体中文',
    focus: [],
    stylePrompt: '',
    reference: 'auto',
    useReference: true,
    voiceMode: 'tts',
    voiceId: 106,
    voiceName: '解说女声',
    speed: 1,
    volume: 100,
    aspect: 'source',
    resolution: 'source',
    fps: 'source',
    bgm: '',
    bgmVolume: 30,
    tail: 'freeze',
    post: defaultPostConfig(),
  }
}

/** The saved value merged onto the default's shape, so a stale or foreign form cannot break the dialog. */
export function mergeShape(def: any, saved: any): any {
  if (Array.isArray(def)) {
    if (!Array.isArray(saved)) return deepCopy(def)
    if (def.length === 0) return deepCopy(saved)
    return saved.map((e: any) => mergeShape(def[0], e))
  }
  if (def && typeof def === 'object') {
    const out: any = {}
    const src = saved && typeof saved === 'object' && !Array.isArray(saved) ? saved : {}
    for (const k of Object.keys(def)) out[k] = mergeShape(def[k], src[k])
    return out
  }
  if (saved === undefined || saved === null) return def
  if (def === null) return saved
  if (typeof saved !== typeof def) return def
  return saved
}

/** Kept footage seconds as submitted: below 5 or not a number means the default 20. */
export function normaliseKeptSeconds(v: unknown): number {
  const n = Number(v)
  return !Number.isFinite(n) || n < 5 || v === '' || v === null ? 20 : Math.round(n)
}

/** A preset's (or a task's) saved form as a whole new form; the caller keeps its materials and earlier episode. */
export function applySavedForm(saved: unknown): Form {
  const merged = mergeShape(defaultForm(), saved)
  merged.post = normalizePostConfig((saved as Form | null)?.post)
  if (merged.commentaryMode !== 'mixed') merged.commentaryMode = 'pure'
  if (merged.tail !== 'drop') merged.tail = 'freeze'
  // An execution mode the dialog does not offer reads as automatic.
  if (merged.execMode !== 'confirm') merged.execMode = 'auto'
  merged.originalAudioSeconds = normaliseKeptSeconds(merged.originalAudioSeconds)
  return merged
}

// ---- script models

export interface ScriptModel {
  id: number
  name: string
  capabilities?: { reasoning_efforts?: string[] }
}

export function allowedEfforts(models: ScriptModel[] | null, modelId: number): string[] {
  const m = models?.find((x) => x.id === modelId)
  if (!m) return ['high', 'max']
  const list = m.capabilities?.reasoning_efforts ?? []
  if (!list.length) return ['max']
  const named = ['high', 'max'].filter((e) => list.includes(e))
  return named.length ? named : ['max']
}

/** The model and effort the form may keep: an unknown model gives way to the first, an effort not allowed to "max" or the first allowed. */
export function checkedModel(models: ScriptModel[], modelId: number, effort: string): { modelId: number; effort: string } {
  const id = models.some((m) => m.id === modelId) ? modelId : (models[0]?.id ?? 0)
  const allowed = allowedEfforts(models, id)
  return { modelId: id, effort: allowed.includes(effort) ? effort : allowed.includes('max') ? 'max' : allowed[0] }
}

// ---- figures

export const isMontage = (f: Form): boolean => f.plan === 'highlight'

export const effectiveSpeed = (f: Form): number => 4 * Math.max(Number(f.speed) || 0, 0.5)

export function narrationSeconds(f: Form): number {
  const n = Math.round(Number(f.targetWords) / effectiveSpeed(f))
  return Number.isFinite(n) ? n : 0
}

export function footageSeconds(f: Form): number {
  if (!isMontage(f) && f.commentaryMode !== 'mixed') return 0
  return Math.max(0, Math.round(Number(f.originalAudioSeconds) || 0))
}

export const estimateSeconds = (f: Form): number =>
  isMontage(f) ? footageSeconds(f) : narrationSeconds(f) + footageSeconds(f)

/** How many tasks a submission makes: one per material for the single plan, else one. */
export const submitCount = (f: Form, materials: number): number => (f.plan === 'single' ? materials : 1)

const lengthOf = (m: FormMaterial) => Number(m.duration) || 0

/** The most footage seconds the duration fields accept. */
export function maxKeptSeconds(f: Form, materials: FormMaterial[]): number {
  const total = materials.reduce((s, m) => s + lengthOf(m), 0)
  if (isMontage(f)) return total > 0 ? Math.max(5, Math.floor(total)) : 600
  const known = materials.map(lengthOf).filter((n) => n > 0)
  const base = f.plan === 'series' ? total : known.length ? Math.min(...known) : 0
  if (base <= 0) return 600
  return Math.max(5, Math.floor(base - narrationSeconds(f)))
}

/** A committed duration field: rounded and held between 5 and the maximum; not a number gives 20. */
export function commitKeptSeconds(v: unknown, max: number): number {
  const n = Number(v)
  if (v === '' || v === null || !Number.isFinite(n)) return 20
  return Math.min(Math.max(Math.round(n), 5), max)
}

export function materialReason(f: Form, count: number): string {
  const plan = planOf(f.plan)
  if (count === 0) return '请先选择要剪辑的素材'
  if (count < plan.min) return `${plan.title}至少选择 ${plan.min} 个素材`
  if (count > plan.max) return `最多只能选择 ${plan.max} 个素材`
  return ''
}

export function estimateSummary(f: Form, count: number): string {
  if (count === 0) return '尚未选择素材'
  if (isMontage(f)) return `高光混剪 · 全部 ${count} 段素材合并为 1 个任务`
  if (submitCount(f, count) > 1) return `单集解说 · 将提交 ${count} 个任务（指标为每个任务的口径）`
  if (count > 1) return `合并 ${count} 段素材为 1 个任务`
  return '单个素材 · 1 个任务'
}

export function estimateBreakdown(f: Form): string {
  if (isMontage(f)) return `保留时长 ${footageSeconds(f)} 秒`
  if (f.commentaryMode === 'mixed') return `解说 ${narrationSeconds(f)} 秒 + 原声 ${footageSeconds(f)} 秒`
  return `解说 ${narrationSeconds(f)} 秒`
}

/** The warning when the footage is shorter than the video it should give, or ''. */
export function shortFootageWarning(f: Form, materials: FormMaterial[]): string {
  const expected = estimateSeconds(f)
  const tail = `，小于预计总时长 ${formatSeconds(expected)}（${estimateBreakdown(f)}），成片可能超出原片。`
  if (f.plan === 'single') {
    const short = materials.find((m) => lengthOf(m) > 0 && lengthOf(m) < expected)
    return short ? `素材《${short.title ?? short.id}》时长 ${formatSeconds(lengthOf(short))}${tail}` : ''
  }
  const total = materials.reduce((s, m) => s + lengthOf(m), 0)
  return total > 0 && total < expected ? `所选素材总时长 ${formatSeconds(total)}${tail}` : ''
}
