/** The Tasks page's list: its query, the current page, and the silent refresh others ask for. */
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { listTasks, type ClipTaskRecord } from '@/lib/clip/client'
import { STATUS_FILTER } from '@/lib/clip/options'

export const TASK_PAGE_SIZE = 8

export const useClipTasksStore = defineStore('clip-tasks', () => {
  const query = ref({ keyword: '', clipType: 'all', group: 'all', sort: 'time', page: 1 })
  const list = ref<ClipTaskRecord[]>([])
  const total = ref(0)
  const loading = ref(false)
  const loaded = ref(false)
  const error = ref('')
  const empty = computed(() => loaded.value && total.value === 0)
  let seq = 0

  async function load(silent = false): Promise<void> {
    const mine = ++seq
    if (!silent) loading.value = true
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
      list.value = page.list
      total.value = page.total
      loaded.value = true
      error.value = ''
    } catch (e) {
      if (mine !== seq) return
      error.value = e instanceof Error && e.message ? e.message : '加载任务失败'
    } finally {
      if (mine === seq) loading.value = false
    }
  }

  /** Replaces one task in place (a live update), when it is on the page. */
  function patch(task: ClipTaskRecord): void {
    const i = list.value.findIndex((t) => t.id === task.id)
    if (i >= 0) list.value[i] = task
  }

  return { query, list, total, loading, loaded, error, empty, load, patch }
})
