import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'

// The backend's answers, set by each test; the store calls the bound Auth service.
const answers: { check: () => Promise<unknown> } = { check: async () => ({ logged_in: false, expires_at: 0, offline: false }) }
const calls = { check: 0 }
vi.mock('@/lib/bindings.gen', () => ({
  Auth: {
    CheckLogin: () => {
      calls.check++
      return answers.check()
    },
  },
}))
vi.mock('@/lib/bridge', () => ({ on: () => () => {} }))

const { useAuthStore } = await import('@/stores/auth')
const { useDialogsStore } = await import('@/stores/dialogs')

describe('login state', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    calls.check = 0
    vi.useFakeTimers()
    vi.setSystemTime(new Date('2026-01-05T12:00:00Z'))
  })
  afterEach(() => vi.useRealTimers())

  it('callers arriving while a check runs share its answer', async () => {
    let release!: (v: unknown) => void
    answers.check = () => new Promise((r) => (release = r))
    const auth = useAuthStore()
    const a = auth.check(false)
    const b = auth.check(true)
    release({ logged_in: true, user_info: { nickname: '小明' }, expires_at: 0, offline: false })
    expect(await a).toBe(true)
    expect(await b).toBe(true)
    expect(calls.check).toBe(1)
    expect(auth.name).toBe('小明')
    expect(auth.settled).toBe(true)
  })

  it('no login clears the user and opens the login dialog only when prompted', async () => {
    answers.check = async () => ({ logged_in: false, expires_at: 0, offline: false })
    const auth = useAuthStore()
    const dialogs = useDialogsStore()
    await auth.check(false)
    expect(dialogs.auth.open).toBe(false)
    await auth.check(true)
    expect(dialogs.auth).toEqual({ open: true, mode: 'login' })
    expect(auth.loggedIn).toBe(false)
  })

  it('checks again a minute before the expiry, and every 30 s while offline', async () => {
    const now = Date.now() / 1000
    answers.check = async () => ({ logged_in: true, user_info: {}, expires_at: now + 7200, offline: false })
    const auth = useAuthStore()
    await auth.check(false)
    await vi.advanceTimersByTimeAsync((7200 - 61) * 1000)
    expect(calls.check).toBe(1)
    answers.check = async () => ({ logged_in: true, user_info: {}, expires_at: now + 7200, offline: true })
    await vi.advanceTimersByTimeAsync(1000)
    expect(calls.check).toBe(2)
    expect(auth.balance).toBeNull()
    await vi.advanceTimersByTimeAsync(30_000)
    expect(calls.check).toBe(3)
  })

  it('a failed check keeps a held user and retries as offline', async () => {
    answers.check = async () => ({ logged_in: true, user_info: { available: 12 }, expires_at: 0, offline: false })
    const auth = useAuthStore()
    await auth.check(false)
    answers.check = async () => {
      throw new Error('dial tcp: connection refused')
    }
    // The failure is logged, not shown: captured here so it does not read like a failing test.
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    await auth.check(false)
    expect(logged).toHaveBeenCalledWith('检查登录状态失败', new Error('dial tcp: connection refused'))
    expect(auth.loggedIn).toBe(true)
    expect(auth.balance).toBe(12)
    const before = calls.check
    await vi.advanceTimersByTimeAsync(30_000)
    expect(calls.check).toBe(before + 1)
    expect(logged).toHaveBeenCalledTimes(2)
    logged.mockRestore()
  })
})
