/*
 * Checks the registry's rules in one sequence on a single instance: registration, replacement,
 * lookup, filtering and removal. Each step builds on the state left by the one before, so the
 * order of the blocks matters.
 */
#include "internal/canvasagent/tool/registry.h"

#include <gtest/gtest.h>

#include "agent/tool/functool/functool.h"

namespace corvanta::canvastools {
namespace {

struct In {};
inline auto json_fields(const In*) { return json::fields(); }
struct Out {};
inline auto json_fields(const Out*) { return json::fields(); }

// The handler does nothing, because the registry uses only the tool's name and the entry's own
// fields.
Entry make(const std::string& name, const std::string& display, bool approval, const std::string& group) {
  auto t =
      agent::tool::functool::MustNew<In, Out>({name, "", ""}, [](const Context&, In) -> Result<Out> { return Out{}; });
  return Entry{t, display, approval, group};
}

std::vector<std::string> names(const Registry& r) {
  std::vector<std::string> out;
  for (const auto& t : r.Tools()) out.push_back(t->Name());
  return out;
}

TEST(CanvasToolRegistry, OrderReplaceAndCopies) {
  auto r = NewRegistry();
  r->Register(Entry{});  // no tool, no name: ignored
  EXPECT_TRUE(r->Tools().empty());
  EXPECT_TRUE(r->Blacklist().empty());

  r->RegisterAll(
      {make("b_tool", "乙", false, "canvas"), make("a_tool", "甲", true, "gen"), make("c_x", "丙", false, "gen")});
  // Changes the label, approval and group of b_tool at once, which the lookups and the approval
  // map below rely on.
  r->Register(make("b_tool", "乙二", true, "media"));  // replaced in place
  EXPECT_EQ(names(*r), (std::vector<std::string>{"b_tool", "a_tool", "c_x"}));
  EXPECT_EQ(r->Names(), (std::vector<std::string>{"a_tool", "b_tool", "c_x"}));
  Entry e;
  ASSERT_TRUE(r->Lookup("b_tool", &e));
  EXPECT_EQ(e.DisplayName, "乙二");
  EXPECT_EQ(e.Group, "media");
  EXPECT_FALSE(r->Lookup("zzz", &e));
  EXPECT_EQ(r->Blacklist(), (std::map<std::string, std::string>{{"a_tool", "甲"}, {"b_tool", "乙二"}}));
  EXPECT_EQ(r->DisplayNames().size(), 3u);

  // Compares pointers: an empty list yields the same registry, not a copy.
  EXPECT_EQ(Registry::Filter(r, {}), r);
  // c_x is asked for first but comes out second, and the unknown name is dropped.
  auto f = Registry::Filter(r, {"c_x", "b_tool", "nope"});
  EXPECT_EQ(names(*f), (std::vector<std::string>{"b_tool", "c_x"}));

  EXPECT_EQ(r->UnregisterPrefix(""), 0);
  EXPECT_EQ(r->UnregisterGroup(""), 0);
  // Takes out a_tool and c_x; b_tool stays because its replacement belongs to media.
  EXPECT_EQ(r->UnregisterGroup("gen"), 2);
  EXPECT_EQ(names(*r), (std::vector<std::string>{"b_tool"}));
  EXPECT_EQ(r->UnregisterPrefix("b_"), 1);
  EXPECT_TRUE(r->Tools().empty());
}

}  // namespace
}  // namespace corvanta::canvastools
