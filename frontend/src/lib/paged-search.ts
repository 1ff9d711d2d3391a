/**
 * A picker's paged list with a search box: the keyword reloads from page 1 300 ms
 * after the last keystroke, paging loads that page, and an answer that arrives after
 * a newer load (or after the picker closed) is dropped.
 */
import { ref, watch, type Ref } from 'vue'
import { toUserMessage } from '@/lib/errors'

export interface PagedSearch<T> {
  keyword: Ref<string>
  page: Ref<number>
  list: Ref<T[]>
  total: Ref<number>
  loading: Ref<boolean>
  error: Ref<string>
  /** Starts afresh (empty keyword, page 1) and loads. */
  start: () => void
  /** Drops answers still on their way and any pending search. */
  stop: () => void
}

export function usePagedSearch<T>(
  load: (keyword: string, page: number) => Promise<{ list: T[]; total: number }>,
  fallback: string,
): PagedSearch<T> {
  const keyword = ref('')
  const page = ref(1)
  const list = ref<T[]>([]) as Ref<T[]>
  const total = ref(0)
  const loading = ref(false)
  const error = ref('')
  let active = false
  let seq = 0
  let debounce: ReturnType<typeof setTimeout> | undefined

  async function fetchPage(): Promise<void> {
    const mine = ++seq
    loading.value = true
    try {
      const r = await load(keyword.value.trim(), page.value)
      if (mine !== seq) return
      list.value = r.list
      total.value = r.total
      error.value = ''
    } catch (e) {
      if (mine !== seq) return
      error.value = toUserMessage(e, fallback)
    } finally {
      if (mine === seq) loading.value = false
    }
  }

  // Synchronous watchers, so that the resets in `start` pass before the picker is active.
  watch(
    keyword,
    () => {
      if (!active) return
      clearTimeout(debounce)
      debounce = setTimeout(() => {
        if (page.value === 1) void fetchPage()
        else page.value = 1
      }, 300)
    },
    { flush: 'sync' },
  )
  watch(page, () => active && void fetchPage(), { flush: 'sync' })

  function start(): void {
    active = false
    keyword.value = ''
    page.value = 1
    list.value = []
    active = true
    void fetchPage()
  }
  function stop(): void {
    active = false
    seq++
    clearTimeout(debounce)
  }
  return { keyword, page, list, total, loading, error, start, stop }
}
