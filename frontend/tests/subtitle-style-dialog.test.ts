// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp, defineComponent, h, nextTick, ref } from 'vue'

// The frame grab never answers: the stage is looked at before any frame picture has loaded.
const Video = vi.hoisted(() => ({ ExtractFrame: vi.fn(() => new Promise(() => {})) }))
const PostTemplate = vi.hoisted(() => ({ ListMotionPresets: vi.fn(async () => []) }))
const Font = vi.hoisted(() => ({ ListFonts: vi.fn(async () => []) }))
vi.mock('@/lib/bindings.gen', () => ({ Video, PostTemplate, Font }))

import SubtitleStyleDialog from '@/components/post/SubtitleStyleDialog.vue'

type Canvas = { width: number; height: number } | null
type Material = { path: string; duration: number; width?: number; height?: number } | null

async function openDialog(canvas: Canvas, material: Material) {
  const dialog = ref<InstanceType<typeof SubtitleStyleDialog> | null>(null)
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp(defineComponent({ render: () => h(SubtitleStyleDialog, { ref: dialog, canvas }) }))
  app.mount(el)
  dialog.value!.open({ mode: 'burn', style: { size: 60 } }, material)
  await nextTick()
  await nextTick()
  const stage = document.querySelector<HTMLElement>('[data-testid=subtitle-stage]')!
  const hint = [...document.querySelectorAll('p')].find((p) => p.textContent?.startsWith('ffmpeg 字号'))!
  return { stage, hint: hint.textContent ?? '', unmount: () => (app.unmount(), el.remove()) }
}

afterEach(() => {
  document.body.innerHTML = ''
})

describe('subtitle-style dialog preview', () => {
  it.each<[string, Canvas, Material, string, string]>([
    // The portrait material's own shape, while its frame is being grabbed.
    ['a portrait material without a canvas', null, { path: '/v/竖屏.mp4', duration: 30, width: 720, height: 1280 }, '720 / 1280', '成片 40；'],
    ['the canvas over the material', { width: 1920, height: 1080 }, { path: '/v/竖屏.mp4', duration: 30, width: 720, height: 1280 }, '1920 / 1080', '成片 60；'],
    ['a material whose record has no size', null, { path: '/v/a.mp4', duration: 30, width: 0, height: 0 }, '16 / 9', '成片 60；'],
    ['no material and no canvas', null, null, '16 / 9', '成片 60；'],
  ])('%s', async (_, canvas, material, aspect, burned) => {
    const { stage, hint, unmount } = await openDialog(canvas, material)
    expect(stage.style.aspectRatio.replace(/\s+/g, ' ')).toBe(aspect)
    expect(hint).toContain(burned)
    unmount()
  })

  it('the frame picture, once loaded, gives the stage its shape', async () => {
    // A phone video stored on its side: the record tells the stored size, the frame shows it upright.
    Video.ExtractFrame.mockResolvedValueOnce({ frame_path: '/tmp/frame_3.00s.jpg' } as never)
    const { stage, unmount } = await openDialog(null, { path: '/v/侧放.mp4', duration: 30, width: 1920, height: 1080 })
    expect(stage.style.aspectRatio.replace(/\s+/g, ' ')).toBe('1920 / 1080')
    await vi.waitFor(() => expect(stage.querySelector('img')).not.toBeNull())
    const img = stage.querySelector('img')!
    Object.defineProperties(img, { naturalWidth: { value: 1080 }, naturalHeight: { value: 1920 } })
    img.dispatchEvent(new Event('load'))
    await nextTick()
    expect(stage.style.aspectRatio.replace(/\s+/g, ' ')).toBe('1080 / 1920')
    unmount()
  })
})
