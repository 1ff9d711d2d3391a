/** The actions a task card offers, by its state. */
import type { ClipTaskRecord } from './client'

export interface ActionDef {
  id: string
  label: string
  needs?: 'script' | 'project' | 'video'
  goal?: string
  quick?: boolean
  destructive?: boolean
  /** The group of the "更多操作" menu it may go to. */
  menu?: MenuGroup
  /** Shown but not yet offered. */
  soon?: boolean
  /** Shown with weight, and alone among the secondary buttons. */
  emphasised?: boolean
}

export type MenuGroup = 'produce' | 'edit' | 'record'
export const MENU_GROUPS: { key: MenuGroup; label: string }[] = [
  { key: 'produce', label: '产物' },
  { key: 'edit', label: '编辑' },
  { key: 'record', label: '记录' },
]

const CATALOGUE: Record<string, ActionDef> = {
  'script-edit': { id: 'script-edit', label: '脚本编辑', needs: 'script', menu: 'edit' },
  export: { id: 'export', label: '导出视频', needs: 'script', goal: 'export', quick: true },
  reclip: { id: 'reclip', label: '重新剪辑', needs: 'script', goal: 'reclip' },
  'edit-params': { id: 'edit-params', label: '编辑参数', menu: 'edit' },
  draft: { id: 'draft', label: '导出剪映草稿', needs: 'project', goal: 'draft', menu: 'produce' },
  package: { id: 'package', label: '后期包装', needs: 'script', menu: 'produce' },
  'cancel-post': { id: 'cancel-post', label: '取消包装', quick: true, destructive: true },
  publish: { id: 'publish', label: '发布', needs: 'video', menu: 'produce', soon: true },
  reveal: { id: 'reveal', label: '打开文件夹', needs: 'video', quick: true, menu: 'produce' },
  'copy-desktop': { id: 'copy-desktop', label: '复制到桌面', needs: 'video', menu: 'produce' },
  submit: { id: 'submit', label: '立即提交', quick: true },
  regenerate: { id: 'regenerate', label: '重新生成文案' },
  'cancel-gen': { id: 'cancel-gen', label: '取消生成', quick: true, destructive: true },
  'cancel-clip': { id: 'cancel-clip', label: '取消剪辑', quick: true, destructive: true },
  rename: { id: 'rename', label: '重命名', menu: 'record' },
  delete: { id: 'delete', label: '删除任务', destructive: true, menu: 'record' },
  detail: { id: 'detail', label: '查看详情', menu: 'record' },
}

const BY_STATUS: Record<string, string[]> = {
  INIT: ['submit', 'detail', 'delete'],
  GENING: ['cancel-gen', 'detail'],
  GENFAIL: ['regenerate', 'edit-params', 'detail', 'delete'],
  GENOK: ['export', 'script-edit', 'package', 'edit-params', 'detail', 'delete'],
  CLIP: ['cancel-clip', 'detail'],
  VOICEOK: ['cancel-clip', 'detail'],
  EDITING: ['cancel-clip', 'detail'],
  COMPOUND: ['cancel-clip', 'detail'],
  VOICEFAIL: ['reclip', 'script-edit', 'package', 'edit-params', 'detail', 'delete'],
  READY: ['export', 'script-edit', 'package', 'reveal', 'copy-desktop', 'draft', 'edit-params', 'detail', 'delete'],
  SUCCESS: ['package', 'export', 'script-edit', 'reveal', 'copy-desktop', 'draft', 'edit-params', 'rename', 'publish', 'detail', 'delete'],
  FAIL: ['export', 'script-edit', 'package', 'reveal', 'draft', 'edit-params', 'detail', 'delete'],
}

/** The card's actions, in order, with their labels for this task. */
export function actionsFor(t: ClipTaskRecord): ActionDef[] {
  const postBusy = t.post?.status === 'PENDING' || t.post?.status === 'RUNNING'
  const ids = postBusy ? ['cancel-post', 'detail'] : (BY_STATUS[t.status] ?? [])
  const has = { script: t.scriptReady, project: t.projectReady, video: !!t.path }
  return ids
    .map((id) => ({ ...CATALOGUE[id] }))
    .filter((a) => !a.needs || has[a.needs])
    .map((a) => {
      if (a.id === 'export') {
        a.label = t.projectReady && t.path ? '重新导出' : '导出视频'
        a.emphasised = true
      }
      if (a.id === 'script-edit') a.quick = t.status === 'GENOK'
      if (a.id === 'package') {
        a.label = t.post?.ready ? '重新包装' : '后期包装'
        if (t.status === 'SUCCESS') a.quick = a.emphasised = true
      }
      if (a.id === 'regenerate' && t.clipType === 'highlight') a.label = '重新挑选片段'
      return a
    })
}

export interface CardButtons {
  primary: ActionDef | null
  secondary: ActionDef[]
  menu: { key: MenuGroup; label: string; items: ActionDef[] }[]
}

/**
 * How a card lays its actions out: one primary button, at most two secondary quick
 * ones (a single one when it carries weight), and the rest in the menu by group.
 * An action without a menu group that got no button is not shown.
 */
export function cardButtons(t: ClipTaskRecord): CardButtons {
  const all = actionsFor(t)
  const primary = all.find((a) => a.quick && !a.soon) ?? all.find((a) => !a.soon) ?? null
  let secondary = all.filter((a) => a !== primary && a.quick).slice(0, 2)
  if (secondary.some((a) => a.emphasised)) secondary = secondary.slice(0, 1)
  const rest = all.filter((a) => a !== primary && !secondary.includes(a) && a.menu)
  const menu = MENU_GROUPS.map((g) => ({ ...g, items: rest.filter((a) => a.menu === g.key) })).filter((g) => g.items.length)
  return { primary, secondary, menu }
}
