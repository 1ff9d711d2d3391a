/** When the login is checked again. */

export const RECHECK_DEFAULT_MS = 10 * 60 * 1000
export const RECHECK_OFFLINE_MS = 30 * 1000
const MARGIN_MS = 60 * 1000
const MIN_MS = 1000
const MAX_MS = 24 * 60 * 60 * 1000

/**
 * The pause before the next check: 30 s offline; else up to 60 s before the
 * expiry (all of the time left when less remains); else 10 minutes. Held to
 * 1 s .. 24 h.
 */
export function recheckDelay(expiresAt: number, offline: boolean, nowMs: number): number {
  let delay = RECHECK_DEFAULT_MS
  if (offline) delay = RECHECK_OFFLINE_MS
  else if (expiresAt > 0) {
    const left = expiresAt * 1000 - nowMs
    delay = left > MARGIN_MS ? left - MARGIN_MS : left
  }
  return Math.min(MAX_MS, Math.max(MIN_MS, delay))
}

/** Whether a timer that fired should only be set again (the 24 h cap cut the wait). */
export function onlyReschedule(expiresAt: number, offline: boolean, nowMs: number): boolean {
  return !offline && expiresAt > 0 && expiresAt * 1000 - nowMs > MARGIN_MS
}
