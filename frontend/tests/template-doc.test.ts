// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest'
import { setMediaBaseUrl, setMediaToken } from '@/lib/media-url'
import {
  canonicalText,
  decorate,
  decoratedSource,
  findTokens,
  relativizeCssUrls,
  resolveCssUrls,
  rewriteTokens,
  serialize,
  tokenFor,
  variableKeys,
  variableNameError,
  variablesFromParams,
  defaultVariable,
  syncVariables,
  type VariableRecord,
} from '@/lib/post/template-doc'

afterEach(() => {
  setMediaBaseUrl('')
  setMediaToken('')
})

const ENTRY = '/data/templates/html/news'

// Placeholders in text, in attributes and in a style element, next to CSS picture references
// relative to the template folder (one with "..", one quoted, one left alone).
const TEMPLATE = `<!DOCTYPE html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>新闻</title>
<style>.title{color:{{accent:color=#ff3300}};background:url('assets/bg one.png') no-repeat}
.foot{background-image:url(../shared/grain.png)}
.keep{background:url(data:image/png;base64,AAAA)}</style>
<script>window.ran = true</script>
</head><body style="background-image:url(&quot;assets/body.jpg&quot;)">
<header class="title" data-caption="{{title=模板标题}} · {{index}}">{{title=模板标题}}</header>
<img data-slot="video" src="{{image}}" alt="视频画面">
<p class="body">第{{index}}集：{{text:textarea=在此输入 正文 &amp; 内容}}</p>
<ul><li>{{tags=a}}</li></ul>
<div class="count">{{count:number=3}}</div>
<textarea>{{raw_in_textarea}}</textarea>
</body></html>`

// The fields the registry derives from these placeholders.
const PARAMS = [
  { key: 'accent', label: 'accent', type: 'color', default: '#ff3300', ai: false },
  { key: 'title', label: 'title', type: 'text', default: '模板标题', ai: true },
  { key: 'text', label: 'text', type: 'textarea', default: '在此输入 正文 &amp; 内容', ai: true },
  { key: 'tags', label: 'tags', type: 'string_list', default: 'a', ai: true },
  { key: 'count', label: 'count', type: 'number', default: 3, ai: false },
  { key: 'raw_in_textarea', label: 'raw_in_textarea', type: 'text', ai: true },
]

function load(html: string): Document {
  return new DOMParser().parseFromString(resolveCssUrls(html, ENTRY), 'text/html')
}

function cssUrls(text: string): string[] {
  return [...text.matchAll(/url\(([^)]*)\)/g)].map((m) => m[1])
}

describe('template round trip', () => {
  it('writes back the same placeholders and relative picture references when nothing is touched', () => {
    setMediaBaseUrl('http://127.0.0.1:41234')
    setMediaToken('tok')
    const doc = load(TEMPLATE)
    // Shown through the media server while editing.
    expect(doc.querySelector('style')!.getAttribute('data-ft-style')).toBeNull()
    decorate(doc, 'body{font-family:x}')
    expect(doc.querySelector('style')!.textContent).toContain('http://127.0.0.1:41234/localassets?file=%2Fdata%2Ftemplates%2Fhtml%2Fnews%2Fassets%2Fbg%20one.png&token=tok')
    expect(doc.querySelector('style')!.textContent).toContain('color:#ff3300')
    expect(doc.querySelector('header')!.getAttribute('data-caption')).toBe('模板标题 · 1')
    expect(doc.querySelector('img')!.getAttribute('src')).toMatch(/^data:image\/svg\+xml/)
    const spans = [...doc.querySelectorAll('[data-ft-var]')].map((s) => [s.getAttribute('data-ft-var'), s.textContent])
    expect(spans).toEqual([
      ['title', '模板标题'],
      ['index', '1'],
      ['text', '在此输入 正文 & 内容'],
      ['tags', 'a'],
      ['count', '3'],
    ])

    const vars = variablesFromParams(PARAMS, (f) => f)
    const saved = rewriteTokens(serialize(doc, ENTRY), vars)
    expect(findTokens(saved).map((t) => t.raw)).toEqual(findTokens(TEMPLATE).map((t) => t.raw))
    expect(saved).toContain('{{text:textarea=在此输入 正文 &amp; 内容}}')
    expect(saved).toContain('data-caption="{{title=模板标题}} · {{index}}"')
    expect(saved).toContain('src="{{image}}"')
    expect(cssUrls(saved)).toEqual(["'assets/bg one.png'", '../shared/grain.png', 'data:image/png;base64,AAAA', '&quot;assets/body.jpg&quot;'])
    expect(saved).not.toMatch(/localassets|data-ft-|tpl-field-fonts|font-family:x/)
    expect(saved.startsWith('<!DOCTYPE html>\n<html')).toBe(true)
    expect(saved).toContain('<script>window.ran = true</script>')
    // Loading what was saved and saving again changes nothing.
    const again = load(saved)
    decorate(again)
    expect(rewriteTokens(serialize(again, ENTRY), vars)).toBe(saved)
  })

  it('the canonical text equals what the visual editor writes back; only a real change differs', () => {
    const vars = variablesFromParams(PARAMS, (f) => f)
    const doc = load(TEMPLATE)
    decorate(doc)
    const written = serialize(doc, ENTRY)
    expect(canonicalText(TEMPLATE, ENTRY)).toBe(canonicalText(written, ENTRY))
    expect(canonicalText(rewriteTokens(TEMPLATE, vars), ENTRY)).toBe(canonicalText(rewriteTokens(written, vars), ENTRY))
    // Spellings the parser evens out: attribute quotes, void-element slashes, a missing doctype.
    const spelt = TEMPLATE.replace('<!DOCTYPE html>\n', '').replace('alt="视频画面">', "alt='视频画面' />")
    expect(canonicalText(spelt, ENTRY)).toBe(canonicalText(TEMPLATE, ENTRY))
    for (const changed of [
      TEMPLATE.replace('</ul>', '</ul><p>新段落</p>'),
      TEMPLATE.replace('{{count:number=3}}', '{{count:number=4}}'),
      TEMPLATE.replace('assets/body.jpg', 'assets/body2.jpg'),
    ])
      expect(canonicalText(changed, ENTRY)).not.toBe(canonicalText(TEMPLATE, ENTRY))
  })

  it('keeps the serialised placeholders of a variable span that was added in the editor', () => {
    const doc = load('<html><body><div id="a"></div></body></html>')
    decorate(doc)
    const span = doc.createElement('span')
    span.setAttribute('data-ft-var', 'subtitle')
    span.setAttribute('data-ft-token', '{{subtitle}}')
    span.textContent = '副标题'
    doc.getElementById('a')!.appendChild(span)
    const vars: Record<string, VariableRecord> = { subtitle: { ...defaultVariable('subtitle'), defaultValue: '副标题' } }
    expect(rewriteTokens(serialize(doc, ENTRY), vars)).toContain('<div id="a">{{subtitle=副标题}}</div>')
  })
})

describe('tokens', () => {
  it.each([
    [{ type: 'number', defaultValue: '3' }, '{{n:number=3}}'],
    [{ type: 'text', defaultValue: '' }, '{{n}}'],
    [{ type: 'text', defaultValue: '标题 }x' }, '{{n=标题 x}}'],
    [{ type: 'color', defaultValue: '#ffffff' }, '{{n:color=#ffffff}}'],
    // The list type lives in the sidecar; the grammar has no room for it.
    [{ type: 'string_list', defaultValue: 'a' }, '{{n=a}}'],
  ] as const)('a %o variable is written as %s', (patch, token) => {
    expect(tokenFor({ ...defaultVariable('n'), ...patch } as VariableRecord)).toBe(token)
  })

  it('rewrites only keys with a record and never the reserved names', () => {
    const vars = { title: { ...defaultVariable('title'), type: 'textarea' as const, defaultValue: '新' } }
    expect(rewriteTokens('{{title=旧}}{{other:number=2}}{{image}}{{index}}{{ bad}}', vars)).toBe(
      '{{title:textarea=新}}{{other:number=2}}{{image}}{{index}}{{ bad}}',
    )
  })

  it('lists variable keys once in order, without image and index', () => {
    expect(variableKeys('{{b}}{{image}}{{a:number=1}}{{b=2}}{{index}}{{Upper:Text}}{{c=}}')).toEqual(['b', 'a'])
  })

  it.each([
    ['1abc', '变量名需以字母或下划线开头，只含字母、数字、下划线'],
    ['a-b', '变量名需以字母或下划线开头，只含字母、数字、下划线'],
    ['title', '变量名已存在'],
    ['_sub2', ''],
  ])('a new variable named %s gives %o', (name, message) => {
    expect(variableNameError(name, ['title'])).toBe(message)
  })

  it('keeps a field font only when the catalogue knows it and a colour only as six hex digits', () => {
    const vars = variablesFromParams(
      [
        { key: 'a', font: '霞鹜文楷', color: '#abcdef' },
        { key: 'b', font: '不存在', color: 'red' },
      ],
      (f) => (f === '霞鹜文楷' ? f : ''),
    )
    expect([vars.a.font, vars.a.color, vars.b.font, vars.b.color]).toEqual(['霞鹜文楷', '#abcdef', '', ''])
  })
})

describe('source edits', () => {
  it('give the variables the type and default their first token now has', () => {
    const vars: Record<string, VariableRecord> = {
      a: { ...defaultVariable('a'), type: 'number', defaultValue: '3' },
      b: { ...defaultVariable('b'), type: 'string_list', defaultValue: 'x' },
      c: { ...defaultVariable('c'), type: 'color', defaultValue: '#000000' },
    }
    const text = '{{a=新}}{{b=y}}{{c:color=#ffffff}}{{a:number=9}}'
    syncVariables(text, vars)
    expect([vars.a.type, vars.a.defaultValue, vars.b.type, vars.b.defaultValue, vars.c.defaultValue]).toEqual(['text', '新', 'string_list', 'y', '#ffffff'])
    expect(rewriteTokens(text, vars)).toBe('{{a=新}}{{b=y}}{{c:color=#ffffff}}{{a=新}}')
  })

  it('give a placeholder without a variable one as written, leaving the others when asked', () => {
    const vars: Record<string, VariableRecord> = { a: { ...defaultVariable('a'), type: 'textarea', defaultValue: '长' } }
    syncVariables('{{a=长}}{{n:number=3}}', vars, true)
    expect([vars.a.type, vars.n.type, vars.n.defaultValue]).toEqual(['textarea', 'number', '3'])
    expect(rewriteTokens('{{a=长}}{{n:number=3}}', vars)).toBe('{{a:textarea=长}}{{n:number=3}}')
  })
})

describe('CSS picture references', () => {
  it('resolves relative targets only and makes media URLs relative again', () => {
    setMediaBaseUrl('http://127.0.0.1:9')
    const css = 'a{b:url(x.png)} c{d:url("/abs.png")} e{f:url(https://h/x.png)} g{h:url(#id)} i{j:url({{bg}})} k{l:url()}'
    const shown = resolveCssUrls(css, '/t/dir')
    expect(cssUrls(shown)).toEqual(['http://127.0.0.1:9/localassets?file=%2Ft%2Fdir%2Fx.png', '"/abs.png"', 'https://h/x.png', '#id', '{{bg}}', ''])
    expect(relativizeCssUrls(shown, '/t/dir')).toBe(css)
  })
})

describe('the editing frame source', () => {
  it('names no placeholder as an address and saves back the same tokens', () => {
    const text = decoratedSource(resolveCssUrls(TEMPLATE, ENTRY))
    const doc = new DOMParser().parseFromString(text, 'text/html')
    for (const el of doc.querySelectorAll('[src], [href], [poster], [srcset]'))
      for (const name of ['src', 'href', 'poster', 'srcset']) expect(el.getAttribute(name) ?? '').not.toContain('{{')
    const vars = variablesFromParams(PARAMS, (f) => f)
    const saved = rewriteTokens(serialize(doc, ENTRY), vars)
    expect(findTokens(saved).map((t) => t.raw)).toEqual(findTokens(TEMPLATE).map((t) => t.raw))
  })
})
