/** The task detail dialog's state: the task shown, replaced while the dialog is open. */
import { ref } from 'vue'
import { toast } from 'vue-sonner'
import { toUserMessage } from '@/lib/errors'
import { getTask, type ClipTaskRecord } from './client'

export const detailTask = ref<ClipTaskRecord | null>(null)
export const detailOpen = ref(false)
let seq = 0

/**
 * Opens the dialog with a record at once, then fetches the full detail. With `merge` the
 * answer is merged into that record (a list's own, which live updates keep current);
 * otherwise it replaces the record shown. A late answer for an earlier opening is dropped.
 */
export function openTaskDetail(task: ClipTaskRecord, merge = false): void {
  const mine = ++seq
  detailTask.value = task
  detailOpen.value = true
  getTask(task.id)
    .then((full) => {
      if (mine !== seq || !detailOpen.value || detailTask.value?.id !== full.id) return
      if (merge) Object.assign(task, full)
      else detailTask.value = full
    })
    .catch((e) => {
      if (mine === seq) toast.error(toUserMessage(e, '加载任务详情失败'))
    })
}

/** A newer record of the shown task (a live update) replaces it. */
export function refreshTaskDetail(task: ClipTaskRecord): void {
  if (detailOpen.value && detailTask.value?.id === task.id && detailTask.value !== task)
    detailTask.value = { ...detailTask.value, ...task }
}

/** Closes the dialog when it shows that task. */
export function closeTaskDetail(id?: number): void {
  if (id === undefined || detailTask.value?.id === id) detailOpen.value = false
}
