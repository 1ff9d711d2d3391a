/**
 * Narration synthesis for the script editor's rows: one row at a time or every
 * narrated row in turn, written into the project through the project editor (project
 * mode) or only measured (script mode).
 */
import { ref, type Ref } from 'vue'
import { toast } from 'vue-sonner'
import type { ProjectEditor } from './editor'
import { findClip, secToUs, type Raw } from './project'
import type { Row } from './script-rows'
import type { useVoiceSynth, VoiceParams } from './voice'

export interface RowVoiceContext {
  mode: Ref<'script' | 'project'>
  project: Ref<Raw | null>
  editor: ProjectEditor
  synth: ReturnType<typeof useVoiceSynth>
  /** The task's own voice, or null when it has none. */
  taskVoice: () => Omit<VoiceParams, 'text'> | null
  /** Reads a row back from the project after a change. */
  reread: (key: string) => void
  play: (path: string) => void
}

export function useRowVoices(ctx: RowVoiceContext) {
  /** The key of the row being synthesised, or null. */
  const synthRow = ref<string | null>(null)
  /** Progress of a run over every row, or null. */
  const batch = ref<{ done: number; total: number } | null>(null)

  function written(r: Row, path: string, title: string, quiet: boolean): true {
    ctx.reread(r.key)
    if (!quiet) {
      ctx.play(path)
      toast.success(title, { description: '保存工程后导出生效' })
    }
    return true
  }

  /** Synthesises one row's narration; whether it worked. `quiet` leaves out playing and the success note. */
  async function resynthRow(r: Row, quiet = false): Promise<boolean> {
    if (r.ost) {
      toast.warning('原声片段没有解说配音，先转为解说')
      return false
    }
    if (!r.text.trim()) {
      toast.warning('请先填写解说文案')
      return false
    }
    const params = ctx.taskVoice()
    if ((ctx.mode.value === 'script' || !r.voiceClipId) && !params) {
      toast.error('任务没有可用的配音音色')
      return false
    }
    synthRow.value = r.key
    try {
      if (ctx.mode.value === 'script') {
        const got = await ctx.synth.synthesizeRaw(r.text, params!)
        if (!got) return false
        r.voiceDuration = got.duration
        if (!quiet) {
          ctx.play(got.path)
          toast.success('配音已合成', { description: '重新生成语音或重新剪辑后生效' })
        }
        return true
      }
      const p = ctx.project.value!
      if (r.voiceClipId) {
        const voice = findClip(p, r.voiceClipId)?.clip
        if (!voice) {
          toast.error('找不到对应的配音片段')
          return false
        }
        const got = await ctx.synth.synthesize(p, voice, r.text)
        if (!got) return false
        ctx.editor.setTtsText(r.voiceClipId, r.text.trim())
        if (!ctx.editor.applyVoiceRegenAndFit(r.voiceClipId, got.path, secToUs(got.duration))) {
          toast.error('写回配音失败')
          return false
        }
        return written(r, got.path, '配音已重新合成', quiet)
      }
      const got = await ctx.synth.synthesizeRaw(r.text, params!)
      if (!got) return false
      const id = ctx.editor.addVoiceToMain(r.mainClipId!, { path: got.path, duration: secToUs(got.duration), text: r.text.trim(), ...params! })
      if (!id) {
        toast.error('创建配音失败')
        return false
      }
      return written(r, got.path, '配音已生成', quiet)
    } finally {
      synthRow.value = null
    }
  }

  /**
   * Synthesises every narrated row of the project in turn; a row that fails is counted
   * and the run goes on. Null when there was nothing to do.
   */
  async function resynthAll(rows: () => Row[]): Promise<{ count: number; failed: number } | null> {
    const keys = rows()
      .filter((r) => !r.ost && r.text.trim())
      .map((r) => r.key)
    if (!keys.length) {
      toast.warning('没有可合成的解说分镜')
      return null
    }
    if (!ctx.taskVoice()) {
      toast.error('任务没有可用的配音音色')
      return null
    }
    batch.value = { done: 0, total: keys.length }
    let failed = 0
    try {
      for (const key of keys) {
        const r = rows().find((x) => x.key === key)
        if (!r || !(await resynthRow(r, true))) failed++
        batch.value = { done: batch.value.done + 1, total: keys.length }
      }
    } finally {
      batch.value = null
    }
    return { count: keys.length, failed }
  }

  return { synthRow, batch, resynthRow, resynthAll }
}
