/*
 * Checks the greeting both by direct call and through the bound method table.
 */
#include "core/services/greet/greet.h"

#include <gtest/gtest.h>

#include "base/fnv.h"

namespace corvanta::services::greet {
namespace {

TEST(GreetService, GreetsByName) {
  GreetService s;
  EXPECT_EQ(s.Greet("Li"), "你好 Li, 欢迎使用Corvanta!");
  // The name is taken verbatim, "%" and all.
  EXPECT_EQ(s.Greet("100%"), "你好 100%, 欢迎使用Corvanta!");
}

TEST(GreetService, BoundThroughTheBridgeByItsId) {
  auto svc = bind(std::make_shared<GreetService>());
  ASSERT_EQ(svc.methods.size(), 1u);
  const auto& m = svc.methods[0];
  // The id is the 32-bit FNV-1a hash of this full name, so renaming the package, type or method
  // changes the id too.
  EXPECT_EQ(m.full_name, "video/core/services/greet.GreetService.Greet");
  EXPECT_EQ(m.id, fnv1a32("video/core/services/greet.GreetService.Greet"));
  auto r = m.invoke({json::Value("Li")});
  ASSERT_TRUE(r) << r.error().message();
  // `invoke` returns JSON text, hence the quotes inside the expected string.
  EXPECT_EQ(*r, R"("你好 Li, 欢迎使用Corvanta!")");
}

}  // namespace
}  // namespace corvanta::services::greet
