import { describe, expect, it } from 'vitest'
import { toFinishedWork, toTask } from '@/lib/clip/client'
import { cardButtons } from '@/lib/clip/actions'
import { artefactChips, durationText, musicText, packageLabel, pictureText, styleText } from '@/lib/clip/display'

const task = (over: Record<string, unknown> = {}) =>
  toTask({ id: 7, clip_type: 'commentary', status: 'SUCCESS', title: 't', script_ready: true, ...over })

const layout = (t: ReturnType<typeof task>) => {
  const b = cardButtons(t)
  return {
    primary: b.primary?.label ?? null,
    secondary: b.secondary.map((a) => a.label),
    menu: Object.fromEntries(b.menu.map((g) => [g.label, g.items.map((a) => a.label)])),
  }
}

describe('task card buttons', () => {
  it('lay the actions out as primary, secondary and menu', () => {
    // A finished task with everything: packaging leads, re-export alone beside it, the folder in the menu.
    expect(layout(task({ path: '/o/a.mp4', project_ready: true }))).toEqual({
      primary: '后期包装',
      secondary: ['重新导出'],
      menu: {
        产物: ['打开文件夹', '复制到桌面', '导出剪映草稿', '发布'],
        编辑: ['脚本编辑', '编辑参数'],
        记录: ['重命名', '查看详情', '删除任务'],
      },
    })
    expect(layout(task({ path: '/o/a.mp4', post: { ready: true, path: '/o/p.mp4' } })).primary).toBe('重新包装')
    // A running post job leaves only its cancel and the detail.
    expect(layout(task({ status: 'READY', path: '/o/a.mp4', post: { status: 'RUNNING', progress: 40 } }))).toEqual({
      primary: '取消包装',
      secondary: [],
      menu: { 记录: ['查看详情'] },
    })
    // Editing the script is a quick action only right after the script arrives.
    expect(layout(task({ status: 'GENOK' }))).toMatchObject({ primary: '导出视频', secondary: ['脚本编辑'] })
    expect(layout(task({ status: 'VOICEFAIL' })).secondary).toEqual([])
    // Without any quick action the first action leads; actions without a menu group and no button are left out.
    expect(layout(task({ status: 'GENFAIL' }))).toEqual({
      primary: '重新生成文案',
      secondary: [],
      menu: { 编辑: ['编辑参数'], 记录: ['查看详情', '删除任务'] },
    })
    expect(layout(task({ status: 'GENFAIL', clip_type: 'highlight' })).primary).toBe('重新挑选片段')
    expect(layout(task({ status: 'WHAT' }))).toEqual({ primary: null, secondary: [], menu: {} })
    // Publishing is shown, not offered.
    const publish = cardButtons(task({ path: '/o/a.mp4' })).menu.flatMap((g) => g.items).find((a) => a.id === 'publish')
    expect(publish?.soon).toBe(true)
  })
})

describe('artefact chips', () => {
  const states = (over: Record<string, unknown>) =>
    artefactChips(task(over)).map((c) => `${c.label}:${c.state}${c.progress !== undefined ? `:${c.progress}` : ''}`)

  it.each([
    [{ status: 'INIT', script_ready: false }, ['文案:pending', '工程:pending', '成片:pending']],
    [{ status: 'GENING', script_ready: false }, ['文案:running', '工程:pending', '成片:pending']],
    [{ status: 'GENFAIL', script_ready: false }, ['文案:failed', '工程:pending', '成片:pending']],
    [{ status: 'GENOK', clip_type: 'highlight' }, ['片段:done', '工程:pending', '成片:pending']],
    [{ status: 'VOICEOK' }, ['文案:done', '工程:running', '成片:pending']],
    [{ status: 'COMPOUND', project_ready: true, progress: 42 }, ['文案:done', '工程:done', '成片:running:42']],
    [{ status: 'READY', project_ready: true }, ['文案:done', '工程:done', '成片:pending']],
    [{ status: 'READY', project_ready: true, path: '/o/a.mp4' }, ['文案:done', '工程:done', '成片:stale']],
    [{ status: 'SUCCESS', project_ready: true, path: '/o/a.mp4' }, ['文案:done', '工程:done', '成片:done']],
    [{ status: 'VOICEFAIL', path: '/o/a.mp4' }, ['文案:done', '工程:failed', '成片:pending']],
    [{ status: 'FAIL', path: '/o/a.mp4' }, ['文案:done', '工程:failed', '成片:failed']],
    [{ status: 'FAIL' }, ['文案:done', '工程:failed', '成片:pending']],
  ])('%o gives %o', (over, want) => {
    expect(states(over)).toEqual(want)
  })
})

describe('task display texts', () => {
  it('label the output version and its duration', () => {
    expect(packageLabel(task())).toBe('')
    expect(packageLabel(task({ path: '/o/a.mp4', post: { status: 'RUNNING', progress: 40 } }))).toBe('包装中 40%')
    expect(packageLabel(task({ path: '/o/a.mp4', post: { status: 'FAIL' } }))).toBe('包装失败')
    expect(packageLabel(task({ path: '/o/a.mp4', post: { status: 'STALE' } }))).toBe('净剪版')
    expect(packageLabel(task({ path: '/o/a.mp4', post: { ready: true, status: 'SUCCESS', path: '/o/p.mp4' } }))).toBe('包装版')
    // A new package that failed leaves the earlier packaged video the output.
    expect(packageLabel(task({ path: '/o/a.mp4', post: { ready: true, status: 'FAIL', path: '/o/p.mp4' } }))).toBe('包装版')
    // A package made again shows its work while the earlier one stays the output.
    expect(packageLabel(task({ path: '/o/a.mp4', post: { ready: true, status: 'RUNNING', progress: 41, path: '/o/p.mp4' } }))).toBe('包装中 41%')
    expect(packageLabel(task({ path: '/o/a.mp4', post: { ready: true, status: 'PENDING', path: '/o/p.mp4' } }))).toBe('包装排队中')
    expect(packageLabel(task({ path: '/o/a.mp4', post: { status: 'PENDING' } }))).toBe('包装排队中')
    expect(durationText(task({ path: '/o/a.mp4', duration: 75, post: { ready: true, path: '/o/p.mp4', duration: 80 } }))).toBe('1分20秒')
    expect(durationText(task({ path: '/o/a.mp4', duration: 75 }))).toBe('1分15秒')
    expect(durationText(task({ estimated_seconds: 3700 }))).toBe('约1小时1分40秒')
    expect(durationText(task())).toBe('—')
  })

  it.each([
    [{ stylePrompt: '  悬疑紧张，节奏明快的解说风格。后面不看' }, 'commentary', '悬疑紧张，节奏明快的解说…'],
    [{ stylePrompt: '轻松；幽默' }, 'commentary', '轻松'],
    [{}, 'highlight', '默认'],
    [{ focus: ['hook', 'twist'] }, 'commentary', '钩子开场 / 反转悬念'],
    [{ focus: ['hook', 'twist', 'theme'] }, 'commentary', '钩子开场 / 反转悬念 …'],
    [{ commentaryMode: 'mixed' }, 'commentary', '原声混合'],
    [{}, 'commentary', '纯解说'],
  ])('style of %o (%s) reads %s', (config, type, want) => {
    expect(styleText(task({ config, clip_type: type }))).toBe(want)
  })

  it('name the music and the picture settings', () => {
    expect(musicText(task({ config: { bgm: '/home/u/音乐/夜曲.mp3' } }))).toBe('夜曲.mp3')
    expect(musicText(task())).toBe('—')
    expect(pictureText(task())).toBe('跟随原视频')
    expect(pictureText(task({ config: { resolution: '1080p', fps: 30 } }))).toBe('1080P / 30 fps')
    expect(pictureText(task({ config: { resolution: '4k' } }))).toBe('4K / 跟随原视频')
  })

  it('turn a task into a finished-work card', () => {
    expect(toFinishedWork(task({ path: '/o/a.mp4', duration: 65, source_title: '原片', config: { voiceName: '晓晨' } }))).toEqual({
      id: '7',
      title: 't',
      cover: '/o/a.mp4',
      duration: '1分5秒',
      voice: '晓晨',
      source: '原片',
      categoryLabel: '智能解说',
    })
    expect(toFinishedWork(task({ clip_type: 'other' }))).toMatchObject({ duration: '—', voice: '—', source: '素材已删除', categoryLabel: '智能解说' })
  })
})
