// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick } from 'vue'

const PostTemplate = vi.hoisted(() => ({ CheckPostBrowser: vi.fn() }))
vi.mock('@/lib/bindings.gen', () => ({ PostTemplate }))
vi.mock('vue-sonner', () => ({ toast: { success: vi.fn(), error: vi.fn() } }))

import BrowserRequirementHint from '@/components/post/BrowserRequirementHint.vue'

afterEach(() => {
  document.body.innerHTML = ''
})

async function checked(answer: unknown): Promise<HTMLElement> {
  PostTemplate.CheckPostBrowser.mockResolvedValueOnce(answer)
  const el = document.createElement('div')
  document.body.appendChild(el)
  createApp({ render: () => h(BrowserRequirementHint) }).mount(el)
  const button = [...el.querySelectorAll('button')].find((b) => b.textContent?.trim() === '检测')!
  button.click()
  await vi.waitFor(() => expect(el.textContent).not.toContain('检测中'))
  await nextTick()
  return el
}

describe('browser requirement badge', () => {
  it.each<[string, string, unknown, boolean]>([
    ['a found browser', '已检测到 Chromium', { available: true, name: 'Chromium', path: '/usr/bin/chromium' }, false],
    ['no browser', '动效包装需 Chromium 内核浏览器', { available: false, name: '', path: '' }, true],
  ])('after a check with %s reads %s', async (_, badge, answer, offersDownload) => {
    const el = await checked(answer)
    const text = el.textContent ?? ''
    expect(text).toContain(badge)
    if (!offersDownload) expect(text).not.toContain('动效包装需 Chromium 内核浏览器')
    expect(!!el.querySelector('[aria-label="下载 Chrome 浏览器"]')).toBe(offersDownload)
  })
})
