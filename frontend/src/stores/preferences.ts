/**
 * The preferences of the configuration file, edited by the preferences dialog and saved
 * automatically 300 ms after the last change (at once by folder actions and by closing the
 * dialog). Also the managed material folder's usage, the clearing actions and the GPU switch.
 */
import { defineStore } from 'pinia'
import { computed, reactive, ref, watch } from 'vue'
import { Settings } from '@/lib/bindings.gen'
import { formatSize } from '@/lib/format-size'

export type StorageMode = 'reference' | 'managed'

export interface GeneralPrefs {
  language: string
  removeWatermark: boolean
  autoLaunch: boolean
  trayIcon: boolean
  preventSleep: boolean
  notify: boolean
  notifySuccess: boolean
  notifyFail: boolean
}

export interface Prefs {
  storageMode: StorageMode
  materialsDir: string
  defaultMaterialsDir: string
  outputDir: string
  defaultOutputDir: string
  draftRootDir: string
  detectedDraftRootDir: string
  clipConcurrency: number
  clipConcurrencyMin: number
  clipConcurrencyMax: number
  gpuAcceleration: boolean
  general: GeneralPrefs
}

export interface StorageUsage {
  dir: string
  bytes: number
  files: number
  exists: boolean
}

export interface CleanupResult {
  dirs: string[]
  bytes: number
  files: number
  failed: number
}

export interface GPUInfo {
  supported: boolean
  vendor: string
  encoder: string
  reason: string
}

export const SAVE_DELAY_MS = 300

export function defaultPrefs(): Prefs {
  return {
    storageMode: 'reference',
    materialsDir: '',
    defaultMaterialsDir: '',
    outputDir: '',
    defaultOutputDir: '',
    draftRootDir: '',
    detectedDraftRootDir: '',
    clipConcurrency: 2,
    clipConcurrencyMin: 1,
    clipConcurrencyMax: 5,
    gpuAcceleration: false,
    general: {
      language: 'zh-CN',
      removeWatermark: false,
      autoLaunch: false,
      trayIcon: true,
      preventSleep: false,
      notify: true,
      notifySuccess: true,
      notifyFail: true,
    },
  }
}

/** The service's record (snake-case keys, in its order). */
export function toRecord(p: Prefs): Record<string, unknown> {
  const g = p.general
  return {
    storage_mode: p.storageMode,
    materials_dir: p.materialsDir,
    default_materials_dir: p.defaultMaterialsDir,
    output_dir: p.outputDir,
    default_output_dir: p.defaultOutputDir,
    draft_root_dir: p.draftRootDir,
    detected_draft_root_dir: p.detectedDraftRootDir,
    clip_concurrency: p.clipConcurrency,
    clip_concurrency_min: p.clipConcurrencyMin,
    clip_concurrency_max: p.clipConcurrencyMax,
    gpu_acceleration: p.gpuAcceleration,
    general: {
      language: g.language,
      remove_watermark: g.removeWatermark,
      auto_launch: g.autoLaunch,
      tray_icon: g.trayIcon,
      prevent_sleep: g.preventSleep,
      notify: g.notify,
      notify_success: g.notifySuccess,
      notify_fail: g.notifyFail,
    },
  }
}

/** The toast text of a finished clearing, after "缓存已清理" or "成片已清理". */
export function cleanupMessage(prefix: string, r: CleanupResult): string {
  if (!r.files) return `${prefix}，没有可清理的文件`
  let message = `${prefix}，释放 ${formatSize(r.bytes)}（${r.files} 个文件）`
  if (r.failed) message += `，${r.failed} 项被占用未能删除`
  return message
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '')
const positive = (v: unknown, fallback: number): number => (typeof v === 'number' && v > 0 ? v : fallback)

function folderLabel(dir: string, customised: boolean): string {
  if (!dir) return '默认目录'
  return customised ? dir : `${dir}（默认）`
}

export const usePreferencesStore = defineStore('preferences', () => {
  const prefs = reactive<Prefs>(defaultPrefs())
  const loaded = ref(false)
  const baseline = ref<string | null>(null)
  let loading: Promise<void> | null = null
  let timer: ReturnType<typeof setTimeout> | null = null

  const usage = ref<StorageUsage | null>(null)
  const usageLoading = ref(false)
  let usageSeq = 0

  const clearingCache = ref(false)
  const clearingOutputs = ref(false)

  const gpuResult = ref<GPUInfo | null>(null)
  const gpuDetecting = ref(false)
  const gpuSwitching = ref(false)
  const gpuSwitchingTo = ref<boolean | null>(null)
  let gpuSeq = 0

  const current = () => JSON.stringify(toRecord(prefs))

  const managed = computed(() => prefs.storageMode === 'managed')
  const outputCustomised = computed(() => !!prefs.defaultOutputDir && prefs.outputDir !== prefs.defaultOutputDir)
  const materialsCustomised = computed(
    () => !!prefs.defaultMaterialsDir && prefs.materialsDir !== prefs.defaultMaterialsDir,
  )
  const outputLabel = computed(() => folderLabel(prefs.outputDir, outputCustomised.value))
  const materialsLabel = computed(() =>
    folderLabel(prefs.materialsDir, materialsCustomised.value),
  )

  function apply(r: Record<string, any>): void {
    const g = (r.general ?? {}) as Record<string, unknown>
    prefs.storageMode = r.storage_mode === 'managed' ? 'managed' : 'reference'
    prefs.materialsDir = text(r.materials_dir)
    prefs.defaultMaterialsDir = text(r.default_materials_dir)
    prefs.outputDir = text(r.output_dir)
    prefs.defaultOutputDir = text(r.default_output_dir)
    prefs.draftRootDir = text(r.draft_root_dir)
    prefs.detectedDraftRootDir = text(r.detected_draft_root_dir)
    prefs.clipConcurrencyMin = positive(r.clip_concurrency_min, 1)
    prefs.clipConcurrencyMax = positive(r.clip_concurrency_max, 5)
    prefs.clipConcurrency = positive(r.clip_concurrency, 2)
    prefs.gpuAcceleration = r.gpu_acceleration === true
    const d = defaultPrefs().general
    const flag = (v: unknown, fallback: boolean) => (typeof v === 'boolean' ? v : fallback)
    prefs.general = {
      language: text(g.language) || d.language,
      removeWatermark: flag(g.remove_watermark, d.removeWatermark),
      autoLaunch: flag(g.auto_launch, d.autoLaunch),
      trayIcon: flag(g.tray_icon, d.trayIcon),
      preventSleep: flag(g.prevent_sleep, d.preventSleep),
      notify: flag(g.notify, d.notify),
      notifySuccess: flag(g.notify_success, d.notifySuccess),
      notifyFail: flag(g.notify_fail, d.notifyFail),
    }
  }

  /** Loads once per page load; concurrent callers share the request, a failure lets a later call try again. */
  function load(): Promise<void> {
    if (loaded.value) return Promise.resolve()
    if (loading) return loading
    loading = (async () => {
      try {
        apply((await Settings.GetSettings()) ?? {})
        loaded.value = true
      } catch (err) {
        console.warn('[设置] 读取失败，使用默认设置', err)
      } finally {
        baseline.value = current()
        loading = null
      }
    })()
    return loading
  }

  /** Sends the state when it differs from the last saved one; errors go to the caller. */
  async function saveNow(): Promise<void> {
    if (timer) {
      clearTimeout(timer)
      timer = null
    }
    const state = current()
    if (baseline.value === null || state === baseline.value) return
    await Settings.SaveSettings(JSON.parse(state))
    baseline.value = state
  }

  watch(
    prefs,
    () => {
      if (baseline.value === null || current() === baseline.value) return
      if (timer) clearTimeout(timer)
      timer = setTimeout(() => {
        timer = null
        saveNow().catch((err) => console.error('[设置] 保存失败', err))
      }, SAVE_DELAY_MS)
    },
    { deep: true },
  )

  async function measureUsage(force = false): Promise<void> {
    if (usage.value && !force) return
    const seq = ++usageSeq
    usageLoading.value = true
    try {
      const answer = (await Settings.GetMaterialsUsage()) as StorageUsage
      if (seq === usageSeq) usage.value = answer ?? null
    } catch (err) {
      console.error('[设置] 统计托管目录占用失败', err)
    } finally {
      if (seq === usageSeq) usageLoading.value = false
    }
  }

  function setStorageMode(mode: StorageMode): void {
    prefs.storageMode = mode
    if (mode === 'managed') void measureUsage(true)
  }

  function normalise(r: unknown): CleanupResult {
    if (!r || typeof r !== 'object') throw new Error('清理结果为空')
    const o = r as Record<string, unknown>
    const num = (v: unknown) => (typeof v === 'number' ? v : 0)
    return {
      dirs: Array.isArray(o.dirs) ? (o.dirs as string[]) : [],
      bytes: num(o.bytes),
      files: num(o.files),
      failed: num(o.failed),
    }
  }

  async function clearCache(): Promise<CleanupResult> {
    clearingCache.value = true
    try {
      return normalise(await Settings.ClearProcessingCache())
    } finally {
      clearingCache.value = false
    }
  }

  async function clearOutputs(): Promise<CleanupResult> {
    clearingOutputs.value = true
    try {
      return normalise(await Settings.ClearOutputs())
    } finally {
      clearingOutputs.value = false
    }
  }

  async function detectGPU(): Promise<void> {
    const seq = ++gpuSeq
    gpuDetecting.value = true
    try {
      const info = (await Settings.DetectGPUAcceleration()) as GPUInfo
      if (seq === gpuSeq) gpuResult.value = info ?? null
    } catch (err) {
      if (seq === gpuSeq) gpuResult.value = null
      console.error('[设置] GPU 检测失败', err)
    } finally {
      if (seq === gpuSeq) gpuDetecting.value = false
    }
  }

  async function switchGPU(enabled: boolean): Promise<void> {
    gpuSwitching.value = true
    gpuSwitchingTo.value = enabled
    try {
      const info = (await Settings.SetGPUAcceleration(enabled)) as GPUInfo | null
      if (enabled && info) gpuResult.value = info
      prefs.gpuAcceleration = enabled
    } finally {
      gpuSwitching.value = false
      gpuSwitchingTo.value = null
    }
  }

  async function chooseMaterialsDir(): Promise<void> {
    const dir = text(await Settings.PickMaterialsDir())
    if (!dir) return
    prefs.materialsDir = dir
    await saveNow()
    await measureUsage(true)
  }

  async function resetMaterialsDir(): Promise<void> {
    if (!prefs.defaultMaterialsDir || prefs.materialsDir === prefs.defaultMaterialsDir) return
    prefs.materialsDir = prefs.defaultMaterialsDir
    await saveNow()
    await measureUsage(true)
  }

  async function chooseOutputDir(): Promise<void> {
    const dir = text(await Settings.PickOutputDir())
    if (!dir) return
    prefs.outputDir = dir
    await saveNow()
  }

  async function resetOutputDir(): Promise<void> {
    if (!prefs.defaultOutputDir || prefs.outputDir === prefs.defaultOutputDir) return
    prefs.outputDir = prefs.defaultOutputDir
    await saveNow()
  }

  async function chooseDraftRootDir(): Promise<void> {
    const dir = text(await Settings.PickDraftRootDir())
    if (!dir) return
    prefs.draftRootDir = dir
    await saveNow()
  }

  async function autoDraftRootDir(): Promise<void> {
    if (!prefs.draftRootDir) return
    prefs.draftRootDir = ''
    await saveNow()
  }

  return {
    prefs,
    loaded,
    usage,
    usageLoading,
    clearingCache,
    clearingOutputs,
    gpuResult,
    gpuDetecting,
    gpuSwitching,
    gpuSwitchingTo,
    managed,
    outputCustomised,
    materialsCustomised,
    outputLabel,
    materialsLabel,
    load,
    saveNow,
    measureUsage,
    setStorageMode,
    clearCache,
    clearOutputs,
    detectGPU,
    switchGPU,
    chooseMaterialsDir,
    resetMaterialsDir,
    chooseOutputDir,
    resetOutputDir,
    chooseDraftRootDir,
    autoDraftRootDir,
  }
})
