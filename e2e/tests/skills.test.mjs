// Skills through the bridge against devcloud's skill market: browsing the market, installing
// its packages into the skills folder, reading them back and reloading after a manual edit.
import assert from 'node:assert/strict'
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { openStart, tryBinding } from '../steps.mjs'

let sandbox, stack, devcloud, app, browser, page, workDir

before(async () => {
  sandbox = makeSandbox('skills')
  stack = await startStack(sandbox)
  ;({ devcloud, app, browser, workDir } = stack)
  page = await openStart(browser, app.startUrl)
  await page.evaluate(() => window.__corvantaBindings.Auth.Login('13800000000', 'corvanta-demo', '', ''))
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

/** Calls a bound method; a failed call comes back as { error: message }. */
const call = (service, method, ...args) => tryBinding(page, service, method, ...args)

async function downloadUrl(id) {
  const detail = await call('SkillMarket', 'GetSkill', id)
  assert.equal(detail.error, undefined)
  assert.match(detail.value.download_url, /^http:\/\/127\.0\.0\.1:\d+\//)
  return detail.value.download_url
}

test('a market skill installs into the skills folder, lists, reads and reloads', async () => {
  const market = await call('SkillMarket', 'ListSkills', null)
  assert.equal(market.error, undefined)
  assert.ok(market.value.list.some((s) => s.skill_id === 'auto-subtitle'))
  assert.equal((await call('SkillMgr', 'ListSkills')).value.length, 0)

  const url = await downloadUrl(1)
  const installed = await call('SkillMgr', 'InstallSkill', 'auto-subtitle', url)
  assert.equal(installed.error, undefined)
  const folder = join(workDir, 'skills', 'auto-subtitle')
  assert.equal(installed.value.path, folder)
  assert.equal(installed.value.version, '1.2.0')
  assert.ok(existsSync(join(folder, 'scripts', 'count.py')))
  assert.deepEqual(readdirSync(join(workDir, 'skills')), ['auto-subtitle'])

  const list = await call('SkillMgr', 'ListSkills')
  assert.deepEqual(list.value.map((s) => s.id), ['auto-subtitle'])
  const content = await call('SkillMgr', 'GetSkillContent', 'auto-subtitle')
  assert.equal(content.value, readFileSync(join(folder, 'SKILL.md'), 'utf8'))

  writeFileSync(join(folder, 'SKILL.md'), '---\nname: 手改的名字\nversion: 9.9.9\n---\n改过了\n')
  assert.equal((await call('SkillMgr', 'GetSkill', 'auto-subtitle')).value.version, '1.2.0')
  assert.equal((await call('SkillMgr', 'ReloadSkills')).error, undefined)
  const changed = await call('SkillMgr', 'GetSkill', 'auto-subtitle')
  assert.equal(changed.value.name, '手改的名字')
  assert.equal(changed.value.version, '9.9.9')
  assert.equal((await call('SkillMgr', 'GetSkillContent', 'auto-subtitle')).value, '---\nname: 手改的名字\nversion: 9.9.9\n---\n改过了\n')
  assert.equal((await call('SkillMgr', 'GetSkill', 'nothing')).error, '技能不存在: nothing')
})

test('nested, document-less and oversized packages', async () => {
  const nested = await call('SkillMgr', 'InstallSkill', 'scene-cut', await downloadUrl(2))
  assert.equal(nested.error, undefined)
  assert.ok(existsSync(join(workDir, 'skills', 'scene-cut', 'SKILL.md')))

  const none = await call('SkillMgr', 'InstallSkill', 'title-writer', await downloadUrl(3))
  assert.equal(none.error, '技能包内缺少 skill.md，不是有效的技能包')
  const huge = await call('SkillMgr', 'InstallSkill', 'mega-pack', await downloadUrl(4))
  assert.equal(huge.error, '技能包超过 100 MB 上限')
  const bad = await call('SkillMgr', 'InstallSkill', '../escape', await downloadUrl(1))
  assert.equal(bad.error, '技能标识含非法路径字符: ../escape')
  assert.deepEqual(readdirSync(join(workDir, 'skills')).sort(), ['auto-subtitle', 'scene-cut'])

  // The market's own install request only counts.
  const count = await call('SkillMarket', 'InstallSkill', 3)
  assert.equal(typeof count.value, 'number')
  assert.ok(!existsSync(join(workDir, 'skills', 'title-writer')))
})
