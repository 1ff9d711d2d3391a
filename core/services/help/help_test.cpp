/*
 * Calls the help service through its bound methods, as the UI does, against a test backend, and
 * checks a page, an article and an unknown id.
 */
#include "core/services/help/help.h"

#include <gtest/gtest.h>

#include "internal/apiclient/testing.h"

namespace corvanta::services::help {
namespace {

class Help : public apiclient::testing::CloudTest {};

TEST_F(Help, ArticlesArePagedAndAnUnknownOneIsNull) {
  auto svc = bind(std::make_shared<Service>(new_client()));  // readable logged out
  // Methods are indexed in the order `bind` registers them: 0 is `ListItems`, 1 is `GetItem`.
  auto list = svc.methods[0].invoke({json::Value(1), json::Value(12)});
  ASSERT_TRUE(list) << list.error().message();
  auto v = json::parse(*list);
  ASSERT_TRUE(v);
  EXPECT_GT(v->find("total")->as_int().value_or(0), 0);
  EXPECT_FALSE(v->find("list")->as_array().empty());

  auto one = svc.methods[1].invoke({json::Value(1)});
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_FALSE(json::parse(*one)->get_string("content").empty());
  auto none = svc.methods[1].invoke({json::Value(99999)});
  ASSERT_TRUE(none) << none.error().message();
  // An unknown article is a successful call whose empty optional becomes JSON null, not an error.
  EXPECT_EQ(*none, "null");
}

}  // namespace
}  // namespace corvanta::services::help
