// Membership over the shared backend client: the user's tier, the plans on sale with their
// prices, the models a tier discounts, the preview of buying a price, and the order of a
// tier. Money is in integer cents. No state of its own; every call blocks on the backend and
// needs a valid login.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/apiclient/client.h"

namespace corvanta::membership {

struct Info {
  std::string tier;
  std::string tier_name;
  int64_t expire_at = 0;  // Unix seconds; 0 = no end
  double discount_rate = 0;
  bool is_active = false;
};
inline auto json_fields(const Info*) {
  return json::fields(json::field(&Info::tier, "tier"), json::field(&Info::tier_name, "tier_name"),
                      json::field(&Info::expire_at, "expire_at"), json::field(&Info::discount_rate, "discount_rate"),
                      json::field(&Info::is_active, "is_active"));
}

struct Price {
  int64_t id = 0;
  std::string name;
  int64_t days = 0;
  int64_t original_price = 0;
  int64_t current_price = 0;
  int64_t bonus_credits = 0;
};
inline auto json_fields(const Price*) {
  return json::fields(json::field(&Price::id, "id"), json::field(&Price::name, "name"),
                      json::field(&Price::days, "days"), json::field(&Price::original_price, "original_price"),
                      json::field(&Price::current_price, "current_price"),
                      json::field(&Price::bonus_credits, "bonus_credits"));
}

struct Plan {
  std::string tier;
  std::string tier_name;
  std::string description;
  double discount_rate = 0;
  std::vector<std::string> features;
  std::vector<Price> prices;
};
inline auto json_fields(const Plan*) {
  return json::fields(json::field(&Plan::tier, "tier"), json::field(&Plan::tier_name, "tier_name"),
                      json::field(&Plan::description, "description"),
                      json::field(&Plan::discount_rate, "discount_rate"), json::field(&Plan::features, "features"),
                      json::field(&Plan::prices, "prices"));
}

struct DiscountModel {
  int64_t id = 0;
  std::string name;
  std::string biz_type;
  std::string description;
  double discount_rate = 0;
  bool has_discount = false;
};
inline auto json_fields(const DiscountModel*) {
  using T = DiscountModel;
  return json::fields(json::field(&T::id, "id"), json::field(&T::name, "name"), json::field(&T::biz_type, "biz_type"),
                      json::field(&T::description, "description"), json::field(&T::discount_rate, "discount_rate"),
                      json::field(&T::has_discount, "has_discount"));
}

struct DiscountModelsResponse {
  std::string tier;
  std::vector<DiscountModel> models;
};
inline auto json_fields(const DiscountModelsResponse*) {
  return json::fields(json::field(&DiscountModelsResponse::tier, "tier"),
                      json::field(&DiscountModelsResponse::models, "models"));
}

struct UpgradePreview {
  std::string action;
  bool can_purchase = false;
  int64_t remaining_days = 0;
  int64_t purchased_days = 0;
  int64_t converted_days = 0;
  int64_t estimated_expire_at = 0;
  std::string message;
};
inline auto json_fields(const UpgradePreview*) {
  using T = UpgradePreview;
  return json::fields(json::field(&T::action, "action"), json::field(&T::can_purchase, "can_purchase"),
                      json::field(&T::remaining_days, "remaining_days"),
                      json::field(&T::purchased_days, "purchased_days"),
                      json::field(&T::converted_days, "converted_days"),
                      json::field(&T::estimated_expire_at, "estimated_expire_at"), json::field(&T::message, "message"));
}

// The order of a tier: its number and payment link.
struct TierOrder {
  std::string order_no;
  std::string pay_url;
};
inline auto json_fields(const TierOrder*) {
  return json::fields(json::field(&TierOrder::order_no, "order_no"), json::field(&TierOrder::pay_url, "pay_url"));
}

class Service {
 public:
  explicit Service(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  Result<Info> GetInfo();
  // Never a null list: empty data, "null" and "[]" are all no plans.
  Result<std::vector<Plan>> GetPlans();
  Result<DiscountModelsResponse> GetDiscountModels();
  Result<UpgradePreview> GetUpgradePreview(int64_t price_id);
  Result<TierOrder> CreateOrder(const std::string& tier, int64_t pay_type);

 private:
  std::shared_ptr<apiclient::Client> client_;
};

}  // namespace corvanta::membership
