/**
 * The clip project document as the editor sees it: lookups, segment keys, new ids,
 * the layout rule and the structural edits (move, remove, split, trim, insert a shot,
 * add or renew a voice). Every function changes the document in place; times are
 * integer microseconds.
 */
export type Raw = Record<string, any>

export const US = 1_000_000
/** The shortest a clip may last on the timeline. */
export const MIN_CLIP_US = 200_000

export const ROLE_NAMES: Record<string, string> = {
  main: '主视频',
  overlay: '叠加层',
  voice: '配音',
  bgm: '背景音乐',
  sfx: '音效',
  subtitle: '字幕',
}

export function defaultTrackStyle(): Raw {
  return {
    fontFamily: 'Noto Sans SC',
    fontSize: 36,
    color: '#FFFFFF',
    strokeColor: '#000000',
    strokeWidth: 2,
    position: 'bottom',
    positionY: 10,
    align: 'center',
  }
}

function defaultPicture(): Raw {
  return { fit: 'cover', transform: { x: 0, y: 0, scale: 1, rotation: 0, opacity: 1 }, filters: [] }
}

export const secToUs = (s: number): number => Math.round((Number(s) || 0) * US)
export const usToSec = (us: number): number => (Number(us) || 0) / US

/** "a/b" as a divided by b, "a" as a; 0 for anything not positive. */
export function parseFps(text: unknown): number {
  const [a, b] = String(text ?? '').split('/')
  const v = b === undefined ? Number(a) : Number(a) / Number(b)
  return Number.isFinite(v) && v > 0 ? v : 0
}

export function isEditable(doc: unknown): doc is Raw {
  const d = doc as Raw
  return !!d && typeof d === 'object' && d.schema === 'corvanta.clip.project' && d.version === 1 && d.timebase === 1000000
}

export const tracksOf = (doc: Raw): Raw[] => (Array.isArray(doc.tracks) ? doc.tracks : [])
export const clipsOf = (track: Raw | undefined): Raw[] => (track && Array.isArray(track.clips) ? track.clips : [])

export function trackOf(doc: Raw, role: string): Raw | undefined {
  return tracksOf(doc).find((t) => t.role === role)
}

export function trackName(track: Raw): string {
  return track.name || ROLE_NAMES[track.role] || track.role || ''
}

export function findClip(doc: Raw, id: string | null | undefined): { clip: Raw; track: Raw; index: number } | null {
  if (!id) return null
  for (const track of tracksOf(doc)) {
    const index = clipsOf(track).findIndex((c) => c.id === id)
    if (index >= 0) return { clip: track.clips[index], track, index }
  }
  return null
}

export function assetOf(doc: Raw, clip: Raw | undefined): Raw | undefined {
  if (!clip?.assetId) return undefined
  return (Array.isArray(doc.assets) ? doc.assets : []).find((a: Raw) => a.id === clip.assetId)
}

export const startOf = (c: Raw): number => Math.round(Number(c.timelineStart) || 0)
export const durationOf = (c: Raw): number => Math.round(Number(c.timelineDuration) || 0)
export const endOf = (c: Raw): number => startOf(c) + durationOf(c)
export const speedOf = (c: Raw): number => (Number(c.speed) > 0 ? Number(c.speed) : 1)
export const hasSourceRange = (c: Raw): boolean => (Number(c.sourceOut) || 0) > (Number(c.sourceIn) || 0)

/** The segment a main clip stands for; a split second half keeps its own key. */
export function segmentKey(clip: Raw): string {
  const id = String(clip.id ?? '')
  const cut = id.indexOf('_')
  if (cut >= 0) return `seg_${id.slice(cut + 1)}`
  if (typeof clip.scriptIndex === 'number') return `script_${clip.scriptIndex}`
  return `clip_${id}`
}

export interface SegmentGroup {
  key: string
  number: number
  clip: Raw
  duration: number
}

export function segmentGroups(doc: Raw): SegmentGroup[] {
  const groups: SegmentGroup[] = []
  const seen = new Set<string>()
  for (const clip of clipsOf(trackOf(doc, 'main'))) {
    const key = segmentKey(clip)
    if (seen.has(key)) continue
    seen.add(key)
    groups.push({ key, number: groups.length + 1, clip, duration: durationOf(clip) })
  }
  return groups
}

function idTaken(doc: Raw, id: string): boolean {
  if (findClip(doc, id)) return true
  return (Array.isArray(doc.assets) ? doc.assets : []).some((a: Raw) => a.id === id)
}

/** A prefix and the time in milliseconds, counted up until no clip or asset has it. */
export function newId(doc: Raw, prefix: string, now = Date.now()): string {
  let n = now
  while (idTaken(doc, `${prefix}_${n}`)) n++
  return `${prefix}_${n}`
}

/** The id of a split clip's second half ("shot_3" → "shot_3b"), made unique in the document. */
export function secondHalfId(doc: Raw, id: string): string {
  const first = id.indexOf('_')
  let out = first < 0 ? `${id}b` : `${id.slice(0, id.lastIndexOf('_'))}_${id.slice(first + 1)}b`
  // Splitting the same clip twice would otherwise give two clips one id.
  while (idTaken(doc, out)) out += 'b'
  return out
}

/** Cuts a clip's source end so that it plays no longer than its timeline duration. */
function fitSource(c: Raw): void {
  if (!hasSourceRange(c)) return
  const out = Math.round((Number(c.sourceIn) || 0) + durationOf(c) * speedOf(c))
  if (out < c.sourceOut) c.sourceOut = out
}

/** Lays the main track end to end and keeps every other track inside it. */
export function relayout(doc: Raw, now = new Date()): void {
  const main = trackOf(doc, 'main')
  let at = 0
  for (const c of clipsOf(main)) {
    c.timelineStart = at
    at += Math.max(durationOf(c), MIN_CLIP_US)
  }
  doc.duration = at
  for (const t of tracksOf(doc)) {
    if (t === main) continue
    if (Array.isArray(t.clips)) t.clips.sort((a: Raw, b: Raw) => startOf(a) - startOf(b))
    if (t.role === 'bgm') continue
    t.clips = clipsOf(t).filter((c) => startOf(c) < at)
    for (const c of t.clips) {
      if (endOf(c) > at) {
        c.timelineDuration = at - startOf(c)
        fitSource(c)
      }
    }
    t.clips = t.clips.filter((c: Raw) => durationOf(c) >= MIN_CLIP_US)
  }
  doc.updatedAt = now.toISOString().replace(/\.\d{3}Z$/, 'Z')
}

/** Clips of the tracks that travel with the main track (all but main and music). */
function followers(doc: Raw): Raw[] {
  return tracksOf(doc)
    .filter((t) => t.role !== 'main' && t.role !== 'bgm')
    .flatMap((t) => clipsOf(t))
}

function shiftFrom(doc: Raw, from: number, by: number): void {
  if (!by) return
  for (const c of followers(doc)) if (startOf(c) >= from) c.timelineStart = startOf(c) + by
}

/** Reorders a segment; narration, subtitles and overlays travel with their shot. */
export function moveTo(doc: Raw, key: string, index: number): boolean {
  const main = trackOf(doc, 'main')
  const clips = clipsOf(main)
  const from = clips.findIndex((c) => segmentKey(c) === key)
  if (from < 0) return false
  const to = Math.max(0, Math.min(Math.round(index), clips.length - 1))
  if (to === from) return false
  const old = new Map(clips.map((c) => [c, { start: startOf(c), end: startOf(c) + durationOf(c) }]))
  const [moved] = clips.splice(from, 1)
  clips.splice(to, 0, moved)
  relayout(doc)
  const others = followers(doc).map((c) => ({ c, start: startOf(c) }))
  for (const [clip, span] of old) {
    const by = startOf(clip) - span.start
    if (!by) continue
    for (const o of others) if (o.start >= span.start && o.start < span.end) o.c.timelineStart = o.start + by
  }
  relayout(doc)
  return true
}

/** Removes a clip; a main clip's span closes up on every track that follows it. */
export function removeClip(doc: Raw, id: string): boolean {
  const found = findClip(doc, id)
  if (!found || found.track.role === 'bgm') return false
  found.track.clips.splice(found.index, 1)
  if (found.track.role !== 'main') {
    relayout(doc)
    return true
  }
  const s = startOf(found.clip)
  const e = endOf(found.clip)
  const len = e - s
  for (const t of tracksOf(doc)) {
    if (t.role === 'main' || t.role === 'bgm') continue
    t.clips = clipsOf(t).filter((c) => {
      const cs = startOf(c)
      const ce = endOf(c)
      if (ce <= s) return true
      if (cs >= e) {
        c.timelineStart = cs - len
        return true
      }
      let keep: number
      if (cs < s) {
        keep = s - cs
      } else {
        keep = ce - e
        if (hasSourceRange(c)) c.sourceIn = Math.round((Number(c.sourceIn) || 0) + (e - cs) * speedOf(c))
        c.timelineStart = s
      }
      if (keep < MIN_CLIP_US) return false
      c.timelineDuration = keep
      delete c.freezePad
      fitSource(c)
      return true
    })
  }
  relayout(doc)
  return true
}

/** Splits a clip at `t`; the id of the new second half, or null when a side would be too short. */
export function splitClip(doc: Raw, id: string, t: number): string | null {
  const found = findClip(doc, id)
  if (!found) return null
  const c = found.clip
  const head = Math.round(t) - startOf(c)
  const tail = durationOf(c) - head
  if (head < MIN_CLIP_US || tail < MIN_CLIP_US) return null
  const second: Raw = JSON.parse(JSON.stringify(c))
  second.id = secondHalfId(doc, String(c.id))
  second.timelineStart = startOf(c) + head
  second.timelineDuration = tail
  c.timelineDuration = head
  if (hasSourceRange(c)) {
    const cut = Math.min(Math.round((Number(c.sourceIn) || 0) + head * speedOf(c)), Number(c.sourceOut))
    second.sourceIn = cut
    c.sourceOut = cut
  }
  if (found.track.role === 'subtitle') second.text = ''
  delete c.freezePad
  delete second.freezePad
  found.track.clips.splice(found.index + 1, 0, second)
  if (found.track.role === 'main') relayout(doc)
  return second.id
}

/**
 * Trims one edge of a clip by `d` µs, computed from `origin` (the document as it was
 * when the drag began) so that repeated pointer moves never accumulate.
 */
export function trimClip(doc: Raw, origin: Raw, id: string, edge: 'start' | 'end', d: number): boolean {
  const found = findClip(doc, id)
  const before = findClip(origin, id)
  if (!found || !before || !hasSourceRange(before.clip)) return false
  const o = before.clip
  const c = found.clip
  const oIn = Number(o.sourceIn) || 0
  const oOut = Number(o.sourceOut) || 0
  const b = Math.max(durationOf(o), MIN_CLIP_US)
  let sIn = oIn
  let sOut = oOut
  if (edge === 'start') {
    sIn = Math.min(Math.max(oIn + d, 0), Math.max(oOut - MIN_CLIP_US, oIn))
  } else {
    const assetDur = Number(assetOf(doc, c)?.duration) || 0
    sOut = oOut + d
    if (assetDur > 0) sOut = Math.min(sOut, assetDur)
    sOut = Math.max(sOut, oIn + MIN_CLIP_US)
  }
  c.sourceIn = Math.round(sIn)
  c.sourceOut = Math.round(sOut)
  if (found.track.role === 'voice') {
    c.timelineDuration = b
    c.speed = (sOut - sIn) / b
    delete c.freezePad
  } else {
    c.speed = 1
    const dur = Math.max(Math.round(edge === 'start' ? b - (sIn - oIn) : b + d), MIN_CLIP_US)
    c.timelineDuration = dur
    const freeze = dur - (sOut - sIn)
    if (freeze > 0) c.freezePad = Math.round(freeze)
    else delete c.freezePad
  }
  if (found.track.role === 'main') {
    const oEnd = startOf(o) + durationOf(o)
    const by = durationOf(c) - durationOf(o)
    for (const t of tracksOf(doc)) {
      if (t.role === 'main' || t.role === 'bgm') continue
      for (const f of clipsOf(t)) {
        const was = findClip(origin, f.id)?.clip
        const at = was ? startOf(was) : startOf(f)
        if (at >= oEnd) f.timelineStart = at + by
      }
    }
  }
  relayout(doc)
  return true
}

export interface InsertShot {
  materialId: number
  sourceIn: number
  sourceOut: number
  text: string
  ost: boolean
  afterClipId?: string | null
}

/** Inserts a shot of a material after a main clip (at the end without one); its id or null. */
export function insertShot(doc: Raw, s: InsertShot): string | null {
  const main = trackOf(doc, 'main')
  const asset = (Array.isArray(doc.assets) ? doc.assets : []).find(
    (a: Raw) => a.kind === 'video' && Number(a.materialId) === Number(s.materialId),
  )
  if (!main || !asset) return null
  const clips = clipsOf(main)
  main.clips = clips
  const sIn = Math.max(Math.round(s.sourceIn), 0)
  const assetDur = Number(asset.duration) || 0
  let sOut = Math.round(s.sourceOut)
  if (assetDur > 0) sOut = Math.min(sOut, assetDur)
  sOut = Math.max(sOut, sIn + MIN_CLIP_US)
  const dur = Math.max(sOut - sIn, MIN_CLIP_US)
  const after = s.afterClipId ? clips.findIndex((c) => c.id === s.afterClipId) : -1
  const pos = after >= 0 ? after + 1 : clips.length
  const at = pos > 0 ? endOf(clips[pos - 1]) : 0
  shiftFrom(doc, at, dur)
  const first = clips[0]
  const shot: Raw = {
    id: newId(doc, 'shot'),
    assetId: asset.id,
    materialId: Number(s.materialId),
    scriptIndex: 0,
    label: '新增镜头',
    timelineStart: at,
    timelineDuration: dur,
    sourceIn: sIn,
    sourceOut: sOut,
    speed: 1,
    video: first?.video ? JSON.parse(JSON.stringify(first.video)) : defaultPicture(),
    audio: { enabled: s.ost, volume: s.ost ? 100 : 0, fadeIn: 0, fadeOut: 0 },
    transitionIn: null,
    transitionOut: null,
    text: s.text,
  }
  clips.splice(pos, 0, shot)
  const sub = trackOf(doc, 'subtitle')
  if (sub && s.text.trim()) {
    sub.clips = clipsOf(sub)
    sub.clips.push({
      id: newId(doc, 'sub'),
      scriptIndex: 0,
      timelineStart: at,
      timelineDuration: dur,
      sourceIn: 0,
      sourceOut: 0,
      speed: 1,
      text: s.text,
    })
  }
  relayout(doc)
  return shot.id
}

export interface NewVoice {
  path: string
  duration: number
  text: string
  voiceId: number
  voiceType: number
  speed: number
}

/** Lengthens a main clip to `d` (holding its last frame), pushing what follows it. */
function lengthenMain(doc: Raw, main: Raw, d: number): void {
  const by = d - durationOf(main)
  if (by <= 0) return
  shiftFrom(doc, endOf(main), by)
  main.timelineDuration = d
  if (hasSourceRange(main)) {
    const freeze = d - Math.round((main.sourceOut - (Number(main.sourceIn) || 0)) / speedOf(main))
    if (freeze > 0) main.freezePad = freeze
  }
}

/** Adds a narration voice to a main clip; the voice clip's id or null. */
export function addVoice(doc: Raw, mainClipId: string, v: NewVoice): string | null {
  const voice = trackOf(doc, 'voice')
  const found = findClip(doc, mainClipId)
  if (!voice || !found || found.track.role !== 'main') return null
  const main = found.clip
  const d = Math.round(v.duration)
  const assetId = newId(doc, 'tts')
  doc.assets = Array.isArray(doc.assets) ? doc.assets : []
  doc.assets.push({
    id: assetId,
    kind: 'audio',
    source: 'tts',
    path: v.path,
    duration: d,
    sampleRate: Number(doc.canvas?.sampleRate) || 0,
    channels: 2,
    tts: { text: v.text, voiceId: v.voiceId, voiceType: v.voiceType, speed: v.speed },
  })
  const mixVoice = Number(doc.audioMix?.voice) || 0
  const clip: Raw = {
    id: newId(doc, 'voice'),
    assetId,
    scriptIndex: main.scriptIndex ?? 0,
    timelineStart: startOf(main),
    timelineDuration: d,
    sourceIn: 0,
    sourceOut: d,
    speed: 1,
    audio: { enabled: true, volume: mixVoice > 0 ? mixVoice : 100, fadeIn: 0, fadeOut: 0 },
    transitionIn: null,
    transitionOut: null,
    text: v.text,
  }
  voice.clips = clipsOf(voice)
  voice.clips.push(clip)
  voice.clips.sort((a: Raw, b: Raw) => startOf(a) - startOf(b))
  lengthenMain(doc, main, d)
  relayout(doc)
  return clip.id
}

/** Plays a new synthesis in a voice clip; with `fit` the shot under it grows to hold it. */
export function renewVoice(doc: Raw, voiceClipId: string, path: string, duration: number, fit: boolean): boolean {
  const found = findClip(doc, voiceClipId)
  const asset = found && assetOf(doc, found.clip)
  if (!found || !asset || !path || !(duration > 0)) return false
  const c = found.clip
  const d = Math.round(duration)
  Object.assign(c, { sourceIn: 0, sourceOut: d, speed: 1, timelineDuration: d })
  delete c.freezePad
  asset.path = path
  // The asset now names the new file, so it carries that file's length too.
  asset.duration = d
  if (fit) {
    const s = startOf(c)
    const main = clipsOf(trackOf(doc, 'main')).find((m) => startOf(m) <= s && s < endOf(m))
    if (main) lengthenMain(doc, main, d)
  }
  relayout(doc)
  return true
}

/** The clip itself when it is a voice clip, else the first voice clip overlapping it. */
export function voiceClipOf(doc: Raw, id: string | null | undefined): Raw | null {
  const found = findClip(doc, id)
  if (!found) return null
  if (found.track.role === 'voice') return found.clip
  const s = startOf(found.clip)
  const e = endOf(found.clip)
  return clipsOf(trackOf(doc, 'voice')).find((v) => startOf(v) < e && endOf(v) > s) ?? null
}

/** Clips of the text-bearing tracks overlapping [s, e). */
export function overlapping(doc: Raw, s: number, e: number, roles?: string[]): Raw[] {
  return tracksOf(doc)
    .filter((t) => (roles ? roles.includes(t.role) : t.role !== 'bgm' && t.role !== 'overlay'))
    .flatMap((t) => clipsOf(t).filter((c) => startOf(c) < e && endOf(c) > s))
}
