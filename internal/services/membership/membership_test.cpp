/*
 * Runs the membership service against the test cloud provided by the CloudTest base. By default
 * the cloud answers by itself; force() sets the answer for one path, and requests() returns what
 * arrived there, so the tests can check both the decoded result and what was sent. Failures are
 * checked by their full user-visible text where the service or the client words it.
 */
#include "internal/services/membership/membership.h"

#include <gtest/gtest.h>

#include "internal/apiclient/testing.h"

namespace corvanta::membership {
namespace {

class Membership : public apiclient::testing::CloudTest {};

// The preview needs a price id that the cloud knows, so it is taken from the plans just read; the
// ASSERT lines stop the test before an empty list would be indexed.
TEST_F(Membership, ReadsInfoPlansModelsAndPreview) {
  Service s(logged_in());
  auto info = s.GetInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->tier, "free");
  auto plans = s.GetPlans();
  ASSERT_TRUE(plans) << plans.error().message();
  ASSERT_FALSE(plans->empty());
  ASSERT_FALSE((*plans)[0].prices.empty());
  EXPECT_GT((*plans)[0].prices[0].current_price, 0);
  auto models = s.GetDiscountModels();
  ASSERT_TRUE(models) << models.error().message();
  EXPECT_EQ(models->tier, "free");
  auto preview = s.GetUpgradePreview((*plans)[0].prices[0].id);
  ASSERT_TRUE(preview) << preview.error().message();
  EXPECT_TRUE(preview->can_purchase);
  auto sent = cloud().requests("/api/membership/upgrade-preview");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].get_string("query"), "price_id=" + std::to_string((*plans)[0].prices[0].id));
}

// A null, an empty array and a missing "data" key must all succeed with an empty list, not fail in
// decoding.
TEST_F(Membership, NoPlansIsAnEmptyList) {
  Service s(logged_in());
  for (const char* data : {"null", "[]"}) {
    SCOPED_TRACE(data);
    cloud().force("/api/membership/plans", 200, std::string(R"({"code":0,"msg":"ok","data":)") + data + "}");
    auto plans = s.GetPlans();
    ASSERT_TRUE(plans) << plans.error().message();
    EXPECT_TRUE(plans->empty());
  }
  cloud().force("/api/membership/plans", 200, R"({"code":0,"msg":"ok"})");
  auto absent = s.GetPlans();
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_TRUE(absent->empty());
}

// Goes through failures at different points: before sending, while decoding, and in answers that
// carry an error code despite HTTP status 200.
TEST_F(Membership, FailuresCarryTheServiceTextsAndTheirCause) {
  Service out(new_client());
  auto r = out.GetInfo();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "获取会员信息失败: 登录已失效，请重新登录");
  // The added text wraps the cause and does not replace it, so callers can still recognise a lost
  // login by its error value.
  EXPECT_TRUE(is(r.error(), apiclient::ErrUnauthorized()));
  EXPECT_TRUE(cloud().requests("/api/membership/info").empty()) << "nothing is sent logged out";

  Service s(logged_in());
  // A number where the tier text belongs: the call itself succeeds, so the decoding text must
  // appear. The JSON library words the rest, hence the check of the prefix alone.
  cloud().force("/api/membership/info", 200, R"({"code":0,"msg":"ok","data":{"tier":5}})");
  auto bad = s.GetInfo();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("解析会员信息失败: ")) << bad.error().message();
  cloud().force("/api/membership/upgrade-preview", 200, R"({"code":1001,"msg":"价格方案不存在","data":null})");
  auto refused = s.GetUpgradePreview(999);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "获取升级预览失败: 价格方案不存在");
  // Without a "msg" the error falls back to a general text that names the code.
  cloud().force("/api/membership/info", 200, R"({"code":40001})");
  EXPECT_EQ(s.GetInfo().error().message(), "获取会员信息失败: 服务器返回错误（错误码 40001）");
}

TEST_F(Membership, OrderOfATierGivesItsNumberAndLink) {
  Service s(logged_in());
  auto o = s.CreateOrder("pro", 1);
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_FALSE(o->order_no.empty());
  EXPECT_NE(o->pay_url.find("/pay/" + o->order_no), std::string::npos);
  auto sent = cloud().requests("/api/order/create");
  ASSERT_EQ(sent.size(), 1u);
  // Comparing the exact body fixes key names, key order and the product type, which the caller
  // does not pass.
  EXPECT_EQ(sent[0].get_string("body"), R"({"product_type":1,"tier":"pro","pay_type":1})");
}

}  // namespace
}  // namespace corvanta::membership
