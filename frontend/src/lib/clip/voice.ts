/**
 * Narration synthesis for the project editor: the parameters a voice clip was made
 * with, and one call to the clip-task service's voice synthesis.
 */
import { ref } from 'vue'
import { toast } from 'vue-sonner'
import { ClipTask } from '@/lib/bindings.gen'
import { toUserMessage } from '@/lib/errors'
import { assetOf, type Raw } from './project'

export interface VoiceParams {
  voiceId: number
  voiceType: number
  speed: number
  text: string
}

export interface SynthesizedVoice {
  path: string
  /** Seconds. */
  duration: number
}

/** How a clip's voice was synthesised, or null when its asset holds no synthesis record. */
export function voiceParamsOf(doc: Raw, clip: Raw | null | undefined): VoiceParams | null {
  const tts = assetOf(doc, clip ?? undefined)?.tts
  if (!clip || !tts || typeof tts !== 'object') return null
  const speed = Number(tts.speed)
  return {
    voiceId: Number(tts.voiceId) || 0,
    voiceType: Number(tts.voiceType) || 1,
    speed: speed > 0 ? speed : 1,
    text: String(tts.text || clip.text || '').trim(),
  }
}

type Synth = (text: string, voiceId: number, voiceType: number, speed: number) => Promise<any>

/**
 * Synthesis with a `pending` marker (the clip id, or "raw"). Each call answers the
 * file or null; a refusal or failure has been shown to the user already.
 */
export function useVoiceSynth(call: Synth = (...a) => ClipTask.SynthesizeVoice(...a)) {
  const pending = ref<string | null>(null)

  async function run(tag: string, p: Omit<VoiceParams, 'text'>, text: string): Promise<SynthesizedVoice | null> {
    if (!text) {
      toast.warning('解说文案为空，无法合成语音')
      return null
    }
    pending.value = tag
    try {
      const a = await call(text, p.voiceId, p.voiceType, p.speed)
      const path = typeof a?.path === 'string' ? a.path : ''
      const duration = Number(a?.duration) || 0
      if (!path || !(duration > 0)) throw new Error('语音合成未返回有效文件')
      return { path, duration }
    } catch (e) {
      toast.error(toUserMessage(e, '语音合成失败'))
      return null
    } finally {
      if (pending.value === tag) pending.value = null
    }
  }

  return {
    pending,
    /** A voice clip again, with its own parameters and optionally a new text. */
    synthesize(doc: Raw, clip: Raw, text?: string): Promise<SynthesizedVoice | null> {
      const p = voiceParamsOf(doc, clip)
      if (!p) {
        toast.error('该片段没有配音信息，无法重新合成')
        return Promise.resolve(null)
      }
      return run(String(clip.id), p, text !== undefined ? text.trim() : p.text)
    },
    synthesizeRaw(text: string, p: Omit<VoiceParams, 'text'>): Promise<SynthesizedVoice | null> {
      return run('raw', p, text.trim())
    },
  }
}
