import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { toast } from 'vue-sonner'

const Material = vi.hoisted(() => ({
  ListMaterials: vi.fn(),
  ListRunningParseIDs: vi.fn(),
  StartMaterialParse: vi.fn(),
  StartMaterialParseBatch: vi.fn(),
  DeleteMaterial: vi.fn(),
  ListMaterialClasses: vi.fn(),
}))
const Settings = vi.hoisted(() => ({
  GetSettings: vi.fn(),
  SaveSettings: vi.fn(),
  GetMaterialsUsage: vi.fn(),
}))
vi.mock('@/lib/bindings.gen', () => ({ Material, Settings }))

import {
  importStorageHint,
  loadError,
  localParseFailures,
  materials,
  onLocalParseEvent,
  onParseNews,
  pendingParse,
  query,
  refreshAfterImport,
  refreshMaterials,
  removeMaterial,
  scanParsableIds,
  stats,
  storageChip,
  submitParse,
  submitParseBatch,
  total,
} from '@/lib/materials/state'
import type { Material as MaterialRecord, MaterialQuery } from '@/lib/materials/types'
import { useAuthStore } from '@/stores/auth'
import { usePreferencesStore } from '@/stores/preferences'

function material(id: number, over: Partial<MaterialRecord> = {}): MaterialRecord {
  return {
    id,
    title: `素材 ${id}`,
    class_id: 0,
    class: '',
    type: 1,
    remarks: '',
    tags: [],
    path: `/v/${id}.mp4`,
    managed: false,
    file_size: 1024,
    width: 320,
    height: 180,
    duration: 3,
    parse_type: 1,
    parse_status: 0,
    parse_msg: '',
    parse_progress: 0,
    summary: '',
    total: 0,
    created_at: '',
    ...over,
  }
}

/** A library of materials by status, answered page by page as the service does. */
function library(byStatus: Record<number, number>) {
  const all: MaterialRecord[] = []
  let id = 1
  for (const [status, count] of Object.entries(byStatus))
    for (let i = 0; i < count; i++) all.push(material(id++, { parse_status: Number(status) }))
  return (q: MaterialQuery) => {
    const hits = all.filter((m) => q.ParseStatus === -1 || m.parse_status === q.ParseStatus)
    const list = hits.slice((q.Page - 1) * q.Size, q.Page * q.Size)
    const count = (status: number) => hits.filter((m) => m.parse_status === status).length
    const stats = { total: hits.length, parsed: count(2), parsing: count(1), pending: count(0), failed: count(3) }
    return Promise.resolve({ list, total: hits.length, stats })
  }
}

const toastTitles = () => toast.getHistory().map((t) => ('title' in t ? t.title : undefined))

beforeEach(() => {
  setActivePinia(createPinia())
  // The library is listed only for someone logged in.
  useAuthStore().user = { id: 1 } as never
  for (const fn of [...Object.values(Material), ...Object.values(Settings)]) fn.mockReset()
  Material.ListRunningParseIDs.mockResolvedValue([])
  Material.ListMaterialClasses.mockResolvedValue([])
  Object.assign(query, { ClassID: 0, Keyword: '', ParseStatus: -1, Duration: '', Sort: 'time', Page: 1, Size: 8 })
  materials.value = []
  pendingParse.value = new Set()
  localParseFailures.value = new Map()
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

describe('materials page state', () => {
  it('an emptied last page moves to the last page that exists', async () => {
    Material.ListMaterials.mockImplementation(library({ 0: 10 }))
    query.Page = 3
    await refreshMaterials()
    expect(Material.ListMaterials.mock.calls.map(([q]) => q.Page)).toEqual([3, 2])
    expect(query.Page).toBe(2)
    expect(materials.value.map((m) => m.id)).toEqual([9, 10])
  })

  it('drops a list answer that arrives after a newer load', async () => {
    let releaseOld!: () => void
    Material.ListMaterials.mockImplementationOnce(
      () => new Promise((r) => (releaseOld = () => r({ list: [material(1)], total: 1 }))),
    ).mockResolvedValueOnce({ list: [material(2)], total: 1 })
    const old = refreshMaterials()
    await refreshMaterials()
    releaseOld()
    await old
    expect(materials.value.map((m) => m.id)).toEqual([2])
  })

  it('"submit all unparsed" reads 100 a page: 250 failed and 30 pending give 280', async () => {
    Material.ListMaterials.mockImplementation(library({ 0: 30, 2: 40, 3: 250 }))
    query.Keyword = '  第一季 '
    query.Duration = 'lt1'
    const ids = await scanParsableIds()
    expect(ids).toHaveLength(280)
    const calls = Material.ListMaterials.mock.calls.map(([q]) => [q.ParseStatus, q.Page, q.Size])
    expect(calls.filter(([s]) => s === 3)).toEqual([
      [3, 1, 100],
      [3, 2, 100],
      [3, 3, 100],
    ])
    expect(calls.filter(([s]) => s === 0)).toEqual([[0, 1, 100]])
    expect(Material.ListMaterials.mock.calls[0][0]).toMatchObject({ Keyword: '第一季', Duration: 'lt1', Sort: 'time' })

    // Ids already waiting for their parse are left out.
    pendingParse.value = new Set([1, 2, 71])
    expect(await scanParsableIds()).toHaveLength(277)
  })

  it('the pending-parse set: joined on submission, left on failure, rebuilt from the service after a load', async () => {
    Material.ListMaterials.mockImplementation(library({ 0: 3 }))
    let seenDuringCall = false
    Material.StartMaterialParse.mockImplementation(async () => {
      seenDuringCall = pendingParse.value.has(7)
    })
    Material.ListRunningParseIDs.mockResolvedValue([7, 9])
    await submitParse(7)
    expect(seenDuringCall).toBe(true)
    expect([...pendingParse.value]).toEqual([7, 9])

    Material.StartMaterialParse.mockRejectedValue(new Error('队列已满'))
    pendingParse.value = new Set()
    await expect(submitParse(8)).rejects.toThrow('队列已满')
    expect(pendingParse.value.has(8)).toBe(false)

    Material.StartMaterialParseBatch.mockRejectedValue(new Error('网络错误'))
    await expect(submitParseBatch([3, 3, 0, -1, 4])).rejects.toThrow('网络错误')
    expect(Material.StartMaterialParseBatch).toHaveBeenCalledWith([3, 4])
    expect(pendingParse.value.size).toBe(0)
    expect(await submitParseBatch([0, -2])).toBe(0)
    expect(Material.StartMaterialParseBatch).toHaveBeenCalledTimes(1)
  })

  it('a local parse event without a material id changes nothing; its last stage ends the pending mark', async () => {
    Material.ListMaterials.mockImplementation(library({ 0: 1 }))
    pendingParse.value = new Set([5, 6])
    const before = toast.getHistory().length
    onLocalParseEvent({ stage: 'failed', message: 'x' })
    onLocalParseEvent(null)
    expect(console.warn).toHaveBeenCalledWith('[素材解析] 事件载荷异常，已忽略')
    expect([...pendingParse.value]).toEqual([5, 6])
    expect(toast.getHistory().length).toBe(before)
    expect(Material.ListMaterials).not.toHaveBeenCalled()

    onLocalParseEvent({ material_id: 5, stage: 'uploading' })
    expect([...pendingParse.value]).toEqual([5, 6])
    // The payload may come wrapped in "data".
    onLocalParseEvent({ data: { material_id: 5, stage: 'done' } })
    onLocalParseEvent({ material_id: 6, stage: 'failed', message: '抽取音频失败' })
    expect(pendingParse.value.size).toBe(0)
    expect(toastTitles().slice(-2)).toEqual(['已提交解析', '解析准备失败'])
    expect(Material.ListMaterials).toHaveBeenCalledTimes(2)
  })

  it('the "done" toast carries the event\'s message and never repeats its own title', () => {
    Material.ListMaterials.mockResolvedValue({ list: [], total: 0 })
    const cases: Array<[string | undefined, string | undefined]> = [
      ['已进入分析队列，预计 2 分钟', '已进入分析队列，预计 2 分钟'],
      ['  ', '稍后可在列表中查看进度'],
      [undefined, '稍后可在列表中查看进度'],
      ['已提交解析', undefined],
    ]
    for (const [message, description] of cases) {
      onLocalParseEvent({ material_id: 1, stage: 'done', progress: 100, message })
      const last = toast.getHistory().at(-1) as { title?: string; description?: string }
      expect([message, last.title, last.description]).toEqual([message, '已提交解析', description])
    }
  })

  it('a failed local preparation shows the material failed until it is submitted again', async () => {
    Material.ListMaterials.mockImplementation(library({ 0: 2 }))
    await refreshMaterials()
    onLocalParseEvent({ material_id: 1, stage: 'failed', message: '读取素材信息失败：文件已损坏或不是可识别的视频' })
    expect(materials.value[0]).toMatchObject({ parse_status: 3, parse_msg: '读取素材信息失败：文件已损坏或不是可识别的视频' })
    // The backend still says pending; every reload keeps the failure, and only for that one.
    await refreshMaterials()
    expect(materials.value.map((m) => m.parse_status)).toEqual([3, 0])
    await submitParse(1)
    expect(materials.value.map((m) => m.parse_status)).toEqual([0, 0])
    // News of the backend's own analysis wins over a local failure.
    onLocalParseEvent({ material_id: 2, stage: 'failed', message: 'x' })
    onParseNews({ material_id: 2, parse_status: 1, parse_progress: 5 })
    await refreshMaterials()
    expect(materials.value[1].parse_status).toBe(0)
  })

  it('the figures count a failed local preparation as failed, as its card shows it, on this page or another', async () => {
    Material.ListMaterials.mockImplementation(library({ 0: 12, 2: 3 }))
    await refreshMaterials()
    expect(stats.value).toMatchObject({ total: 15, parsed: 3, pending: 12, failed: 0 })
    // One on the page shown, one on page 2: the second is found among the filter's pending ones.
    onLocalParseEvent({ material_id: 2, stage: 'failed', message: '读取素材信息失败' })
    onLocalParseEvent({ material_id: 11, stage: 'failed', message: '读取素材信息失败' })
    await refreshMaterials()
    expect(stats.value).toMatchObject({ total: 15, parsed: 3, pending: 10, failed: 2 })
    expect(materials.value.filter((m) => m.parse_status === 3).map((m) => m.id)).toEqual([2])

    // Under a filter that holds no pending material nothing moves, and nothing more is asked.
    query.ParseStatus = 2
    Material.ListMaterials.mockClear()
    await refreshMaterials()
    expect(stats.value).toMatchObject({ pending: 0, failed: 0 })
    expect(Material.ListMaterials).toHaveBeenCalledTimes(1)

    // A deleted material is no longer looked for.
    query.ParseStatus = -1
    Material.DeleteMaterial.mockResolvedValue(undefined)
    await removeMaterial(11)
    expect(stats.value).toMatchObject({ pending: 11, failed: 1 })
  })

  it('a list that failed to load says so instead of showing an empty library, until a load works', async () => {
    Material.ListMaterials.mockImplementation(library({ 0: 2 }))
    await refreshMaterials()
    vi.spyOn(console, 'error').mockImplementation(() => {})
    Material.ListMaterials.mockRejectedValueOnce(new Error('dial tcp 127.0.0.1:9: connect: connection refused'))
    await refreshMaterials()
    expect(loadError.value).toBe('无法连接服务器，请确认网络或稍后重试')
    expect([materials.value.length, total.value, stats.value.total]).toEqual([0, 0, 0])
    await refreshMaterials()
    expect(loadError.value).toBe('')
    expect(materials.value).toHaveLength(2)
  })

  it('backend parse news updates the listed material; progress -1 keeps the shown progress', async () => {
    Material.ListMaterials.mockResolvedValue({ list: [], total: 0 })
    materials.value = [material(3, { parse_status: 1, parse_progress: 40 })]
    pendingParse.value = new Set([3])
    onParseNews({ material_id: 3, parse_status: 1, parse_msg: '分析中', parse_progress: -1 })
    expect(materials.value[0]).toMatchObject({ parse_status: 1, parse_msg: '分析中', parse_progress: 40 })
    expect(pendingParse.value.has(3)).toBe(true)
    onParseNews({ material_id: 3, parse_status: 1, parse_progress: 55, summary: '摘要', total: 4 })
    expect(materials.value[0]).toMatchObject({ parse_progress: 55, summary: '摘要', total: 4 })
    onParseNews({ material_id: 3, parse_status: 3, parse_msg: '' })
    expect(pendingParse.value.has(3)).toBe(false)
    expect(toastTitles().at(-1)).toBe('素材解析失败')
    expect(Material.ListMaterials).toHaveBeenCalledTimes(1)
  })
})

describe('materials page storage figure', () => {
  const usage = (bytes: number, files: number, exists = true) => ({ dir: '/m', bytes, files, exists })

  it('is the preferences store figure, measured again with force after an import and a delete', async () => {
    Material.ListMaterials.mockResolvedValue({ list: [], total: 0 })
    Material.DeleteMaterial.mockResolvedValue(null)
    Settings.GetMaterialsUsage.mockResolvedValueOnce(usage(39 * 1024, 1)).mockResolvedValueOnce(usage(0, 0))
    const prefs = usePreferencesStore()
    prefs.usage = usage(0, 0, false)
    await refreshAfterImport()
    expect(prefs.usage).toEqual(usage(39 * 1024, 1))
    await removeMaterial(1)
    expect(prefs.usage).toEqual(usage(0, 0))
    expect(Settings.GetMaterialsUsage).toHaveBeenCalledTimes(2)
  })

  it('the chip and the import hint follow the storage mode and the figure', () => {
    const cases: [boolean, ReturnType<typeof usage> | null, boolean, string][] = [
      [false, usage(5 << 20, 2), false, '存储模式 · 引用式'],
      [true, null, true, '本地托管 · 统计中'],
      [true, usage(39 * 1024, 1), true, '本地托管 · 39 KB'],
      [true, usage(0, 0), false, '存储模式 · 本地托管'],
      [true, usage(0, 0, false), false, '存储模式 · 本地托管'],
      [true, null, false, '存储模式 · 本地托管'],
    ]
    for (const [managed, u, measuring, want] of cases) {
      const c = storageChip(managed, u, measuring)
      expect(`${c.label} · ${c.value}`).toBe(want)
    }
    expect(importStorageHint(false, '/m', usage(1, 1))).toBe('仅记录原文件路径，不复制、不占用额外空间')
    expect(importStorageHint(true, '', usage(1, 1))).toBe('导入时复制到素材库目录')
    expect(importStorageHint(true, '/m', null)).toBe('导入时复制到 /m')
    expect(importStorageHint(true, '/m', usage(0, 0, false))).toBe('导入时复制到 /m（已占用 0 B）')
  })
})
