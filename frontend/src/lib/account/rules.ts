/** Form rules of the login, registration, reset and password forms: the first failing message, or ''. */

const PHONE = /^1[3-9]\d{9}$/

export function isPhone(phone: string): boolean {
  return PHONE.test(phone.trim())
}

export function checkPhone(phone: string): string {
  const v = phone.trim()
  if (!v) return '请输入手机号码'
  return PHONE.test(v) ? '' : '请输入正确的11位手机号码'
}

export function checkSmsCode(code: string): string {
  const v = code.trim()
  if (!v) return '请输入短信验证码'
  return /^\d{6}$/.test(v) ? '' : '验证码必须为6位数字'
}

export function checkLoginPassword(password: string): string {
  if (!password) return '请输入登录密码'
  return [...password].length < 6 ? '密码不能少于6位' : ''
}

/** A new password, named `label` ("密码" or "新密码") in the messages. */
export function checkNewPassword(password: string, label = '密码'): string {
  if (!password) return `请输入${label}`
  const n = [...password].length
  if (n < 8 || n > 20) return `${label}长度为8-20位字符`
  if (!/[A-Za-z]/.test(password) || !/\d/.test(password)) return `${label}需同时包含字母和数字`
  return ''
}

export function checkConfirmation(password: string, confirmation: string, label = '密码'): string {
  if (!confirmation) return `请再次确认${label}`
  return confirmation === password ? '' : '两次输入的密码不一致'
}

/** The first non-empty message of the checks, in order. */
export function firstProblem(...messages: string[]): string {
  return messages.find((m) => m) ?? ''
}
