import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

const AppVersion = vi.hoisted(() => ({
  GetLocalVersion: vi.fn(),
  GetLatestVersion: vi.fn(),
  StartUpdate: vi.fn(),
}))
vi.mock('@/lib/bindings.gen', () => ({ AppVersion }))

import { useUpdateStore } from '@/stores/update'
import { compareVersions } from '@/lib/version'

beforeEach(() => {
  setActivePinia(createPinia())
  for (const fn of Object.values(AppVersion)) fn.mockReset()
  AppVersion.GetLocalVersion.mockResolvedValue('2.0.0')
})

describe('version comparison', () => {
  it.each([
    ['2.0.1', '2.0.0', 1],
    ['2.0.0-1', '2.0.0', 1],
    ['2.0', '2.0.0', 0],
    ['v2.10.0', '2.9.9', 1],
    ['2.x.1', '2.0.1', 0],
    ['1.9', '2.0.0', -1],
  ])('%s against %s', (a, b, want) => {
    expect(compareVersions(a, b)).toBe(want)
  })
})

describe('update store', () => {
  it('offers a newer version once per page load', async () => {
    AppVersion.GetLatestVersion.mockResolvedValue({ version: ' v2.0.1 ', update_files: 'f', description: '', date: '' })
    const update = useUpdateStore()
    await update.check()
    expect(update.available?.version).toBe('2.0.1')
    expect(update.popoverOpen).toBe(true)
    update.closePopover()
    await update.check({ force: true })
    expect(update.popoverOpen).toBe(false)
    expect(AppVersion.GetLocalVersion).toHaveBeenCalledTimes(1)

    await update.startUpdate()
    expect(AppVersion.StartUpdate).toHaveBeenCalledWith('f')
    expect(update.starting).toBe(true)
  })

  it('an offer put aside stays aside for that version through later page loads of the run', async () => {
    const kept = new Map<string, string>()
    vi.stubGlobal('sessionStorage', {
      getItem: (k: string) => kept.get(k) ?? null,
      setItem: (k: string, v: string) => void kept.set(k, v),
    })
    AppVersion.GetLatestVersion.mockResolvedValue({ version: '2.0.1' })
    const first = useUpdateStore()
    await first.check()
    expect(first.popoverOpen).toBe(true)
    first.closePopover()

    // The page loads again (a login reloads it): a fresh store, the same run.
    setActivePinia(createPinia())
    const again = useUpdateStore()
    await again.check()
    expect(again.available?.version).toBe('2.0.1')
    expect(again.popoverOpen).toBe(false)

    // A newer release is offered again, and the next start (empty storage) offers any.
    AppVersion.GetLatestVersion.mockResolvedValue({ version: '2.0.2' })
    await again.check({ force: true })
    expect(again.popoverOpen).toBe(true)
    kept.clear()
    setActivePinia(createPinia())
    AppVersion.GetLatestVersion.mockResolvedValue({ version: '2.0.1' })
    const nextStart = useUpdateStore()
    await nextStart.check()
    expect(nextStart.popoverOpen).toBe(true)
    vi.unstubAllGlobals()
  })

  it('throttles unforced checks and reports failures', async () => {
    AppVersion.GetLatestVersion.mockResolvedValue({ version: '2.0' })
    const update = useUpdateStore()
    await update.check()
    await update.check()
    expect(AppVersion.GetLatestVersion).toHaveBeenCalledTimes(1)
    expect(update.available).toBeNull()
    expect(update.done).toBe(true)

    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    AppVersion.GetLatestVersion.mockResolvedValue({ version: '  ' })
    await update.check({ force: true })
    expect(update.error).toBe('服务端未返回版本信息')
    AppVersion.GetLatestVersion.mockRejectedValue(new Error('dial tcp 127.0.0.1:1: connection refused'))
    await update.check({ force: true })
    expect(update.error).toBe('无法连接服务器，请确认网络或稍后重试')
    expect(update.checking).toBe(false)
    err.mockRestore()
  })

  it('a failed start leaves the offer in place', async () => {
    AppVersion.GetLatestVersion.mockResolvedValue({ version: '2.1.0', update_files: '[]' })
    AppVersion.StartUpdate.mockRejectedValue(new Error('未找到 update.exe: x'))
    const update = useUpdateStore()
    await update.check()
    await expect(update.startUpdate()).rejects.toThrow('未找到 update.exe')
    expect(update.starting).toBe(false)
  })
})
