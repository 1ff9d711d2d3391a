import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { acceptMediaBaseUrl, acceptMediaToken, fetchMediaAccess, fetchMediaBaseUrl } from '@/boot/media-base'

describe('media base address', () => {
  it.each([
    ['http://127.0.0.1:8123', 'http://127.0.0.1:8123'],
    ['  http://127.0.0.1:8123\n', 'http://127.0.0.1:8123'],
    ['http://localhost:8123', ''],
    ['http://127.0.0.1:8123/', ''],
    ['http://127.0.0.1', ''],
    ['https://127.0.0.1:8123', ''],
    ['http://127.0.0.1:81a', ''],
    ['http://127.0.0.1:8123.evil.example', ''],
    ['', ''],
  ])('accepts %j as %j', (body, url) => {
    expect(acceptMediaBaseUrl(body)).toBe(url)
  })

  it.each([
    ['abcdef0123456789', 'abcdef0123456789'],
    [' abcdef0123456789 ', 'abcdef0123456789'],
    ['short', ''],
    ['abcdef0123456789&file=x', ''],
    [null, ''],
  ])('accepts the token %j as %j', (header, token) => {
    expect(acceptMediaToken(header)).toBe(token)
  })

  describe('over HTTP', () => {
    let server: Server
    let origin = ''
    const seen: Array<string | undefined> = []

    beforeAll(async () => {
      server = createServer((req, res) => {
        seen.push(req.headers['cache-control'])
        if (req.url === '/ok') {
          res.setHeader('X-Corvanta-Media-Token', 'abcdef0123456789abcdef')
          res.end('http://127.0.0.1:9001\n')
        }
        else if (req.url === '/host') res.end('http://media.local:9001')
        else {
          res.statusCode = 500
          res.end('http://127.0.0.1:9001')
        }
      })
      await new Promise<void>((r) => server.listen(0, '127.0.0.1', r))
      origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`
    })
    afterAll(() => new Promise<void>((r) => server.close(() => r())))

    it.each([
      ['/ok', 'http://127.0.0.1:9001'],
      ['/host', ''],
      ['/fail', ''],
    ])('%s gives %j', async (path, url) => {
      expect(await fetchMediaBaseUrl(origin + path)).toBe(url)
    })

    it('reads the media token beside the address', async () => {
      expect(await fetchMediaAccess(origin + '/ok')).toEqual({
        baseUrl: 'http://127.0.0.1:9001',
        token: 'abcdef0123456789abcdef',
      })
      expect(await fetchMediaAccess(origin + '/fail')).toEqual({ baseUrl: '', token: '' })
    })

    it('gives empty text when nothing answers', async () => {
      expect(await fetchMediaBaseUrl('http://127.0.0.1:1/media-base-url')).toBe('')
    })

    it('asks without caching', () => {
      expect(seen.length).toBeGreaterThan(0)
      expect(seen.every((v) => v === 'no-cache')).toBe(true)
    })
  })
})
