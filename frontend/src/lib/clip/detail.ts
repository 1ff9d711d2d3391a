/** The task detail dialog's state: the task shown, replaced while the dialog is open. */
import { ref } from 'vue'
import { getTask, type ClipTaskRecord } from './client'

export const detailTask = ref<ClipTaskRecord | null>(null)
export const detailOpen = ref(false)

/** Opens the dialog with a list record, then replaces it with the full detail. */
export function openTaskDetail(task: ClipTaskRecord): void {
  detailTask.value = task
  detailOpen.value = true
  getTask(task.id)
    .then((full) => {
      if (detailOpen.value && detailTask.value?.id === full.id) detailTask.value = full
    })
    .catch(() => {})
}

/** A newer record of the shown task (a live update) replaces it. */
export function refreshTaskDetail(task: ClipTaskRecord): void {
  if (detailOpen.value && detailTask.value?.id === task.id) detailTask.value = { ...detailTask.value, ...task }
}
