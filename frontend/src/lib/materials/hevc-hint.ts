/**
 * The HEVC hint of material videos (thumbnails and the detail sheet): a video that fails
 * to show a picture is probed (one probe at a time across the page, at most once per
 * path); for an HEVC file the user is offered the decoder component, unless it is
 * playable, installed or declined since the UI started.
 */
import type { Ref } from 'vue'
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

/**
 * The playback watchdog of one material video element: its handlers for the element's
 * error, loadeddata and playing events report a video that shows no picture (an error
 * without code or with code 3 or 4, data with a width of 0, or 3 s after playing starts
 * still no width, no rendered frame or no decoded byte while visible and playing).
 * `stop` cancels a pending check; call it when the element goes.
 */
export function playbackWatchdog(video: Ref<HTMLVideoElement | null>, path: () => string) {
  let timer: ReturnType<typeof setTimeout> | null = null
  const stop = (): void => {
    if (timer) clearTimeout(timer)
    timer = null
  }
  return {
    onError(): void {
      const code = video.value?.error?.code
      if (code === undefined || code === 3 || code === 4) suspectVideo(path())
    },
    onLoadedData(): void {
      if (video.value && video.value.videoWidth === 0) suspectVideo(path())
    },
    onPlaying(): void {
      stop()
      timer = setTimeout(() => {
        timer = null
        const v = video.value as (HTMLVideoElement & { webkitDecodedByteCount?: number }) | null
        if (!v || document.hidden || v.paused || v.ended) return
        const quality = v.getVideoPlaybackQuality?.()
        const noFrames = quality ? quality.totalVideoFrames === 0 : false
        const noBytes = typeof v.webkitDecodedByteCount === 'number' && v.webkitDecodedByteCount === 0
        if (v.videoWidth === 0 || noFrames || noBytes) suspectVideo(path())
      }, 3000)
    },
    stop,
  }
}
