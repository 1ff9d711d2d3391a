/** Runs the dialog's folder actions one at a time, with a toast for a failure. */
import { ref } from 'vue'
import { toast } from 'vue-sonner'
import { toUserMessage } from '@/lib/errors'

export function useFolderActions() {
  const picking = ref<string | null>(null)

  async function run(name: string, action: () => Promise<void>, fallback: string): Promise<void> {
    if (picking.value) return
    picking.value = name
    try {
      await action()
    } catch (err) {
      toast.error(toUserMessage(err, fallback))
    } finally {
      picking.value = null
    }
  }

  return { picking, run }
}
