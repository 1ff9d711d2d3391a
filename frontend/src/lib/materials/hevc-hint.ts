/**
 * The HEVC hint of material thumbnails: a video that fails to show a picture is
 * probed (one probe at a time across the page, at most once per path); for an HEVC
 * file the user is offered the decoder component, unless it is playable, installed
 * or declined since the UI started.
 */
import { Material as Svc } from '@/lib/bindings.gen'
import { confirm } from '@/lib/confirm'
import { hevcInstalled, hevcInstalling, hevcPlayable, installHevc } from '@/lib/hevc'

const probed = new Set<string>()
let chain: Promise<unknown> = Promise.resolve()
let declined = false
let promptOpen = false

export function isHevcProbe(p: { codec?: string; format?: string; has_video?: boolean } | null): boolean {
  if (!p?.has_video) return false
  const codec = (p.codec ?? '').toLowerCase()
  const format = (p.format ?? '').toLowerCase()
  return (codec === 'hevc' || codec === 'h265') && /mp4|mov|3gp/.test(format)
}

async function probe(path: string): Promise<boolean> {
  try {
    return isHevcProbe((await Svc.ProbeVideo(path)) as { codec?: string; format?: string; has_video?: boolean })
  } catch {
    return false
  }
}

async function prompt(): Promise<void> {
  if (hevcPlayable() || hevcInstalled.value || declined || promptOpen || hevcInstalling.value) return
  promptOpen = true
  try {
    const ok = await confirm({
      title: '该高清视频无法播放',
      description: '视频为 HEVC/H.265 编码，当前系统缺少高清解码组件。安装后重启软件即可正常预览。',
      confirmText: '立即安装',
      cancelText: '暂不安装',
    })
    if (ok) await installHevc()
    else declined = true
  } finally {
    promptOpen = false
  }
}

/** A thumbnail's video looks undecodable: probe it once and maybe prompt. */
export function suspectVideo(path: string): void {
  if (!path || probed.has(path)) return
  probed.add(path)
  chain = chain.then(async () => {
    if (await probe(path)) await prompt()
  })
}
