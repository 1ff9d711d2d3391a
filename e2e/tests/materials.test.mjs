// The material library in a real browser against devcloud: importing a folder of generated
// videos through the import dialog (answering the folder prompt), thumbnails, a parse that
// reaches parsed from websocket events, renaming a material and a class, merging two videos
// into one that plays, and clearing a class.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { logInDemo, openStart, waitForToast } from '../steps.mjs'

let sandbox, stack, devcloud, app, browser, page, videos

before(async () => {
  sandbox = makeSandbox('materials')
  videos = join(sandbox.root, 'footage')
  mkdirSync(join(videos, 'season'), { recursive: true })
  for (const [name, freq] of [
    ['开场.mp4', 440],
    ['season/第二段.mp4', 660],
    ['season/第三段.mp4', 880],
  ]) {
    execFileSync('ffmpeg', [
      '-v', 'error', '-y',
      '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=15',
      '-f', 'lavfi', '-i', `sine=frequency=${freq}`,
      '-t', '3', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest',
      join(videos, name),
    ])
  }
  stack = await startStack(sandbox)
  ;({ devcloud, app, browser } = stack)
  page = await openStart(browser, app.startUrl)
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

const toast = (text) => waitForToast(page, text)

/** Answers the native-dialog prompt the way a user does: types the path(s) and confirms. */
async function answerPrompt(title, paths) {
  const prompt = page.getByRole('dialog', { name: title })
  await prompt.waitFor()
  await prompt.getByLabel('路径').fill(paths.join('\n'))
  await prompt.getByRole('button', { name: '确定' }).click()
  await prompt.waitFor({ state: 'detached' })
}

function card(title) {
  return page.getByTestId('material-card').filter({ has: page.getByTestId('material-title').getByText(title, { exact: true }) })
}

test('the demo user logs in and opens the empty library', async () => {
  await logInDemo(page)
  await page.getByRole('link', { name: /素材库/ }).first().click()
  await page.getByTestId('materials-page').waitFor()
  await page.getByText('没有匹配的素材').waitFor()
})

test('a folder of videos is imported through the import dialog and shows thumbnails', async () => {
  await page.getByTestId('open-add').click()
  const dialog = page.getByRole('dialog', { name: '添加素材' })
  await dialog.waitFor()
  const parseNow = dialog.getByRole('switch', { name: '立即解析' })
  if ((await parseNow.getAttribute('aria-checked')) === 'true') await parseNow.click()
  await dialog.getByRole('button', { name: /选择文件夹/ }).click()
  await answerPrompt('选择素材文件夹', [videos])
  await toast('已从文件夹添加 3 个视频')
  assert.equal(await dialog.getByTestId('picked-file').count(), 3)
  await dialog.getByTestId('add-submit').click()
  await toast('已添加 3 个素材')
  await dialog.waitFor({ state: 'detached' })
  await page.getByTestId('material-card').nth(2).waitFor()
  assert.equal(await page.getByTestId('material-card').count(), 3)
  // Every thumbnail shows the video's first frame through the media server.
  await page.waitForFunction(
    () => {
      const vs = [...document.querySelectorAll('[data-testid=material-thumb] video')]
      return vs.length === 3 && vs.every((v) => v.readyState >= 2 && v.videoWidth === 320)
    },
    null,
    { timeout: 30000 },
  )
})

test('a parse reaches parsed from the backend events', async () => {
  const c = card('开场')
  await c.getByTestId('material-parse').click()
  await toast('已开始解析')
  await toast('素材解析完成')
  await c.getByTestId('material-status').getByText('已解析', { exact: true }).waitFor({ timeout: 30000 })
  // The pieces and the audio went to object storage, and the parse was submitted with them.
  const { requests } = await (await fetch(`${devcloud.url}/admin/requests?path=/oss/upload`)).json()
  assert.equal(requests.length, 2)
})

test('a material and a class are renamed', async () => {
  await card('第二段').getByRole('button', { name: '更多操作' }).click()
  await page.getByRole('menuitem', { name: '重命名' }).click()
  const rename = page.getByRole('dialog', { name: '重命名素材' })
  await rename.getByLabel('素材标题').fill('第二段 · 精剪')
  await rename.getByRole('button', { name: '保存' }).click()
  await toast('已重命名素材')
  await card('第二段 · 精剪').waitFor()

  await page.getByTestId('materials-page').locator('header').getByRole('button', { name: '更多操作' }).click()
  await page.getByRole('menuitem', { name: '分类管理' }).click()
  const manager = page.getByRole('dialog', { name: '分类管理' })
  await manager.getByText('还没有自定义分类，在下方输入名称添加').waitFor()
  await manager.getByLabel('新分类名称').fill('  纪录   片 ')
  await manager.getByRole('button', { name: '添加' }).click()
  await toast('已添加分类「纪录 片」')
  await manager.getByTestId('category-row').getByRole('button', { name: '重命名' }).click()
  await manager.getByLabel('分类名称', { exact: true }).fill('纪录片精选')
  await manager.getByLabel('分类名称', { exact: true }).press('Enter')
  await toast('已重命名为「纪录片精选」')
  await manager.getByTestId('category-row').getByText('纪录片精选').waitFor()
  await page.keyboard.press('Escape')
  await manager.waitFor({ state: 'detached' })
  await page.getByTestId('class-chips').getByRole('button', { name: '纪录片精选' }).waitFor()
})

test('two videos merge into one that plays, imported into a class', async () => {
  await page.getByTestId('open-add').click()
  const dialog = page.getByRole('dialog', { name: '添加素材' })
  await dialog.getByRole('button', { name: '合并素材' }).click()
  const merge = page.getByRole('dialog', { name: '合并素材' })
  await merge.waitFor()
  assert.equal(await merge.getByTestId('merge-submit').isDisabled(), true)
  await merge.getByRole('button', { name: /选择视频/ }).click()
  await answerPrompt('选择视频文件', [join(videos, '开场.mp4'), join(videos, 'season/第三段.mp4')])
  await toast('已添加 2 个视频')
  await merge.getByTestId('merge-submit').click()
  await toast('合并完成')
  await merge.waitFor({ state: 'detached' })
  const merged = dialog.getByTestId('picked-file')
  await merged.first().waitFor()
  const name = (await merged.first().textContent()) ?? ''
  assert.match(name, /merged_\d{8}_\d{6}\.mp4/)
  await dialog.getByLabel('选择分类').selectOption('纪录片精选')
  await dialog.getByTestId('add-submit').click()
  await toast('已添加 1 个素材')
  const title = name.match(/merged_\d{8}_\d{6}/)[0]
  const c = card(title)
  await c.waitFor()
  // The joined file lasts both inputs and plays.
  const played = await c.locator('video').evaluate(async (v) => {
    if (v.readyState < 1) await new Promise((r) => v.addEventListener('loadedmetadata', r, { once: true }))
    v.muted = true
    await v.play()
    await new Promise((r) => setTimeout(r, 800))
    return { duration: v.duration, time: v.currentTime, width: v.videoWidth }
  })
  assert.ok(played.duration > 5.5 && played.duration < 6.5, JSON.stringify(played))
  assert.ok(played.time > 0, JSON.stringify(played))
  assert.equal(played.width, 320)
})

test('a class is cleared after its count is shown', async () => {
  await page.getByTestId('materials-page').locator('header').getByRole('button', { name: '更多操作' }).click()
  await page.getByRole('menuitem', { name: '清空素材' }).click()
  const dialog = page.getByRole('dialog', { name: '清空素材' })
  await dialog.getByTestId('clear-count').getByText('将删除 4 条素材').waitFor()
  await dialog.getByLabel('素材分类').selectOption({ label: '纪录片精选' })
  await dialog.getByTestId('clear-count').getByText('将删除 1 条素材').waitFor()
  await dialog.getByTestId('clear-submit').click()
  await toast('已清空 1 条素材')
  await dialog.waitFor({ state: 'detached' })
  await page.waitForFunction(() => document.querySelectorAll('[data-testid=material-card]').length === 3)
})
