/**
 * Whether a dialog is open anywhere in the page (the login dialog, preferences, a confirmation,
 * the path prompt...). Offers that open by themselves, like the update popover, wait for it to
 * turn false rather than covering what the user is asked. Elements marked `data-not-a-dialog`
 * (such an offer itself, which has the dialog role) do not count.
 */
import { ref, type Ref } from 'vue'

const OPEN_DIALOG =
  '[role="dialog"]:not([data-not-a-dialog]):not([data-state="closed"]), [role="alertdialog"]:not([data-state="closed"])'

let shared: Ref<boolean> | null = null

/** One flag for the whole page, kept up to date from the document's changes. */
export function useDialogOpen(): Ref<boolean> {
  if (shared) return shared
  const open = ref(false)
  shared = open
  if (typeof document === 'undefined' || typeof MutationObserver === 'undefined') return open
  const update = () => {
    open.value = document.querySelector(OPEN_DIALOG) !== null
  }
  new MutationObserver(update).observe(document.body, {
    childList: true,
    subtree: true,
    attributes: true,
    attributeFilter: ['data-state', 'role'],
  })
  update()
  return open
}
