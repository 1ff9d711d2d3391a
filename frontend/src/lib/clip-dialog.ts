/**
 * The clip configuration dialog's opening hook: the dialog registers itself when it
 * is mounted; pages call `openClip`, which only warns while no dialog exists.
 */
export interface OpenClipRequest {
  materials?: unknown[]
  materialIds?: number[]
  plan?: string
  task?: unknown
}

type Opener = (request?: OpenClipRequest) => void

let opener: Opener | null = null

/** Registers the dialog's opener; returns the function that removes it. */
export function registerClipDialog(fn: Opener): () => void {
  opener = fn
  return () => {
    if (opener === fn) opener = null
  }
}

export function openClip(request?: OpenClipRequest): void {
  if (!opener) {
    console.warn('[openClip] 剪辑配置弹框尚未挂载')
    return
  }
  opener(request)
}
