/** The loopback media server's address, as the asset channel announces it. */

const MEDIA_BASE = /^http:\/\/127\.0\.0\.1:\d+$/

/** The announced address when it is exactly http://127.0.0.1:<port>, else empty. */
export function acceptMediaBaseUrl(body: string): string {
  const text = (body ?? '').trim()
  return MEDIA_BASE.test(text) ? text : ''
}

/** Asks the asset channel; any failure gives empty text (media then go through the asset channel). */
export async function fetchMediaBaseUrl(url = '/media-base-url'): Promise<string> {
  try {
    const response = await fetch(url, { cache: 'no-store' })
    if (!response.ok) return ''
    return acceptMediaBaseUrl(await response.text())
  } catch {
    return ''
  }
}
