// The material library in a real browser against devcloud: importing a folder of generated
// videos through the import dialog (answering the folder prompt), thumbnails, a parse that
// reaches parsed from websocket events, renaming a material and a class, merging two videos
// into one that plays, clearing a class, a typed path that names no file and one that names
// a file of another kind.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { callBinding, logInDemo, makeVideo, openStart, waitForToast } from '../steps.mjs'

let sandbox, stack, devcloud, app, browser, page, videos, extra, hevc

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
  extra = join(sandbox.root, 'extra')
  makeVideo(join(extra, '番外.mp4'), 2, 330)
  makeVideo(join(sandbox.root, 'managed-source', '托管.mp4'), 2, 550)
  // An HEVC file, which this browser cannot decode.
  hevc = join(sandbox.root, 'hevc', '高清.mp4')
  mkdirSync(join(sandbox.root, 'hevc'))
  execFileSync('ffmpeg', [
    '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=15', '-t', '2',
    '-c:v', 'libx265', '-x265-params', 'log-level=error', '-tag:v', 'hvc1', '-pix_fmt', 'yuv420p', hevc,
  ])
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

/** Opens the preferences from the side bar on the storage tab; returns the dialog. */
async function openStoragePreferences() {
  await page.getByRole('button', { name: '设置中心' }).click()
  const dialog = page.getByRole('dialog', { name: '偏好设置' })
  await dialog.getByRole('tab', { name: '存储' }).click()
  return dialog
}

async function closePreferences(dialog) {
  await dialog.getByRole('button', { name: '关闭' }).click()
  await dialog.waitFor({ state: 'detached' })
}

test('the storage chip and the import dialog follow the preferences; a managed import shows in both figures', async () => {
  const chip = page.getByTestId('storage-chip')
  await chip.getByText('存储模式 · 引用式').waitFor()
  await page.getByTestId('open-add').click()
  const dialog = page.getByRole('dialog', { name: '添加素材' })
  await dialog.getByText('存储方式 · 引用式存储').waitFor()
  await dialog.getByText('仅记录原文件路径，不复制、不占用额外空间').waitFor()
  await dialog.getByText(/原始文件保留在本机路径，不会复制到素材库。/).waitFor()

  // "编辑" opens the preferences on their storage tab; the choice there reaches the dialog at once.
  await dialog.getByRole('button', { name: '编辑' }).click()
  const prefs = page.getByRole('dialog', { name: '偏好设置' })
  await prefs.getByRole('radio', { name: /托管式存储/ }).click()
  await closePreferences(prefs)
  const config = JSON.parse(readFileSync(join(stack.workDir, 'config.json'), 'utf8'))
  assert.equal(config.storage.storage_mode, 'managed')
  const folder = (await callBinding(page, 'Settings', 'GetSettings')).materials_dir
  await dialog.getByText('存储方式 · 托管式存储').waitFor()
  const escaped = folder.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')
  await dialog.getByText(new RegExp(`^导入时复制到 ${escaped}（已占用 .+）$`)).waitFor()
  await dialog.getByText(/托管式存储会在导入后把文件复制到素材库目录。/).waitFor()
  await chip.getByText(/^(存储模式 · 本地托管|本地托管 · .+)$/).waitFor()
  const before = await callBinding(page, 'Settings', 'GetMaterialsUsage')

  // The import copies into the managed folder, and the page's figure and the preferences' agree.
  await dialog.getByRole('button', { name: /选择视频/ }).click()
  await answerPrompt('选择视频文件', [join(sandbox.root, 'managed-source', '托管.mp4')])
  await dialog.getByTestId('add-submit').click()
  await toast('已添加 1 个素材')
  await card('托管').waitFor()
  const after = await callBinding(page, 'Settings', 'GetMaterialsUsage')
  assert.equal(after.files, before.files + 1)
  const shown = (await chip.getByText(/^本地托管 · /).textContent()).replace('本地托管 · ', '')
  const listed = await callBinding(page, 'Material', 'ListMaterials', {
    ClassID: 0, Keyword: '托管', ParseStatus: -1, Duration: '', Sort: 'time', Page: 1, Size: 8,
  })
  assert.equal(listed.list[0].managed, true)
  assert.ok(listed.list[0].path.startsWith(folder + '/'), listed.list[0].path)
  const storage = await openStoragePreferences()
  await storage.getByTestId('materials-usage').getByText(`${shown} · ${after.files} 个文件`).waitFor()

  // Back to reference storage: the chip follows without a visit to the page.
  await storage.getByRole('radio', { name: /引用式存储/ }).click()
  await closePreferences(storage)
  await chip.getByText('存储模式 · 引用式').waitFor()
})

/** The merged files anywhere below `folder`. */
function mergedFiles(folder) {
  if (!existsSync(folder)) return []
  return readdirSync(folder, { recursive: true }).filter((f) => /(^|\/)merged_\d{8}_\d{6}[^/]*\.mp4$/.test(f)).sort()
}

test('a merge the user does not import is removed when the import dialog closes, in managed storage', async () => {
  const settings = await callBinding(page, 'Settings', 'GetSettings')
  await callBinding(page, 'Settings', 'SaveSettings', { ...settings, storage_mode: 'managed' })
  const now = await callBinding(page, 'Settings', 'GetSettings')
  const folder = now.materials_dir || now.default_materials_dir
  const kept = mergedFiles(folder)
  const usage = await callBinding(page, 'Settings', 'GetMaterialsUsage')

  await page.getByTestId('open-add').click()
  const dialog = page.getByRole('dialog', { name: '添加素材' })
  await dialog.getByRole('button', { name: '合并素材' }).click()
  const merge = page.getByRole('dialog', { name: '合并素材' })
  await merge.getByRole('button', { name: /选择视频/ }).click()
  await answerPrompt('选择视频文件', [join(videos, '开场.mp4'), join(extra, '番外.mp4')])
  await merge.getByTestId('merge-submit').click()
  await toast('合并完成')
  await merge.waitFor({ state: 'detached' })
  await dialog.getByTestId('picked-file').first().waitFor()
  assert.equal(mergedFiles(folder).length, kept.length + 1)

  await dialog.getByRole('button', { name: '取消' }).click()
  await dialog.waitFor({ state: 'detached' })
  for (let i = 0; i < 100 && mergedFiles(folder).length !== kept.length; i++) await new Promise((r) => setTimeout(r, 100))
  assert.deepEqual(mergedFiles(folder), kept)
  assert.equal((await callBinding(page, 'Settings', 'GetMaterialsUsage')).files, usage.files)
  await callBinding(page, 'Settings', 'SaveSettings', { ...settings, storage_mode: 'reference' })
})

test('several chosen folders are imported at once', async () => {
  await page.getByTestId('open-add').click()
  const dialog = page.getByRole('dialog', { name: '添加素材' })
  await dialog.getByRole('button', { name: /选择文件夹/ }).click()
  await answerPrompt('选择素材文件夹', [join(videos, 'season'), extra])
  await toast('已从文件夹添加 3 个视频')
  assert.deepEqual(
    await dialog.getByTestId('picked-file').evaluateAll((rows) => rows.map((r) => r.textContent)).then((t) =>
      ['第二段.mp4', '第三段.mp4', '番外.mp4'].map((name) => t.some((x) => x.includes(name))),
    ),
    [true, true, true],
  )
  await dialog.getByTestId('add-submit').click()
  // Two of them are in the library already; the third is new.
  await toast('已添加 1 个素材')
  await toast('2 个素材已在库中，已跳过')
  // The known files are named one per line, as the toast shows them.
  const skipped = page.locator('[data-sonner-toast]', { hasText: '2 个素材已在库中，已跳过' }).first().locator('[data-description]')
  assert.deepEqual((await skipped.innerText()).split('\n').sort(), ['第三段.mp4', '第二段.mp4'].sort())
  await card('番外').waitFor()
})

test('a typed path that does not exist is named when it is entered, and the prompt keeps the text to correct', async () => {
  await page.getByTestId('open-add').click()
  const dialog = page.getByRole('dialog', { name: '添加素材' })
  await dialog.getByRole('button', { name: /选择视频/ }).click()
  const prompt = page.getByRole('dialog', { name: '选择视频文件' })
  const present = join(extra, '番外.mp4')
  const missing = join(extra, '番外 第二集.mp4')
  await prompt.getByLabel('路径').fill([present, missing].join('\n'))
  await prompt.getByRole('button', { name: '确定' }).click()
  await prompt.getByTestId('bridge-dialog-error').getByText(`文件不存在：${missing}`, { exact: true }).waitFor()
  assert.equal(await prompt.getByLabel('路径').inputValue(), `${present}\n${missing}`)
  assert.equal(await dialog.getByTestId('picked-file').count(), 0)

  await prompt.getByLabel('路径').fill(present)
  await prompt.getByRole('button', { name: '确定' }).click()
  await prompt.waitFor({ state: 'detached' })
  await toast('已添加 1 个视频')
  const row = dialog.getByTestId('picked-file')
  assert.equal(await row.count(), 1)
  assert.doesNotMatch(await row.innerText(), /\b0 B\b/)
  await dialog.getByRole('button', { name: '取消' }).click()
  await dialog.waitFor({ state: 'detached' })
})

test('a typed path of a file that is no video is refused when it is entered, and the prompt asks again', async () => {
  const readme = join(extra, 'README.txt')
  writeFileSync(readme, '番外的说明\n')
  await page.getByTestId('open-add').click()
  const dialog = page.getByRole('dialog', { name: '添加素材' })
  await dialog.getByRole('button', { name: /选择视频/ }).click()
  const prompt = page.getByRole('dialog', { name: '选择视频文件' })
  await prompt.getByLabel('路径').fill(readme)
  await prompt.getByRole('button', { name: '确定' }).click()
  await prompt
    .getByTestId('bridge-dialog-error')
    .getByText(`不是可选的文件类型（视频文件）：${readme}`, { exact: true })
    .waitFor()
  assert.equal(await prompt.getByLabel('路径').inputValue(), readme)
  assert.equal(await dialog.getByTestId('picked-file').count(), 0)

  // The prompt asked again stays a prompt: cancelling it picks nothing.
  await prompt.getByRole('button', { name: '取消' }).click()
  await prompt.waitFor({ state: 'detached' })
  assert.equal(await dialog.getByTestId('picked-file').count(), 0)
  await dialog.getByRole('button', { name: '取消' }).click()
  await dialog.waitFor({ state: 'detached' })
})

test('an HEVC video that only the detail sheet loads reaches the decoder prompt', async () => {
  // A short window: the new card lies below the visible part of the page, so its thumbnail
  // never loads and only the sheet tries the file.
  await page.setViewportSize({ width: 1280, height: 260 })
  await page.locator('main').evaluate((m) => m.scrollTo(0, 0))
  await callBinding(page, 'Material', 'AddMaterials', {
    class_id: 0, type: 1, remarks: '', tags: [], parse_now: false, parse_type: 1, files: [{ path: hevc, name: '高清.mp4' }],
  })
  await page.evaluate(() => (location.hash = '#/dashboard'))
  await page.evaluate(() => (location.hash = '#/materials'))
  const c = card('高清')
  await c.waitFor({ state: 'attached' })
  assert.equal(await c.locator('video').count(), 0)

  await c.dispatchEvent('click')
  const prompt = page.getByRole('alertdialog').filter({ hasText: '该高清视频无法播放' })
  await prompt.waitFor({ timeout: 15000 })
  assert.match(await prompt.textContent(), /视频为 HEVC\/H\.265 编码/)
  await prompt.getByRole('button', { name: '暂不安装' }).click()
  const facts = page.getByTestId('material-detail').getByTestId('material-detail-facts')
  assert.match(await facts.textContent(), /^320×180 · \d+ KB · 未分类$/)
  await page.setViewportSize({ width: 1280, height: 800 })
})
