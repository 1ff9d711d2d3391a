import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { createPinia, setActivePinia } from 'pinia'

const Settings = vi.hoisted(() => ({
  GetSettings: vi.fn(),
  SaveSettings: vi.fn(),
  GetMaterialsUsage: vi.fn(),
  ClearProcessingCache: vi.fn(),
  ClearOutputs: vi.fn(),
  DetectGPUAcceleration: vi.fn(),
  SetGPUAcceleration: vi.fn(),
  PickMaterialsDir: vi.fn(),
  PickOutputDir: vi.fn(),
  PickDraftRootDir: vi.fn(),
}))
vi.mock('@/lib/bindings.gen', () => ({ Settings }))

import { cleanupMessage, SAVE_DELAY_MS, usePreferencesStore } from '@/stores/preferences'
import { formatSize } from '@/lib/format-size'

const SERVICE_RECORD = {
  storage_mode: 'reference',
  materials_dir: '/w/data/materials',
  default_materials_dir: '/w/data/materials',
  output_dir: '/w/out',
  default_output_dir: '/w/data/output',
  draft_root_dir: '',
  detected_draft_root_dir: '',
  clip_concurrency: 0,
  clip_concurrency_min: 1,
  clip_concurrency_max: 5,
  gpu_acceleration: false,
  general: {
    language: 'zh-CN',
    remove_watermark: false,
    auto_launch: false,
    tray_icon: true,
    prevent_sleep: false,
    notify: true,
    notify_success: true,
    notify_fail: true,
  },
}

beforeEach(() => {
  setActivePinia(createPinia())
  vi.useFakeTimers()
  for (const fn of Object.values(Settings)) fn.mockReset()
  Settings.GetSettings.mockResolvedValue(structuredClone(SERVICE_RECORD))
  Settings.SaveSettings.mockResolvedValue(null)
})
afterEach(() => vi.useRealTimers())

async function loadedStore() {
  const store = usePreferencesStore()
  await store.load()
  await nextTick()
  return store
}

describe('preferences store', () => {
  it('loads once, shows a missing concurrency as 2 and labels the folders', async () => {
    const store = usePreferencesStore()
    await Promise.all([store.load(), store.load()])
    await store.load()
    expect(Settings.GetSettings).toHaveBeenCalledTimes(1)
    expect(store.prefs.clipConcurrency).toBe(2)
    expect(store.outputCustomised).toBe(true)
    expect(store.outputLabel).toBe('/w/out')
    expect(store.materialsLabel).toBe('/w/data/materials（默认）')
  })

  it('saves once, 300 ms after the last of several changes', async () => {
    const store = await loadedStore()
    store.prefs.general.autoLaunch = true
    await nextTick()
    vi.advanceTimersByTime(200)
    store.prefs.clipConcurrency = 4
    await nextTick()
    vi.advanceTimersByTime(SAVE_DELAY_MS - 1)
    expect(Settings.SaveSettings).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    await vi.runAllTimersAsync()
    expect(Settings.SaveSettings).toHaveBeenCalledTimes(1)
    const sent = Settings.SaveSettings.mock.calls[0][0]
    expect(Object.keys(sent)[0]).toBe('storage_mode')
    expect(sent.clip_concurrency).toBe(4)
    expect(sent.general.auto_launch).toBe(true)
  })

  it('sends nothing for a change undone within the delay, and saves at once on request', async () => {
    const store = await loadedStore()
    store.prefs.general.trayIcon = false
    await nextTick()
    store.prefs.general.trayIcon = true
    await nextTick()
    await vi.runAllTimersAsync()
    expect(Settings.SaveSettings).not.toHaveBeenCalled()

    store.prefs.storageMode = 'managed'
    await nextTick()
    await store.saveNow()
    expect(Settings.SaveSettings).toHaveBeenCalledTimes(1)
    await vi.runAllTimersAsync()
    expect(Settings.SaveSettings).toHaveBeenCalledTimes(1)
  })

  it('keeps the defaults after a failed load and does not save them', async () => {
    Settings.GetSettings.mockRejectedValueOnce(new Error('boom'))
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const store = await loadedStore()
    expect(warn).toHaveBeenCalledWith('[设置] 读取失败，使用默认设置', expect.any(Error))
    expect(store.loaded).toBe(false)
    await store.saveNow()
    expect(Settings.SaveSettings).not.toHaveBeenCalled()
    await store.load()
    expect(store.loaded).toBe(true)
    warn.mockRestore()
  })

  it('applies only the latest usage answer and normalises clearing results', async () => {
    const store = await loadedStore()
    let first!: (v: unknown) => void
    Settings.GetMaterialsUsage.mockReturnValueOnce(new Promise((r) => (first = r)))
    Settings.GetMaterialsUsage.mockResolvedValueOnce({ dir: '/m', bytes: 5, files: 1, exists: true })
    const a = store.measureUsage(true)
    await store.measureUsage(true)
    first({ dir: '/m', bytes: 1, files: 9, exists: true })
    await a
    expect(store.usage?.files).toBe(1)
    await store.measureUsage()
    expect(Settings.GetMaterialsUsage).toHaveBeenCalledTimes(2)

    Settings.ClearProcessingCache.mockResolvedValueOnce({ bytes: 12288, files: 3, failed: 1 })
    expect(await store.clearCache()).toEqual({ dirs: [], bytes: 12288, files: 3, failed: 1 })
    Settings.ClearOutputs.mockResolvedValueOnce(null)
    await expect(store.clearOutputs()).rejects.toThrow('清理结果为空')
    expect(store.clearingOutputs).toBe(false)
  })
})

describe('clearing texts and sizes', () => {
  it.each([
    [0, '0 B'],
    [Number.NaN, '0 B'],
    [100, '1 KB'],
    [12 * 1024, '12 KB'],
    [1.5 * 1024 * 1024, '1.5 MB'],
    [1.5 * 1024 ** 3, '1.5 GB'],
  ])('formatSize(%s) = %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text)
  })

  it('reports freed files and locked entries', () => {
    expect(cleanupMessage('缓存已清理', { dirs: [], bytes: 12 * 1024, files: 3, failed: 1 })).toBe(
      '缓存已清理，释放 12 KB（3 个文件），1 项被占用未能删除',
    )
    expect(cleanupMessage('成片已清理', { dirs: ['/o'], bytes: 0, files: 0, failed: 0 })).toBe(
      '成片已清理，没有可清理的文件',
    )
  })
})
