/** Option tables and display rules shared by the clip pages. */

export type Tone = 'amber' | 'blue' | 'teal' | 'green' | 'red' | 'purple'

export const CLIP_TYPE_LABELS: Record<string, string> = {
  commentary: '智能解说',
  script: '文案成片',
  highlight: '高光剪辑',
}
/** Clip-type badge tones; any other type shows as commentary. */
export const CLIP_TYPE_TONES: Record<string, Tone> = { commentary: 'purple', script: 'blue', highlight: 'amber' }
export function clipTypeDisplay(type: string): { label: string; tone: Tone } {
  const key = type in CLIP_TYPE_LABELS ? type : 'commentary'
  return { label: CLIP_TYPE_LABELS[key], tone: CLIP_TYPE_TONES[key] }
}

export const CLIP_TYPE_FILTER = [{ value: 'all', label: '全部' }].concat(
  Object.entries(CLIP_TYPE_LABELS).map(([value, label]) => ({ value, label })),
)

export interface StatusGroup {
  key: string
  label: string
  statuses: string[]
  tone: Tone
}
export const STATUS_GROUPS: StatusGroup[] = [
  { key: 'INIT', label: '初始化', statuses: ['INIT'], tone: 'amber' },
  { key: 'GENING', label: '生成文案中', statuses: ['GENING'], tone: 'blue' },
  { key: 'GENOK', label: '分镜已生成', statuses: ['GENOK'], tone: 'blue' },
  { key: 'CLIP', label: '剪辑中', statuses: ['CLIP', 'VOICEOK'], tone: 'blue' },
  { key: 'READY', label: '处理完成', statuses: ['READY'], tone: 'teal' },
  { key: 'EXPORT', label: '导出中', statuses: ['EDITING', 'COMPOUND'], tone: 'blue' },
  { key: 'SUCCESS', label: '导出完成', statuses: ['SUCCESS'], tone: 'green' },
  { key: 'FAIL', label: '剪辑失败', statuses: ['GENFAIL', 'VOICEFAIL', 'FAIL'], tone: 'red' },
]
export const STATUS_FILTER = [{ key: 'all', label: '全部', statuses: [] as string[] }].concat(STATUS_GROUPS)

export const SORT_OPTIONS = [
  { value: 'time', label: '最新创建' },
  { value: 'oldest', label: '最早创建' },
  { value: 'name', label: '名称排序' },
]

export const EXEC_MODES = [
  { value: 'auto', label: '自动执行', hint: '生成文案后直接合成成片' },
  { value: 'confirm', label: '步骤确认', hint: '文案剪辑需要人工确认' },
]

export const REASONING_LEVELS = [
  { value: 'high', label: '标准思考' },
  { value: 'max', label: '深度思考' },
]
export const REASONING_HINT = [
  '标准思考：速度快、消耗低，适合短视频。',
  '深度思考：深度理解剧情与人物关系，效果更好，但更慢、消耗更高，适合长视频或剧情复杂的视频。',
]

export interface PlanOption {
  value: string
  title: string
  description: string
  tone: Tone
  min: number
  max: number
  hint?: string
}
export const PLANS: PlanOption[] = [
  { value: 'single', title: '单集解说', description: '梳理单集剧情，主线解说', tone: 'purple', min: 1, max: 20 },
  {
    value: 'series',
    title: '多集浓缩',
    description: '多集剧情浓缩，快速追剧',
    tone: 'blue',
    min: 2,
    max: 20,
    hint: '多集素材将按列表顺序合并为一个成片，请拖拽调整成剧情推进的先后顺序。',
  },
  {
    value: 'highlight',
    title: '高燃高光合辑',
    description: '聚焦高能名场面，节奏更燃',
    tone: 'amber',
    min: 1,
    max: 20,
    hint: '全部素材将按列表顺序混剪为一个成片，请拖拽调整成期望的片段先后。',
  },
]
export function planOf(value: string): PlanOption {
  return PLANS.find((p) => p.value === value) ?? PLANS[0]
}

export const COMMENTARY_MODES = [
  { value: 'pure', label: '纯解说' },
  { value: 'mixed', label: '原声混合' },
]

export const FOCUS_POINTS = [
  { value: 'hook', label: '钩子开场', hint: '开头第一句让人知道谁遇到什么事；需要时从后段高光切入，锚点允许先跳后回，随后尽快回到起点。' },
  { value: 'protagonist', label: '强调主角', hint: '每个关键选择都讲清主角在权衡什么、受什么限制，让观众跟着他的处境走。' },
  { value: 'relation', label: '人物关系', hint: '人物首次出场用一句交代当前冲突所需的身份、关系或立场，关系变化点名具体事件与影响。' },
  { value: 'twist', label: '反转悬念', hint: '关键真相分批给出，先立旧判断，再在反转前抛出决定性信息；悬念问题后文必须回答。' },
  { value: 'payoff', label: '爽点解析', hint: '先压足此前的限制与代价，爆点用短句落下，讲清反击改变了什么、是否仍有代价。' },
  { value: 'empathy', label: '共情虐点', hint: '把痛苦落到有证据的具体细节上，写克制而非哭喊；全片写透一到两处破防点。' },
  { value: 'roast', label: '吐槽点评', hint: '全片两到三处犀利的剧情吐槽，落在具体动作与后果上，不人身攻击。' },
  { value: 'theme', label: '主题升华', hint: '结尾用一到两句从剧情里长出来的判断收束，不喊口号；有自然余味可留一个开放问题。' },
]

export const PERSPECTIVES = [
  { value: 'third', label: '第三人称' },
  { value: 'first', label: '第一人称' },
]
export const VOICE_SOURCES: Record<string, string> = { tts: '系统音色', clone: '我的音色' }

/** Reference copy: one option so far, offered but not yet usable. */
export const REFERENCE_OPTIONS = [{ value: 'auto', label: '该功能即将上线，敬请期待', disabled: true }]

/** Narration languages offered by name; anything else is typed in under "其他". */
export const LANGUAGES = ['简体中文', '英语']

export const ASPECTS = [
  { value: 'source', label: '跟随原视频' },
  { value: '9:16', label: '9:16 竖屏' },
  { value: '16:9', label: '16:9 横屏' },
  { value: '1:1', label: '1:1 方形' },
  { value: '4:3', label: '4:3 经典' },
]
export const RESOLUTIONS = [
  { value: 'source', label: '跟随原视频' },
  { value: '720p', label: '720P' },
  { value: '1080p', label: '1080P' },
  { value: '2k', label: '2K' },
  { value: '4k', label: '4K' },
]
export const FRAME_RATES: { value: string | number; label: string }[] = [
  { value: 'source', label: '跟随原视频' },
  { value: 24, label: '24 fps' },
  { value: 25, label: '25 fps' },
  { value: 30, label: '30 fps' },
  { value: 50, label: '50 fps' },
  { value: 60, label: '60 fps' },
]
export const TAIL_OPTIONS = [
  { value: 'freeze', label: '定格最后一帧延长' },
  { value: 'drop', label: '丢弃最后一段' },
]

const HEIGHTS: Record<string, number> = { '720p': 720, '1080p': 1080, '2k': 1440, '4k': 2160 }
const RATIOS: Record<string, number> = { '9:16': 9 / 16, '16:9': 16 / 9, '1:1': 1, '4:3': 4 / 3 }

/** The canvas of an aspect and resolution, or null when either follows the source. */
export function canvasSize(aspect: string, resolution: string): { width: number; height: number } | null {
  const h = HEIGHTS[resolution]
  const r = RATIOS[aspect]
  if (!h || !r) return null
  let width: number
  let height: number
  if (r < 1) {
    width = h
    height = Math.floor(h / r)
  } else {
    height = h
    width = Math.floor(h * r)
  }
  const even = (n: number) => Math.max(2, n - (n % 2))
  return { width: even(width), height: even(height) }
}

export interface StatusDisplay {
  label: string
  tone: Tone
  hint: string
  done: number
  running: number
  failed: number
  showProgress: boolean
}

const STEPS: Record<string, [number, number, number, boolean]> = {
  INIT: [-1, -1, -1, false],
  GENING: [-1, 0, -1, false],
  GENFAIL: [-1, -1, 0, false],
  GENOK: [0, -1, -1, false],
  CLIP: [0, 1, -1, true],
  VOICEFAIL: [1, -1, 2, false],
  VOICEOK: [2, -1, -1, true],
  READY: [2, -1, -1, false],
  EDITING: [2, 3, -1, true],
  COMPOUND: [3, 4, -1, true],
  SUCCESS: [4, -1, -1, false],
  FAIL: [-1, -1, -1, false],
}

export function statusGroupOf(status: string): StatusGroup | undefined {
  return STATUS_GROUPS.find((g) => g.statuses.includes(status))
}

export function statusDisplay(status: string): StatusDisplay {
  const group = statusGroupOf(status)
  const steps = STEPS[status]
  if (!group || !steps) {
    return { label: '未知状态', tone: 'amber', hint: '', done: -1, running: -1, failed: -1, showProgress: false }
  }
  return {
    label: group.label,
    tone: group.tone,
    hint: status === 'INIT' ? '正在排队中' : '',
    done: steps[0],
    running: steps[1],
    failed: steps[2],
    showProgress: steps[3],
  }
}

export const TONE_CLASSES: Record<Tone, string> = {
  amber: 'bg-amber-500/15 text-amber-600',
  blue: 'bg-sky-500/15 text-sky-600',
  teal: 'bg-teal-500/15 text-teal-600',
  green: 'bg-emerald-500/15 text-emerald-600',
  red: 'bg-red-500/15 text-red-600',
  purple: 'bg-violet-500/15 text-violet-600',
}

/** Seconds as "m分s秒" (hours when needed), "s秒" under a minute. */
export function formatSeconds(total: number): string {
  const s = Math.max(0, Math.round(total))
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  const sec = s % 60
  if (h > 0) return `${h}小时${m}分${sec}秒`
  if (m > 0) return `${m}分${sec}秒`
  return `${sec}秒`
}

/** Seconds as mm:ss (h:mm:ss from an hour). */
export function clockText(total: number): string {
  const s = Math.max(0, Math.round(total))
  const h = Math.floor(s / 3600)
  const mm = String(Math.floor((s % 3600) / 60)).padStart(2, '0')
  const ss = String(s % 60).padStart(2, '0')
  return h > 0 ? `${h}:${mm}:${ss}` : `${mm}:${ss}`
}
