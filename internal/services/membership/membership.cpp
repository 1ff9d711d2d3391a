/*
 * Fetches membership data and places tier orders through the shared backend client. The methods
 * follow one path: the client returns the raw answer or an error, and decodeAnswer turns it into
 * the record or wraps the error in a text of that method. A service without a client takes the
 * same path with notReady as the failed call, so callers handle one kind of result.
 */
#include "internal/services/membership/membership.h"

#include "internal/services/decode.h"

namespace corvanta::membership {

namespace {

struct createOrderRequest {
  int64_t product_type = 1;
  std::string tier;
  int64_t pay_type = 0;
};
// The keys are sent in the order of this list, and a test compares the body as exact text.
inline auto json_fields(const createOrderRequest*) {
  return json::fields(json::field(&createOrderRequest::product_type, "product_type"),
                      json::field(&createOrderRequest::tier, "tier"),
                      json::field(&createOrderRequest::pay_type, "pay_type"));
}

// Has the type of a client answer so that it fits the conditional expressions below; decodeAnswer
// then puts the method's own text in front of it.
Result<std::string> notReady() { return fail(Error("后端客户端未初始化")); }

}  // namespace

Result<Info> Service::GetInfo() {
  auto data = client_ ? client_->GetAuth("/api/membership/info", nullptr) : notReady();
  return servicekit::decodeAnswer<Info>(data, "获取会员信息失败: %w", "解析会员信息失败: %w");
}

Result<std::vector<Plan>> Service::GetPlans() {
  auto data = client_ ? client_->GetAuth("/api/membership/plans", nullptr) : notReady();
  return servicekit::decodeAnswer<std::vector<Plan>>(data, "获取会员方案失败: %w", "解析会员方案失败: %w");
}

Result<DiscountModelsResponse> Service::GetDiscountModels() {
  auto data = client_ ? client_->GetAuth("/api/membership/discount-models", nullptr) : notReady();
  return servicekit::decodeAnswer<DiscountModelsResponse>(data, "获取折扣模型失败: %w", "解析折扣模型失败: %w");
}

Result<UpgradePreview> Service::GetUpgradePreview(int64_t price_id) {
  // The id travels as a query value, so 999 is sent as price_id=999.
  apiclient::Query q{{"price_id", {std::to_string(price_id)}}};
  auto data = client_ ? client_->GetAuth("/api/membership/upgrade-preview", &q) : notReady();
  return servicekit::decodeAnswer<UpgradePreview>(data, "获取升级预览失败: %w", "解析升级预览失败: %w");
}

// The two error texts mark different states: after a decoding error the backend did answer, so the
// order may already exist and a blind retry could create another.
Result<TierOrder> Service::CreateOrder(const std::string& tier, int64_t pay_type) {
  auto body = apiclient::Body::of(createOrderRequest{1, tier, pay_type});
  auto data = client_ ? client_->PostAuth("/api/order/create", body) : notReady();
  return servicekit::decodeAnswer<TierOrder>(data, "创建订单失败: %w", "解析订单结果失败: %w");
}

}  // namespace corvanta::membership
