/** The frame-template library's grouping by canvas size and its search. */
import type { TemplateBrief } from './shared'

export interface SizeGroup {
  key: string
  width: number
  height: number
  count: number
}

export function sizeKey(t: { width: number; height: number }): string {
  return `${t.width}x${t.height}`
}

/** One group per distinct canvas size, in order of first appearance. */
export function sizeGroups(list: ReadonlyArray<TemplateBrief>): SizeGroup[] {
  const groups: SizeGroup[] = []
  for (const t of list) {
    const key = sizeKey(t)
    const g = groups.find((x) => x.key === key)
    if (g) g.count++
    else groups.push({ key, width: t.width, height: t.height, count: 1 })
  }
  return groups
}

/** The selected size, or the first group's when it is no longer among them. */
export function keepSelected(selected: string, groups: ReadonlyArray<SizeGroup>): string {
  return groups.some((g) => g.key === selected) ? selected : (groups[0]?.key ?? '')
}

/** The templates of a size whose name, description or a tag contains the search (lower case). */
export function filterTemplates(list: ReadonlyArray<TemplateBrief>, size: string, search: string): TemplateBrief[] {
  const q = search.trim().toLowerCase()
  return list.filter((t) => {
    if (sizeKey(t) !== size) return false
    if (!q) return true
    return [t.name, t.description, ...(t.tags ?? [])].some((s) => String(s ?? '').toLowerCase().includes(q))
  })
}
