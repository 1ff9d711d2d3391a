/**
 * The login state of the page: the user (none = logged out), the expiry, the
 * offline flag, one shared check at a time and the timer that checks again
 * before the login runs out.
 */
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { Auth } from '@/lib/bindings.gen'
import { on } from '@/lib/bridge'
import { applyBalanceChange, balanceValue } from '@/lib/account/balance'
import { displayName, type UserProfile } from '@/lib/account/profile'
import { onlyReschedule, recheckDelay } from '@/lib/account/recheck'
import { useDialogsStore, type AuthMode } from './dialogs'

interface AuthStatus {
  logged_in: boolean
  user_info?: UserProfile
  expires_at: number
  offline: boolean
}

export const useAuthStore = defineStore('auth', () => {
  const user = ref<UserProfile | null>(null)
  const expiresAt = ref(0)
  const offline = ref(false)
  const settled = ref(false)
  let pending: Promise<boolean> | null = null
  let timer: ReturnType<typeof setTimeout> | null = null
  let started = false

  const loggedIn = computed(() => user.value !== null)
  const name = computed(() => displayName(user.value))
  const balance = computed(() => balanceValue(user.value, offline.value))

  function openDialog(mode: AuthMode = 'login'): void {
    useDialogsStore().openAuth(mode)
  }

  function closeDialog(): void {
    useDialogsStore().auth.open = false
  }

  function cancelTimer(): void {
    if (timer) clearTimeout(timer)
    timer = null
  }

  function schedule(isOffline: boolean): void {
    cancelTimer()
    const delay = recheckDelay(expiresAt.value, isOffline, Date.now())
    timer = setTimeout(() => {
      timer = null
      if (onlyReschedule(expiresAt.value, isOffline, Date.now())) schedule(isOffline)
      else void check(true)
    }, delay)
  }

  function clear(): void {
    user.value = null
    expiresAt.value = 0
    offline.value = false
    cancelTimer()
  }

  /** Asks the backend; callers arriving while a check runs share its answer. Resolves to logged in. */
  function check(prompt: boolean): Promise<boolean> {
    if (pending) return pending
    pending = (async () => {
      try {
        const st = (await Auth.CheckLogin()) as AuthStatus
        if (st?.logged_in) {
          user.value = st.user_info ?? {}
          expiresAt.value = st.expires_at || 0
          offline.value = !!st.offline
          closeDialog()
          schedule(offline.value)
          return true
        }
        clear()
        if (prompt) openDialog('login')
        return false
      } catch (err) {
        console.error('检查登录状态失败', err)
        if (user.value) schedule(true)
        return user.value !== null
      } finally {
        settled.value = true
        pending = null
      }
    })()
    return pending
  }

  /** Once per page: follow rejected logins, then the first check (prompting when nobody is logged in). */
  async function init(): Promise<void> {
    if (started) {
      if (!settled.value && pending) await pending
      return
    }
    started = true
    on('auth:unauthorized', () => clearAndPrompt())
    const ok = await check(false)
    if (!ok) openDialog('login')
  }

  async function refreshUser(): Promise<void> {
    if (!user.value) return
    try {
      user.value = (await Auth.RefreshUserInfo()) as UserProfile
      offline.value = false
    } catch (err) {
      console.error('刷新用户信息失败', err)
    }
  }

  async function updateProfile(nickname: string, avatar: string): Promise<void> {
    user.value = (await Auth.UpdateProfile(nickname, avatar)) as UserProfile
  }

  async function logout(): Promise<void> {
    await Auth.Logout()
    clear()
  }

  async function changePassword(oldPassword: string, newPassword: string): Promise<void> {
    await Auth.ChangePassword(oldPassword, newPassword)
  }

  function clearAndPrompt(): void {
    clear()
    settled.value = true
    openDialog('login')
  }

  /** A "balance.changed" event's numbers. */
  function applyBalance(data: unknown): void {
    if (user.value && applyBalanceChange(user.value, data)) user.value = { ...user.value }
  }

  return {
    user,
    expiresAt,
    offline,
    settled,
    loggedIn,
    name,
    balance,
    init,
    check,
    refreshUser,
    updateProfile,
    logout,
    changePassword,
    clearAndPrompt,
    openDialog,
    applyBalance,
  }
})
