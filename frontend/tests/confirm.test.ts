import { describe, expect, it } from 'vitest'
import { confirm, confirmRequest, resolveConfirm } from '@/lib/confirm'

describe('confirmation service', () => {
  it('fills in the defaults and settles with the choice', async () => {
    const answer = confirm({ title: '确认退出登录？' })
    expect(confirmRequest.value).toMatchObject({ title: '确认退出登录？', confirmText: '确认', cancelText: '取消', destructive: false })
    resolveConfirm(true, confirmRequest.value!.id)
    await expect(answer).resolves.toBe(true)
    expect(confirmRequest.value).toBeNull()
  })

  it('settles a pending request with false when a new one arrives', async () => {
    const first = confirm({ title: 'a' })
    const firstId = confirmRequest.value!.id
    const second = confirm({ title: 'b', confirmText: '永久删除', destructive: true })
    await expect(first).resolves.toBe(false)
    // Closing the replaced dialog must not answer the newer request.
    resolveConfirm(false, firstId)
    expect(confirmRequest.value).toMatchObject({ title: 'b', confirmText: '永久删除', destructive: true })
    resolveConfirm(true, confirmRequest.value!.id)
    await expect(second).resolves.toBe(true)
  })
})
