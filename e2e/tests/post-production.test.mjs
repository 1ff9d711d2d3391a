// Post-production in a real browser against devcloud, as a new user meets it: a frame
// template created from the library, a text field edited visually and in the source, saved
// and given a preview picture, exported and imported; then a task's post-production dialog
// choosing that template (its texts written by the task's script model), burned subtitles
// with a style and a mask band drawn over a frame of the material; the console's own subtitle
// and mask editors; and finally post-production run from the task's dialog, its packaged
// video playing in the task detail.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { callBinding, waitForToast, waitForWorkbench } from '../steps.mjs'

let sandbox, stack, devcloud, app, browser, page, footage, templateId, taskId

function makeVideo(path, seconds) {
  mkdirSync(dirname(path), { recursive: true })
  execFileSync('ffmpeg', [
    '-v', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=15',
    '-f', 'lavfi', '-i', 'sine=frequency=440',
    '-t', String(seconds), '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest',
    path,
  ])
}

before(async () => {
  sandbox = makeSandbox('post-production')
  footage = join(sandbox.root, 'footage')
  makeVideo(join(footage, '原片.mp4'), 8)
  stack = await startStack(sandbox)
  ;({ devcloud, app, browser } = stack)
  page = await browser.newPage()
  page.on('pageerror', (e) => console.log('PAGEERROR', e.message))
  await page.goto(app.startUrl)
  await waitForWorkbench(page)
  await page.getByTestId('auth-dialog').waitFor()
  await page.getByLabel('手机号码').fill('13800000000')
  await page.getByLabel('登录密码').fill('corvanta-demo')
  await Promise.all([page.waitForEvent('load', { timeout: 15000 }), page.getByRole('button', { name: '登 录' }).click()])
  await page.getByTestId('account-menu').waitFor({ timeout: 30000 })
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

const toast = (text) => waitForToast(page, text)

const call = (service, method, ...args) => callBinding(page, service, method, ...args)

async function cloud(method, path, body) {
  const r = await fetch(`${devcloud.url}${path}`, { method, body: body && JSON.stringify(body) })
  assert.ok(r.ok, `${method} ${path}: ${r.status}`)
}

const frame = () => page.frameLocator('iframe[title="模板画布"]')

/** Opens a task's post-production dialog: a button of its card, or an entry of its menu. */
async function openPackage(card) {
  const direct = card.locator('button[data-action="package"]')
  if (await direct.count()) return direct.click()
  await card.getByTestId('task-more').click()
  await page.getByTestId('task-menu').locator('[data-action="package"]').click()
}

test('a template is created in the library, edited visually and in the source, saved and previewed', async () => {
  await page.getByRole('link', { name: /框架模板库/ }).first().click()
  await page.getByTestId('frame-templates-page').waitFor()
  await page.getByTestId('new-template').click()
  const create = page.getByTestId('template-create')
  await page.getByTestId('create-submit').click()
  await create.getByText('请输入模板名称').waitFor()
  await create.getByLabel('模板名称').fill('新闻评论边框')
  await create.getByRole('button', { name: '横屏 1920×1080' }).click()
  await page.getByTestId('create-submit').click()
  await toast('模板已创建')
  await page.getByTestId('template-editor').waitFor()
  templateId = decodeURIComponent(page.url().match(/frame-templates\/([^/]+)\/edit/)[1])
  await frame().locator('[data-ft-var="title"]').waitFor()

  // Visually: the title dragged 40 px down and its default changed in the variables tab.
  const title = frame().locator('.title')
  const box = await page.getByTestId('canvas-input').boundingBox()
  const t = await title.boundingBox()
  // The frame is scaled; its box is in page pixels already.
  const x = t.x + t.width / 2
  const y = t.y + t.height / 2
  // A press without a move selects the element and changes nothing.
  await page.mouse.click(x, y)
  await page.getByTestId('element-tree').getByRole('button', { name: 'div.title' }).and(page.locator('.text-primary')).waitFor()
  assert.equal(await page.getByTestId('dirty').count(), 0)
  await page.mouse.move(x, y)
  await page.mouse.down()
  await page.mouse.move(x, y + 20, { steps: 4 })
  await page.mouse.up()
  assert.ok(box.width > 0)
  await page.getByTestId('dirty').waitFor()
  await page.getByRole('tab', { name: '变量' }).click()
  await page.getByTestId('variable-panel').locator('[data-var="title"]').click()
  await page.getByTestId('variable-panel').getByLabel('默认值', { exact: true }).fill('今日头条')
  await frame().locator('[data-ft-var="title"]', { hasText: '今日头条' }).waitFor()
  // A bad name is refused with the naming rule.
  await page.getByLabel('变量名').fill('1abc')
  await page.getByRole('button', { name: '插入到选中元素' }).click()
  await page.getByTestId('add-error').getByText('变量名需以字母或下划线开头').waitFor()
  await page.getByTestId('template-save').click()
  await toast('模板已保存')
  let source = await call('PostTemplate', 'GetPostTemplateSource', templateId)
  assert.match(source.html, /\{\{title=今日头条\}\}/)
  assert.match(source.html, /\{\{text=在此输入正文内容\}\}/)
  assert.match(source.html, /src="\{\{image\}\}"/)
  assert.match(source.html, /<div class="title"[^>]*style="[^"]*position: relative[^"]*top: \d+px/)
  assert.doesNotMatch(source.html, /data-ft-|localassets/)

  // In the source: the text default rewritten by hand, applied and saved.
  await page.getByTestId('mode-switch').click()
  const area = page.getByLabel('HTML 源码')
  const text = await area.inputValue()
  assert.match(text, /\{\{title=今日头条\}\}/)
  const script = "<script>document.body.setAttribute('data-ran', '1')</script>"
  await area.fill(text.replace('{{text=在此输入正文内容}}', '{{text=源码里写的正文}}').replace('</body>', `${script}</body>`))
  await page.getByRole('button', { name: '应用并预览' }).click()
  await frame().locator('[data-ft-var="text"]', { hasText: '源码里写的正文' }).waitFor()
  // The template's own script never runs in the editor.
  assert.equal(await frame().locator('body[data-ran]').count(), 0)
  await page.getByTestId('template-save').click()
  await toast('模板已保存')
  source = await call('PostTemplate', 'GetPostTemplateSource', templateId)
  assert.match(source.html, /\{\{text=源码里写的正文\}\}/)
  assert.ok(source.html.includes(script))
  assert.match(source.html, /\{\{title=今日头条\}\}/)

  // The preview picture, then seen on the library card.
  await page.getByRole('button', { name: '生成 webp 预览' }).click()
  await toast('预览图已生成')
  await page.getByRole('button', { name: '返回列表' }).first().click()
  await page.getByTestId('frame-templates-page').waitFor()
  await page.getByTestId('size-chip').filter({ hasText: '1920×1080' }).click()
  const card = page.locator(`[data-template-id="${templateId}"]`)
  await card.getByText('新闻评论边框').waitFor()
  await page.waitForFunction(
    (id) => {
      const img = document.querySelector(`[data-template-id="${id}"] img`)
      return img && img.complete && img.naturalWidth > 0
    },
    templateId,
    { timeout: 30000 },
  )
})

test('a task is given the template, burned subtitles with a style and a mask band drawn over its frame', async () => {
  // A material and a task whose narration is ready.
  await page.getByRole('link', { name: /素材库/ }).first().click()
  await page.getByTestId('materials-page').waitFor()
  await page.getByTestId('open-add').click()
  const add = page.getByRole('dialog', { name: '添加素材' })
  await add.getByRole('button', { name: /选择文件夹/ }).click()
  const prompt = page.getByRole('dialog', { name: '选择素材文件夹' })
  await prompt.getByLabel('路径').fill(footage)
  await prompt.getByRole('button', { name: '确定' }).click()
  await add.getByTestId('add-submit').click()
  await toast('已添加 1 个素材')
  await page.getByTestId('material-card').first().getByRole('button', { name: '智能解说' }).click()
  await page.getByTestId('clip-dialog').waitFor()
  await page.waitForFunction(() => document.querySelector('[data-testid=model-select]')?.disabled === false)
  // The submission dialog's post tab holds the same panel.
  await page.getByRole('tab', { name: '后期制作' }).click()
  await page.getByTestId('post-panel').locator('[data-card="template"]').getByText('未启用').waitFor()
  await page.getByLabel('步骤确认').check()
  await page.getByTestId('clip-start').click()
  await toast('已提交智能剪辑任务')
  const { list } = await call('ClipTask', 'ListClipTasks', { Statuses: [], ClipType: '', Keyword: '', Sort: '', Page: 1, Size: 8 })
  taskId = list[0].id

  await page.evaluate(() => (location.hash = '#/tasks'))
  const card = page.locator(`[data-task-id="${taskId}"]`)
  await card.getByTestId('task-status').getByText('分镜已生成').waitFor()
  await openPackage(card)
  const dialog = page.getByRole('dialog', { name: '后期包装' })
  const panel = dialog.getByTestId('post-panel')
  await panel.waitFor()

  // The template: chosen from the gallery, previewed, AI fill answering its error.
  await panel.locator('[data-card="template"]').getByRole('switch').click()
  const gallery = page.getByTestId('template-gallery')
  await gallery.getByRole('tab', { name: /横屏/ }).click()
  await gallery.getByTestId('gallery-card').filter({ hasText: '新闻评论边框' }).click()
  const fill = page.getByTestId('template-fill')
  await fill.getByTestId('template-preview').waitFor({ timeout: 60000 })
  assert.match(await fill.getByTestId('template-preview').getAttribute('src'), /^data:image\/png;base64,/)
  // AI fill through the task's script model: an answer without JSON (twice) is an error
  // shown in the column; a good answer fills the text fields and marks the texts as AI-written.
  await cloud('POST', '/admin/model/script', { turns: [{ text: '没有 JSON' }, { text: '还是没有' }] })
  await fill.getByTestId('ai-fill').click()
  await fill.getByTestId('ai-error').getByText(/生成模板文案失败/).waitFor({ timeout: 30000 })
  await cloud('POST', '/admin/model/script', { turns: [{ text: '{"params":{"title":"春日来信","text":"一段温暖的旅程"}}' }] })
  await fill.getByTestId('ai-fill').click()
  await toast('已生成模板文案')
  await fill.getByText('AI 文案', { exact: true }).waitFor()
  assert.equal(await fill.getByLabel('text', { exact: true }).inputValue(), '一段温暖的旅程')
  assert.equal(await fill.getByTestId('ai-error').count(), 0)
  await page.getByTestId('template-confirm').click()
  await toast('已更新模板')
  await panel.locator('[data-card="template"]').getByText('新闻评论边框').waitFor()

  // Burned subtitles: yellow on black, at the top.
  await panel.locator('[data-card="subtitle"]').getByRole('switch').click()
  await panel.locator('[data-card="subtitle"]').getByRole('button', { name: '字幕设置' }).click()
  const style = page.getByTestId('subtitle-style-dialog')
  await style.getByTitle('黄字黑边').click()
  await style.getByRole('button', { name: '顶部' }).click()
  await style.getByLabel('字号值').fill('9')
  await page.getByTestId('subtitle-message').getByText('字幕字号需在 10–120 之间').waitFor()
  await style.getByLabel('字号值').fill('72')
  await page.getByTestId('subtitle-confirm').click()
  await toast('已更新普通字幕')
  await panel.locator('[data-card="subtitle"]').getByText(/黄字黑边 · .* · 字号 72 · 顶部/).waitFor()
  // Switched off and on again, the subtitles come back as they were.
  await panel.locator('[data-card="subtitle"]').getByRole('switch').click()
  await panel.locator('[data-card="subtitle"]').getByText('未启用').waitFor()
  await panel.locator('[data-card="subtitle"]').getByRole('switch').click()
  await panel.locator('[data-card="subtitle"]').getByText(/黄字黑边 · .* · 字号 72 · 顶部/).waitFor()

  // The mask band drawn over a frame of the material.
  await panel.locator('[data-card="mask"]').getByRole('button', { name: '原字幕遮挡设置' }).click()
  const stage = page.getByTestId('mask-stage')
  await page.waitForFunction(() => {
    const img = document.querySelector('[data-testid=mask-stage] img')
    return img && img.complete && img.naturalWidth === 320
  }, null, { timeout: 30000 })
  const s = await stage.boundingBox()
  await page.mouse.move(s.x + s.width * 0.3, s.y + s.height * 0.1)
  await page.mouse.down()
  await page.mouse.move(s.x + s.width * 0.6, s.y + s.height * 0.2, { steps: 5 })
  await page.mouse.up()
  await page.getByTestId('mask-summary').getByText(/已设置：顶部 (9\.\d|10(\.\d)?)% · 高 (9\.\d|10(\.\d)?)% · 宽 90%/).waitFor()
  // A band narrower than 90 % asks first; declining keeps the dialog, accepting saves it.
  await page.getByRole('slider', { name: '宽度' }).fill('85')
  await page.getByTestId('mask-summary').getByText(/宽 85%$/).waitFor()
  await page.getByTestId('mask-confirm').click()
  const ask = page.getByRole('alertdialog').or(page.getByRole('dialog')).filter({ hasText: '遮挡宽度可能不足' })
  await ask.getByRole('button', { name: '取消' }).click()
  await page.getByTestId('mask-dialog').waitFor()
  await page.getByTestId('mask-confirm').click()
  await ask.getByRole('button', { name: '仍然保存' }).click()
  await toast('已更新原字幕遮挡设置')
  await panel.locator('[data-card="mask"]').getByText(/^顶部 .* · 宽 85% · 高斯模糊$/).waitFor()

  await dialog.getByRole('button', { name: '保存', exact: true }).click()
  await toast('后期配置已保存')
  const task = await call('ClipTask', 'GetClipTask', taskId)
  const post = task.config.post
  assert.equal(post.subtitle.mode, 'burn')
  assert.equal(post.subtitle.style.presetId, 'p3')
  assert.equal(post.subtitle.style.color, '#ffde00')
  assert.equal(post.subtitle.style.position, 'top')
  assert.equal(post.subtitle.style.size, 72)
  assert.equal(post.mask.enabled, true)
  assert.equal(post.mask.regions.length, 1)
  assert.equal(post.mask.regions[0].width, 85)
  assert.equal(post.mask.regions[0].effect, 'gaussian')
  assert.ok(post.mask.referenceTime >= 1 && post.mask.referenceTime <= 4)
  assert.equal(post.template.enabled, true)
  assert.equal(post.template.templateId, templateId)
  assert.equal(post.template.params.title, '春日来信')
  assert.equal(post.template.paramsSource, 'ai')

  // Reopened, the dialog shows what was saved.
  await openPackage(card)
  await panel.locator('[data-card="subtitle"]').getByText(/黄字黑边 · .* · 字号 72 · 顶部/).waitFor()
  await panel.locator('[data-card="template"]').getByText('新闻评论边框').waitFor()
  await panel.locator('[data-card="mask"]').getByText(/· 宽 85% · 高斯模糊$/).waitFor()
  await page.keyboard.press('Escape')
})

test('the template is exported as a package, imported again and the copy deleted', async () => {
  const pkg = join(sandbox.root, 'packages', '新闻评论边框.zip')
  mkdirSync(dirname(pkg), { recursive: true })
  await page.evaluate(() => (location.hash = '#/frame-templates'))
  await page.getByTestId('frame-templates-page').waitFor()
  await page.getByTestId('size-chip').filter({ hasText: '1920×1080' }).click()
  const card = page.locator(`[data-template-id="${templateId}"]`)
  const menu = async (entry) => {
    await card.hover()
    await card.getByRole('button', { name: '模板操作' }).click()
    await page.getByRole('menuitem', { name: entry }).click()
  }

  // A cancelled save dialog shows nothing.
  await menu('导出模板包')
  let prompt = page.getByRole('dialog', { name: '保存文件' })
  await prompt.getByRole('button', { name: '关闭' }).click()
  await page.waitForTimeout(500)
  assert.equal(await page.locator('[data-sonner-toast]', { hasText: '模板包已导出' }).count(), 0)

  await menu('导出模板包')
  prompt = page.getByRole('dialog', { name: '保存文件' })
  await prompt.getByLabel('路径').fill(pkg)
  await prompt.getByRole('button', { name: '确定' }).click()
  await toast('模板包已导出')

  await page.getByRole('button', { name: '导入模板' }).click()
  prompt = page.getByRole('dialog', { name: '选择模板包' })
  await prompt.getByLabel('路径').fill(pkg)
  await prompt.getByRole('button', { name: '确定' }).click()
  await toast('模板已导入')
  await page.getByTestId('template-editor').waitFor()
  const importedId = decodeURIComponent(page.url().match(/frame-templates\/([^/]+)\/edit/)[1])
  const imported = await call('PostTemplate', 'GetPostTemplateSource', importedId)
  assert.match(imported.html, /\{\{title=今日头条\}\}/)

  await page.getByRole('button', { name: '返回列表' }).first().click()
  await page.getByTestId('size-chip').filter({ hasText: '1920×1080' }).click()
  const copy = page.locator(`[data-template-id="${importedId}"]`)
  await copy.hover()
  await copy.getByRole('button', { name: '模板操作' }).click()
  await page.getByRole('menuitem', { name: '删除模板' }).click()
  await page.getByRole('alertdialog').or(page.getByRole('dialog')).filter({ hasText: '删除模板「' }).getByRole('button', { name: '删除' }).click()
  await toast('模板已删除')
  await copy.waitFor({ state: 'detached' })
  const list = await call('PostTemplate', 'ListPostTemplates')
  assert.equal(list.some((t) => t.id === importedId), false)
})

test('the console opens the same subtitle-style dialog without the motion choice, and the mask dialog', async () => {
  const S = 1000000
  const video = join(footage, '原片.mp4')
  const clip = (id, start, dur, extra) => ({ id, timelineStart: start * S, timelineDuration: dur * S, speed: 1, transitionIn: null, transitionOut: null, ...extra })
  const project = {
    schema: 'corvanta.clip.project',
    version: 1,
    timebase: S,
    id: `proj_${taskId}`,
    duration: 4 * S,
    canvas: { width: 320, height: 180, fps: '15/1', sampleRate: 48000, channelLayout: 'stereo', background: '#000000' },
    assets: [{ id: 'mat_1', kind: 'video', source: 'material', path: video, duration: 8 * S, hasAudio: true }],
    tracks: [
      { id: 'track_subtitle', kind: 'subtitle', role: 'subtitle', name: '字幕', enabled: true, locked: false,
        clips: [clip('sub_1', 0, 4, { scriptIndex: 1, sourceIn: 0, sourceOut: 0, text: '开场' })] },
      { id: 'track_video_main', kind: 'video', role: 'main', name: '主视频', enabled: true, locked: false,
        clips: [clip('shot_1', 0, 4, { assetId: 'mat_1', scriptIndex: 1, sourceIn: 0, sourceOut: 4 * S, audio: { enabled: false, volume: 0, fadeIn: 0, fadeOut: 0 }, text: '开场' })] },
    ],
    audioMix: { master: 100, voice: 100, bgm: 30, original: 100 },
    export: { container: 'mp4', videoCodec: 'h264', audioCodec: 'aac', crf: 18, preset: 'medium' },
    extensions: {},
    post: { subtitle: { mode: 'burn' }, mask: { enabled: false } },
  }
  await call('ClipTask', 'SaveClipProject', taskId, 1, JSON.stringify(project), '')
  await page.evaluate((id) => (location.hash = `#/tasks/${id}/console`), taskId)
  await page.getByTestId('console-post').click()
  const post = page.getByTestId('console-post-dialog')

  await post.getByRole('button', { name: '编辑样式' }).click()
  const style = page.getByTestId('subtitle-style-dialog')
  await style.getByText('现成方案').waitFor()
  assert.equal(await style.getByText('字幕方式').count(), 0)
  await style.getByTitle('白字红边').click()
  await page.getByTestId('subtitle-confirm').click()
  await style.waitFor({ state: 'detached' })

  await post.getByRole('button', { name: '编辑遮挡' }).click()
  await page.waitForFunction(() => {
    const img = document.querySelector('[data-testid=mask-stage] img')
    return img && img.complete && img.naturalWidth === 320
  }, null, { timeout: 30000 })
  // The task's saved band comes back on its saved frame time; widened, it needs no question.
  await page.getByTestId('mask-summary').getByText(/宽 85%$/).waitFor()
  await page.getByRole('slider', { name: '宽度' }).fill('95')
  await page.getByTestId('mask-confirm').click()
  await post.getByText('1 个遮挡区域').waitFor()
  await page.keyboard.press('Escape')
  await page.getByTestId('console-save').click()
  await toast('工程已保存')
  const saved = await call('ClipTask', 'GetClipProject', taskId)
  const doc = typeof saved === 'string' ? JSON.parse(saved) : (saved.project ?? saved)
  const parsed = typeof doc === 'string' ? JSON.parse(doc) : doc
  assert.match(JSON.stringify(parsed.tracks.find((t) => t.kind === 'subtitle').style), /#ff1837/i)
  assert.equal(parsed.post.mask.regions.length, 1)
  assert.equal(parsed.post.mask.regions[0].width, 95)
})

test('post-production runs from the task dialog and the packaged video plays', async () => {
  // The finished video first: the project saved above is exported on the desktop.
  await call('ClipTask', 'RunGoal', taskId, 'export')
  for (let i = 0; i < 600; i++) {
    const t = await call('ClipTask', 'GetClipTask', taskId)
    if (t.status === 'SUCCESS' && t.path) break
    assert.notEqual(t.status, 'FAIL', t.msg)
    await new Promise((r) => setTimeout(r, 500))
  }
  await page.evaluate(() => (location.hash = '#/tasks'))
  const card = page.locator(`[data-task-id="${taskId}"]`)
  await card.getByTestId('task-status').getByText(/完成/).waitFor({ timeout: 60000 })

  await openPackage(card)
  const dialog = page.getByRole('dialog', { name: '后期包装' })
  await dialog.getByTestId('post-panel').locator('[data-card="template"]').getByText('新闻评论边框').waitFor()
  await dialog.getByRole('button', { name: '立即开始' }).click()
  await toast('已提交后期包装')
  // The job's end reaches the page through "clip.post"; the card then offers the packaged video.
  for (let i = 0; ; i++) {
    const t = await call('ClipTask', 'GetClipTask', taskId)
    if (t.post?.ready) break
    assert.notEqual(t.post?.status, 'FAIL', t.post?.msg)
    assert.ok(i < 600, 'the post job did not finish')
    await new Promise((r) => setTimeout(r, 500))
  }

  await card.getByTestId('task-title').click()
  const detail = page.getByTestId('task-detail')
  await detail.getByRole('button', { name: '后期包装', exact: true }).click()
  const played = await detail.getByTestId('detail-video').evaluate(async (v) => {
    if (v.readyState < 1) await new Promise((r) => v.addEventListener('loadedmetadata', r, { once: true }))
    v.muted = true
    await v.play()
    await new Promise((r) => setTimeout(r, 800))
    return { src: v.currentSrc, duration: v.duration, time: v.currentTime, width: v.videoWidth, height: v.videoHeight }
  })
  assert.match(decodeURIComponent(played.src), /-post-\d+\.mp4/)
  assert.ok(played.duration > 3.5 && played.duration < 4.5, JSON.stringify(played))
  assert.ok(played.time > 0, JSON.stringify(played))
  // The frame template's landscape canvas.
  assert.deepEqual([played.width, played.height], [1920, 1080])
}, { timeout: 600000 })
