/** The Tasks page's list: its query, the current page, and the silent refresh others ask for. */
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { toast } from 'vue-sonner'
import { toUserMessage } from '@/lib/errors'
import { listTasks, type ClipTaskRecord } from '@/lib/clip/client'
import { STATUS_FILTER } from '@/lib/clip/options'
import { useAuthStore } from './auth'

export const TASK_PAGE_SIZE = 8

export const useClipTasksStore = defineStore('clip-tasks', () => {
  const query = ref({ keyword: '', clipType: 'all', group: 'all', sort: 'time', page: 1 })
  const list = ref<ClipTaskRecord[]>([])
  const total = ref(0)
  const loading = ref(false)
  const loaded = ref(false)
  const empty = computed(() => loaded.value && total.value === 0)
  let seq = 0

  /** Logged out there are no tasks to ask for: nothing happens. */
  async function load(silent = false): Promise<void> {
    if (!useAuthStore().loggedIn) return
    const mine = ++seq
    loading.value = true
    try {
      const q = query.value
      const page = await listTasks({
        Statuses: STATUS_FILTER.find((g) => g.key === q.group)?.statuses ?? [],
        ClipType: q.clipType === 'all' ? '' : q.clipType,
        Keyword: q.keyword.trim(),
        Sort: q.sort,
        Page: q.page,
        Size: TASK_PAGE_SIZE,
      })
      if (mine !== seq) return
      // A task already shown keeps its record object, so dialogs holding it see the new values.
      const shown = new Map(list.value.map((t) => [t.id, t]))
      list.value = page.list.map((fresh) => {
        const old = shown.get(fresh.id)
        if (!old) return fresh
        if (!fresh.post) delete old.post
        return Object.assign(old, fresh)
      })
      total.value = page.total
      loaded.value = true
    } catch (e) {
      if (mine !== seq) return
      console.warn('[剪辑任务] 列表加载失败', e)
      if (!silent) toast.error(toUserMessage(e, '加载剪辑任务失败'))
    } finally {
      if (mine === seq) loading.value = false
    }
  }

  /** Forgets the list (after a logout); a load still running is ignored. */
  function clear(): void {
    ++seq
    list.value = []
    total.value = 0
    loading.value = false
    loaded.value = false
  }

  return { query, list, total, loading, loaded, empty, load, clear }
})
