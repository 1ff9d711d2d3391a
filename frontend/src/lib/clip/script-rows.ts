/**
 * The script editor's storyboard rows: read from a narration script or from a
 * project's main track, times typed as h:m:s.ms, and the script built back from rows.
 */
import type { NarrationScript } from './client'
import { assetOf, clipsOf, durationOf, endOf, segmentGroups, startOf, trackOf, US, type Raw } from './project'

export interface MaterialInfo {
  id: number
  title: string
  path: string
  /** Seconds; 0 when unknown. */
  duration: number
}

export interface Row {
  key: string
  index: number
  materialId: number
  materialIndex: number
  materialTitle: string
  materialPath: string
  start: number
  end: number
  text: string
  ost: boolean
  voiceDuration?: number
  voiceStale: boolean
  mainClipId?: string
  scriptIndex?: number
  timelineDuration?: number
  voiceClipId?: string
}

export const round1 = (x: number): number => Math.round(x * 10) / 10

const fileName = (p: string) => p.split(/[\\/]/).pop() ?? ''

/** Seconds from "s", "m:s" or "h:m:s" (a comma may stand for the decimal point); null when malformed. */
export function parseTime(text: string): number | null {
  const parts = text.trim().replace(/,/g, '.').split(':')
  if (parts.length > 3 || parts.some((p) => !/^\d+(\.\d*)?$|^\.\d+$/.test(p.trim()))) return null
  return parts.reduce((acc, p) => acc * 60 + Number(p), 0)
}

/** HH:MM:SS.mmm */
export function formatTime(sec: number): string {
  const ms = Math.round(Math.max(0, sec) * 1000)
  const h = Math.floor(ms / 3_600_000)
  const m = Math.floor((ms % 3_600_000) / 60_000)
  const s = Math.floor((ms % 60_000) / 1000)
  const pad = (n: number, w = 2) => String(n).padStart(w, '0')
  return `${pad(h)}:${pad(m)}:${pad(s)}.${pad(ms % 1000, 3)}`
}

/** minutes:seconds.tenths */
export function shortTime(sec: number): string {
  const t = Math.round(Math.max(0, sec) * 10)
  return `${Math.floor(t / 600)}:${String(Math.floor((t % 600) / 10)).padStart(2, '0')}.${t % 10}`
}

function materialOf(materials: Map<number, MaterialInfo>, order: number[], id: number) {
  const m = materials.get(id)
  const idx = order.indexOf(id) + 1
  return { m, idx }
}

export function rowsFromScript(script: NarrationScript, materials: Map<number, MaterialInfo>): Row[] {
  return script.segments.map((seg, i) => {
    const m = materials.get(Number(seg.material_id))
    return {
      key: `seg_${i}_${seg.index ?? i}`,
      index: i + 1,
      materialId: Number(seg.material_id) || 0,
      materialIndex: Number(seg.material_index) || 0,
      materialTitle: m ? m.title || fileName(m.path) || '素材' : `素材 ${Number(seg.material_index) || 0}`,
      materialPath: m?.path ?? '',
      start: Number(seg.start) || 0,
      end: Number(seg.end) || 0,
      text: seg.text ?? '',
      ost: !!seg.ost,
      voiceStale: false,
    }
  })
}

/** One row per segment group of the project's main track. */
export function rowsFromProject(doc: Raw, materials: Map<number, MaterialInfo>, order: number[]): Row[] {
  return segmentGroups(doc).map((g) => rowOfClip(doc, g.clip, g.number, materials, order))
}

export function rowOfClip(doc: Raw, c: Raw, index: number, materials: Map<number, MaterialInfo>, order: number[]): Row {
  const asset = assetOf(doc, c)
  const materialId = Number(c.materialId) || Number(asset?.materialId) || 0
  const { m, idx } = materialOf(materials, order, materialId)
  const path = asset?.path || m?.path || ''
  const s = startOf(c)
  const e = endOf(c)
  const voice = clipsOf(trackOf(doc, 'voice')).find((v) => startOf(v) < e && endOf(v) > s)
  const voiceAsset = voice ? assetOf(doc, voice) : undefined
  const text = c.text ?? ''
  return {
    key: String(c.id),
    index,
    materialId,
    materialIndex: idx,
    materialTitle: m?.title || fileName(path) || '素材',
    materialPath: path,
    start: (Number(c.sourceIn) || 0) / US,
    end: (Number(c.sourceOut) || 0) / US,
    text,
    ost: c.audio?.enabled === true,
    voiceDuration: voice ? Math.max(Number(voice.sourceOut) || 0, durationOf(voice)) / US : undefined,
    voiceStale: !!voiceAsset?.tts && String(voiceAsset.tts.text ?? '').trim() !== text.trim(),
    mainClipId: String(c.id),
    scriptIndex: Number(c.scriptIndex) || 0,
    timelineDuration: durationOf(c) / US,
    voiceClipId: voice?.id,
  }
}

/** The script's segments that no main clip of the project refers to. */
export function droppedSegments(script: NarrationScript | null, doc: Raw): NarrationScript['segments'] {
  if (!script) return []
  const used = new Set(clipsOf(trackOf(doc, 'main')).map((c) => Number(c.scriptIndex) || 0).filter((n) => n > 0))
  return script.segments.filter((s) => !used.has(Number(s.index)))
}

/** Start and end rounded to 0.1 s and checked for a row; an error text when refused. */
export function checkTimes(start: number, end: number, ost: boolean, duration: number): { start: number; end: number } | string {
  const s = Math.max(0, round1(start))
  let e = round1(end)
  if (duration > 0) e = Math.min(e, duration)
  if (!(e > s)) return '结束时间必须晚于开始时间'
  if (ost && round1(e - s) < 1) return '原声片段至少 1 秒'
  if (!ost && round1(e - s) < 0.2) return '分镜至少 0.2 秒'
  return { start: s, end: e }
}

/** The range of a new row: 3 s from the preview time, within the material. */
export function newRowRange(preview: number, duration: number): { start: number; end: number } {
  if (!(duration > 0)) return { start: Math.max(0, preview), end: Math.max(0, preview) + 3 }
  const start = Math.min(Math.max(0, preview), Math.max(0, duration - 1))
  const end = Math.min(start + 3, duration)
  if (end - start < 1) return { start: Math.max(0, duration - 3), end: duration }
  return { start, end }
}

/** The rows as a narration script, or the first row's complaint. */
export function buildScript(rows: Row[], materials: Map<number, MaterialInfo>, materialCount: number): NarrationScript | string {
  if (!rows.length) return '至少保留一个分镜'
  const segments: NarrationScript['segments'] = []
  let total = 0
  for (const [i, r] of rows.entries()) {
    const n = i + 1
    const dur = materials.get(r.materialId)?.duration ?? 0
    const start = round1(r.start)
    let end = round1(r.end)
    if (dur > 0) end = Math.min(end, dur)
    if (start < 0 || !(end > start)) return `第 ${n} 条分镜起止时间不合法`
    if (!r.ost && !r.text.trim()) return `第 ${n} 条分镜文案为空`
    const len = round1(end - start)
    if (r.ost && len < 1) return `第 ${n} 条原声分镜至少 1 秒`
    if (!r.ost && len < 0.2) return `第 ${n} 条分镜至少 0.2 秒`
    total += len
    segments.push({
      index: n,
      text: r.ost ? '' : r.text,
      material_id: r.materialId,
      material_index: r.materialIndex,
      start,
      end,
      dur: len,
      ost: r.ost,
    })
  }
  return { segments, total_duration: round1(total), material_count: materialCount }
}

/** What script mode compares to tell unsaved changes. */
export function reducedRows(rows: Row[]): string {
  return JSON.stringify(rows.map((r) => ({ materialId: r.materialId, start: r.start, end: r.end, text: r.text, ost: r.ost })))
}
