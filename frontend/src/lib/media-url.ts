/**
 * Points media elements at local files through the loopback media server.
 *
 * On Linux every local file path starts with "/", like the paths of the UI's own
 * site. A value is taken as a site path only when its first element is one of the
 * built UI's top-level entries (generated at build time); any other absolute path
 * is a local file.
 */
import siteEntries from 'virtual:site-entries'

const SITE_ENTRIES: ReadonlySet<string> = new Set(siteEntries)

let mediaBaseUrl = ''
let mediaToken = ''

export function setMediaBaseUrl(url: string): void {
  mediaBaseUrl = (url ?? '').trim().replace(/\/+$/, '')
}

export function getMediaBaseUrl(): string {
  return mediaBaseUrl
}

/**
 * The run's media token, which both servers of the local-file route ask of every URL
 * (so no other local page can name a file). The boot sequence sets it.
 */
export function setMediaToken(token: string): void {
  mediaToken = (token ?? '').trim()
}

/** The media server's URL of a local file; site-relative while no base is known. */
export function localAssetUrl(path: string): string {
  const url = `${mediaBaseUrl}/localassets?file=${encodeURIComponent(path)}`
  return mediaToken ? `${url}&token=${encodeURIComponent(mediaToken)}` : url
}

function decodeOrRaw(text: string): string {
  try {
    return decodeURIComponent(text)
  } catch {
    return text
  }
}

const PASS_THROUGH = /^(?:https?:|data:|blob:|\/localassets)/i
const DRIVE = /^[A-Za-z]:/

/** Whether an absolute path ("/..." but not "/C:/...") belongs to the UI's own site. */
function isSitePath(path: string): boolean {
  const first = path.slice(1).split(/[/?#]/, 1)[0]
  // "/" itself and "//host/..." are the site's root and protocol-relative URLs.
  return first === '' || SITE_ENTRIES.has(first)
}

/** The URL under which a media element can load the value (URL, file URL or local path). */
export function toMediaUrl(value: string | null | undefined): string {
  const v = (value ?? '').trim()
  if (!v) return ''
  if (PASS_THROUGH.test(v)) return v
  if (/^file:/i.test(v)) {
    let path = v.replace(/^file:\/*/i, '')
    // A drive letter stands alone; a POSIX path keeps its one leading slash.
    if (!DRIVE.test(path)) path = '/' + path
    return localAssetUrl(decodeOrRaw(path))
  }
  if (v.startsWith('/') && !DRIVE.test(v.slice(1)) && isSitePath(v)) return v
  return localAssetUrl(v)
}

const LOCAL_ASSET_URL = /^(?:[A-Za-z][A-Za-z0-9+.-]*:\/\/[^/?#]*)?\/localassets(?:\?([^#]*))?(?:#.*)?$/i

/** The file path of a media-server URL, or undefined when the value is no such URL. */
function localAssetPath(url: string): string | undefined {
  const match = LOCAL_ASSET_URL.exec(url.trim())
  if (!match || match[1] === undefined) return undefined
  for (const pair of match[1].split('&')) {
    const eq = pair.indexOf('=')
    const key = eq < 0 ? pair : pair.slice(0, eq)
    if (decodeOrRaw(key) === 'file') return decodeOrRaw(eq < 0 ? '' : pair.slice(eq + 1))
  }
  return undefined
}

/** The local file a media-server URL names; any other value unchanged. */
export function localPathOf(url: string): string {
  return localAssetPath(url) ?? url
}

/**
 * The path part of a value: a media-server URL's file path as it is (a file name
 * may hold "?" or "#"), else the value without query and fragment.
 */
function pathPart(value: string): { path: string; local: boolean } {
  const local = localAssetPath(value ?? '')
  if (local !== undefined) return { path: local, local: true }
  return { path: (value ?? '').split(/[?#]/, 1)[0], local: false }
}

function lastElement(path: string): string {
  const parts = path.split(/[\\/]/)
  return parts[parts.length - 1] ?? ''
}

/** The lower-case extension of a URL or path; empty without one (also for ".bashrc"). */
export function mediaExtension(value: string): string {
  const name = lastElement(pathPart(value).path)
  const dot = name.lastIndexOf('.')
  if (dot <= 0) return ''
  return name.slice(dot + 1).toLowerCase()
}

export type MediaKind = 'video' | 'image' | 'audio' | 'unknown'

const KINDS: ReadonlyArray<[MediaKind, ReadonlyArray<string>]> = [
  ['video', ['mp4', 'avi', 'mov', 'wmv', 'flv', 'mkv', 'webm', 'm4v', '3gp']],
  ['image', ['jpg', 'jpeg', 'png', 'gif', 'bmp', 'webp', 'svg', 'ico']],
  ['audio', ['mp3', 'wav', 'flac', 'aac', 'ogg', 'm4a', 'wma', 'ape']],
]

export function mediaKind(value: string): MediaKind {
  const ext = mediaExtension(value)
  for (const [kind, extensions] of KINDS) {
    if (extensions.includes(ext)) return kind
  }
  return 'unknown'
}

/** The file name of a URL or path: its last non-empty element. */
export function mediaFileName(value: string): string {
  const { path, local } = pathPart(value)
  const parts = path.split(/[\\/]/).filter((p) => p !== '')
  const name = parts[parts.length - 1] ?? ''
  // A media-server path is decoded already; decoding it again would mangle "%" in names.
  return local ? name : decodeOrRaw(name)
}
