// Voices in a real browser against devcloud: "我的音色" of a fresh account, cloning from an
// uploaded 12-second speech file until the review ends ("可用") through the dialog's own
// polling, cloning from a sentence span of a parsed material, the cloned voice's demo, and
// the voice library's filters, demos and choice.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { after, before, test } from '../runner.mjs'
import { makeSandbox, startStack } from '../harness.mjs'
import { openStart, waitForToast, waitForWorkbench } from '../steps.mjs'

let sandbox, stack, devcloud, app, browser, page, speech

before(async () => {
  sandbox = makeSandbox('voices')
  stack = await startStack(sandbox)
  ;({ devcloud, app, browser } = stack)
  page = await openStart(browser, app.startUrl)

  // Twelve seconds of speech: espeak-ng's sentence, padded with silence.
  const wav = join(sandbox.root, 'speech.wav')
  speech = join(sandbox.root, '我的声音.mp3')
  execFileSync('espeak-ng', ['-v', 'cmn', '-w', wav, '大家好，这是一段用来克隆音色的测试语音，请保持安静。'])
  execFileSync('ffmpeg', ['-hide_banner', '-v', 'error', '-y', '-i', wav, '-af', 'apad', '-t', '12', speech])
})

after(async () => {
  await stack?.stop()
  sandbox?.cleanup()
})

const toast = (text) => waitForToast(page, text, 15000)

async function menu(entry) {
  await page.getByTestId('account-menu').click()
  await page.getByRole('menuitem', { name: entry }).click()
}

test('the demo account logs in through the login dialog', async () => {
  await page.getByTestId('auth-dialog').waitFor()
  await page.getByLabel('手机号码').fill('13800000000')
  await page.getByLabel('登录密码').fill('corvanta-demo')
  // A login reloads the page.
  await Promise.all([page.waitForEvent('load', { timeout: 15000 }), page.getByRole('button', { name: '登 录' }).click()])
  await waitForWorkbench(page)
  await page.getByTestId('account-menu').waitFor({ timeout: 15000 })
})

test('"我的音色" of a new user is empty; a spaces-only name keeps cloning disabled', async () => {
  await menu('我的音色')
  const dialog = page.getByRole('dialog', { name: '我的音色' })
  await dialog.getByText('还没有克隆音色').waitFor()
  await dialog.getByRole('button', { name: '克隆音色' }).click()
  const clone = page.getByTestId('clone-dialog')
  await clone.waitFor()
  await clone.getByText('已使用 0/20').waitFor()
  await clone.getByLabel('音色名称').fill('   ')
  assert.equal(await clone.getByTestId('clone-submit').isDisabled(), true)
  // A 21st character cannot be typed.
  await clone.getByLabel('音色名称').fill('')
  await clone.getByLabel('音色名称').pressSequentially('一二三四五六七八九十一二三四五六七八九十多')
  assert.equal(await clone.getByLabel('音色名称').inputValue(), '一二三四五六七八九十一二三四五六七八九十')
  await clone.getByText('20/20').waitFor()
})

test('a voice cloned from an uploaded 12-second file turns "可用" through the 10 s polling', async () => {
  const clone = page.getByTestId('clone-dialog')
  await clone.getByLabel('音色名称').fill('我的旁白')
  await clone.getByRole('button', { name: '女声' }).click()
  await clone.getByTestId('upload-area').click()
  // The headless shell asks for the file in the page, as a person would answer it.
  const prompt = page.getByPlaceholder('文件的完整路径')
  await prompt.waitFor()
  await prompt.fill(speech)
  await page.getByRole('button', { name: '确定' }).click()
  // MP3 frames round the length up a little.
  await clone.getByText(/^12\.[01] 秒 · 已就绪$/).waitFor({ timeout: 20000 })
  await clone.getByText('我的声音.mp3').waitFor()
  await clone.getByTestId('clone-submit').click()
  await toast('已提交克隆审核')
  await clone.waitFor({ state: 'detached' })

  const mine = page.getByRole('dialog', { name: '我的音色' })
  const entry = mine.getByTestId('my-voice').filter({ hasText: '我的旁白' })
  await entry.getByTestId('voice-status').getByText('审核中').waitFor({ timeout: 10000 })
  await entry.getByText('女声').waitFor()
  const started = Date.now()
  await entry.getByTestId('voice-status').getByText('可用').waitFor({ timeout: 25000 })
  // No one reloaded the list: the dialog's own timer did, about ten seconds on.
  assert.ok(Date.now() - started > 4000, 'the review ended only after a poll')

  const cloneReq = await (await fetch(`${devcloud.url}/admin/requests?path=/api/voice/clone`)).json()
  const body = JSON.parse(cloneReq.requests.at(-1).body)
  assert.equal(body.format, 'mp3')
  assert.equal(body.gender, 'female')

  // Its demo plays, and pressing again stops it.
  await entry.getByRole('button', { name: '试听音色' }).click()
  await entry.getByRole('button', { name: '暂停试听' }).waitFor()
  await entry.getByRole('button', { name: '暂停试听' }).click()
  await entry.getByRole('button', { name: '试听音色' }).waitFor()
  await mine.getByRole('button', { name: '关闭' }).first().click()
  await mine.waitFor({ state: 'detached' })
})

test('a voice cloned from an 8–30 s sentence span of a parsed material turns "可用"', async () => {
  // Forty seconds of a talk: a grey picture over the speech, padded with silence.
  const video = join(sandbox.root, '访谈.mp4')
  execFileSync('ffmpeg', ['-hide_banner', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'color=c=gray:s=320x240:d=40',
    '-i', speech, '-af', 'apad', '-t', '40', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', video])
  // It becomes a material and is parsed, as the Materials page does it; devcloud then
  // recognises five-second sentences.
  const id = await page.evaluate(async (path) => {
    const m = window.__corvantaBindings.Material
    const added = await m.AddMaterials({ class_id: 0, type: 0, remarks: '', tags: [], parse_now: false, parse_type: 0,
      files: [{ path, name: '访谈.mp4' }] })
    const id = added.list[0].id
    await m.StartMaterialParse(id)
    return id
  }, video)
  const parsed = () =>
    page.evaluate(async (id) => {
      const r = await window.__corvantaBindings.Material.ListMaterials({ ClassID: 0, Keyword: '', ParseStatus: 2,
        Duration: '', Sort: 'time', Page: 1, Size: 20 })
      return (r.list ?? []).some((m) => m.id === id)
    }, id)
  for (const end = Date.now() + 120000; !(await parsed()); ) {
    assert.ok(Date.now() < end, 'the material was not parsed within two minutes')
    await new Promise((r) => setTimeout(r, 500))
  }

  await menu('我的音色')
  const mine = page.getByRole('dialog', { name: '我的音色' })
  await mine.getByRole('button', { name: '克隆音色' }).click()
  const clone = page.getByTestId('clone-dialog')
  await clone.waitFor()
  await clone.getByLabel('音色名称').fill('访谈人声')
  await clone.getByText('从已解析素材提取').click()
  await clone.getByRole('button', { name: '选择已解析素材' }).click()
  const picker = page.getByTestId('material-picker')
  await picker.getByText('访谈', { exact: true }).click()
  const detail = page.getByTestId('material-detail')
  const sentences = detail.getByTestId('sentence')
  await sentences.nth(1).waitFor()
  // Two sentences (0–4.5 s and 5–9.5 s): 9.5 seconds, inside the 8–30 s the clone needs.
  await sentences.nth(0).click()
  await sentences.nth(1).click()
  await detail.getByText('将提取 9.5 秒').waitFor()
  await detail.getByRole('button', { name: '使用该素材' }).click()
  const ready = clone.getByTestId('material-ready')
  await ready.getByText('区间 0.0~9.5 秒').waitFor({ timeout: 20000 })
  await clone.getByTestId('clone-submit').click()
  await toast('已提交克隆审核')
  await clone.waitFor({ state: 'detached' })

  const entry = mine.getByTestId('my-voice').filter({ hasText: '访谈人声' })
  await entry.getByTestId('voice-status').getByText('可用').waitFor({ timeout: 25000 })
  const cloneReq = await (await fetch(`${devcloud.url}/admin/requests?path=/api/voice/clone`)).json()
  assert.equal(JSON.parse(cloneReq.requests.at(-1).body).format, 'mp3')
  await mine.getByRole('button', { name: '关闭' }).first().click()
  await mine.waitFor({ state: 'detached' })
})

test('the voice library filters catalogue voices, plays a demo, and hands back a cloned voice', async () => {
  // The clip configuration opens the library through the dialogs store; so does this test.
  await page.evaluate(() => {
    const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia
    window.__voiceChoice = pinia._s.get('dialogs').openVoiceLibrary({})
  })
  const lib = page.getByTestId('voice-library')
  await lib.waitFor()
  const cards = lib.getByTestId('voice-card')
  await cards.first().waitFor()
  assert.equal(await cards.count(), 12)
  await page.getByTestId('pager-position').getByText('第 1 页 / 共 3 页').waitFor()

  await lib.getByTestId('gender-chips').getByRole('button', { name: '女声' }).click()
  await page.getByTestId('pager-position').getByText('共 2 页').waitFor()
  for (const g of await cards.evaluateAll((els) => els.map((e) => e.dataset.gender))) assert.equal(g, 'female')

  await lib.getByTestId('category-chips').getByRole('button', { name: '新闻' }).click()
  await lib.getByText('正在刷新…').waitFor({ state: 'detached' })
  await cards.first().getByText('新闻').waitFor()
  assert.equal(await cards.count(), 5)

  await lib.getByPlaceholder('搜索音色名称、标签或描述').fill('不存在的音色')
  await lib.getByText('没有匹配的音色').waitFor()
  await lib.getByPlaceholder('搜索音色名称、标签或描述').fill('')
  await cards.first().waitFor()

  // A catalogue demo, spoken by devcloud, plays.
  const first = cards.first()
  await first.getByRole('button', { name: '试听音色' }).click()
  await first.getByRole('button', { name: '暂停试听' }).waitFor()
  await first.click()
  await lib.getByText(/已选择：\S+/).waitFor()

  // Switching to "我的音色" stops the demo; the usable cloned voice can be chosen.
  await lib.getByRole('tab', { name: '我的音色' }).click()
  await first.waitFor({ state: 'detached' })
  await lib.getByTestId('my-voice').filter({ hasText: '我的旁白' }).click()
  await lib.getByText('已选择：我的旁白').waitFor()
  await lib.getByRole('button', { name: '确定使用' }).click()
  const choice = await page.evaluate(() => window.__voiceChoice)
  assert.equal(choice.name, '我的旁白')
  assert.equal(choice.source, 'clone')
  await lib.waitFor({ state: 'detached' })
})
