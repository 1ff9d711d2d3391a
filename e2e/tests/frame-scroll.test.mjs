// Where the page area stands after a navigation: the dashboard, the Tasks page, the Materials
// page and the help centre come back at the scroll position the user left them at; every other
// page opens at the top.
import assert from 'node:assert/strict'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { logInDemo, openStart } from '../steps.mjs'

let sandbox, stack, browser, page

before(async () => {
  sandbox = makeSandbox('frame-scroll')
  stack = await startStack(sandbox)
  ;({ browser } = stack)
  // A short window, so that every page is longer than its area.
  page = await openStart(browser, stack.app.startUrl, { viewport: { width: 1024, height: 300 } })
  await logInDemo(page)
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

const PAGES = {
  dashboard: { link: /工作台/, title: '工作台 · Corvanta' },
  tasks: { link: /任务中心/, title: '任务中心 · Corvanta' },
  materials: { link: /素材库/, title: '素材库 · Corvanta' },
  templates: { link: /框架模板库/, title: '框架模板库 · Corvanta' },
  help: { link: /帮助中心/, title: '帮助中心 · Corvanta' },
}

/** Goes to a page through the side bar and waits until it has entered (no page fading). */
async function visit(name) {
  const { link, title } = PAGES[name]
  await page.getByRole('link', { name: link }).first().click()
  await page.waitForFunction(
    (t) => document.title === t && document.querySelector('main > *') && !document.querySelector('main .page-enter-active, main .page-leave-active'),
    title,
  )
}

const scrollTop = () => page.locator('main').evaluate((m) => m.scrollTop)

/** Scrolls the page area down by `by` pixels (the page must be that much longer than its area). */
async function scrollDown(name, by) {
  const room = await page.locator('main').evaluate((m) => m.scrollHeight - m.clientHeight)
  assert.ok(room >= by, `${name}: ${room} px to scroll, ${by} wanted`)
  await page.locator('main').evaluate((m, y) => m.scrollTo(0, m.scrollTop + y), by)
  return scrollTop()
}

test('the dashboard, the Tasks, Materials and help pages keep their scroll position; other pages open at the top', async () => {
  await visit('dashboard')
  const kept = {}
  kept.dashboard = await scrollDown('dashboard', 40)
  // A page seen for the first time opens at the top.
  for (const [name, by] of [['tasks', 30], ['materials', 20], ['help', 50]]) {
    await visit(name)
    assert.equal(await scrollTop(), 0, name)
    kept[name] = await scrollDown(name, by)
  }
  await visit('templates')
  assert.equal(await scrollTop(), 0)
  await scrollDown('templates', 30)

  // Back in another order: each kept page where it was, the others at the top again.
  for (const name of ['tasks', 'templates', 'help', 'dashboard', 'templates', 'materials', 'dashboard']) {
    await visit(name)
    assert.equal(await scrollTop(), kept[name] ?? 0, name)
  }
})

test('opening a task from the dashboard leaves the Tasks page where it was', async () => {
  await visit('tasks')
  const before = await scrollTop()
  assert.ok(before > 0)
  await visit('dashboard')
  // The Tasks page takes the query (a task to show) and drops it again.
  await page.evaluate(() => (location.hash = '#/tasks?id=999999'))
  await page.waitForFunction(() => location.hash === '#/tasks' && !document.querySelector('main .page-enter-active'))
  assert.equal(await scrollTop(), before)
})
