import { afterEach, describe, expect, it } from 'vitest'
import siteEntries from 'virtual:site-entries'
import {
  localAssetUrl,
  localPathOf,
  mediaExtension,
  mediaFileName,
  mediaKind,
  setMediaBaseUrl,
  setMediaToken,
  toMediaUrl,
} from '@/lib/media-url'

const BASE = 'http://127.0.0.1:41234'

afterEach(() => {
  setMediaBaseUrl('')
  setMediaToken('')
})

describe('media token', () => {
  it('is carried by every URL the module makes and ignored when reading one back', () => {
    setMediaBaseUrl('http://127.0.0.1:41234')
    setMediaToken('0123456789abcdef')
    const url = toMediaUrl('/home/u/a b.mp4')
    expect(url).toBe('http://127.0.0.1:41234/localassets?file=%2Fhome%2Fu%2Fa%20b.mp4&token=0123456789abcdef')
    expect(localPathOf(url)).toBe('/home/u/a b.mp4')
    expect(mediaFileName(url)).toBe('a b.mp4')
    expect(mediaKind(url)).toBe('video')
    setMediaBaseUrl('')
    expect(localAssetUrl('/tmp/x.png')).toBe('/localassets?file=%2Ftmp%2Fx.png&token=0123456789abcdef')
  })
})

describe('toMediaUrl', () => {
  it.each([
    ['', ''],
    ['   ', ''],
    ['https://cdn.example/a.mp4', 'https://cdn.example/a.mp4'],
    ['HTTP://x/a.mp4', 'HTTP://x/a.mp4'],
    ['data:image/png;base64,AAAA', 'data:image/png;base64,AAAA'],
    ['blob:http://127.0.0.1/1', 'blob:http://127.0.0.1/1'],
    ['/LocalAssets?file=%2Fa', '/LocalAssets?file=%2Fa'],
    // Paths of the UI's own site stay as they are.
    ['/assets/x.png', '/assets/x.png'],
    ['/index.html', '/index.html'],
    ['/assets?v=1', '/assets?v=1'],
    // Every other absolute path is a local file on Linux.
    ['/home/u/a.mp4', `${BASE}/localassets?file=%2Fhome%2Fu%2Fa.mp4`],
    ['/assetsx/a.mp4', `${BASE}/localassets?file=%2Fassetsx%2Fa.mp4`],
    ['/Assets/a.mp4', `${BASE}/localassets?file=%2FAssets%2Fa.mp4`],
    ['/C:/x.png', `${BASE}/localassets?file=%2FC%3A%2Fx.png`],
    ['C:\\视频 素材\\a b.mp4', `${BASE}/localassets?file=C%3A%5C%E8%A7%86%E9%A2%91%20%E7%B4%A0%E6%9D%90%5Ca%20b.mp4`],
    ['file:///home/a%20b.mp4', `${BASE}/localassets?file=%2Fhome%2Fa%20b.mp4`],
    ['file:///C:/a%20b.mp4', `${BASE}/localassets?file=C%3A%2Fa%20b.mp4`],
    ['FILE:/tmp/x.wav', `${BASE}/localassets?file=%2Ftmp%2Fx.wav`],
  ])('%j → %j', (value, url) => {
    setMediaBaseUrl(`${BASE}/`)
    expect(toMediaUrl(value)).toBe(url)
  })

  it('is site-relative while no media base is known', () => {
    expect(localAssetUrl('/tmp/a.mp4')).toBe('/localassets?file=%2Ftmp%2Fa.mp4')
    expect(toMediaUrl('/tmp/a.mp4')).toBe('/localassets?file=%2Ftmp%2Fa.mp4')
  })

  it('knows the built UI’s top-level entries', () => {
    expect(siteEntries).toEqual(expect.arrayContaining(['assets', 'index.html']))
  })
})

describe('localPathOf', () => {
  it.each([
    '/home/用户/我的 视频/第1集 #2 100%.mp4',
    'C:\\Users\\李雷\\Videos\\a b&c=d.mov',
  ])('round-trips %j through toMediaUrl', (path) => {
    setMediaBaseUrl(BASE)
    const url = toMediaUrl(path)
    expect(url.startsWith(`${BASE}/localassets?file=`)).toBe(true)
    expect(localPathOf(url)).toBe(path)
  })

  it.each([
    ['/localassets?file=%2Fa%20b.mp4', '/a b.mp4'],
    ['http://127.0.0.1:1/localassets?x=1&file=C%3A%2Fv.mp4', 'C:/v.mp4'],
    ['/localassets?file=%E4%ZZ.mp4', '%E4%ZZ.mp4'],
    ['/localassets?other=1', '/localassets?other=1'],
    ['https://cdn.example/a.mp4', 'https://cdn.example/a.mp4'],
    ['/home/a.mp4', '/home/a.mp4'],
  ])('%j → %j', (url, path) => {
    expect(localPathOf(url)).toBe(path)
  })
})

describe('media kinds and names', () => {
  it.each([
    ['/home/u/clip.MOV', 'mov', 'video'],
    ['C:\\pics\\photo.heic', 'heic', 'unknown'],
    ['/home/u/.bashrc', '', 'unknown'],
    ['https://cdn.example/a/b.png?x=1.mp4#t=2.wav', 'png', 'image'],
    ['/localassets?file=%2Fm%2Fsong.FLAC', 'flac', 'audio'],
    // A local name may hold "#"; the media-server path is not cut there.
    ['/localassets?file=%2Fm%2Fa%23b.mp3', 'mp3', 'audio'],
    ['/home/u/archive.', '', 'unknown'],
    ['/home/u.d/noext', '', 'unknown'],
  ])('%j: extension %j, kind %j', (value, ext, kind) => {
    expect(mediaExtension(value)).toBe(ext)
    expect(mediaKind(value)).toBe(kind)
  })

  it.each([
    ['https://cdn.example/a/%E8%A7%86%E9%A2%91.mp4?sig=1', '视频.mp4'],
    ['/localassets?file=%2Fhome%2F100%25%20done.mp4', '100% done.mp4'],
    ['C:\\a\\b\\', 'b'],
    ['', ''],
  ])('mediaFileName(%j) = %j', (value, name) => {
    expect(mediaFileName(value)).toBe(name)
  })
})
