/**
 * The clip pages' one way to the bound clip-task service: the backend's task
 * records as the UI's, submission records, the stored narration script, and the
 * post-production configuration normaliser.
 */
import { ClipTask } from '@/lib/bindings.gen'
import { CLIP_TYPE_LABELS, formatSeconds } from './options'

export interface PostSummary {
  ready: boolean
  status: string
  progress: number
  path: string
  duration: number
  msg: string
  jobId: number
}

export interface ClipTaskRecord {
  id: number
  clipType: string
  plan: string
  title: string
  status: string
  enabled: boolean
  execMode: string
  materialIds: number[]
  prevTaskIds: string[]
  config: Record<string, any>
  estimatedSeconds: number
  path: string
  duration: number
  progress: number
  msg: string
  sourceTitle: string
  scriptReady: boolean
  projectReady: boolean
  post?: PostSummary
  createdAt: string
  updatedAt: string
  narration?: string
  script?: string
}

type Raw = Record<string, any>

function isObject(v: unknown): v is Raw {
  return !!v && typeof v === 'object' && !Array.isArray(v)
}

export function toTask(raw: Raw): ClipTaskRecord {
  const t: ClipTaskRecord = {
    id: Number(raw.id),
    clipType: raw.clip_type ?? '',
    plan: raw.plan ?? '',
    title: raw.title ?? '',
    status: raw.status ?? '',
    enabled: !!raw.enabled,
    execMode: raw.exec_mode ?? '',
    materialIds: Array.isArray(raw.material_ids) ? raw.material_ids : [],
    prevTaskIds: Array.isArray(raw.prev_task_ids) ? raw.prev_task_ids : [],
    config: isObject(raw.config) ? raw.config : {},
    estimatedSeconds: Number(raw.estimated_seconds) || 0,
    path: raw.path ?? '',
    duration: Number(raw.duration) || 0,
    progress: Number(raw.progress) || 0,
    msg: raw.msg ?? '',
    sourceTitle: raw.source_title ?? '',
    scriptReady: !!raw.script_ready,
    projectReady: !!raw.project_ready,
    createdAt: raw.created_at ?? '',
    updatedAt: raw.updated_at || raw.created_at || '',
  }
  if (isObject(raw.post)) {
    const p = raw.post
    t.post = {
      ready: !!p.ready,
      status: p.status ?? '',
      progress: Number(p.progress) || 0,
      path: p.path ?? '',
      duration: Number(p.duration) || 0,
      msg: p.msg ?? '',
      jobId: Number(p.job_id) || 0,
    }
  }
  if ('narration' in raw || 'script' in raw) {
    t.narration = raw.narration ?? ''
    t.script = raw.script ?? ''
  }
  return t
}

export interface Submission {
  clip_type: string
  plan: string
  exec_mode: string
  material_ids: number[]
  prev_task_ids: string[]
  config: Raw
  estimated_seconds: number
}

export interface TaskQuery {
  Statuses: string[]
  ScriptReady?: boolean
  ClipType: string
  Keyword: string
  Sort: string
  Page: number
  Size: number
}

export interface TaskPage {
  list: ClipTaskRecord[]
  total: number
  page: number
  size: number
}

export async function submitTasks(list: Submission[]): Promise<{ tasks: { id: number; title: string; status: string }[] }> {
  const answer = await ClipTask.SubmitClipTasks(list)
  return answer ?? { tasks: [] }
}

export function updateTask(id: number, s: Submission): Promise<void> {
  return ClipTask.UpdateClipTask(id, s)
}

export async function listTasks(q: TaskQuery): Promise<TaskPage> {
  const a = (await ClipTask.ListClipTasks(q)) ?? {}
  const list = (Array.isArray(a.list) ? a.list : []).filter(Boolean).map(toTask)
  return {
    list,
    total: Number(a.total) || 0,
    page: Number(a.page) || q.Page || 1,
    size: Number(a.size) || q.Size || list.length,
  }
}

export async function getTask(id: number): Promise<ClipTaskRecord> {
  const a = await ClipTask.GetClipTask(id)
  if (!a) throw new Error('任务不存在或无权访问')
  return toTask(a)
}

export const regenerate = (id: number): Promise<void> => ClipTask.RegenerateClipTask(id)
export const cancelGenerate = (id: number): Promise<void> => ClipTask.CancelGenerate(id)
export const runGoal = (id: number, goal: string): Promise<void> => ClipTask.RunGoal(id, goal)
export const cancelGoal = (id: number): Promise<void> => ClipTask.CancelGoal(id)
export const revealOutput = (path: string): Promise<void> => ClipTask.RevealOutput(path)
export const revealDraft = (path: string): Promise<void> => ClipTask.RevealDraft(path)
export const copyToDesktop = (path: string): Promise<string> => ClipTask.CopyOutputToDesktop(path)
export const renameTask = (id: number, title: string): Promise<void> => ClipTask.RenameClipTask(id, title)
export const deleteTask = (id: number): Promise<void> => ClipTask.DeleteClipTask(id)
export const savePostConfig = (id: number, post: Raw): Promise<void> => ClipTask.SaveClipPostConfig(id, post)
export const saveScript = (id: number, script: unknown): Promise<void> => ClipTask.SaveClipScript(id, JSON.stringify(script))

export async function clearTasks(clipType: string, statuses: string[]): Promise<{ deleted: number; taskIds: number[] }> {
  const a = (await ClipTask.ClearClipTasks({ clip_type: clipType, statuses })) ?? {}
  return { deleted: Number(a.deleted) || 0, taskIds: Array.isArray(a.task_ids) ? a.task_ids : [] }
}

export async function getProject(id: number): Promise<Raw> {
  const text: string = await ClipTask.GetClipProject(id)
  try {
    return JSON.parse(text)
  } catch {
    throw new Error('工程文件格式无效，请重新处理')
  }
}

/** Saves the document; `post` is sent as JSON text (empty when there is none). */
export function saveProject(id: number, project: Raw, post?: string | Raw | null): Promise<void> {
  const postText = post == null ? '' : typeof post === 'string' ? post : JSON.stringify(post)
  return ClipTask.SaveClipProject(id, Number(project.version) || 0, JSON.stringify(project), postText)
}

export interface ScriptSegment {
  index: number
  text: string
  material_id: number
  material_index: number
  start: number
  end: number
  dur: number
  ost: boolean
}
export interface NarrationScript {
  segments: ScriptSegment[]
  total_duration: number
  material_count: number
}

/** The stored narration script, or null when the text holds none. */
export function parseScript(text: string | undefined): NarrationScript | null {
  if (!text) return null
  try {
    const v = JSON.parse(text)
    if (!isObject(v) || !Array.isArray(v.segments)) return null
    return v as NarrationScript
  } catch {
    return null
  }
}

/** The voice a task's narration is synthesised with, or null without a voice. */
export function voiceParams(config: Raw): { voiceId: number; voiceType: number; speed: number } | null {
  const id = config.voiceId
  if (typeof id !== 'number' || !(id > 0)) return null
  const speed = typeof config.speed === 'number' && config.speed >= 0.5 && config.speed <= 2 ? config.speed : 1
  return { voiceId: id, voiceType: config.voiceMode === 'clone' ? 2 : 1, speed }
}

/** The task's output: the packaged version when ready, else the finished video. */
export function outputOf(t: ClipTaskRecord): { kind: 'package' | 'base'; path: string; duration: number } | null {
  if (t.post?.ready && t.post.path) return { kind: 'package', path: t.post.path, duration: t.post.duration }
  if (t.path) return { kind: 'base', path: t.path, duration: t.duration }
  return null
}

/** A task that can be continued as the earlier episode of a new one. */
export interface FinishedWork {
  id: string
  title: string
  cover: string
  duration: string
  voice: string
  source: string
  categoryLabel: string
}

export function toFinishedWork(t: ClipTaskRecord): FinishedWork {
  return {
    id: String(t.id),
    title: t.title,
    cover: t.path,
    duration: t.duration > 0 ? formatSeconds(t.duration) : '—',
    voice: String(t.config.voiceName ?? '') || '—',
    source: t.sourceTitle || '素材已删除',
    categoryLabel: CLIP_TYPE_LABELS[t.clipType] ?? CLIP_TYPE_LABELS.commentary,
  }
}

/** Tasks whose script is ready, as finished-work cards. */
export async function listFinishedWorks(keyword: string, page = 1, size = 12): Promise<{ list: FinishedWork[]; total: number }> {
  const answer = await listTasks({ Statuses: [], ScriptReady: true, ClipType: '', Keyword: keyword, Sort: '', Page: page, Size: size })
  return { list: answer.list.filter((t) => t.scriptReady).map(toFinishedWork), total: answer.total }
}

export async function getFinishedWork(id: number): Promise<FinishedWork> {
  return toFinishedWork(await getTask(id))
}
