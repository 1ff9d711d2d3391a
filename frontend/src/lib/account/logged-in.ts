/**
 * Work of a page that needs a login: it runs once someone is logged in (at once when the
 * page opens logged in, else when the login check or a login says so) and is undone when
 * they log out. Logged out, such a page asks the backend nothing: the login dialog is the
 * invitation, and a refused call would only show an error to someone who never logged in.
 */
import { watch } from 'vue'
import { useAuthStore } from '@/stores/auth'

/** Calls `load` whenever the login state turns to logged in, `clear` whenever it turns to logged out. */
export function whileLoggedIn(load: () => void, clear: () => void = () => {}): { loggedIn: () => boolean } {
  const auth = useAuthStore()
  watch(
    () => auth.loggedIn,
    (loggedIn) => (loggedIn ? load() : clear()),
    { immediate: true },
  )
  return { loggedIn: () => auth.loggedIn }
}
