/**
 * Edits of a clip project document that the console makes: reordering the main
 * track's segments (with the narration and subtitles that belong to them) and
 * laying the timeline out again.
 */
type Raw = Record<string, any>

export function trackOf(project: Raw, role: string): Raw | undefined {
  return (project.tracks ?? []).find((t: Raw) => t.role === role)
}

/** Whether the console can edit the document. */
export function editable(project: unknown): project is Raw {
  const p = project as Raw
  return !!p && typeof p === 'object' && Array.isArray(p.tracks) && !!trackOf(p, 'main')
}

/**
 * Moves the main clip at `from` to index `to` (of the list without it) and lays
 * the main track out end to end; voice and subtitle clips of the same script
 * segment move with their shot. Returns whether anything moved.
 */
export function moveMainClip(project: Raw, from: number, to: number): boolean {
  const main = trackOf(project, 'main')
  if (!main) return false
  const clips: Raw[] = main.clips ?? []
  if (from < 0 || from >= clips.length) return false
  const target = Math.max(0, Math.min(to, clips.length - 1))
  if (target === from) return false
  const [moved] = clips.splice(from, 1)
  clips.splice(target, 0, moved)
  relayout(project)
  return true
}

/** Lays the main clips end to end and carries their segment's other clips along. */
export function relayout(project: Raw): void {
  const main = trackOf(project, 'main')
  if (!main) return
  let at = 0
  const shifts = new Map<number, number>()
  for (const c of main.clips ?? []) {
    const delta = at - (Number(c.timelineStart) || 0)
    if (typeof c.scriptIndex === 'number' && !shifts.has(c.scriptIndex)) shifts.set(c.scriptIndex, delta)
    c.timelineStart = at
    at += Number(c.timelineDuration) || 0
  }
  for (const t of project.tracks ?? []) {
    if (t === main || t.role === 'bgm') continue
    for (const c of t.clips ?? []) {
      const d = shifts.get(c.scriptIndex)
      if (d) c.timelineStart = Math.max(0, (Number(c.timelineStart) || 0) + d)
    }
  }
  project.duration = at
  project.manualEdited = true
}
