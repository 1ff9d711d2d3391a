import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { fnv1a32, generate } from '../scripts/gen-bindings.mjs'

const root = new URL('..', import.meta.url).pathname
const GREET = 'video/core/services/greet.GreetService.Greet'

describe('gen-bindings', () => {
  it.each([
    ['', 0x811c9dc5],
    ['a', 0xe40c292c],
    ['foobar', 0xbf9cf968],
  ])('FNV-1a 32 of %j', (text, hash) => {
    expect(fnv1a32(text)).toBe(hash)
  })

  it('keeps the committed binding module in step with bindings.json', () => {
    const entries = JSON.parse(readFileSync(`${root}bindings.json`, 'utf8'))
    expect(readFileSync(`${root}src/lib/bindings.gen.ts`, 'utf8')).toBe(generate(entries))
    expect(generate(entries)).toContain(`Greet: (...args: unknown[]): Promise<any> => call<any>(${fnv1a32(GREET)}, args)`)
  })

  it.each([
    ['an id that is not the hash', [{ service: 'Greet', method: 'Greet', name: GREET, id: 1 }], /differs/],
    ['a name that is no identifier', [{ service: 'Gr-eet', method: 'Greet', name: GREET }], /identifier/],
    ['a method twice', [{ service: 'A', method: 'M', name: 'x.A.M' }, { service: 'A', method: 'M', name: 'y.A.M' }], /twice/],
    ['a missing name', [{ service: 'A', method: 'M' }], /"name"/],
    ['not a list', { service: 'A' }, /list/],
  ])('refuses %s', (_name, entries, message) => {
    expect(() => generate(entries)).toThrow(message)
  })
})
