/*
 * Creates orders for three kinds of product, starts their payment and reads orders back. The three
 * order methods differ in product type, config record and error text and share create for the
 * rest. The id it returns is what SubmitPayment and GetOrderStatus take next. Without a client,
 * notReady stands in for the answer, so that case passes through decodeAnswer like a failed call.
 */
#include "internal/services/order/order.h"

#include "base/gofmt.h"
#include "internal/services/decode.h"

namespace corvanta::order {

namespace {

// The product's own values sit in a nested object: for a price id of 7 the body holds
// "config":{"price_id":7} beside the product type.
template <class Config>
struct createRequest {
  int64_t product_type = 0;
  Config config;
};
template <class Config>
auto json_fields(const createRequest<Config>*) {
  return json::fields(json::field(&createRequest<Config>::product_type, "product_type"),
                      json::field(&createRequest<Config>::config, "config"));
}

// Each product has its own config record, so a body carries just the key that belongs to its type.
struct priceConfig {
  int64_t price_id = 0;
};
inline auto json_fields(const priceConfig*) { return json::fields(json::field(&priceConfig::price_id, "price_id")); }
struct amountConfig {
  int64_t amount = 0;
};
inline auto json_fields(const amountConfig*) { return json::fields(json::field(&amountConfig::amount, "amount")); }
struct skillConfig {
  int64_t skill_id = 0;
};
inline auto json_fields(const skillConfig*) { return json::fields(json::field(&skillConfig::skill_id, "skill_id")); }

struct payRequest {
  int64_t order_id = 0;
  int64_t pay_type = 0;
};
inline auto json_fields(const payRequest*) {
  return json::fields(json::field(&payRequest::order_id, "order_id"), json::field(&payRequest::pay_type, "pay_type"));
}

// Picks the id out of the answer. Empty data decodes to the zero record, so the id is then 0 and
// no error is raised.
struct created {
  int64_t id = 0;
};
inline auto json_fields(const created*) { return json::fields(json::field(&created::id, "id")); }

struct payment {
  std::string pay_url;
};
inline auto json_fields(const payment*) { return json::fields(json::field(&payment::pay_url, "pay_url")); }

Result<std::string> notReady() { return fail(Error("后端客户端未初始化")); }

}  // namespace

// Borrows the client for the duration of the call; a null pointer is allowed and leads to
// notReady. The compiler does not check that type and Config belong together, so each caller must
// pair them correctly. call_text has to end in "%w" to take up the cause.
template <class Config>
static Result<int64_t> create(apiclient::Client* c, int64_t type, Config cfg, std::string_view call_text) {
  auto data = c ? c->PostAuth("/api/order/create", apiclient::Body::of(createRequest<Config>{type, cfg})) : notReady();
  auto r = servicekit::decodeAnswer<created>(data, call_text, "解析订单结果失败: %w");
  // The error already carries its text from decodeAnswer, so it is passed on without a second
  // prefix.
  if (!r) return fail(r.error());
  return r->id;
}

Result<int64_t> Service::CreateMembershipOrder(int64_t price_id) {
  return create(client_.get(), kMembership, priceConfig{price_id}, "创建会员订单失败: %w");
}

// The amount is in cents: 19.99 is passed as 1999.
Result<int64_t> Service::CreateRechargeOrder(int64_t amount_cents) {
  return create(client_.get(), kRecharge, amountConfig{amount_cents}, "创建充值订单失败: %w");
}

Result<int64_t> Service::CreateSkillOrder(int64_t skill_id) {
  return create(client_.get(), kSkill, skillConfig{skill_id}, "创建技能订单失败: %w");
}

// Needs the numeric id from one of the Create methods, and returns the payment link from the
// answer.
Result<std::string> Service::SubmitPayment(int64_t order_id, int64_t pay_type) {
  auto data =
      client_ ? client_->PostAuth("/api/order/pay", apiclient::Body::of(payRequest{order_id, pay_type})) : notReady();
  auto r = servicekit::decodeAnswer<payment>(data, "提交支付失败: %w", "解析支付结果失败: %w");
  if (!r) return fail(r.error());
  return r->pay_url;
}

Result<Order> Service::GetOrderStatus(int64_t order_id) {
  // The id becomes part of the path, so order 42 is read from /api/order/42.
  auto data = client_ ? client_->GetAuth(sprintf("/api/order/%d", order_id), nullptr) : notReady();
  return servicekit::decodeAnswer<Order>(data, "查询订单状态失败: %w", "解析订单信息失败: %w");
}

Result<OrderPage> Service::ListOrders(int64_t product_type, int64_t page, int64_t size) {
  // The query is written straight into the path, which works without escaping because the three
  // values are integers.
  auto path = sprintf("/api/order/list?product_type=%d&page=%d&size=%d", product_type, page, size);
  auto data = client_ ? client_->GetAuth(path, nullptr) : notReady();
  return servicekit::decodeAnswer<OrderPage>(data, "查询订单列表失败: %w", "解析订单列表失败: %w");
}

}  // namespace corvanta::order
