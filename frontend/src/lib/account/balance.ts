/** The credit balance as the UI shows it, and its live updates. */
import type { UserProfile } from './profile'

/** Remaining credits: available, else balance, else 0, rounded down; null logged out or offline. */
export function balanceValue(user: UserProfile | null | undefined, offline: boolean): number | null {
  if (!user || offline) return null
  const v = typeof user.available === 'number' ? user.available : typeof user.balance === 'number' ? user.balance : 0
  return Math.floor(v)
}

export function balanceText(value: number | null): string {
  return value === null ? '--' : value.toLocaleString('zh-CN')
}

/** A "balance.changed" event's numbers overwrite the held user's; other members change nothing. */
export function applyBalanceChange(user: UserProfile, data: unknown): boolean {
  if (!data || typeof data !== 'object') return false
  const d = data as Record<string, unknown>
  let changed = false
  for (const key of ['available', 'balance'] as const) {
    if (typeof d[key] === 'number' && Number.isFinite(d[key])) {
      user[key] = d[key] as number
      changed = true
    }
  }
  return changed
}

export interface Bucket {
  type: number
  balance: number
  available: number
  frozen: number
}

export function bucketLabel(type: number): string {
  return { 1: '赠送', 2: '套餐', 3: '充值' }[type] ?? `类型${type}`
}

export function bucketTip(type: number): string {
  return { 1: '活动或会员赠送的积分', 2: '会员周期内发放的积分', 3: '通过充值购买的积分' }[type] ?? ''
}

/** Pages of a list: the total over the size rounded up, at least 1. */
export function pageCount(total: number, size: number): number {
  return Math.max(1, Math.ceil(total / Math.max(1, size)))
}

/** zh-CN date and time with two-digit month, day, hour and minute; unparsable text unchanged, empty "-". */
export function dateTimeText(value: string | undefined): string {
  const v = (value ?? '').trim()
  if (!v) return '-'
  const d = new Date(v.includes('T') ? v : v.replace(' ', 'T'))
  if (Number.isNaN(d.getTime())) return v
  return d.toLocaleString('zh-CN', { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' })
}
