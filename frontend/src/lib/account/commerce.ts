/** Money, membership and order texts. Money arrives in cents. */

export interface MembershipInfo {
  tier: string
  tier_name: string
  expire_at: number
  discount_rate: number
  is_active: boolean
}

export interface Price {
  id: number
  name: string
  days: number
  original_price: number
  current_price: number
  bonus_credits: number
}

export interface Plan {
  tier: string
  tier_name: string
  description: string
  discount_rate: number
  features: string[]
  prices: Price[]
}

export interface UpgradePreview {
  action: string
  can_purchase: boolean
  remaining_days: number
  purchased_days: number
  converted_days: number
  estimated_expire_at: number
  message: string
}

export interface Order {
  id: number
  order_no: string
  product_type: number
  amount: number
  status: number
  pay_type: number
  created_at: string
  paid_at: string
}

export const PAY_WECHAT = 2
export const PAY_ALIPAY = 1
export const CREDITS_PER_YUAN = 100
export const RECHARGE_MIN_YUAN = 1
export const RECHARGE_MAX_YUAN = 500

export function yuan(cents: number, decimals = 2): string {
  return (cents / 100).toFixed(decimals)
}

export function isMember(info: MembershipInfo | null | undefined, nowMs = Date.now()): boolean {
  if (!info) return false
  return info.is_active || (info.tier !== 'free' && info.expire_at * 1000 > nowMs)
}

export function memberLabel(info: MembershipInfo | null | undefined, nowMs = Date.now()): string {
  return isMember(info, nowMs) ? info!.tier_name || '会员' : '普通用户'
}

/** The tier label of the credit details: 免费版, 会员版, 工作室版 or the tier itself. */
export function tierLabel(info: MembershipInfo | null | undefined, nowMs = Date.now()): string {
  if (!isMember(info, nowMs)) return '免费版'
  if (info!.tier === 'member') return '会员版'
  if (info!.tier === 'studio') return '工作室版'
  return info!.tier
}

/** " 折" label of a discount rate below 1 ("8.5"), else ''. */
export function discountText(rate: number): string {
  return rate > 0 && rate < 1 ? (rate * 10).toFixed(1) : ''
}

/** The price a tier starts on: its first of 365 days or more, else its first. */
export function defaultPrice(plan: Plan | undefined): Price | undefined {
  if (!plan?.prices?.length) return undefined
  return plan.prices.find((p) => p.days >= 365) ?? plan.prices[0]
}

export function perDay(price: Price): string {
  return price.days > 0 ? (price.current_price / 100 / price.days).toFixed(2) : '0.00'
}

export function payTypeName(payType: number): string {
  return payType === PAY_ALIPAY ? '支付宝' : '微信支付'
}

export function orderStatusText(status: number): string {
  return { 1: '待支付', 2: '已支付', 9: '已关闭' }[status] ?? '未知'
}

export function productLabel(type: number): string {
  return { 1: '会员订单', 2: '积分充值', 3: '技能购买' }[type] ?? '未知订单'
}

/** The amount to charge for what was typed: held to 1..500 yuan; 0 when empty or not positive. */
export function rechargeYuan(entered: number | string | null | undefined): number {
  const n = typeof entered === 'number' ? entered : Number(String(entered ?? '').trim() || NaN)
  if (!Number.isFinite(n) || n <= 0) return 0
  return Math.min(RECHARGE_MAX_YUAN, Math.max(RECHARGE_MIN_YUAN, n))
}

export function rechargeAllowed(entered: number | string | null | undefined): boolean {
  const n = typeof entered === 'number' ? entered : Number(String(entered ?? '').trim() || NaN)
  return Number.isFinite(n) && n >= RECHARGE_MIN_YUAN && n <= RECHARGE_MAX_YUAN
}

/** zh-CN short date (2026/1/5) of Unix seconds. */
export function shortDate(seconds: number): string {
  return new Date(seconds * 1000).toLocaleDateString('zh-CN')
}

/** YYYY-MM-DD of Unix seconds, local time. */
export function isoDate(seconds: number): string {
  const d = new Date(seconds * 1000)
  const pad = (n: number) => String(n).padStart(2, '0')
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`
}

/** Whole days left until Unix seconds, rounded up, never below 0. */
export function daysLeft(seconds: number, nowMs = Date.now()): number {
  return Math.max(0, Math.ceil((seconds * 1000 - nowMs) / 86400000))
}

/** What the payment dialog is opened with. */
export interface PaymentRequest {
  orderId: number
  /** Yuan with two decimals. */
  amount: string
  orderType: string
  payType?: number
}
