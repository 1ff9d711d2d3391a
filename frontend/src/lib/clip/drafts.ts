/** Jianying draft exports per task, followed for the whole UI life from "clip:draft". */
import { reactive } from 'vue'
import { toast } from 'vue-sonner'
import { on } from '@/lib/bridge'

export interface DraftState {
  state: 'idle' | 'running' | 'done' | 'failed'
  path: string
  msg: string
}

export const drafts = reactive<Record<number, DraftState>>({})
let listening = false

export function followDrafts(): void {
  if (listening) return
  listening = true
  on('clip:draft', (raw) => {
    let e = raw as Record<string, any> | null
    if (e && typeof e === 'object' && !('task_id' in e) && e.data && typeof e.data === 'object') e = e.data
    if (!e || typeof e !== 'object') return
    const id = Number(e.task_id)
    if (!id) return
    const prev = drafts[id] ?? { state: 'idle', path: '', msg: '' }
    if (e.kind === 'start') drafts[id] = { state: 'running', path: prev.path, msg: '' }
    else if (e.kind === 'done') {
      drafts[id] = { state: 'done', path: String(e.path ?? ''), msg: '' }
      toast.success('剪映草稿已导出', { id: `draft-${id}`, description: String(e.path ?? '') })
    } else if (e.kind === 'failed') {
      drafts[id] = { state: 'failed', path: prev.path, msg: String(e.msg ?? '') }
      toast.error('导出剪映草稿失败', { id: `draft-${id}`, description: String(e.msg ?? '') })
    }
  })
}

export function clearDraft(id: number): void {
  delete drafts[id]
}
