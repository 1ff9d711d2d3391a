// The preferences dialog against the real program: automatic saving into config.json, the
// theme in local storage, the managed-folder usage, clearing with confirmation, and the
// update offer for the stand-in backend's newer version.
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { bindingIds, makeSandbox, startStack } from '../harness.mjs'
import { openStart, waitForWorkbench } from '../steps.mjs'

let sandbox, stack, devcloud, app, browser, workDir

before(async () => {
  sandbox = makeSandbox('settings')
  stack = await startStack(sandbox)
  ;({ devcloud, app, browser, workDir } = stack)
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

async function openUi(url = app.startUrl) {
  const page = await openStart(browser, url)
  await dismissLogin(page)
  return page
}

/** Nobody is logged in: the login dialog opens over the frame; puts it aside. */
async function dismissLogin(page) {
  const dialog = page.getByTestId('auth-dialog')
  await dialog.waitFor()
  // A key pressed before the dialog has taken the focus is lost on a busy machine: press again.
  for (let i = 0; i < 5; i++) {
    await page.keyboard.press('Escape')
    try {
      await dialog.waitFor({ state: 'detached', timeout: 3000 })
      return
    } catch {}
  }
  await dialog.waitFor({ state: 'detached' })
}

/** Opens the preferences from the side bar; returns the dialog. */
async function openPreferences(page) {
  await page.getByRole('button', { name: '设置中心' }).click()
  const dialog = page.getByRole('dialog', { name: '偏好设置' })
  await dialog.waitFor()
  return dialog
}

function write(rel, data) {
  const path = join(workDir, rel)
  mkdirSync(dirname(path), { recursive: true })
  writeFileSync(path, data)
  return path
}

function configJson() {
  return JSON.parse(readFileSync(join(workDir, 'config.json'), 'utf8'))
}

/** Waits until `check` holds (polling), or fails with `what`. */
async function until(check, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs
  for (;;) {
    if (await check()) return
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 100))
  }
}

test('a new user switches theme, storage mode and concurrency; the choices survive a reload', async () => {
  const page = await openUi()
  let dialog = await openPreferences(page)

  await dialog.getByRole('radio', { name: '深色' }).click()
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true)

  await dialog.getByRole('tab', { name: '存储' }).click()
  await dialog.getByRole('radio', { name: /托管式存储/ }).click()
  // The managed folder exists (made at start-up) and holds nothing yet.
  await dialog.getByTestId('materials-usage').filter({ hasText: '目录为空' }).waitFor()

  await dialog.getByRole('tab', { name: '剪辑' }).click()
  await dialog.getByRole('combobox', { name: '同时剪辑任务数' }).selectOption('4')

  // Saved by the automatic save, without closing the dialog.
  await until(() => {
    const c = configJson()
    return c.clip.task_concurrency === 4 && c.storage.storage_mode === 'managed'
  }, 'config.json to hold the new choices')
  assert.equal(await page.evaluate(() => localStorage.getItem('corvanta-theme')), 'dark')
  assert.equal(configJson().general.language, 'zh-CN')

  await page.reload()
  await waitForWorkbench(page)
  await dismissLogin(page)
  assert.equal(await page.evaluate(() => document.documentElement.className), 'dark')
  dialog = await openPreferences(page)
  await dialog.getByRole('tab', { name: '剪辑' }).click()
  assert.equal(await dialog.getByRole('combobox', { name: '同时剪辑任务数' }).inputValue(), '4')
  await dialog.getByRole('tab', { name: '存储' }).click()
  assert.equal(await dialog.getByRole('radio', { name: /托管式存储/ }).getAttribute('aria-checked'), 'true')

  // The usage follows what the folder holds.
  write('data/materials/2025/03/07/clip.mp4', Buffer.alloc(2048))
  await dialog.getByRole('tab', { name: '通用' }).click()
  await dialog.getByRole('tab', { name: '存储' }).click()
  await dialog.getByTestId('materials-usage').filter({ hasText: '2 KB · 1 个文件' }).waitFor()
  await dialog.getByRole('button', { name: '关闭' }).click()
  await dialog.waitFor({ state: 'hidden' })
  await page.close()
})

test('clearing the caches asks first; clearing outputs keeps unrelated files', async () => {
  const segment = write('temp/2025/03/07/seg-1.mp4', Buffer.alloc(4096))
  const voice = write('data/cache/tts/a.mp3', Buffer.alloc(1024))
  const video = write('data/output/2025/03/07/成片-1.mp4', Buffer.alloc(1024))
  const manifest = write('data/output/2025/03/07/成片-1.timeline.json', '{}')
  const mine = write('data/output/my-notes.txt', 'keep me')

  const page = await openUi()
  const dialog = await openPreferences(page)
  await dialog.getByRole('tab', { name: '存储' }).click()

  // Cancelling deletes nothing.
  await dialog.getByRole('button', { name: '清理缓存' }).click()
  let confirm = page.getByRole('alertdialog', { name: '清理全部处理缓存？' })
  await confirm.waitFor()
  await confirm.getByRole('button', { name: '取消' }).click()
  assert.ok(existsSync(segment))

  await dialog.getByRole('button', { name: '清理缓存' }).click()
  confirm = page.getByRole('alertdialog', { name: '清理全部处理缓存？' })
  await confirm.getByRole('button', { name: '清理缓存' }).click()
  await page.getByText('缓存已清理，释放 5 KB（2 个文件）').waitFor()
  assert.ok(!existsSync(segment) && !existsSync(voice))
  assert.ok(existsSync(video), 'the caches clearing leaves the outputs alone')

  await dialog.getByRole('button', { name: '清理成片' }).click()
  confirm = page.getByRole('alertdialog', { name: '永久删除全部成片？' })
  assert.match(await confirm.textContent(), /将清空成片输出目录「.*data\/output」下的全部视频与时间轴清单/)
  await confirm.getByRole('button', { name: '永久删除' }).click()
  await page.getByText('成片已清理，释放 1 KB（2 个文件）').waitFor()
  assert.ok(!existsSync(video) && !existsSync(manifest))
  assert.equal(readFileSync(mine, 'utf8'), 'keep me')
  await page.close()
})

test('the top bar offers the newer version that devcloud publishes', async () => {
  const page = await openUi()
  if (!bindingIds()['AppVersion.GetLatestVersion']) {
    // Without the version service the page goes on without an offer.
    console.log('# AppVersion is not bound in this build: only the absence of the offer is checked')
    const dialog = await openPreferences(page)
    await dialog.getByRole('tab', { name: '软件更新' }).click()
    await dialog.getByText('版本服务暂不可用').waitFor()
    assert.equal(await page.getByRole('button', { name: '发现新版本' }).count(), 0)
    await page.close()
    return
  }
  const offer = page.getByRole('button', { name: '发现新版本' })
  await offer.waitFor({ timeout: 20000 })
  // The popover opens by itself once, with the two versions; when that happened while the
  // login dialog was open, the Escape that put the login aside closed it too.
  const popover = page.getByRole('dialog').filter({ hasText: '当前 v2.0.0 → v2.1.0' })
  await page.waitForTimeout(300)
  if (!(await popover.isVisible())) await offer.click()
  await popover.waitFor()
  await popover.getByRole('button', { name: '取消' }).click()
  await popover.waitFor({ state: 'hidden' })

  const dialog = await openPreferences(page)
  await dialog.getByRole('tab', { name: '软件更新' }).click()
  await dialog.getByTestId('update-status').filter({ hasText: '发现新版本 v2.1.0' }).waitFor()
  assert.equal(await dialog.getByTestId('latest-version').textContent(), 'v2.1.0')
  await page.close()
})
