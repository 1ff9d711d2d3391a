import { describe, expect, it } from 'vitest'
import {
  checkConfirmation,
  checkLoginPassword,
  checkNewPassword,
  checkPhone,
  checkSmsCode,
  firstProblem,
} from '@/lib/account/rules'
import { displayName, maskPhone, uidText } from '@/lib/account/profile'
import { recheckDelay, onlyReschedule } from '@/lib/account/recheck'
import { applyBalanceChange, balanceText, balanceValue, bucketLabel, pageCount } from '@/lib/account/balance'

describe('account form rules', () => {
  it.each([
    ['', '请输入手机号码'],
    ['12345678901', '请输入正确的11位手机号码'],
    ['1381234567', '请输入正确的11位手机号码'],
    ['13812345678', ''],
  ])('phone %j', (phone, want) => expect(checkPhone(phone)).toBe(want))

  it.each([
    ['', '请输入短信验证码'],
    ['12345', '验证码必须为6位数字'],
    ['12345a', '验证码必须为6位数字'],
    ['123456', ''],
  ])('sms code %j', (code, want) => expect(checkSmsCode(code)).toBe(want))

  it('login password needs six characters', () => {
    expect(checkLoginPassword('')).toBe('请输入登录密码')
    expect(checkLoginPassword('12345')).toBe('密码不能少于6位')
    expect(checkLoginPassword('123456')).toBe('')
  })

  it.each([
    ['', '密码', '请输入密码'],
    ['abcdefgh', '密码', '密码需同时包含字母和数字'],
    ['abcd1234', '密码', ''],
    ['a1'.repeat(10) + 'x', '密码', '密码长度为8-20位字符'],
    ['ab1', '新密码', '新密码长度为8-20位字符'],
  ])('new password %j (%s)', (pw, label, want) => expect(checkNewPassword(pw, label)).toBe(want))

  it('confirmation and the first failing message', () => {
    expect(checkConfirmation('abcd1234', '', '新密码')).toBe('请再次确认新密码')
    expect(checkConfirmation('abcd1234', 'abcd1235')).toBe('两次输入的密码不一致')
    expect(firstProblem('', 'b', 'c')).toBe('b')
  })
})

describe('account display', () => {
  it('masks eleven-digit phones only and falls back for names and ids', () => {
    expect(maskPhone('13812345678')).toBe('138****5678')
    expect(maskPhone('12345')).toBe('12345')
    expect(displayName({ nickname: '小明', phone: '13812345678' })).toBe('小明')
    expect(displayName({ phone: '13812345678' })).toBe('138****5678')
    expect(displayName({})).toBe('未命名用户')
    expect(uidText({ account_id: 1002, user_id: 2 })).toBe('1002')
    expect(uidText({ user_id: 2 })).toBe('2')
    expect(uidText(null)).toBe('--')
  })
})

describe('login re-check schedule', () => {
  const now = 1_700_000_000_000
  const sec = now / 1000
  it.each([
    ['expiry 2 h ahead', sec + 7200, false, (2 * 3600 - 60) * 1000],
    ['expiry 30 s ahead', sec + 30, false, 30_000],
    ['expiry in the past', sec - 100, false, 1000],
    ['no expiry', 0, false, 600_000],
    ['offline', sec + 7200, true, 30_000],
    ['expiry 3 days ahead', sec + 3 * 86400, false, 86_400_000],
  ])('%s', (_name, expiry, offline, want) => expect(recheckDelay(expiry, offline, now)).toBe(want))

  it('a timer cut short by the 24 h cap only schedules again', () => {
    expect(onlyReschedule(sec + 3 * 86400, false, now + 86_400_000)).toBe(true)
    expect(onlyReschedule(sec + 3600, false, now + 3600_000 - 59_000)).toBe(false)
    expect(onlyReschedule(sec + 3 * 86400, true, now)).toBe(false)
  })
})

describe('balance', () => {
  it('shows available, else balance, rounded down; none logged out or offline', () => {
    expect(balanceValue({ available: 120.9, balance: 300 }, false)).toBe(120)
    expect(balanceValue({ balance: 33.5 }, false)).toBe(33)
    expect(balanceValue(null, false)).toBeNull()
    expect(balanceValue({ available: 5 }, true)).toBeNull()
    expect(balanceText(null)).toBe('--')
    expect(balanceText(12345)).toBe('12,345')
  })

  it('a balance.changed event overwrites only numeric members', () => {
    const user = { available: 1, balance: 9 }
    expect(applyBalanceChange(user, { available: 120.5 })).toBe(true)
    expect(balanceValue(user, false)).toBe(120)
    expect(user.balance).toBe(9)
    expect(applyBalanceChange(user, { available: '7', balance: '8' })).toBe(false)
    expect(user).toEqual({ available: 120.5, balance: 9 })
    expect(applyBalanceChange(user, null)).toBe(false)
  })

  it('bucket labels and page counts', () => {
    expect([1, 2, 3, 7].map(bucketLabel)).toEqual(['赠送', '套餐', '充值', '类型7'])
    expect(pageCount(60, 25)).toBe(3)
    expect(pageCount(60, 50)).toBe(2)
    expect(pageCount(0, 25)).toBe(1)
  })
})
