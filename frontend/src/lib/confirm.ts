/** The page's one confirmation service; the frame's confirmation dialog shows it. */
import { shallowRef } from 'vue'

export interface ConfirmOptions {
  title: string
  description?: string
  confirmText?: string
  cancelText?: string
  destructive?: boolean
}

export interface ConfirmRequest {
  id: number
  title: string
  description?: string
  confirmText: string
  cancelText: string
  destructive: boolean
}

let nextId = 0
let settle: ((value: boolean) => void) | null = null

/** The request on show, or null. */
export const confirmRequest = shallowRef<ConfirmRequest | null>(null)

/** Asks the user; a newer request first settles a pending one with false. */
export function confirm(options: ConfirmOptions): Promise<boolean> {
  resolveConfirm(false)
  const id = ++nextId
  return new Promise<boolean>((resolve) => {
    settle = resolve
    confirmRequest.value = {
      id,
      title: options.title,
      description: options.description,
      confirmText: options.confirmText || '确认',
      cancelText: options.cancelText || '取消',
      destructive: options.destructive ?? false,
    }
  })
}

/**
 * Settles the request on show. With `id`, only when that request is still the
 * current one, so closing a replaced dialog cannot answer its successor.
 */
export function resolveConfirm(value: boolean, id?: number): void {
  const current = confirmRequest.value
  if (id !== undefined && current?.id !== id) return
  const done = settle
  settle = null
  confirmRequest.value = null
  done?.(value)
}

export function useConfirm() {
  return { confirm }
}
