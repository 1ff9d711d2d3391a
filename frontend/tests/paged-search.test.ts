import { afterEach, describe, expect, it, vi } from 'vitest'
import { usePagedSearch } from '@/lib/paged-search'

afterEach(() => vi.useRealTimers())

describe('paged search of a picker', () => {
  it('reloads once, from page 1, 300 ms after the last keystroke, and drops stale answers', async () => {
    vi.useFakeTimers()
    const answers: ((v: { list: string[]; total: number }) => void)[] = []
    const calls: [string, number][] = []
    const s = usePagedSearch<string>((kw, page) => {
      calls.push([kw, page])
      return new Promise((resolve) => answers.push(resolve))
    }, '加载失败')
    s.start()
    s.page.value = 3
    for (const kw of ['a', 'ab', 'abc', 'abcd', ' abcde ']) {
      s.keyword.value = kw
      vi.advanceTimersByTime(100)
    }
    vi.advanceTimersByTime(199)
    expect(calls).toEqual([['', 1], ['', 3]])
    vi.advanceTimersByTime(1)
    expect(calls).toEqual([['', 1], ['', 3], ['abcde', 1]])
    // The first two answers come late: only the newest counts.
    answers[2]({ list: ['new'], total: 1 })
    answers[0]({ list: ['old'], total: 9 })
    await vi.runAllTimersAsync()
    expect(s.list.value).toEqual(['new'])
    expect(s.total.value).toBe(1)
    // Once stopped, neither typing nor a late answer changes anything.
    s.stop()
    s.keyword.value = 'x'
    answers[1]({ list: ['late'], total: 5 })
    await vi.runAllTimersAsync()
    expect(calls.length).toBe(3)
    expect(s.list.value).toEqual(['new'])
  })

  it('shows the error text, or the fallback', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    const s = usePagedSearch<string>(() => Promise.reject(new Error('')), '加载任务列表失败')
    s.start()
    await vi.waitFor(() => expect(s.error.value).toBe('加载任务列表失败'))
    expect(s.loading.value).toBe(false)
    expect(logged).toHaveBeenCalledOnce()
    logged.mockRestore()
  })
})
