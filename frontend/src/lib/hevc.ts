/**
 * Whether the web view plays HEVC (H.265) video, and the installation of the decoder
 * component; shared by the preferences dialog and the material previews.
 */
import { ref } from 'vue'
import { toast } from 'vue-sonner'
import { Settings } from './bindings.gen'
import { toUserMessage } from './errors'

const CODECS = ['hvc1.1.6.L93.B0', 'hev1.1.6.L93.B0', 'hvc1', 'hev1']

let playable: boolean | null = null

/** Asked once (until an installation): any positive answer for the four MP4 codec strings. */
export function hevcPlayable(): boolean {
  if (playable !== null) return playable
  playable = false
  try {
    const media = (globalThis as { MediaSource?: { isTypeSupported?: (t: string) => boolean } }).MediaSource
    const video = typeof document !== 'undefined' ? document.createElement('video') : null
    for (const codec of CODECS) {
      const type = `video/mp4; codecs="${codec}"`
      if (media?.isTypeSupported?.(type) || (video && video.canPlayType(type) !== '')) {
        playable = true
        break
      }
    }
  } catch {
    playable = false
  }
  return playable
}

/** The component was installed during this page load. */
export const hevcInstalled = ref(false)
export const hevcInstalling = ref(false)

/** Runs the installation with its loading and result toasts; whether it succeeded. */
export async function installHevc(): Promise<boolean> {
  if (hevcInstalling.value) return false
  hevcInstalling.value = true
  const id = toast.loading('正在安装高清组件…')
  try {
    await Settings.InstallHEVCComponent()
    hevcInstalled.value = true
    playable = null
    toast.success('高清组件安装成功', { id, description: '请重启软件后生效' })
    return true
  } catch (err) {
    toast.error(toUserMessage(err, '安装高清组件失败'), { id })
    return false
  } finally {
    hevcInstalling.value = false
  }
}
