// Membership and orders. Money is in cents. The payment link of an order opens a stand-in
// payment page (GET /pay/<order number>) that marks the order paid and applies it: days of
// membership with bonus points, or points bought (100 per yuan).
#include <algorithm>

#include "base/gofmt.h"
#include "devcloud/api/common.h"
#include "devcloud/api/families.h"

namespace corvanta::devcloud {

namespace {

using namespace api;

// These numbers are written into stored orders, so renumbering them would change the meaning of
// records already saved. An order starts as kAwaiting and moves to kPaid when its payment page is
// first opened.
constexpr int64_t kAwaiting = 1, kPaid = 2;

// One purchasable plan: original and current are prices in cents, days is the membership length
// and bonus is the points credited when the order is applied.
struct PriceDef {
  int64_t id;
  const char* tier;
  const char* name;
  int64_t days, original, current, bonus;
};
// An order keeps only the id of its plan, and apply_order looks up days and bonus here at payment
// time, so an id must keep its meaning while unpaid orders refer to it. Row order matters too:
// ordering by tier picks the first row of that tier.
const PriceDef kPrices[] = {
    {11, "pro", "月卡", 30, 3900, 2990, 300},          {12, "pro", "季卡", 90, 11700, 7990, 1000},
    {13, "pro", "年卡", 365, 46800, 29900, 5000},      {21, "studio", "月卡", 30, 9900, 6990, 1000},
    {22, "studio", "年卡", 365, 118800, 69900, 15000},
};

const PriceDef* find_price(int64_t id) {
  for (const auto& p : kPrices)
    if (p.id == id) return &p;
  return nullptr;
}

const char* tier_name(const std::string& tier) {
  if (tier == "pro") return "专业版";
  if (tier == "studio") return "工作室版";
  return "免费版";
}

// A rate of 1.0 means no discount, and the discount-models route derives has_discount from the
// rate being below it.
double discount(const std::string& tier) {
  if (tier == "pro") return 0.9;
  if (tier == "studio") return 0.8;
  return 1.0;
}

// Orders the tiers so the upgrade preview can tell a downgrade from a renewal or upgrade. Unknown
// tiers rank 0, the same as free.
int rank(const std::string& tier) { return tier == "studio" ? 2 : tier == "pro" ? 1 : 0; }

// Expiry is worked out on each read and nothing is written back. A missing record, or one whose
// expire_at is not later than now, is reported as free with expire_at 0, so callers can do date
// arithmetic without testing for stale memberships.
json::Value membership(State& s, int64_t uid) {
  auto m =
      load(s, "membership:" + std::to_string(uid)).value_or(json::Value::object({{"tier", "free"}, {"expire_at", 0}}));
  std::string tier = str_of(m, "tier");
  int64_t expire = int_of(m, "expire_at");
  bool active = tier != "free" && expire > now_seconds();
  if (!active) tier = "free", expire = 0;
  return json::Value::object({{"tier", tier},
                              {"tier_name", tier_name(tier)},
                              {"expire_at", expire},
                              {"discount_rate", discount(tier)},
                              {"is_active", active}});
}

// The list route passes the prefix "order:" to load_all. The index by order number uses
// "orderno:", which does not begin with that prefix.
std::string order_key(int64_t id) { return "order:" + std::to_string(id); }

// Works on a copy, so the stored record keeps its owner, config and link. Callers must check
// user_id before calling this, because the result no longer has it.
json::Value public_order(const json::Value& rec) {
  json::Value o = rec;
  for (const char* k : {"user_id", "config", "pay_url"}) o.erase(k);
  return o;
}

// Applies a paid order.
void apply_order(State& s, json::Value& o) {
  int64_t uid = int_of(o, "user_id");
  // This is a reference into o, so config must not be erased or replaced while it is in use.
  const json::Value& cfg = o["config"];
  int64_t type = int_of(o, "product_type");
  if (type == 1) {
    const PriceDef* p = find_price(int_of(cfg, "price_id"));
    if (!p) return;
    json::Value m = membership(s, uid);
    // Renewing the same tier extends from the current expiry: with 10 days left, a 30-day plan
    // ends 40 days from now. An expired membership reads as free, so its new period starts now.
    int64_t base = std::max(now_seconds(), str_of(m, "tier") == p->tier ? int_of(m, "expire_at") : 0);
    save(s, "membership:" + std::to_string(uid),
         json::Value::object({{"tier", p->tier}, {"expire_at", base + p->days * 86400}}));
    if (p->bonus)
      change_balance(s, uid, static_cast<double>(p->bonus), 1, "赠送", "membership", str_of(o, "order_no"),
                     "会员赠送积分");
  } else if (type == 2) {
    // The amount is in cents and one cent buys one point, so no conversion is needed: 500 cents,
    // or 5 yuan, credits 500 points.
    change_balance(s, uid, static_cast<double>(int_of(o, "amount")), 3, "充值", "recharge", str_of(o, "order_no"),
                   "积分充值");
  }
}

}  // namespace

// The handlers capture s by reference, so the State must outlive the router's use of them.
void register_commerce(Router& r, State& s) {
  r.get("/api/membership/info", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    return reply_ok(membership(s, *uid));
  });

  r.get("/api/membership/plans", [&s](hs::Request& req) {
    if (!s.authenticate(req)) return reply_unauthorized();
    json::Value plans = json::Value::array();
    // The tiers are listed by hand, so a new tier in kPrices stays out of this reply until it is
    // added here.
    for (std::string tier : {"pro", "studio"}) {
      json::Value prices = json::Value::array();
      for (const auto& p : kPrices)
        if (tier == p.tier)
          prices.push_back(json::Value::object({{"id", p.id},
                                                {"name", p.name},
                                                {"days", p.days},
                                                {"original_price", p.original},
                                                {"current_price", p.current},
                                                {"bonus_credits", p.bonus}}));
      plans.push_back(
          json::Value::object({{"tier", tier},
                               {"tier_name", tier_name(tier)},
                               {"description", tier == "pro" ? "适合个人创作者" : "适合团队批量生产"},
                               {"discount_rate", discount(tier)},
                               {"features", to_array(std::vector<std::string>{"生成折扣", "优先排队", "专属模板"})},
                               {"prices", prices}}));
    }
    return reply_ok(plans);
  });

  r.get("/api/membership/discount-models", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    json::Value m = membership(s, *uid);
    json::Value models = json::Value::array();
    // The rate comes from the caller's membership, not from the catalog entry, so each model in
    // one reply carries the same rate.
    for (const auto& e : model_catalog())
      models.push_back(json::Value::object({{"id", int_of(e, "id")},
                                            {"name", str_of(e, "name")},
                                            {"biz_type", str_of(e, "biz_type")},
                                            {"description", str_of(e, "description")},
                                            {"discount_rate", num_of(m, "discount_rate")},
                                            {"has_discount", num_of(m, "discount_rate") < 1.0}}));
    return reply_ok(json::Value::object({{"tier", str_of(m, "tier")}, {"models", models}}));
  });

  r.get("/api/membership/upgrade-preview", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    const PriceDef* p = find_price(query_int(req, "price_id", 0));
    if (!p) return reply_error(1001, "价格方案不存在");
    json::Value m = membership(s, *uid);
    std::string tier = str_of(m, "tier");
    // Whole days, rounded down: 2 days and 23 hours count as 2. A free membership has expire_at 0,
    // and the clamp turns the negative result into 0.
    int64_t remaining = std::max<int64_t>(0, (int_of(m, "expire_at") - now_seconds()) / 86400);
    json::Value out =
        json::Value::object({{"remaining_days", remaining}, {"purchased_days", p->days}, {"converted_days", 0}});
    if (rank(tier) > rank(p->tier)) {
      out.set("action", "downgrade");
      out.set("can_purchase", false);
      out.set("estimated_expire_at", int_of(m, "expire_at"));
      out.set("message", "当前会员等级高于所选版本，暂不支持降级购买");
    } else {
      bool renew = tier == p->tier;
      int64_t base = renew ? std::max(now_seconds(), int_of(m, "expire_at")) : now_seconds();
      // When moving to a higher tier, half of the remaining days count, rounded down: 15 days left
      // become 7, so a 30-day plan is estimated to end 37 days from now. A renewal converts
      // nothing because its base already includes the remaining time.
      int64_t converted = renew ? 0 : remaining / 2;
      out.set("action", renew ? "renew" : (tier == "free" ? "purchase" : "upgrade"));
      out.set("can_purchase", true);
      out.set("converted_days", converted);
      out.set("estimated_expire_at", base + (p->days + converted) * 86400);
      out.set("message",
              converted ? sprintf("剩余 %d 天将折算为 %d 天新版本时长", remaining, converted) : std::string());
    }
    return reply_ok(out);
  });

  r.post("/api/order/create", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    int64_t type = int_of(b, "product_type");
    // A missing or non-object config becomes an empty object, so the later reads and cfg.set have
    // an object to work on.
    json::Value cfg = b.find("config") && b.find("config")->is_object() ? *b.find("config") : json::Value::object();
    int64_t amount = 0;
    if (type == 1) {
      const PriceDef* p = find_price(int_of(cfg, "price_id"));
      if (!p && !str_of(b, "tier").empty()) {  // by tier: its first price
        for (const auto& x : kPrices)
          if (str_of(b, "tier") == x.tier) {
            p = &x;
            break;
          }
        // The chosen id is written back because apply_order finds the plan only through config.
        // For example, tier "pro" without a valid price_id stores 11 and costs 2990.
        if (p) cfg.set("price_id", p->id);
      }
      if (!p) return reply_error(1001, "价格方案不存在");
      // The price is fixed when the order is created, so a later change to the table does not
      // alter what this order records.
      amount = p->current;
    } else if (type == 2) {
      // The bounds are in cents and inclusive: 100 is 1 yuan and 50000 is 500 yuan.
      amount = int_of(cfg, "amount");
      if (amount < 100 || amount > 50000) return reply_error(1001, "充值金额需在 1 到 500 元之间");
    } else if (type == 3) {
      amount = 990;
    } else {
      return reply_error(1001, "不支持的产品类型");
    }
    int64_t id = s.next_id("order");
    // Joins the Unix time in seconds and the id padded to six digits: id 42 at 1700000000 gives
    // CV1700000000000042. Larger ids simply make the number longer.
    std::string no = sprintf("CV%d%06d", now_seconds(), id);
    int64_t pay_type = int_of(b, "pay_type", 2);
    json::Value o = json::Value::object({{"id", id},
                                         {"order_no", no},
                                         {"product_type", type},
                                         {"amount", amount},
                                         {"status", kAwaiting},
                                         {"pay_type", pay_type},
                                         {"created_at", now_text()},
                                         {"paid_at", ""},
                                         {"user_id", *uid},
                                         {"config", cfg}});
    std::string pay_url = base_url(req) + "/pay/" + no;
    o.set("pay_url", pay_url);
    // The order is saved before its number index, so the index entry does not appear ahead of the
    // order it points to.
    save(s, order_key(id), o);
    save(s, "orderno:" + no, json::Value::object({{"id", id}}));
    return reply_ok(json::Value::object({{"id", id}, {"order_no", no}, {"pay_url", pay_url}}));
  });

  r.post("/api/order/pay", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    auto o = load(s, order_key(int_of(b, "order_id")));
    // Someone else's order gets the same answer as a missing one, so the reply does not reveal
    // that it exists.
    if (!o || int_of(*o, "user_id") != *uid) return reply_error(1004, "订单不存在");
    if (int_of(*o, "status") != kAwaiting) return reply_error(1001, "订单状态不可支付");
    // Only the payment method changes here. The order stays kAwaiting until the returned link is
    // opened.
    o->set("pay_type", int_of(b, "pay_type", 2));
    save(s, order_key(int_of(*o, "id")), *o);
    return reply_ok(json::Value::object({{"pay_url", str_of(*o, "pay_url")}}));
  });

  r.get("/api/order/list", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    int64_t type = query_int(req, "product_type", 0);
    std::vector<json::Value> all;
    // Loads the orders of all users and then filters, so the cost grows with the whole store and
    // not with one user's orders.
    for (auto& o : load_all(s, "order:"))
      if (int_of(o, "user_id") == *uid && (type == 0 || int_of(o, "product_type") == type))
        all.push_back(public_order(o));
    // Highest id first, sorted before paging so that pages follow one consistent order.
    std::sort(all.begin(), all.end(),
              [](const json::Value& a, const json::Value& b) { return int_of(a, "id") > int_of(b, "id"); });
    // Page and size are raised to at least 1. The total in the reply counts all matching orders,
    // not just those on the page.
    int64_t page = std::max<int64_t>(1, query_int(req, "page", 1)),
            size = std::max<int64_t>(1, query_int(req, "size", 10));
    return reply_ok(
        json::Value::object({{"list", page_of(all, page, size)}, {"total", static_cast<int64_t>(all.size())}}));
  });

  r.get("/api/order/*", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    auto seg = segments(req.path, "/api/order/");
    // Exactly one path segment is accepted. A wrong segment count or an unparsable id ends in the
    // same not-found reply as an unknown order.
    auto id = seg.size() == 1 ? parse_id(seg[0]) : std::nullopt;
    auto o = id ? load(s, order_key(*id)) : std::nullopt;
    if (!o || int_of(*o, "user_id") != *uid) return reply_error(1004, "订单不存在");
    return reply_ok(public_order(*o));
  });

  // The stand-in payment page: opening the link pays the order.
  r.get("/pay/*", [&s](hs::Request& req) {
    auto seg = segments(req.path, "/pay/");
    // The link carries the order number, so the lookup takes two steps: number to id, then id to
    // order.
    auto ref = seg.size() == 1 ? load(s, "orderno:" + seg[0]) : std::nullopt;
    auto o = ref ? load(s, order_key(int_of(*ref, "id"))) : std::nullopt;
    if (!o) return hs::Response::text(404, "订单不存在");
    // Once the order is stored as paid, reloading the page skips this block and shows the same
    // confirmation without adding days or points again.
    if (int_of(*o, "status") == kAwaiting) {
      o->set("status", kPaid);
      o->set("paid_at", now_text());
      apply_order(s, *o);
      save(s, order_key(int_of(*o, "id")), *o);
    }
    return hs::Response::text(
        200,
        "<!doctype html><meta charset=utf-8><title>支付完成</title><p>订单 " + str_of(*o, "order_no") + " 已支付。</p>",
        "text/html; charset=utf-8");
  });
}

}  // namespace corvanta::devcloud
