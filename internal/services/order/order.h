// Orders over the shared backend client: creating membership, credit and skill orders,
// asking for a payment link, and reading orders back. Money is in integer cents. No state of
// its own; every call blocks on the backend and needs a valid login.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/apiclient/client.h"

namespace corvanta::order {

// Product types.
inline constexpr int64_t kMembership = 1, kRecharge = 2, kSkill = 3;

struct Order {
  int64_t id = 0;
  std::string order_no;
  int64_t product_type = 0;
  int64_t amount = 0;    // cents
  int64_t status = 0;    // 1 awaiting payment, 2 paid, 9 closed
  int64_t pay_type = 0;  // 2 WeChat Pay, 1 Alipay
  std::string created_at;
  std::string paid_at;
};
inline auto json_fields(const Order*) {
  return json::fields(json::field(&Order::id, "id"), json::field(&Order::order_no, "order_no"),
                      json::field(&Order::product_type, "product_type"), json::field(&Order::amount, "amount"),
                      json::field(&Order::status, "status"), json::field(&Order::pay_type, "pay_type"),
                      json::field(&Order::created_at, "created_at"), json::field(&Order::paid_at, "paid_at"));
}

// One page of orders and the number of all that match.
struct OrderPage {
  std::vector<Order> list;
  int64_t total = 0;
};
inline auto json_fields(const OrderPage*) {
  return json::fields(json::field(&OrderPage::list, "list"), json::field(&OrderPage::total, "total"));
}

class Service {
 public:
  explicit Service(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  Result<int64_t> CreateMembershipOrder(int64_t price_id);
  Result<int64_t> CreateRechargeOrder(int64_t amount_cents);
  Result<int64_t> CreateSkillOrder(int64_t skill_id);
  // The payment link of the order for the pay type.
  Result<std::string> SubmitPayment(int64_t order_id, int64_t pay_type);
  Result<Order> GetOrderStatus(int64_t order_id);
  // Product type 0 lists every product.
  Result<OrderPage> ListOrders(int64_t product_type, int64_t page, int64_t size);

 private:
  std::shared_ptr<apiclient::Client> client_;
};

}  // namespace corvanta::order
