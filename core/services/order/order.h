// The bound order service: the UI's door to the order service over the shared backend
// client. Every method forwards its arguments and result unchanged.
#pragma once

#include <memory>

#include "internal/services/order/order.h"
#include "platform/shell/binding.h"

namespace corvanta::services::order {

namespace o = corvanta::order;

class OrderService {
 public:
  explicit OrderService(std::shared_ptr<o::Service> svc) : svc_(std::move(svc)) {}

  Result<int64_t> CreateMembershipOrder(int64_t price_id) { return svc_->CreateMembershipOrder(price_id); }
  Result<int64_t> CreateRechargeOrder(int64_t amount_cents) { return svc_->CreateRechargeOrder(amount_cents); }
  Result<int64_t> CreateSkillOrder(int64_t skill_id) { return svc_->CreateSkillOrder(skill_id); }
  Result<std::string> SubmitPayment(int64_t order_id, int64_t pay_type) {
    return svc_->SubmitPayment(order_id, pay_type);
  }
  Result<o::Order> GetOrderStatus(int64_t order_id) { return svc_->GetOrderStatus(order_id); }
  Result<o::OrderPage> ListOrders(int64_t product_type, int64_t page, int64_t size) {
    return svc_->ListOrders(product_type, page, size);
  }

 private:
  std::shared_ptr<o::Service> svc_;
};

shell::BoundService bind(std::shared_ptr<OrderService> svc);

}  // namespace corvanta::services::order
