// Steps many end-to-end tests take as a user would: making footage with ffmpeg, opening the UI
// at its start address, logging the demo user in, and importing a folder of videos with
// immediate parsing.
import { execFileSync } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { basename, dirname } from 'node:path'

/** A test-pattern video with a sine tone. */
export function makeVideo(path, seconds, freq) {
  mkdirSync(dirname(path), { recursive: true })
  execFileSync('ffmpeg', [
    '-v', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=15',
    '-f', 'lavfi', '-i', `sine=frequency=${freq}`,
    '-t', String(seconds), '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest',
    path,
  ])
}

/** A plain blue portrait video with a sine tone, long enough for a packaging to be caught mid-render. */
export function makePortraitVideo(path, seconds) {
  mkdirSync(dirname(path), { recursive: true })
  execFileSync('ffmpeg', [
    '-v', 'error', '-y',
    '-f', 'lavfi', '-i', 'color=c=0x2040c0:size=360x640:rate=25',
    '-f', 'lavfi', '-i', 'sine=frequency=440',
    '-t', String(seconds), '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest',
    path,
  ])
}

/** Makes a clip task on devcloud through its admin interface, with the given fields; answers its id. */
export async function addBackendTask(cloudUrl, fields) {
  const res = await fetch(`${cloudUrl}/admin/clip/tasks`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(fields),
  })
  return (await res.json()).ids[0]
}

/** Waits until the page shows the workbench (its title is set once the application has mounted). */
export function waitForWorkbench(page) {
  return page.waitForFunction(() => document.title === '工作台 · Corvanta', null, { timeout: 30000 })
}

/** A new page of `browser` (at `viewport` when given) opened at `url` and showing the workbench. */
export async function openStart(browser, url, { viewport } = {}) {
  const page = await browser.newPage()
  // The browser is one persistent context, whose pages take no options of their own.
  if (viewport) await page.setViewportSize(viewport)
  await page.goto(url)
  await waitForWorkbench(page)
  return page
}

/** Logs devcloud's demo user in through the login dialog the program opens at start. */
export async function logInDemo(page) {
  await page.getByTestId('auth-dialog').waitFor()
  await page.getByLabel('手机号码').fill('13800000000')
  await page.getByLabel('登录密码').fill('corvanta-demo')
  await Promise.all([page.waitForEvent('load', { timeout: 15000 }), page.getByRole('button', { name: '登 录' }).click()])
  await waitForWorkbench(page)
  await page.getByTestId('account-menu').waitFor()
}

/** Submits the import of `folder` on the Materials page with 立即解析 on; waits for nothing after. */
export async function submitFolderImport(page, folder) {
  await page.getByRole('link', { name: /素材库/ }).first().click()
  await page.getByTestId('materials-page').waitFor()
  await page.getByTestId('open-add').click()
  const dialog = page.getByRole('dialog', { name: '添加素材' })
  const parseNow = dialog.getByRole('switch', { name: '立即解析' })
  if ((await parseNow.getAttribute('aria-checked')) !== 'true') await parseNow.click()
  await dialog.getByRole('button', { name: /选择文件夹/ }).click()
  const prompt = page.getByRole('dialog', { name: '选择素材文件夹' })
  await prompt.getByLabel('路径').fill(folder)
  await prompt.getByRole('button', { name: '确定' }).click()
  await dialog.getByTestId('add-submit').click()
}

/** Imports every video of `folder` on the Materials page, parsed at once, and waits until `count` are parsed. */
export async function importFolder(page, folder, count) {
  await submitFolderImport(page, folder)
  await page.locator('[data-sonner-toast]', { hasText: `已添加 ${count} 个素材` }).first().waitFor({ timeout: 30000 })
  const cards = page.getByTestId('material-card')
  for (let i = 0; i < count; i++)
    await cards.nth(i).getByTestId('material-status').getByText('已解析', { exact: true }).waitFor({ timeout: 60000 })
}

/** Makes every page of `browser` keep the text of each toast it shows, in order and from the first
 * moment of each load, in `window.__toasts`. */
export function recordToasts(browser) {
  return browser.addInitScript(() => {
    window.__toasts = []
    new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes)
          if (n.nodeType === 1 && n.matches('[data-sonner-toast]')) window.__toasts.push(n.textContent.trim())
    }).observe(document, { childList: true, subtree: true })
  })
}

/** Keeps, on the test's side, the text of every toast `page` shows from now on, across reloads:
 * a toast the page shows just before it reloads or navigates is not missed. `seen(text)`
 * resolves once a toast showing `text` has been shown since the call and not yet taken by an
 * earlier `seen`, and takes it. */
export async function keepToasts(page) {
  const shown = []
  let wake = () => {}
  await page.exposeBinding('__corvantaToastShown', (_source, text) => {
    shown.push(text)
    wake()
  })
  const observe = () =>
    new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes)
          if (n.nodeType === 1 && n.matches('[data-sonner-toast]')) window.__corvantaToastShown(n.textContent.trim())
    }).observe(document, { childList: true, subtree: true })
  await page.addInitScript(observe)
  await page.evaluate(observe)
  return {
    async seen(text, timeout = 30000) {
      const end = Date.now() + timeout
      for (;;) {
        const at = shown.findIndex((t) => t.includes(text))
        if (at >= 0) return shown.splice(at, 1)[0]
        const left = end - Date.now()
        if (left <= 0) throw new Error(`no toast showing "${text}" within ${timeout} ms (shown: ${shown.join(' | ')})`)
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, left)
          wake = () => {
            clearTimeout(timer)
            resolve()
          }
        })
      }
    },
  }
}

/** Waits until a toast showing `text` appears. */
export function waitForToast(page, text, timeout = 30000) {
  return page.locator('[data-sonner-toast]', { hasText: text }).first().waitFor({ timeout })
}

/** Calls a bound method the way the pages do, through the page's binding module. */
export function callBinding(page, service, method, ...args) {
  return page.evaluate(([s, m, a]) => window.__corvantaBindings[s][m](...a), [service, method, args])
}

/** As callBinding, answering { value } or { error } (the rejection's message) instead of throwing. */
export function tryBinding(page, service, method, ...args) {
  return page.evaluate(
    async ([s, m, a]) => {
      try {
        return { value: await window.__corvantaBindings[s][m](...a) }
      } catch (e) {
        return { error: String(e?.message ?? e) }
      }
    },
    [service, method, args],
  )
}

/**
 * Imports `footage`, submits an automatic commentary clip of it whose packaging burns subtitles
 * and draws a frame template in the headless browser, and waits until that post job renders
 * frames. Answers the task's and the job's ids.
 */
export async function startBrowserPackaging(page, cloudUrl, footage, title) {
  const admin = async (path) => (await fetch(`${cloudUrl}${path}`)).json()
  const added = await callBinding(page, 'Material', 'AddMaterials', {
    class_id: 0, type: 0, remarks: '', tags: [], parse_now: false, parse_type: 0,
    files: [{ path: footage, name: basename(footage) }],
  })
  const submitted = await callBinding(page, 'ClipTask', 'SubmitClipTasks', [{
    clip_type: 'commentary', plan: '', exec_mode: 'auto', material_ids: [added.list[0].id], estimated_seconds: 0,
    config: {
      aspect: '9:16', resolution: '720p', fps: 25, voiceId: 3,
      post: {
        subtitle: { mode: 'burn', style: { size: 72, color: '#ffffff' } },
        template: { templateId: 'title-card', params: { title } },
      },
    },
  }])
  const taskId = submitted.tasks[0].id
  for (let i = 0; i < 600; i++) {
    const { task } = await admin(`/admin/clip/task?id=${taskId}`)
    if (task.status === 'FAIL') throw new Error(`the clip failed: ${task.msg}`)
    if (task.post?.status === 'FAIL') throw new Error(`the packaging failed: ${task.post.msg}`)
    const jobId = task.post?.job_id
    if (jobId) {
      const path = encodeURIComponent(`/api/clip/post/${jobId}/progress`)
      const reports = (await admin(`/admin/requests?path=${path}`)).requests
      if (reports.some((r) => /^正在渲染画面/.test((typeof r.body === 'string' ? JSON.parse(r.body) : r.body).msg)))
        return { taskId, jobId }
    }
    await new Promise((r) => setTimeout(r, 500))
  }
  throw new Error('the post job never rendered')
}
