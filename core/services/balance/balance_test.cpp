/*
 * Runs the service against a scripted cloud: forced replies show what the bound methods return as
 * JSON text, and a client without a login shows the error path.
 */
#include "core/services/balance/balance.h"

#include <gtest/gtest.h>

#include "internal/apiclient/testing.h"

namespace corvanta::services::balance {
namespace {

class Balance : public apiclient::testing::CloudTest {};

TEST_F(Balance, MissingBucketsAndEntriesReachTheUiAsEmptyLists) {
  auto svc = bind(std::make_shared<Service>(logged_in()));
  cloud().force("/api/balance", 200, R"({"code":0,"msg":"ok","data":{"user_id":3,"balance":12.5,"available":10}})");
  auto summary = svc.methods[0].invoke({});
  ASSERT_TRUE(summary) << summary.error().message();
  // The reply above has neither "frozen" nor "buckets"; they come out as 0 and [].
  EXPECT_EQ(*summary, R"({"user_id":3,"balance":12.5,"frozen":0,"available":10,"buckets":[]})");
  cloud().force("/api/balance/logs", 200, R"({"code":0,"msg":"ok","data":{"total":0}})");
  auto logs = svc.methods[1].invoke({json::Value("consume"), json::Value(2), json::Value(25)});
  ASSERT_TRUE(logs) << logs.error().message();
  // "page" and "size" are 0 because the reply lacks them; the requested 2 and 25 appear only in
  // the query.
  EXPECT_EQ(*logs, R"({"list":[],"total":0,"page":0,"size":0})");
  auto sent = cloud().requests("/api/balance/logs");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].get_string("query"), "filter=consume&page=2&size=25");
}

TEST_F(Balance, LoggedOutIsTheLoginError) {
  Service s(new_client());
  auto r = s.GetBalance();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "登录已失效，请重新登录");
}

}  // namespace
}  // namespace corvanta::services::balance
