import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { DEFAULT_ERROR_TEXT, toUserMessage } from '@/lib/errors'

describe('toUserMessage', () => {
  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => {
    vi.restoreAllMocks()
  })

  it.each([
    ['context deadline exceeded (Client.Timeout exceeded)', '请求超时，请检查网络后重试'],
    ['read: TIMEOUT', '请求超时，请检查网络后重试'],
    ['dial tcp 127.0.0.1:443: connectex: No connection could be made', '无法连接服务器，请确认网络或稍后重试'],
    ['Post "x": connection refused', '无法连接服务器，请确认网络或稍后重试'],
    ['lookup api.example: no such host', '网络异常，无法解析服务器地址'],
    ['unexpected EOF', '连接已中断，请重试'],
    ['write: broken pipe', '连接已中断，请重试'],
    ['read: connection reset by peer', '连接已中断，请重试'],
    ['Unauthorized', '登录已失效，请重新登录'],
    ['status 401', '登录已失效，请重新登录'],
    // The first matching rule wins: a timeout while dialling is a timeout.
    ['dial tcp: i/o timeout', '请求超时，请检查网络后重试'],
    ['something odd happened', 'something odd happened'],
  ])('maps %j', (message, text) => {
    expect(toUserMessage(new Error(message))).toBe(text)
  })

  it('shows a Chinese message unchanged, even when it names a network failure', () => {
    expect(toUserMessage('  读取配置文件失败: connection refused  ')).toBe('读取配置文件失败: connection refused')
  })

  it.each([
    [undefined, '加载失败'],
    [null, '加载失败'],
    ['   ', '加载失败'],
    [new Error(''), '加载失败'],
    [{}, '加载失败'],
    [{ message: 42 }, '加载失败'],
  ])('gives the fallback for an empty message (%j)', (error, fallback) => {
    expect(toUserMessage(error, fallback)).toBe(fallback)
  })

  it('uses the default fallback when none is given', () => {
    expect(toUserMessage('')).toBe(DEFAULT_ERROR_TEXT)
    expect(DEFAULT_ERROR_TEXT).toBe('操作失败，请稍后重试')
  })

  it.each([
    ['an error with only a cause', new Error('', { cause: { Msg: ' 余额不足 ' } }), '余额不足'],
    ['message first', { message: ' m ', Msg: 'M', msg: 'x', error: 'e' }, 'm'],
    ['Msg before msg', { Msg: 'M', msg: 'x' }, 'M'],
    ['msg', { msg: '登录失败' }, '登录失败'],
    ['error', { error: 'EOF' }, '连接已中断，请重试'],
    ['cause.Msg last', { cause: { Msg: '服务繁忙' } }, '服务繁忙'],
    ['empty members are skipped', { message: '', msg: '密码错误' }, '密码错误'],
    ['a number', 404, '404'],
  ])('extracts the message: %s', (_name, error, text) => {
    expect(toUserMessage(error)).toBe(text)
  })

  it('writes the error as received to the console', () => {
    const err = new Error('x')
    toUserMessage(err)
    expect(console.error).toHaveBeenCalledWith(err)
  })
})
