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

  return { preferences, auth, openPreferences, openAuth }
})
