// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, defineComponent, h, nextTick, reactive, type Component } from 'vue'
import { toast } from 'vue-sonner'
import MaterialCard from '@/components/materials/MaterialCard.vue'
import MaterialListRow from '@/components/materials/MaterialListRow.vue'
import MaterialsStatsStrip from '@/components/materials/MaterialsStatsStrip.vue'
import MaterialThumb from '@/components/materials/MaterialThumb.vue'
import { countAt } from '@/lib/count-up'
import { registerClipDialog } from '@/lib/clip-dialog'
import { startNewClip } from '@/lib/clip/new-clip'
import type { Material, MaterialStats } from '@/lib/materials/types'

function mount(component: Component, props: Record<string, unknown>) {
  const el = document.createElement('div')
  document.body.appendChild(el)
  const app = createApp(defineComponent({ render: () => h(component, props) }))
  app.mount(el)
  return { el, unmount: () => (app.unmount(), el.remove()) }
}

function material(over: Partial<Material> = {}): Material {
  return {
    id: 5, title: '雨夜', class_id: 0, class: '', type: 1, remarks: '', tags: ['夜景', '城市'], path: '/v/a.mp4',
    managed: false, file_size: 2048, width: 1920, height: 1080, duration: 65, parse_type: 1, parse_status: 1,
    parse_msg: '', parse_progress: 40, summary: '', total: 0, created_at: '', ...over,
  } as Material
}

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

describe('materials statistics strip', () => {
  it('counts from the shown figure to the new one, easing out, and lands on it exactly', () => {
    const table: Array<[number, number, number, number]> = [
      // from, to, elapsed ms, shown
      [0, 100, 0, 0],
      [0, 100, 300, 88],
      [0, 100, 600, 100],
      [0, 100, 5000, 100],
      [80, 20, 300, 28],
      [7, 7, 100, 7],
      [0, 9, -5, 0],
    ]
    for (const [from, to, elapsed, shown] of table) expect([from, to, elapsed, countAt(from, to, elapsed, 600)]).toEqual([from, to, elapsed, shown])
    expect(countAt(3, 40, 0, 0)).toBe(40)
  })

  it('the strip shows the figures counting up after a change', async () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'performance'] })
    const stats = reactive<MaterialStats>({ total: 0, parsed: 0, parsing: 0, pending: 0, failed: 0 })
    const { el } = mount(MaterialsStatsStrip, { stats })
    const figures = () => [...el.querySelectorAll('p.tabular-nums')].map((p) => Number(p.textContent))
    expect(figures()).toEqual([0, 0, 0, 0])
    Object.assign(stats, { total: 200, parsed: 120, pending: 80 })
    await nextTick()
    vi.advanceTimersByTime(250)
    await nextTick()
    const mid = figures()
    expect(mid[0]).toBeGreaterThan(0)
    expect(mid[0]).toBeLessThan(200)
    vi.advanceTimersByTime(1000)
    await nextTick()
    expect(figures()).toEqual([200, 120, 0, 80])
  })
})

describe('material cards and rows', () => {
  it('a list row adds the parse progress and "重新解析"; the grid card shows the duration on the picture', () => {
    const props = { material: material(), pending: false, selecting: false, selectable: false, selected: false }
    const row = mount(MaterialListRow, props).el
    const card = mount(MaterialCard, props).el
    expect(row.querySelector('.bg-blue-500')?.getAttribute('style')).toContain('width: 40%')
    expect(card.querySelector('.bg-blue-500')).toBeNull()
    for (const el of [row, card]) {
      expect([...el.querySelectorAll('span.rounded.bg-muted')].map((t) => t.textContent)).toEqual(['夜景', '城市'])
      expect(el.querySelector('[data-testid=material-parse]')?.textContent?.trim()).toBe('解析中…')
    }
  })
})

describe('material thumbnails', () => {
  beforeEach(() => {
    // The thumbnail loads once it comes near the visible area; here it is there at once.
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        constructor(private cb: (e: Array<{ isIntersecting: boolean }>) => void) {}
        observe() {
          this.cb([{ isIntersecting: true }])
        }
        disconnect() {}
      },
    )
  })

  it('a loading picture shows a shimmer and a spinner until its first frame', async () => {
    const { el } = mount(MaterialThumb, { path: '/v/a.mp4' })
    await nextTick()
    const loading = el.querySelector('[data-testid=thumb-loading]')
    expect(loading?.querySelector('.shimmer')).not.toBeNull()
    expect(loading?.querySelector('.animate-spin')).not.toBeNull()
    el.querySelector('video')!.dispatchEvent(new Event('loadeddata'))
    await nextTick()
    expect(el.querySelector('[data-testid=thumb-loading]')).toBeNull()
  })
})

describe('tasks page: a new clip', () => {
  it('commentary opens the clip dialog; another kind names itself and points to commentary', () => {
    const opened: unknown[] = []
    const unregister = registerClipDialog((r) => opened.push(r))
    startNewClip()
    expect(opened).toEqual([undefined])
    const before = toast.getHistory().length
    for (const [kind, title] of [
      ['script', '发起新剪辑：文案成片'],
      ['highlight', '发起新剪辑：高光剪辑'],
    ]) {
      startNewClip(kind)
      expect(toast.getHistory().at(-1)).toMatchObject({ title, description: '该模式配置页正在开发中，可先使用智能解说' })
    }
    expect(toast.getHistory().length).toBe(before + 2)
    expect(opened).toHaveLength(1)
    unregister()
  })
})

describe('import dialog class', () => {
  it('starts each opening with the first class, also when the classes arrive while it is open', async () => {
    const { createPinia, setActivePinia } = await import('pinia')
    const { categories } = await import('@/lib/materials/state')
    const { default: AddMaterialDialog } = await import('@/components/materials/AddMaterialDialog.vue')
    const pinia = createPinia()
    setActivePinia(pinia)
    categories.value = []
    const state = reactive({ open: false })
    const el = document.createElement('div')
    document.body.appendChild(el)
    const app = createApp(
      defineComponent({
        render: () => h(AddMaterialDialog, { open: state.open, 'onUpdate:open': (v: boolean) => (state.open = v) }),
      }),
    )
    app.use(pinia)
    app.mount(el)
    const select = () => document.querySelector<HTMLSelectElement>('select[aria-label="选择分类"]')

    state.open = true
    await nextTick()
    await nextTick()
    expect(select()?.value).toBe('')
    categories.value = [
      { id: 4, name: '电影解说', count: 0 },
      { id: 5, name: '纪录片', count: 0 },
    ]
    await nextTick()
    await nextTick()
    expect(select()?.value).toBe('电影解说')

    // A choice lasts while the dialog is open; the next opening starts over.
    select()!.value = '纪录片'
    select()!.dispatchEvent(new Event('change'))
    await nextTick()
    state.open = false
    await nextTick()
    state.open = true
    await nextTick()
    await nextTick()
    expect(select()?.value).toBe('电影解说')
    app.unmount()
  })
})
