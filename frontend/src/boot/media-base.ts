/** The loopback media server's address and the run's media token, as the asset channel announces them. */

const MEDIA_BASE = /^http:\/\/127\.0\.0\.1:\d+$/
const MEDIA_TOKEN = /^[0-9A-Za-z]{16,128}$/

/** The header of "/media-base-url" that carries the media token. */
export const MEDIA_TOKEN_HEADER = 'X-Corvanta-Media-Token'

/** The announced address when it is exactly http://127.0.0.1:<port>, else empty. */
export function acceptMediaBaseUrl(body: string): string {
  const text = (body ?? '').trim()
  return MEDIA_BASE.test(text) ? text : ''
}

/** The announced token when it looks like one, else empty. */
export function acceptMediaToken(header: string | null | undefined): string {
  const text = (header ?? '').trim()
  return MEDIA_TOKEN.test(text) ? text : ''
}

export interface MediaAccess {
  baseUrl: string
  token: string
}

/**
 * Asks the asset channel; any failure gives empty texts (media then go through the asset
 * channel, which without a token serves nothing).
 */
export async function fetchMediaAccess(url = '/media-base-url'): Promise<MediaAccess> {
  try {
    const response = await fetch(url, { cache: 'no-store' })
    if (!response.ok) return { baseUrl: '', token: '' }
    const token = acceptMediaToken(response.headers.get(MEDIA_TOKEN_HEADER))
    return { baseUrl: acceptMediaBaseUrl(await response.text()), token }
  } catch {
    return { baseUrl: '', token: '' }
  }
}

/** The announced address alone. */
export async function fetchMediaBaseUrl(url = '/media-base-url'): Promise<string> {
  return (await fetchMediaAccess(url)).baseUrl
}
