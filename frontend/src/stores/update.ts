/**
 * The update check: the installed version against the latest one the backend publishes,
 * the top-bar popover (offered by itself at most once per version and page load, and not
 * again in this run of the program once the user has put it aside) and the hand-over to the
 * updater. Checks are throttled to one per 60 s unless forced.
 */
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import * as bindings from '@/lib/bindings.gen'
import { toUserMessage } from '@/lib/errors'
import { compareVersions, normalizeVersion } from '@/lib/version'

export interface LatestVersion {
  version: string
  update_files: string
  description: string
  date: string
}

export const CHECK_INTERVAL_MS = 60_000

// The version whose offer was put aside. Session storage lives as long as the program's
// window, so the page loads of one run (a login reloads the page) share it and the next
// start offers the update again.
const DISMISSED_KEY = 'corvanta.update.dismissed'
function dismissedVersion(): string {
  try {
    return globalThis.sessionStorage?.getItem(DISMISSED_KEY) ?? ''
  } catch {
    return ''
  }
}
function rememberDismissed(version: string): void {
  try {
    globalThis.sessionStorage?.setItem(DISMISSED_KEY, version)
  } catch {
    // Without storage the offer is put aside for this page load only.
  }
}

/** Shown when a release comes without notes. */
export const DEFAULT_RELEASE_NOTES = '本次更新包含体验优化与问题修复，建议立即升级。'

interface VersionService {
  GetLocalVersion: () => Promise<unknown>
  GetLatestVersion: () => Promise<unknown>
  StartUpdate: (files: string) => Promise<unknown>
}

/** The version service of the binding module, when the program offers one. */
function versionService(): VersionService {
  const svc = (bindings as Record<string, unknown>).AppVersion as Partial<VersionService> | undefined
  if (!svc?.GetLocalVersion || !svc.GetLatestVersion || !svc.StartUpdate) throw new Error('版本服务暂不可用')
  return svc as VersionService
}

export const useUpdateStore = defineStore('update', () => {
  const localVersion = ref('')
  const latest = ref<LatestVersion | null>(null)
  const popoverOpen = ref(false)
  const starting = ref(false)
  const checking = ref(false)
  const error = ref('')
  const done = ref(false)
  let lastPrompted = ''
  let inflight: Promise<void> | null = null
  let lastCheckAt = 0

  const available = computed<LatestVersion | null>(() => {
    const l = latest.value
    if (!localVersion.value || !l?.version) return null
    return compareVersions(l.version, localVersion.value) > 0 ? l : null
  })

  function check({ force = false, autoPopover = true }: { force?: boolean; autoPopover?: boolean } = {}): Promise<void> {
    if (inflight) return inflight
    if (!force && done.value && Date.now() - lastCheckAt < CHECK_INTERVAL_MS) return Promise.resolve()
    checking.value = true
    error.value = ''
    inflight = (async () => {
      try {
        const svc = versionService()
        const [local, remote] = await Promise.all([
          localVersion.value ? Promise.resolve(localVersion.value) : svc.GetLocalVersion(),
          svc.GetLatestVersion(),
        ])
        const localText = normalizeVersion(local)
        if (!localText) throw new Error('无法读取本地版本号')
        const r = (remote ?? {}) as Record<string, unknown>
        const version = normalizeVersion(r.version)
        if (!version) throw new Error('服务端未返回版本信息')
        const str = (v: unknown) => (typeof v === 'string' ? v : '')
        localVersion.value = localText
        latest.value = { version, update_files: str(r.update_files), description: str(r.description), date: str(r.date) }
        done.value = true
        lastCheckAt = Date.now()
        const offer = available.value
        if (offer) {
          if (autoPopover && lastPrompted !== offer.version && dismissedVersion() !== offer.version) {
            lastPrompted = offer.version
            popoverOpen.value = true
          }
        } else {
          popoverOpen.value = false
          lastPrompted = ''
        }
      } catch (err) {
        error.value = toUserMessage(err, '检查更新失败')
      } finally {
        checking.value = false
        inflight = null
      }
    })()
    return inflight
  }

  /** Hands the update to the updater; the application closes on success. Errors go to the caller. */
  async function startUpdate(): Promise<void> {
    const offer = available.value
    if (!offer || starting.value) return
    starting.value = true
    try {
      await versionService().StartUpdate(offer.update_files)
    } catch (err) {
      starting.value = false
      throw err
    }
  }

  /** Puts the offer aside: it does not open by itself again for this version in this run. */
  function closePopover(): void {
    popoverOpen.value = false
    const offer = available.value
    if (offer) rememberDismissed(offer.version)
  }

  return { localVersion, latest, available, popoverOpen, starting, checking, error, done, check, startUpdate, closePopover }
})
