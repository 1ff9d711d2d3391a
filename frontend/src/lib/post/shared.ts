/**
 * Lists the post-production views share for the life of the UI: the frame templates (one
 * request in flight, details cached by id), the motion-subtitle presets, and the frame
 * grabs of a material that the subtitle and mask dialogs draw on.
 */
import { reactive } from 'vue'
import { PostTemplate, Video } from '../bindings.gen'
import { toUserMessage } from '../errors'

type Raw = Record<string, any>

export interface TemplateBrief {
  id: string
  name: string
  description: string
  width: number
  height: number
  preview?: string
  tags?: string[]
  builtin: boolean
  hasUserCopy: boolean
}

/** One request at a time: a concurrent caller joins the running one. */
function single<T>(run: () => Promise<T>): () => Promise<T> {
  let running: Promise<T> | null = null
  return () => {
    if (!running) running = run().finally(() => (running = null))
    return running
  }
}

export const templateList = reactive({ list: [] as TemplateBrief[], loading: false, loaded: false, error: '' })

export const loadTemplateList = single(async () => {
  templateList.loading = true
  try {
    templateList.list = ((await PostTemplate.ListPostTemplates()) as TemplateBrief[] | null) ?? []
    templateList.loaded = true
    templateList.error = ''
  } catch (e) {
    templateList.error = toUserMessage(e, '加载后期模板失败')
    throw e
  } finally {
    templateList.loading = false
  }
})

const details = new Map<string, Promise<Raw>>()

/** A template's detail; concurrent requests for one id share one call and a failure is forgotten. */
export function loadTemplateDetail(id: string): Promise<Raw> {
  let p = details.get(id)
  if (!p) {
    p = (PostTemplate.GetPostTemplate(id) as Promise<Raw>).then((d) => {
      if (!d) throw new Error('读取模板失败')
      return d
    })
    details.set(id, p)
    p.catch(() => details.delete(id))
  }
  return p
}

/** Templates change in the library; the next detail request asks again. */
export function forgetTemplateDetails(): void {
  details.clear()
}

export interface MotionPreset {
  id: string
  name: string
  description?: string
  preview?: string
  requiresUnitTiming?: boolean
  defaults?: Raw
  params?: Array<{ key: string; label?: string; type?: string; default?: unknown; min?: number; max?: number; options?: unknown[] }>
}

export const motionPresets = reactive({ list: [] as MotionPreset[], loading: false, loaded: false, error: '' })

export const loadMotionPresets = single(async () => {
  if (motionPresets.loaded) return
  motionPresets.loading = true
  try {
    motionPresets.list = ((await PostTemplate.ListMotionPresets()) as MotionPreset[] | null) ?? []
    motionPresets.loaded = true
    motionPresets.error = ''
  } catch (e) {
    motionPresets.error = toUserMessage(e, '加载动效字幕预设失败')
  } finally {
    motionPresets.loading = false
  }
})

export interface MaterialRef {
  path: string
  duration: number
  /** The picture's size in pixels, when the material record knows it. */
  width?: number
  height?: number
}

/** The first material of a list as the dialogs take it (path, seconds and size), or null. */
export function materialRef(materials: ReadonlyArray<Raw> | null | undefined): MaterialRef | null {
  const m = materials?.[0]
  if (!m || typeof m.path !== 'string' || !m.path) return null
  const ref: MaterialRef = { path: m.path, duration: Number(m.duration) || 0 }
  const width = Number(m.width)
  const height = Number(m.height)
  if (width > 0 && height > 0) Object.assign(ref, { width, height })
  return ref
}

/**
 * Frame grabs of one dialog: only the latest request's answer is taken, so a newer request
 * or a change of material discards an older one.
 */
export function createFrameGrabber() {
  const state = reactive({ path: '', loading: false, error: '' })
  let seq = 0
  async function grab(material: MaterialRef | null, seconds: number): Promise<void> {
    const mine = ++seq
    state.error = ''
    if (!material?.path) {
      state.path = ''
      state.error = '暂无素材可用于取帧'
      return
    }
    state.loading = true
    try {
      const info = (await Video.ExtractFrame(material.path, seconds)) as Raw | null
      if (mine !== seq) return
      if (!info?.frame_path) {
        state.path = ''
        state.error = '未取到画面，请换个时间点重试'
      } else state.path = info.frame_path
    } catch (e) {
      if (mine === seq) state.error = toUserMessage(e, '提取画面失败')
    } finally {
      if (mine === seq) state.loading = false
    }
  }
  function reset(): void {
    seq++
    state.path = ''
    state.loading = false
    state.error = ''
  }
  return { state, grab, reset }
}
