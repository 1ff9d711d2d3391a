/**
 * The Materials page state, once per UI run and shared by the page and its dialogs:
 * classes, the current page of materials with its statistics, the query, the
 * pending-parse set, the selection and the reactions to parse events. The storage mode,
 * folder and figure are the preferences store's: the preferences dialog changes them.
 */
import { computed, reactive, ref } from 'vue'
import { toast } from 'vue-sonner'
import { Material as Svc } from '@/lib/bindings.gen'
import { useAuthStore } from '@/stores/auth'
import { toUserMessage } from '@/lib/errors'
import { formatSize } from '@/lib/format-size'
import { usePreferencesStore, type StorageUsage } from '@/stores/preferences'
import {
  ALL,
  PAGE_SIZE,
  normalizeCategoryName,
  type Category,
  type Material,
  type MaterialQuery,
  type MaterialStats,
} from './types'

const EMPTY_STATS: MaterialStats = { total: 0, parsed: 0, parsing: 0, pending: 0, failed: 0 }

export const categories = ref<Category[]>([])
export const categoriesLoading = ref(false)
export const materials = ref<Material[]>([])
export const total = ref(0)
export const stats = ref<MaterialStats>({ ...EMPTY_STATS })
export const loading = ref(false)
/** Why the last list load failed, shown on the page; empty after a load that worked. */
export const loadError = ref('')
export const query = reactive<MaterialQuery>({
  ClassID: 0,
  Keyword: '',
  ParseStatus: -1,
  Duration: '',
  Sort: 'time',
  Page: 1,
  Size: PAGE_SIZE,
})
export const pendingParse = ref(new Set<number>())
/**
 * Materials whose local preparation failed (id → the reason), until a parse of theirs is
 * submitted again or the backend reports on them. The backend never hears of such a parse,
 * so its record still says pending; the page shows the failure it had.
 */
export const localParseFailures = ref(new Map<number, string>())
export const selection = reactive({
  mode: 'parse' as 'parse' | 'clip',
  selecting: false,
  items: new Map<number, Material>(),
})

export const categoryNames = computed(() => [ALL, ...categories.value.map((c) => c.name)])
export const categoryCounts = computed(() => new Map(categories.value.map((c) => [c.name, c.count])))

let loadSeq = 0

/** Small calls shared with other pages: null entries are dropped. */
export async function listMaterials(q: MaterialQuery): Promise<{ list: Material[]; total: number; stats: MaterialStats }> {
  const r = (await Svc.ListMaterials(q)) as { list?: (Material | null)[]; total?: number; stats?: MaterialStats } | null
  return {
    list: (r?.list ?? []).filter((m): m is Material => !!m),
    total: r?.total ?? 0,
    stats: r?.stats ?? { ...EMPTY_STATS },
  }
}

export async function listClasses(): Promise<Category[]> {
  const r = (await Svc.ListMaterialClasses()) as ({ id: number; name: string; material_count: number } | null)[] | null
  return (r ?? []).filter((c) => !!c).map((c) => ({ id: c!.id, name: c!.name, count: c!.material_count ?? 0 }))
}

export async function materialsByIds(ids: number[]): Promise<Material[]> {
  if (ids.length === 0) return []
  return ((await Svc.GetMaterials(ids)) as Material[] | null) ?? []
}

async function refreshPending(): Promise<void> {
  try {
    const ids = ((await Svc.ListRunningParseIDs()) as number[] | null) ?? []
    pendingParse.value = new Set(ids)
  } catch {
    // The set stays as it is.
  }
}

export async function refreshMaterials(): Promise<void> {
  if (!useAuthStore().loggedIn) return // the library is the backend's: nothing to ask for logged out
  const seq = ++loadSeq
  loading.value = true
  try {
    const r = await listMaterials({ ...query, Keyword: query.Keyword.trim(), Size: PAGE_SIZE })
    if (seq !== loadSeq) return
    // The last page was emptied: go to the last page that exists.
    if (r.list.length === 0 && r.total > 0 && query.Page > 1) {
      query.Page = Math.max(1, Math.ceil(r.total / PAGE_SIZE))
      return refreshMaterials()
    }
    const failedHere = await localFailuresInFilter(r.list, r.stats.pending)
    if (seq !== loadSeq) return
    materials.value = r.list.map(withLocalFailure)
    total.value = r.total
    stats.value = { ...r.stats, pending: r.stats.pending - failedHere, failed: r.stats.failed + failedHere }
    loadError.value = ''
  } catch (err) {
    if (seq === loadSeq) {
      const text = toUserMessage(err, '加载素材列表失败')
      toast.error(text)
      // An empty page would read as "no materials": the page says the list is missing instead.
      materials.value = []
      total.value = 0
      stats.value = { ...EMPTY_STATS }
      loadError.value = text
    }
  } finally {
    if (seq === loadSeq) loading.value = false
  }
  await refreshPending()
}

export async function refreshClasses(): Promise<void> {
  if (!useAuthStore().loggedIn) return
  categoriesLoading.value = true
  try {
    categories.value = await listClasses()
    if (query.ClassID > 0 && !categories.value.some((c) => c.id === query.ClassID)) {
      query.ClassID = 0
      query.Page = 1
      void refreshMaterials()
    }
  } catch (err) {
    toast.error(toUserMessage(err, '加载素材分类失败'))
  } finally {
    categoriesLoading.value = false
  }
}

export async function refreshAll(): Promise<void> {
  await Promise.all([refreshClasses(), refreshMaterials()])
}

/** Measures the material folder again, after a change of the library may have changed it. */
export async function refreshStorage(): Promise<void> {
  await usePreferencesStore().measureUsage(true)
}

/** The header's storage chip: label and value. */
export function storageChip(managed: boolean, usage: StorageUsage | null, measuring: boolean): { label: string; value: string } {
  if (!managed) return { label: '存储模式', value: '引用式' }
  if (!usage && measuring) return { label: '本地托管', value: '统计中' }
  if (usage?.exists && usage.files > 0) return { label: '本地托管', value: formatSize(usage.bytes) }
  return { label: '存储模式', value: '本地托管' }
}

/** The add dialog's hint under its storage mode. */
export function importStorageHint(managed: boolean, dir: string, usage: StorageUsage | null): string {
  if (!managed) return '仅记录原文件路径，不复制、不占用额外空间'
  if (!dir) return '导入时复制到素材库目录'
  return `导入时复制到 ${dir}` + (usage ? `（已占用 ${formatSize(usage.bytes)}）` : '')
}

export async function refreshAfterImport(): Promise<void> {
  await Promise.all([refreshAll(), refreshStorage()])
}

/** Refusals come back as texts for the dialogs to show; null means done. */
export async function addCategory(name: string): Promise<string | null> {
  const n = normalizeCategoryName(name)
  if (!n) return '分类名称不能为空'
  if (categoryNames.value.includes(n)) return '该分类已存在'
  try {
    await Svc.CreateMaterialClass(n)
  } catch (err) {
    return toUserMessage(err, '添加分类失败')
  }
  await Promise.all([refreshClasses(), refreshMaterials()])
  return null
}

export async function renameCategory(id: number, name: string): Promise<string | null> {
  const n = normalizeCategoryName(name)
  if (!n) return '分类名称不能为空'
  if (categoryNames.value.includes(n)) return '该分类已存在'
  try {
    await Svc.RenameMaterialClass(id, n)
  } catch (err) {
    return toUserMessage(err, '重命名分类失败')
  }
  await Promise.all([refreshClasses(), refreshMaterials()])
  return null
}

export async function removeCategory(id: number): Promise<string | null> {
  try {
    await Svc.DeleteMaterialClass(id)
  } catch (err) {
    return toUserMessage(err, '删除分类失败')
  }
  await Promise.all([refreshClasses(), refreshMaterials()])
  return null
}

export async function removeMaterial(id: number): Promise<void> {
  await Svc.DeleteMaterial(id)
  clearParsePending([id])
  forgetLocalFailures([id])
  await Promise.all([refreshMaterials(), refreshClasses(), refreshStorage()])
}

export async function renameMaterial(id: number, title: string): Promise<void> {
  await Svc.RenameMaterial(id, title)
  await refreshMaterials()
}

export async function clearMaterialScope(classId: number, parseStatus: number | null, clearTasks: boolean) {
  const r = (await Svc.ClearMaterials({ class_id: classId, parse_status: parseStatus, clear_tasks: clearTasks })) as {
    deleted: number
    material_ids: number[]
    tasks_deleted: number
    files_failed: number
  }
  clearParsePending(r?.material_ids ?? [])
  forgetLocalFailures(r?.material_ids ?? [])
  await Promise.all([refreshClasses(), refreshMaterials(), refreshStorage()])
  return r
}

/** The material as the page shows it: a failed local preparation reads as a failed parse. */
export function withLocalFailure<M extends Material>(m: M): M {
  const reason = localParseFailures.value.get(m.id)
  if (reason === undefined || m.parse_status !== 0) return m
  return { ...m, parse_status: 3, parse_msg: reason }
}

function forgetLocalFailures(ids: number[]): void {
  if (!ids.some((id) => localParseFailures.value.has(id))) return
  const next = new Map(localParseFailures.value)
  for (const id of ids) next.delete(id)
  localParseFailures.value = next
}

export function isParsePending(id: number): boolean {
  return pendingParse.value.has(id)
}

export function clearParsePending(ids: number[]): void {
  if (ids.length === 0) return
  const next = new Set(pendingParse.value)
  for (const id of ids) next.delete(id)
  pendingParse.value = next
}

function markPending(ids: number[]): void {
  const next = new Set(pendingParse.value)
  for (const id of ids) next.add(id)
  pendingParse.value = next
}

export async function submitParse(id: number): Promise<void> {
  console.info('[素材解析] 提交解析 material=' + id)
  forgetLocalFailures([id])
  markPending([id])
  try {
    await Svc.StartMaterialParse(id)
  } catch (err) {
    console.info('[素材解析] 绑定调用失败 material=' + id)
    clearParsePending([id])
    throw err
  }
  await refreshMaterials()
}

export async function submitParseBatch(ids: number[]): Promise<number> {
  const distinct = [...new Set(ids.filter((id) => id > 0))]
  if (distinct.length === 0) return 0
  forgetLocalFailures(distinct)
  markPending(distinct)
  try {
    const added = Number(await Svc.StartMaterialParseBatch(distinct)) || 0
    await refreshMaterials()
    return added
  } catch (err) {
    clearParsePending(distinct)
    throw err
  }
}

/**
 * The ids of one parse status under the current filter, read in pages of 100 (at most 100
 * pages); `enough` ends the reading early once it holds for the ids read so far.
 */
async function scanStatus(status: number, enough: (ids: number[]) => boolean = () => false): Promise<number[]> {
  const ids: number[] = []
  for (let page = 1; page <= 100; page++) {
    const r = await listMaterials({
      ClassID: query.ClassID,
      Keyword: query.Keyword.trim(),
      ParseStatus: status,
      Duration: query.Duration,
      Sort: query.Sort,
      Page: page,
      Size: 100,
    })
    ids.push(...r.list.map((m) => m.id))
    if (r.list.length < 100 || ids.length >= r.total || enough(ids)) break
  }
  return ids
}

/** Pending and failed ids under the current filter (pages of 100), without those already pending. */
export async function scanParsableIds(): Promise<number[]> {
  const [pending, failed] = await Promise.all([scanStatus(0), scanStatus(3)])
  return [...new Set([...pending, ...failed])].filter((id) => !pendingParse.value.has(id))
}

/**
 * How many materials of the filtered set the backend counts as pending while their card
 * shows the failed local preparation: the header moves them to failed, as their cards do.
 * Those on the page are seen there; the others are looked for among the filter's pending
 * materials. A failed look leaves the backend's figures as they are.
 */
async function localFailuresInFilter(page: Material[], backendPending: number): Promise<number> {
  const failures = localParseFailures.value
  if (failures.size === 0 || backendPending === 0 || (query.ParseStatus !== -1 && query.ParseStatus !== 0)) return 0
  const found = new Set(page.filter((m) => m.parse_status === 0 && failures.has(m.id)).map((m) => m.id))
  const onPagePending = page.filter((m) => m.parse_status === 0).length
  if (found.size < failures.size && onPagePending < backendPending) {
    try {
      const pending = await scanStatus(0, (ids) => ids.filter((id) => failures.has(id)).length >= failures.size)
      for (const id of pending) if (failures.has(id)) found.add(id)
    } catch {
      // The figures stay the backend's.
    }
  }
  return Math.min(found.size, backendPending)
}

/** The shell's "material:parse" event: the local preparation of a submitted parse. */
export function onLocalParseEvent(raw: unknown): void {
  const payload = raw as Record<string, unknown> | null
  const d = (payload && typeof payload.material_id !== 'number' && payload.data ? payload.data : payload) as {
    material_id?: number
    stage?: string
    message?: string
  } | null
  if (!d || typeof d.material_id !== 'number') {
    console.warn('[素材解析] 事件载荷异常，已忽略')
    return
  }
  console.info('[素材解析] 收到事件', d)
  if (d.stage === 'failed') {
    clearParsePending([d.material_id])
    const reason = d.message || '请稍后重试'
    localParseFailures.value = new Map(localParseFailures.value).set(d.material_id, reason)
    materials.value = materials.value.map(withLocalFailure)
    toast.error('解析准备失败', { description: reason })
    void refreshMaterials()
  } else if (d.stage === 'done') {
    clearParsePending([d.material_id])
    // The event's message is shown; where the service had none of the backend's to pass on it
    // sends the title's own words, which are not repeated underneath.
    const message = d.message?.trim() || '稍后可在列表中查看进度'
    toast.success('已提交解析', message === '已提交解析' ? {} : { description: message })
    void refreshMaterials()
  }
}

/** The backend's "material.parse" news of an analysis: the listed material follows it. */
export function onParseNews(raw: unknown): void {
  const d = raw as {
    material_id?: number
    parse_status?: number
    parse_msg?: string
    parse_progress?: number
    summary?: string
    total?: number
  } | null
  if (!d || typeof d.material_id !== 'number') return
  if (typeof d.parse_status === 'number') forgetLocalFailures([d.material_id])
  const m = materials.value.find((x) => x.id === d.material_id)
  if (m) {
    if (typeof d.parse_status === 'number') m.parse_status = d.parse_status
    if (typeof d.parse_msg === 'string') m.parse_msg = d.parse_msg
    if (typeof d.parse_progress === 'number' && d.parse_progress !== -1) m.parse_progress = d.parse_progress
    if (typeof d.summary === 'string') m.summary = d.summary
    if (typeof d.total === 'number') m.total = d.total
  }
  if (d.parse_status === 3) {
    clearParsePending([d.material_id])
    toast.error('素材解析失败', { description: d.parse_msg || '请稍后重试' })
    void refreshMaterials()
  } else if (d.parse_status === 2) {
    clearParsePending([d.material_id])
    toast.success('素材解析完成', { description: m?.title })
    void refreshMaterials()
  }
}
