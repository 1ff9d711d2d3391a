/*
 * Runs the order service against the fake cloud of CloudTest: a test logs in, calls the service,
 * then checks the returned values along with the bodies or query string the fake recorded. One
 * test carries a single order from creation through payment to the list, and the others pin the
 * exact JSON, the list query and the error texts.
 */
#include "internal/services/order/order.h"

#include <gtest/gtest.h>

#include "internal/apiclient/testing.h"
#include "platform/http/http.h"

namespace corvanta::order {
namespace {

class Orders : public apiclient::testing::CloudTest {
 protected:
  // Opens the payment link as a phone would after scanning it.
  void pay(const std::string& url) {
    http::Client h;
    http::Request r;
    r.url = url;
    auto resp = h.Do(r);
    // A failed ASSERT here leaves only this helper, not the test that called it. The test then
    // runs on and fails at its own check for status 2.
    ASSERT_TRUE(resp) << resp.error().message();
  }
};

TEST_F(Orders, RechargeIsCreatedPaidAndListed) {
  auto c = logged_in();
  Service s(c);
  auto id = s.CreateRechargeOrder(500);
  ASSERT_TRUE(id) << id.error().message();
  auto created = cloud().requests("/api/order/create");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].get_string("body"), R"({"product_type":2,"config":{"amount":500}})");

  auto link = s.SubmitPayment(*id, 1);
  ASSERT_TRUE(link) << link.error().message();
  // Asking for the link already stores the pay type, but the status stays 1 until the link is
  // opened.
  auto st = s.GetOrderStatus(*id);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 1);
  EXPECT_EQ(st->pay_type, 1);
  EXPECT_EQ(st->amount, 500);
  pay(*link);
  st = s.GetOrderStatus(*id);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 2);
  EXPECT_FALSE(st->paid_at.empty());

  auto page = s.ListOrders(0, 1, 10);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_GE(page->total, 1);
  ASSERT_FALSE(page->list.empty());
  EXPECT_EQ(page->list[0].id, *id);
}

TEST_F(Orders, CreationBodiesAndTheListPath) {
  Service s(logged_in());
  ASSERT_TRUE(s.CreateMembershipOrder(11));
  ASSERT_TRUE(s.CreateSkillOrder(4));
  auto created = cloud().requests("/api/order/create");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].get_string("body"), R"({"product_type":1,"config":{"price_id":11}})");
  EXPECT_EQ(created[1].get_string("body"), R"({"product_type":3,"config":{"skill_id":4}})");
  ASSERT_TRUE(s.ListOrders(0, 2, 10));
  auto listed = cloud().requests("/api/order/list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].get_string("query"), "product_type=0&page=2&size=10");
}

TEST_F(Orders, FailuresCarryTheServiceTexts) {
  Service s(logged_in());
  // 60000 cents is 600 yuan, over the 500 yuan in the expected text.
  auto big = s.CreateRechargeOrder(60000);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "创建充值订单失败: 充值金额需在 1 到 500 元之间");
  auto missing = s.GetOrderStatus(987654);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "查询订单状态失败: 订单不存在");
  auto pay = s.SubmitPayment(987654, 2);
  ASSERT_FALSE(pay);
  EXPECT_EQ(pay.error().message(), "提交支付失败: 订单不存在");
  // Status and code both report success, so the failure has to come from decoding "list", a string
  // where an array belongs. Only the prefix is compared below.
  cloud().force("/api/order/list", 200, R"({"code":0,"msg":"ok","data":{"list":"x"}})");
  auto list = s.ListOrders(0, 1, 10);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with("解析订单列表失败: "));
}

}  // namespace
}  // namespace corvanta::order
