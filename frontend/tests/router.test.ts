import { describe, expect, it } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { routes } from '@/router'

async function land(path: string) {
  const router = createRouter({ history: createMemoryHistory(), routes })
  await router.push(path)
  return router.currentRoute.value
}

// The first landing on a page compiles it and all it imports, seconds on a busy machine.
describe('routes', { timeout: 30_000 }, () => {
  it.each([
    ['/', 'dashboard'],
    ['/nothing', 'dashboard'],
    ['/tasks/x/y/z', 'dashboard'],
    ['/materials', 'materials'],
    ['/frame-templates', 'frame-templates'],
  ])('%s lands on %s', async (path, name) => {
    expect((await land(path)).name).toBe(name)
  })

  it('gives pages their title, group and arguments', async () => {
    const console = await land('/tasks/42/console')
    expect(console.meta).toMatchObject({ title: '剪辑控制台', group: '工作区' })
    const consoleProps = console.matched.at(-1)!.props.default as (r: typeof console) => unknown
    expect(consoleProps(console)).toEqual({ taskId: 42 })

    const editor = await land('/frame-templates/t-1/edit')
    expect(editor.meta).toMatchObject({ title: '编辑模板', group: '后期制作' })
    expect((editor.matched.at(-1)!.props.default as (r: typeof editor) => unknown)(editor)).toEqual({ id: 't-1' })

    expect((await land('/help')).meta).toMatchObject({ title: '帮助中心', group: '帮助与支持', description: '视频与图文教程，快速上手Corvanta' })
  })
})
