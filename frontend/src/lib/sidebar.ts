/**
 * The side bar's state: expanded or collapsed to icons, kept in
 * "corvanta-sidebar"; on narrow windows a slide-over panel whose state is not kept.
 */
import { ref } from 'vue'
import { useEventListener, useMediaQuery } from '@vueuse/core'

export const SIDEBAR_KEY = 'corvanta-sidebar'

function readExpanded(): boolean {
  try {
    const raw = localStorage.getItem(SIDEBAR_KEY)
    // Absent means expanded; the default is never written.
    return raw === null ? true : JSON.parse(raw) !== false
  } catch {
    return true
  }
}

const expanded = ref(readExpanded())
const mobileOpen = ref(false)

function setExpanded(value: boolean): void {
  expanded.value = value
  try {
    localStorage.setItem(SIDEBAR_KEY, JSON.stringify(value))
  } catch {
    // Storage may be unavailable; the state still holds for this page load.
  }
}

export function useSidebar() {
  const isMobile = useMediaQuery('(max-width: 767px)')

  function toggle(): void {
    if (isMobile.value) mobileOpen.value = !mobileOpen.value
    else setExpanded(!expanded.value)
  }

  /** Binds Ctrl+B (Cmd+B on macOS) for as long as the calling component lives. */
  function bindShortcut(): void {
    useEventListener(window, 'keydown', (e: KeyboardEvent) => {
      if ((e.key === 'b' || e.key === 'B') && (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey) {
        e.preventDefault()
        toggle()
      }
    })
  }

  return { expanded, mobileOpen, isMobile, toggle, setExpanded, bindShortcut }
}
