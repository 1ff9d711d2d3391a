/** The frame's colour theme, kept in "corvanta-theme" and on the root element's class. */
import { computed, ref } from 'vue'

export type Theme = 'light' | 'dark'

export const THEME_KEY = 'corvanta-theme'

function currentClassTheme(): Theme {
  if (typeof document === 'undefined') return 'light'
  // The start script has already resolved the stored value (including "auto").
  return document.documentElement.classList.contains('dark') ? 'dark' : 'light'
}

const theme = ref<Theme>(currentClassTheme())

function apply(value: Theme): void {
  const root = document.documentElement
  root.classList.remove('light', 'dark')
  root.classList.add(value)
  // The start-up placeholder's colours; harmless once the application has mounted.
  root.style.setProperty('--boot-bg', value === 'dark' ? '#101010' : '#ffffff')
  root.style.setProperty('--boot-fg', value === 'dark' ? '#f5f5f5' : '#171717')
}

export function useTheme() {
  const isDark = computed(() => theme.value === 'dark')

  function setTheme(value: Theme): void {
    theme.value = value
    apply(value)
    try {
      localStorage.setItem(THEME_KEY, value)
    } catch {
      // Storage may be unavailable; the theme still applies for this page load.
    }
  }

  function toggleTheme(): void {
    setTheme(isDark.value ? 'light' : 'dark')
  }

  return { theme, isDark, setTheme, toggleTheme }
}
