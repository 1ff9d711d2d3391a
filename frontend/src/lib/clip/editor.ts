/**
 * The project editor shared by the clip console and the script editor: selection,
 * drags, structural and property edits on the document, and an undo history of
 * document snapshots (a burst of property edits makes one step).
 */
import { computed, reactive, type Ref } from 'vue'
import {
  addVoice,
  clipsOf,
  findClip,
  insertShot,
  moveTo as moveSegment,
  overlapping,
  relayout,
  removeClip,
  renewVoice,
  segmentKey,
  splitClip,
  startOf,
  endOf,
  trackOf,
  tracksOf,
  trimClip,
  voiceClipOf,
  assetOf,
  type InsertShot,
  type NewVoice,
  type Raw,
} from './project'

export { isEditable as editable, trackOf } from './project'

export const HISTORY_DEPTH = 50
export const BURST_MS = 300

/** The document's text without its change time, to tell whether an edit changed anything. */
function contentOf(doc: Raw): string {
  return JSON.stringify({ ...doc, updatedAt: undefined })
}

/** Puts a snapshot back into the same document object, so every holder sees it. */
function restore(doc: Raw, text: string): void {
  const snap = JSON.parse(text)
  for (const k of Object.keys(doc)) if (!(k in snap)) delete doc[k]
  Object.assign(doc, snap)
}

export function useProjectEditor(project: Ref<Raw | null>) {
  const state = reactive({
    selectedClipId: null as string | null,
    interacting: false,
    undo: [] as string[],
    redo: [] as string[],
    /** A burst of property edits is waiting to be recorded. */
    burst: false,
  })
  let pending: string | null = null
  let timer: ReturnType<typeof setTimeout> | undefined
  let dragOrigin: string | null = null
  // Each edge trimmed in an interaction is measured from the document as it was when
  // that edge was first moved, so a drag's pointer moves never accumulate and both
  // edges of one clip can be set in one step.
  const trimOrigins = new Map<string, Raw>()

  function push(snapshot: string): void {
    state.undo.push(snapshot)
    if (state.undo.length > HISTORY_DEPTH) state.undo.splice(0, state.undo.length - HISTORY_DEPTH)
    state.redo.splice(0)
  }

  /** Records a running burst of property edits now. */
  function flush(): void {
    clearTimeout(timer)
    timer = undefined
    const doc = project.value
    if (pending !== null && doc && contentOf(doc) !== contentOf(JSON.parse(pending))) push(pending)
    pending = null
    state.burst = false
  }

  function structural<T>(apply: (doc: Raw) => T): T | null {
    const doc = project.value
    if (!doc) return null
    flush()
    const snap = JSON.stringify(doc)
    const result = apply(doc)
    if (result === null || result === false) return result
    relayout(doc)
    doc.manualEdited = true
    push(snap)
    return result
  }

  function property(apply: (doc: Raw) => void): void {
    const doc = project.value
    if (!doc) return
    if (pending === null) pending = JSON.stringify(doc)
    state.burst = true
    apply(doc)
    relayout(doc)
    doc.manualEdited = true
    clearTimeout(timer)
    timer = setTimeout(flush, BURST_MS)
  }

  function clearStaleSelection(): void {
    const doc = project.value
    if (state.selectedClipId && (!doc || !findClip(doc, state.selectedClipId))) state.selectedClipId = null
  }

  /** Restores the newest snapshot of `from`, keeping the current document on `to`. */
  function travel(from: string[], to: string[]): void {
    const doc = project.value
    flush()
    const snap = from.pop()
    if (!doc || snap === undefined) return
    to.push(JSON.stringify(doc))
    restore(doc, snap)
    clearStaleSelection()
  }

  const selected = computed(() => {
    const doc = project.value
    const f = doc ? findClip(doc, state.selectedClipId) : null
    return f ? { clip: f.clip, track: f.track } : null
  })

  return {
    state,
    selected,
    selectedKey: computed(() => (selected.value ? segmentKey(selected.value.clip) : null)),
    canUndo: computed(() => state.undo.length > 0 || state.burst),
    canRedo: computed(() => state.redo.length > 0),

    select(id: string | null): void {
      state.selectedClipId = id
    },

    beginInteraction(): void {
      const doc = project.value
      if (!doc) return
      flush()
      state.interacting = true
      dragOrigin = JSON.stringify(doc)
      trimOrigins.clear()
    },

    endInteraction(): void {
      const doc = project.value
      state.interacting = false
      if (doc && dragOrigin !== null && contentOf(doc) !== contentOf(JSON.parse(dragOrigin))) {
        doc.manualEdited = true
        push(dragOrigin)
      }
      dragOrigin = null
      trimOrigins.clear()
    },

    trimBy(id: string, edge: 'start' | 'end', offsetUs: number): boolean {
      const doc = project.value
      if (!doc) return false
      const key = `${id}:${edge}`
      let origin = trimOrigins.get(key)
      if (!origin) {
        origin = JSON.parse(JSON.stringify(doc)) as Raw
        if (state.interacting) trimOrigins.set(key, origin)
      }
      return trimClip(doc, origin, id, edge, Math.round(offsetUs))
    },

    moveTo(key: string, index: number): boolean {
      const doc = project.value
      return !!doc && moveSegment(doc, key, index)
    },

    removeSelected(): boolean {
      const id = state.selectedClipId
      const found = project.value && id ? findClip(project.value, id) : null
      if (!found || found.track.role === 'bgm') return false
      const at = startOf(found.clip)
      if (!structural((doc) => removeClip(doc, id!))) return false
      let best: Raw | null = null
      for (const t of tracksOf(project.value!)) {
        if (t.role === 'bgm') continue
        for (const c of clipsOf(t)) if (!best || Math.abs(startOf(c) - at) < Math.abs(startOf(best) - at)) best = c
      }
      state.selectedClipId = best?.id ?? null
      return true
    },

    /** Splits the selection, or else the main clip under `t`; false when the cut is refused. */
    splitAt(t: number): boolean {
      const doc = project.value
      if (!doc) return false
      const target = state.selectedClipId && findClip(doc, state.selectedClipId) ? state.selectedClipId : mainClipAt(doc, t)?.id
      if (!target) return false
      return !!structural((d) => splitClip(d, target, t))
    },

    insertClip(s: InsertShot): string | null {
      return structural((doc) => insertShot(doc, s))
    },

    addVoiceToMain(mainClipId: string, v: NewVoice): string | null {
      return structural((doc) => addVoice(doc, mainClipId, v))
    },

    applyVoiceRegen(voiceClipId: string, path: string, durationUs: number): boolean {
      return !!structural((doc) => renewVoice(doc, voiceClipId, path, durationUs, false))
    },

    applyVoiceRegenAndFit(voiceClipId: string, path: string, durationUs: number): boolean {
      return !!structural((doc) => renewVoice(doc, voiceClipId, path, durationUs, true))
    },

    voiceClipOf(id: string | null | undefined): Raw | null {
      return project.value ? voiceClipOf(project.value, id) : null
    },

    setTrackFlag(trackId: string, flag: 'enabled' | 'locked', value: boolean): void {
      property((doc) => {
        const t = tracksOf(doc).find((x) => x.id === trackId)
        if (t) t[flag] = value
      })
    },

    setTrackVolume(trackId: string, volume: number): void {
      property((doc) => {
        const t = tracksOf(doc).find((x) => x.id === trackId)
        for (const c of clipsOf(t)) c.audio = { enabled: true, fadeIn: 0, fadeOut: 0, ...(c.audio ?? {}), volume: Math.round(volume) }
      })
    },

    setClipAudio(id: string, a: { enabled?: boolean; volume?: number }): void {
      property((doc) => {
        const c = findClip(doc, id)?.clip
        if (!c) return
        const audio = { enabled: false, volume: 0, fadeIn: 0, fadeOut: 0, ...(c.audio ?? {}) }
        if (a.enabled !== undefined) audio.enabled = a.enabled
        if (a.volume !== undefined) audio.volume = Math.round(a.volume)
        else if (a.enabled) audio.volume = 100
        c.audio = audio
      })
    },

    setClipText(id: string, text: string): void {
      property((doc) => {
        const c = findClip(doc, id)?.clip
        if (!c) return
        for (const o of overlapping(doc, startOf(c), endOf(c))) o.text = text
      })
    },

    setTtsText(id: string, text: string): void {
      property((doc) => {
        const asset = assetOf(doc, voiceClipOf(doc, id) ?? undefined)
        if (asset) asset.tts = { ...(asset.tts ?? {}), text }
      })
    },

    setClipStyle(id: string, style: Raw): void {
      property((doc) => {
        const c = findClip(doc, id)?.clip
        if (c) c.style = { ...(c.style ?? {}), ...style }
      })
    },

    setTrackStyle(trackId: string, style: Raw): void {
      property((doc) => {
        const t = tracksOf(doc).find((x) => x.id === trackId)
        if (t) t.style = { ...(t.style ?? {}), ...style }
      })
    },

    setPostSubtitleMode(mode: 'none' | 'burn' | 'motion'): void {
      property((doc) => {
        if (!doc.post || typeof doc.post !== 'object')
          doc.post = { subtitle: { mode: 'none' }, mask: { enabled: false, regions: [], referenceTime: 0 } }
        doc.post.subtitle = { ...(doc.post.subtitle ?? {}), mode }
      })
    },

    setPostMask(mask: Raw): void {
      property((doc) => {
        doc.post = { subtitle: { mode: 'none' }, ...(doc.post ?? {}), mask: JSON.parse(JSON.stringify(mask)) }
      })
    },

    setSubtitleTrackStyle(style: Raw): void {
      property((doc) => {
        const t = trackOf(doc, 'subtitle')
        if (t) t.style = JSON.parse(JSON.stringify(style))
      })
    },

    undo(): void {
      travel(state.undo, state.redo)
    },

    redo(): void {
      travel(state.redo, state.undo)
    },

    reset(): void {
      clearTimeout(timer)
      timer = undefined
      pending = null
      state.burst = false
      dragOrigin = null
      trimOrigins.clear()
      state.selectedClipId = null
      state.interacting = false
      state.undo.splice(0)
      state.redo.splice(0)
    },
  }
}

export type ProjectEditor = ReturnType<typeof useProjectEditor>

/** The main clip under `t`, or null. */
export function mainClipAt(doc: Raw, t: number): Raw | null {
  return clipsOf(trackOf(doc, 'main')).find((c) => startOf(c) <= t && t < endOf(c)) ?? null
}
