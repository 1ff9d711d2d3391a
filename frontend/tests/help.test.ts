import { describe, expect, it, vi } from 'vitest'
import { coverTint, isVideoArticle, relativeTime, validArticleId } from '@/lib/help/format'
import { handleArticleClick, isAllowedLink } from '@/lib/help/links'
import { matchTopic } from '@/lib/ws-event'

describe('help articles', () => {
  it('relative update times', () => {
    const now = new Date(2026, 0, 5, 12, 0, 0).getTime()
    const at = (ms: number) => {
      const d = new Date(now - ms)
      const p = (n: number) => String(n).padStart(2, '0')
      return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`
    }
    expect(relativeTime(at(30_000), now)).toBe('刚刚')
    expect(relativeTime(at(5 * 60_000), now)).toBe('5 分钟前')
    expect(relativeTime('2026-01-02 09:05:00', now)).toBe('01-02 09:05')
    expect(relativeTime('', now)).toBe('')
    expect(relativeTime('not a date', now)).toBe('')
  })

  it('kinds, tints and ids', () => {
    expect(isVideoArticle({ is_video: false, video_url: '/v.mp4' })).toBe(true)
    expect(isVideoArticle({ is_video: false, video_url: '' })).toBe(false)
    expect(isVideoArticle({ is_video: false, video_url: '   ' })).toBe(false)
    expect([0, 1, 2, 3, 4].map(coverTint)).toEqual(['purple', 'blue', 'teal', 'amber', 'purple'])
    expect(validArticleId(3)).toBe(true)
    expect([0, -1, 1.5, '3', null].some((v) => validArticleId(v))).toBe(false)
  })

  it('accepts only http, https and mailto links', () => {
    expect(isAllowedLink(' HTTPS://x.cn ')).toBe(true)
    expect(isAllowedLink('mailto:a@b.cn')).toBe(true)
    expect(isAllowedLink('javascript:alert(1)')).toBe(false)
    expect(isAllowedLink('file:///etc/passwd')).toBe(false)
  })

  it('a link click opens allowed addresses outside and leaves anchors alone', () => {
    const click = (href: string) => {
      const anchor = { getAttribute: () => href }
      const event = { target: { closest: () => anchor }, preventDefault: vi.fn() } as unknown as MouseEvent
      const open = vi.fn()
      const taken = handleArticleClick(event, open)
      return { taken, open, prevented: (event.preventDefault as ReturnType<typeof vi.fn>).mock.calls.length > 0 }
    }
    expect(click('#part')).toMatchObject({ taken: false, prevented: false })
    const mail = click('mailto:help@corvanta.cn')
    expect(mail.prevented).toBe(true)
    expect(mail.open).toHaveBeenCalledWith('mailto:help@corvanta.cn')
    const bad = click('javascript:alert(1)')
    expect(bad.prevented).toBe(true)
    expect(bad.open).not.toHaveBeenCalled()
  })
})

describe('websocket topics', () => {
  it.each([
    ['*', 'balance.changed', true],
    ['clip.*', 'clip.run', true],
    ['clip.*', 'clipper', false],
    ['balance.changed', 'balance.changed', true],
    ['balance.changed', 'balance.changed.x', false],
  ])('%s against %s', (pattern, topic, want) => expect(matchTopic(pattern, topic)).toBe(want))
})
