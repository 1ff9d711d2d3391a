/*
 * Tests a small service bound by name to callable methods, and the registry that holds such
 * services. Calls go through one path: bind_svc builds the method table, invoke parses a JSON
 * array of arguments, find picks the method by name, and the result comes back as JSON text or an
 * error. Binding a null object gives a table that still describes its methods, which is enough for
 * the id, registry and duplicate tests.
 */
#include "platform/shell/binding.h"

#include <gtest/gtest.h>

#include "platform/shell/registry.h"

namespace corvanta::shell {
namespace {

struct Item {
  std::string Name;
  int Count = 0;
  std::vector<std::string> Tags;
};
inline auto json_fields(const Item*) {
  // Tags stays empty in the Make cases, so omitempty leaves its key out and the expected texts
  // hold just name and count.
  return json::fields(json::field(&Item::Name, "name"), json::field(&Item::Count, "count"),
                      json::field(&Item::Tags, "tags").omitempty());
}

struct Svc {
  int calls = 0;
  std::string Join(const std::string& a, int b) { return a + ":" + std::to_string(b); }
  Item Make(Item in) const {
    in.Count += 1;
    return in;
  }
  Result<int> Half(int n) {
    if (n % 2) return fail(sprintf("%d 不是偶数", n));
    return n / 2;
  }
  Result<void> Check(bool ok) {
    if (!ok) return fail("检查失败");
    return {};
  }
  void Touch() { ++calls; }
  std::vector<Item> List() { return {}; }
};

BoundService bind_svc(std::shared_ptr<Svc> s) {
  return ServiceBinder<Svc>(std::move(s), service_package("demo"), "Service")
      .method("Join", &Svc::Join)
      .method("Make", &Svc::Make)
      .method("Half", &Svc::Half)
      .method("Check", &Svc::Check)
      .method("Touch", &Svc::Touch)
      .method("List", &Svc::List)
      .build();
}

// The result refers into s.methods, so s must outlive it. An unknown name throws, which fails the
// test instead of passing as a refused call.
const BoundMethod& find(const BoundService& s, std::string_view name) {
  for (const auto& m : s.methods)
    if (m.method == name) return m;
  throw std::logic_error("no method");
}

Result<std::string> invoke(const BoundService& s, std::string_view name, std::string_view args_json) {
  auto v = json::parse(args_json);
  if (!v) return fail(v.error());
  return find(s, name).invoke(v->as_array());
}

TEST(ShellBinding, MethodIdsAreTheHashOfTheFullName) {
  auto s = bind_svc(nullptr);
  const auto& m = find(s, "Join");
  EXPECT_EQ(m.full_name, "video/core/services/demo.Service.Join");
  EXPECT_EQ(m.id, fnv1a32("video/core/services/demo.Service.Join"));
  EXPECT_EQ(m.arity, 2u);
}

TEST(ShellBinding, PositionalArgumentsAndResults) {
  auto obj = std::make_shared<Svc>();
  auto s = bind_svc(obj);
  struct Case {
    std::string method, args;
    bool ok;
    std::string want;  // JSON text of the value, or the error text
  };
  // Make with null starts from a default Item, so Count goes from 0 to 1 and the name stays empty.
  // In the case before it, NAME fills the field declared as name, and the undeclared extra key is
  // skipped.
  const Case cases[] = {
      {"Join", R"(["a", 3])", true, R"("a:3")"},
      {"Make", R"([{"NAME":"x","count":1,"extra":true}])", true, R"({"name":"x","count":2})"},
      {"Make", R"([null])", true, R"({"name":"","count":1})"},
      {"Half", R"([8])", true, "4"},
      {"Half", R"([7])", false, "7 不是偶数"},
      {"Check", R"([true])", true, "null"},
      {"Check", R"([false])", false, "检查失败"},
      {"Touch", R"([])", true, "null"},
      {"List", R"([])", true, "[]"},
      // Wrong count and wrong types reject the call and never reach the method.
      {"Join", R"(["a"])", false, "方法 video/core/services/demo.Service.Join 需要 2 个参数，收到 1 个"},
      {"Touch", R"([1])", false, "方法 video/core/services/demo.Service.Touch 需要 0 个参数，收到 1 个"},
      {"Half", R"(["8"])", false, "第 1 个参数无效: 应为整数，实际是字符串"},
      {"Half", R"([2.5])", false, ""},
  };
  for (const auto& c : cases) {
    auto r = invoke(s, c.method, c.args);
    SCOPED_TRACE(c.method + " " + c.args);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().message());
    // An empty want checks success or failure alone and leaves the message open, as for 2.5 passed
    // to Half.
    if (c.want.empty()) continue;
    if (c.ok)
      EXPECT_EQ(*r, c.want);
    else
      EXPECT_EQ(r.error().message(), c.want);
  }
  // Touch is tried twice, but the call with a surplus argument must not reach it, so one run is
  // counted.
  EXPECT_EQ(obj->calls, 1);
}

TEST(ShellBinding, ATableOnlyServiceRefusesCalls) {
  auto s = bind_svc(nullptr);
  auto r = invoke(s, "Touch", "[]");
  ASSERT_FALSE(r);
}

TEST(ShellRegistry, KeepsOrderAndWritesBindings) {
  Registry reg;
  ASSERT_TRUE(reg.add(bind_svc(nullptr)));
  reg.services().back().ui_name = "Demo";
  BoundService hidden;
  hidden.package = "corvanta/platform/shell/notifications";
  hidden.type = "NotificationService";
  ASSERT_TRUE(reg.add(hidden));  // no UI name: not in bindings.json

  auto parsed = json::parse(reg.bindings_json());
  ASSERT_TRUE(parsed);
  const auto& list = parsed->as_array();
  // One entry per method of the demo service, in the order bind_svc names them: Join at 0, List at
  // 5.
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].get_string("service"), "Demo");
  EXPECT_EQ(list[0].get_string("method"), "Join");
  EXPECT_EQ(list[0].get_string("name"), "video/core/services/demo.Service.Join");
  EXPECT_EQ(list[0].find("id")->as_int(), int64_t(fnv1a32("video/core/services/demo.Service.Join")));
  EXPECT_EQ(list[5].get_string("method"), "List");

  EXPECT_NE(reg.find(fnv1a32("video/core/services/demo.Service.Half")), nullptr);
  EXPECT_EQ(reg.find(12345), nullptr);
}

TEST(ShellRegistry, RefusesADuplicateId) {
  Registry reg;
  ASSERT_TRUE(reg.add(bind_svc(nullptr)));
  // Binding the same names again yields the same ids. The refused add must leave the registry with
  // its first service alone.
  auto again = reg.add(bind_svc(nullptr));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("video/core/services/demo.Service.Join"), std::string::npos);
  EXPECT_EQ(reg.services().size(), 1u);
}

}  // namespace
}  // namespace corvanta::shell
