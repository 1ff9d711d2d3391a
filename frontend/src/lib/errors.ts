/** Turns failures into texts for the user. */

export const DEFAULT_ERROR_TEXT = '操作失败，请稍后重试'

// Tested in order against the extracted message; bare network failures read badly.
const RULES: ReadonlyArray<{ pattern: RegExp; text: string }> = [
  { pattern: /context deadline exceeded|timeout/i, text: '请求超时，请检查网络后重试' },
  { pattern: /connection refused|dial tcp|connectex/i, text: '无法连接服务器，请确认网络或稍后重试' },
  { pattern: /no such host|dns/i, text: '网络异常，无法解析服务器地址' },
  { pattern: /EOF|broken pipe|reset by peer/i, text: '连接已中断，请重试' },
  { pattern: /unauthorized|401/i, text: '登录已失效，请重新登录' },
]

const CHINESE = /[\u4e00-\u9fa5]/

function textOf(value: unknown): string {
  return typeof value === 'string' ? value.trim() : ''
}

function causeMsg(cause: unknown): unknown {
  return cause !== null && typeof cause === 'object' ? (cause as { Msg?: unknown }).Msg : undefined
}

/** The message an error carries, trimmed; empty when it has none. */
export function extractMessage(error: unknown): string {
  if (error === null || error === undefined) return ''
  if (typeof error === 'string') return error.trim()
  if (error instanceof Error) {
    return error.message.trim() || textOf(causeMsg((error as { cause?: unknown }).cause))
  }
  if (typeof error === 'object') {
    const e = error as Record<string, unknown>
    const first = e.message || e.Msg || e.msg || e.error || causeMsg(e.cause)
    return textOf(first)
  }
  return String(error).trim()
}

/**
 * The text to show for a failure: Chinese messages unchanged, known network
 * failures as fixed friendly texts, anything else as it is; the fallback when
 * there is no message at all.
 */
export function toUserMessage(error: unknown, fallback: string = DEFAULT_ERROR_TEXT): string {
  console.error(error)
  const message = extractMessage(error)
  if (!message) return fallback
  if (CHINESE.test(message)) return message
  for (const rule of RULES) {
    if (rule.pattern.test(message)) return rule.text
  }
  return message
}
