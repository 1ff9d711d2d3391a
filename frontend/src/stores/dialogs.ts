/**
 * Open state of the frame's app-wide dialogs. The login dialog arrives with its
 * feature; until then its requests are only recorded.
 */
import { defineStore } from 'pinia'
import { ref } from 'vue'

export type PreferencesTab = 'general' | 'storage' | 'clip' | 'update'
export type AuthMode = 'login' | 'register' | 'forgot'

export const useDialogsStore = defineStore('dialogs', () => {
  const preferences = ref<{ open: boolean; tab: PreferencesTab }>({ open: false, tab: 'general' })
  const auth = ref<{ open: boolean; mode: AuthMode }>({ open: false, mode: 'login' })

  function openPreferences(tab: PreferencesTab = 'general'): void {
    preferences.value = { open: true, tab }
  }

  function openAuth(mode: AuthMode = 'login'): void {
    auth.value = { open: true, mode }
  }

  // The account dialogs: member centre, membership purchase, credit details,
  // credit purchase, orders and the password change.
  const memberCenter = ref(false)
  const membership = ref(false)
  const credits = ref(false)
  const creditPurchase = ref(false)
  const orders = ref(false)
  const password = ref(false)

  return {
    preferences,
    auth,
    openPreferences,
    openAuth,
    memberCenter,
    membership,
    credits,
    creditPurchase,
    orders,
    password,
  }
})
