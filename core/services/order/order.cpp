/*
 * Ties the order service's methods to string names in a shell binding. The strings stand apart
 * from the method pointers, so renaming a C++ method leaves its bound name as it was.
 */
#include "core/services/order/order.h"

namespace corvanta::services::order {

shell::BoundService bind(std::shared_ptr<OrderService> svc) {
  return shell::ServiceBinder<OrderService>(std::move(svc), shell::service_package("order"), "OrderService")
      .method("CreateMembershipOrder", &OrderService::CreateMembershipOrder)
      .method("CreateRechargeOrder", &OrderService::CreateRechargeOrder)
      .method("CreateSkillOrder", &OrderService::CreateSkillOrder)
      .method("SubmitPayment", &OrderService::SubmitPayment)
      .method("GetOrderStatus", &OrderService::GetOrderStatus)
      .method("ListOrders", &OrderService::ListOrders)
      .build();
}

}  // namespace corvanta::services::order
