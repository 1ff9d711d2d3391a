import { describe, expect, it } from 'vitest'
import {
  defaultPrice,
  discountText,
  isMember,
  memberLabel,
  orderStatusText,
  perDay,
  productLabel,
  rechargeAllowed,
  rechargeYuan,
  tierLabel,
  yuan,
  type Plan,
  type Price,
} from '@/lib/account/commerce'

const price = (id: number, days: number, cents = 2990): Price => ({
  id,
  name: `p${id}`,
  days,
  original_price: cents,
  current_price: cents,
  bonus_credits: 0,
})
const plan = (prices: Price[]): Plan => ({ tier: 'pro', tier_name: '专业版', description: '', discount_rate: 1, features: [], prices })

describe('membership and orders', () => {
  it('prefers the first price of a year or more, else the first', () => {
    expect(defaultPrice(plan([price(1, 30), price(2, 90), price(3, 365)]))?.id).toBe(3)
    expect(defaultPrice(plan([price(1, 30), price(2, 90)]))?.id).toBe(1)
    expect(defaultPrice(plan([]))).toBeUndefined()
  })

  it('shows 2990 cents as 30 on the card, 29.90 to pay and 1.00 a day over 30 days', () => {
    expect(yuan(2990, 0)).toBe('30')
    expect(yuan(2990)).toBe('29.90')
    expect(perDay(price(1, 30))).toBe('1.00')
    expect(discountText(0.85)).toBe('8.5')
    expect(discountText(1)).toBe('')
  })

  it('membership state', () => {
    const now = 1_700_000_000_000
    const base = { tier: 'pro', tier_name: '专业版', discount_rate: 0.9, is_active: false, expire_at: now / 1000 + 60 }
    expect(isMember(base, now)).toBe(true)
    expect(isMember({ ...base, expire_at: now / 1000 - 60 }, now)).toBe(false)
    expect(isMember({ ...base, tier: 'free', is_active: true }, now)).toBe(true)
    expect(memberLabel({ ...base, tier_name: '' }, now)).toBe('会员')
    expect(memberLabel(null, now)).toBe('普通用户')
    expect(tierLabel(null, now)).toBe('免费版')
    expect(tierLabel({ ...base, tier: 'studio' }, now)).toBe('工作室版')
    expect(tierLabel({ ...base, tier: 'member' }, now)).toBe('会员版')
    expect(tierLabel(base, now)).toBe('pro')
  })

  it('order labels', () => {
    expect([1, 2, 9, 4].map(orderStatusText)).toEqual(['待支付', '已支付', '已关闭', '未知'])
    expect([1, 2, 3, 0].map(productLabel)).toEqual(['会员订单', '积分充值', '技能购买', '未知订单'])
  })

  it('recharge amounts are held to 1..500 and 600 cannot be paid', () => {
    expect(rechargeYuan(600)).toBe(500)
    expect(rechargeAllowed(600)).toBe(false)
    expect(rechargeYuan(0.5)).toBe(1)
    expect(rechargeYuan('')).toBe(0)
    expect(rechargeYuan(-3)).toBe(0)
    expect(rechargeAllowed(5)).toBe(true)
    expect(rechargeAllowed('')).toBe(false)
  })
})
