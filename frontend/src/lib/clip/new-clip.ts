/**
 * "发起新剪辑" on the Tasks page: a commentary task opens the clip configuration dialog; the
 * other kinds have no configuration page yet, so the user is told and pointed to commentary.
 */
import { toast } from 'vue-sonner'
import { openClip } from '../clip-dialog'
import { CLIP_TYPE_LABELS } from './options'

export function startNewClip(kind = 'commentary'): void {
  if (kind === 'commentary') return openClip()
  toast.info(`发起新剪辑：${CLIP_TYPE_LABELS[kind] ?? kind}`, { description: '该模式配置页正在开发中，可先使用智能解说' })
}
