// A finished clip task's card on a machine without a file manager and without a Desktop
// folder, against devcloud: "打开文件夹" says so in one sentence that names the folder, the
// task detail shows where the video is with a button that copies the path, "复制到桌面"
// says where else to look, a re-export's progress reports move the card, and a failed
// re-export leaves the video made before on the card.
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { logInDemo, makeVideo, openStart, waitForToast } from '../steps.mjs'

let sandbox, stack, devcloud, app, browser, page, output, taskId, token

before(async () => {
  sandbox = makeSandbox('task-cards')
  output = join(sandbox.root, 'output', '解说成片.mp4')
  makeVideo(output, 2, 440)
  // xdg-open finds no program and says so at length, as it does on a desktop-less machine;
  // no session bus answers the file manager's call.
  const bin = join(sandbox.root, 'bin')
  mkdirSync(bin, { recursive: true })
  writeFileSync(
    join(bin, 'xdg-open'),
    '#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9 10; do echo "xdg-open: no method available for opening \'$1\' ($i)" >&2; done\nexit 3\n',
    { mode: 0o755 },
  )
  const env = {
    PATH: `${bin}:${process.env.PATH}`,
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(sandbox.root, 'no-bus')}`,
  }
  stack = await startStack(sandbox, {
    env,
    beforeApp: async (cloud) => {
      const made = await post(cloud.url, '/admin/clip/tasks', {
        status: 'SUCCESS',
        exec_mode: 'manual',
        path: output,
        script_ready: true,
        project_ready: true,
      })
      taskId = made.ids[0]
      token = (await post(cloud.url, '/api/login', { phone: '13800000000', password: 'corvanta-demo' })).data.token
    },
  })
  ;({ devcloud, app, browser } = stack)
  page = await openStart(browser, app.startUrl)
  await logInDemo(page)
  await page.goto(`${app.origin}/#/tasks`)
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

async function post(base, path, body, headers = {}) {
  const res = await fetch(base + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: JSON.stringify(body),
  })
  return res.json()
}

/** What the desktop reports to the backend while it exports the task again. */
function report(body) {
  return post(devcloud.url, `/api/clip/task/${taskId}/progress`, body, { Authorization: `Bearer ${token}` })
}

const card = () => page.getByTestId('task-card').filter({ hasText: `剪辑任务 #${taskId}` })

test('"打开文件夹" without a file manager names the folder in one Chinese sentence', async () => {
  await card().locator('video').waitFor({ state: 'attached' })
  await card().getByTestId('task-title').click()
  await page.getByTestId('detail-reveal').click()
  const toast = page.locator('[data-sonner-toast]', { hasText: '无法打开文件夹' }).first()
  await toast.waitFor()
  const folder = join(sandbox.root, 'output')
  assert.equal((await toast.innerText()).trim(), `无法打开文件夹，系统中没有可用的文件管理器。文件所在文件夹：${folder}`)
  // The user can select the folder's name in the message.
  const title = toast.locator('[data-title]')
  await title.selectText()
  assert.ok((await page.evaluate(() => String(window.getSelection()))).includes(folder))
})

test('the task detail shows where the video is and copies its path', async () => {
  const detail = page.getByTestId('task-detail')
  assert.equal(await detail.getByTestId('detail-path-text').innerText(), output)
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: app.origin })
  await detail.getByTestId('detail-copy-path').click()
  await page.locator('[data-sonner-toast]', { hasText: '已复制文件路径' }).first().waitFor()
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), output)
})

test('"复制到桌面" without a Desktop folder says where the video is', async () => {
  await page.getByTestId('detail-copy').click()
  const toast = page.locator('[data-sonner-toast]', { hasText: '未找到桌面目录' }).first()
  await toast.waitFor()
  assert.equal(
    (await toast.innerText()).trim(),
    `未找到桌面目录 ${join(sandbox.home, 'Desktop')}，成片仍在：${join(sandbox.root, 'output')}`,
  )
  if (process.env.CORVANTA_SHOTS_DIR) {
    await page.waitForTimeout(800) // the toast has slid in
    await page.screenshot({ path: join(process.env.CORVANTA_SHOTS_DIR, '4-task-detail.png') })
  }
  await page.keyboard.press('Escape')
})

test('"复制到桌面" uses the Desktop folder that user-dirs.dirs names', async () => {
  const desktop = join(sandbox.home, '桌面')
  mkdirSync(desktop, { recursive: true })
  writeFileSync(join(sandbox.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DESKTOP_DIR="$HOME/桌面"\n')
  await card().getByTestId('task-title').click()
  await page.getByTestId('detail-copy').click()
  const toast = page.locator('[data-sonner-toast]', { hasText: '已复制到桌面' }).first()
  await toast.waitFor()
  assert.ok((await toast.innerText()).includes(join(desktop, '解说成片.mp4')), await toast.innerText())
  assert.ok(existsSync(join(desktop, '解说成片.mp4')))
  await page.keyboard.press('Escape')
})

test("a re-export's progress moves the card, and its failure keeps the earlier video", async () => {
  for (const progress of [55, 80]) {
    await report({ status: 'EDITING', msg: '正在导出', progress })
    await card().locator('[data-chip=video]', { hasText: `${progress}%` }).waitFor()
  }
  await report({ status: 'FAIL', msg: '导出失败：磁盘已满', progress: 0, path: '' })
  await waitForToast(page, '导出失败：磁盘已满')
  await card().getByTestId('task-status').getByText('失败').waitFor()
  // What the backend keeps, not only what the page held: the list is read again.
  await page.reload()
  await card().getByTestId('task-status').getByText('失败').waitFor()
  await card().locator('video').waitFor({ state: 'attached' })
  const src = await card().locator('video').getAttribute('src')
  assert.ok(src.includes(encodeURIComponent(output)), src)
})
