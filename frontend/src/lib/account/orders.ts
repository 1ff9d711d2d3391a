/** The order calls of the purchase dialogs. */
import { Order as OrderService } from '@/lib/bindings.gen'
import type { Order } from './commerce'

export function createMembershipOrder(priceId: number): Promise<number> {
  return OrderService.CreateMembershipOrder(priceId) as Promise<number>
}

export function createRechargeOrder(cents: number): Promise<number> {
  return OrderService.CreateRechargeOrder(cents) as Promise<number>
}

export function submitPayment(orderId: number, payType: number): Promise<string> {
  return OrderService.SubmitPayment(orderId, payType) as Promise<string>
}

export function orderStatus(orderId: number): Promise<Order> {
  return OrderService.GetOrderStatus(orderId) as Promise<Order>
}

export async function listOrders(productType: number, page: number, size: number): Promise<{ list: Order[]; total: number }> {
  const r = (await OrderService.ListOrders(productType, page, size)) as { list?: Order[] | null; total?: number } | null
  return { list: (r?.list ?? []).filter((o) => o), total: r?.total ?? 0 }
}
