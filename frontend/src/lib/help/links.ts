/** Which link addresses help articles may carry, and what a click on one does. */

const ALLOWED = /^(https?|mailto):/i

export function isAllowedLink(href: string | null | undefined): boolean {
  return ALLOWED.test((href ?? '').trim())
}

/**
 * Handles a click inside rendered article HTML: in-page anchors ("#…") keep
 * their default; any other link stays in the page, and an allowed address goes
 * to the system browser or mail program through the shell (a new window is
 * handed to the desktop). Returns whether the click was taken.
 */
export function handleArticleClick(event: MouseEvent, open: (url: string) => void = openOutside): boolean {
  const target = event.target as Element | null
  const anchor = target?.closest?.('a')
  if (!anchor) return false
  const href = (anchor.getAttribute('href') ?? '').trim()
  if (href.startsWith('#')) return false
  event.preventDefault()
  if (isAllowedLink(href)) open(href)
  return true
}

function openOutside(url: string): void {
  window.open(url, '_blank', 'noopener,noreferrer')
}
