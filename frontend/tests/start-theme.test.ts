import { readFileSync } from 'node:fs'
import { runInNewContext } from 'node:vm'
import { describe, expect, it } from 'vitest'
import type { IndexHtmlTransformHook } from 'vite'
import { startThemeInline } from '../build/plugins'

const root = new URL('..', import.meta.url).pathname

/** The start page as the build writes it, with its inline theme script. */
function builtIndexHtml(): string {
  const plugin = startThemeInline(root)
  const hook = plugin.transformIndexHtml as { handler: IndexHtmlTransformHook }
  const html = readFileSync(`${root}index.html`, 'utf8')
  return hook.handler.call({} as never, html, {} as never) as string
}

const html = builtIndexHtml()

/** Runs the inline script as the browser would, with the given storage and system preference. */
function themeOf(stored: string | null | Error, prefersLight: boolean): string {
  const script = /<script>([\s\S]*?)<\/script>/.exec(html)![1]
  const props: Record<string, string> = {}
  const documentElement = { className: '', style: { setProperty: (k: string, v: string) => (props[k] = v) } }
  runInNewContext(script, {
    window: {
      localStorage: {
        getItem: () => {
          if (stored instanceof Error) throw stored
          return stored
        },
      },
      matchMedia: (q: string) => ({ matches: q === '(prefers-color-scheme: light)' && prefersLight }),
    },
    document: { documentElement },
  })
  expect(props['--boot-bg']).toBe(documentElement.className === 'dark' ? '#101010' : '#ffffff')
  return documentElement.className
}

describe('start page theme', () => {
  it.each([
    [null, true, 'light'],
    [null, false, 'light'],
    ['dark', true, 'dark'],
    ['"dark"', true, 'dark'],
    ['light', false, 'light'],
    ['"light"', false, 'light'],
    ['auto', false, 'dark'],
    ['"auto"', true, 'light'],
    ['auto', true, 'light'],
    ['{"theme":"dark"}', false, 'light'],
    ['', false, 'light'],
    [new Error('SecurityError'), false, 'light'],
  ])('stored %j, prefers light %j → %s', (stored, prefersLight, theme) => {
    expect(themeOf(stored, prefersLight)).toBe(theme)
  })

  it('sets the theme before any style sheet or module script', () => {
    const theme = html.indexOf('<script>')
    expect(theme).toBeGreaterThan(0)
    expect(html.indexOf('<link')).toSatisfy((i: number) => i < 0 || i > theme)
    expect(html.indexOf('<script type="module"')).toBeGreaterThan(theme)
    expect(html).toContain('<html lang="zh-CN">')
    expect(html).toContain('<title>Corvanta · 创作工作台</title>')
    expect(html).toMatch(/role="status"\s+aria-label="正在启动"/)
  })
})
