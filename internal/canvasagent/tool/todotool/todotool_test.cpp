#include "internal/canvasagent/tool/todotool/todotool.h"

#include <gtest/gtest.h>

#include "internal/canvasagent/runctx/runctx.h"

namespace corvanta::todotool {
namespace {

// Calls todo_write through its function-tool interface, as the model does.
struct Fixture {
  canvastools::Registry reg;
  Context ctx;
  std::string key;
  explicit Fixture(std::string k) : key(std::move(k)) {
    Register(reg);
    ctx = runctx::With(Context::background(), {key, runctx::CanvasID(1), 1, runctx::kModeExecute});
    // The store outlives each fixture, so a list left under the same key would otherwise shift ids
    // and counts.
    GetStore().Clear(key);
  }
  // A context passed in replaces the fixture's own, which lets a test call the tool without a
  // session.
  Result<json::Value> call(std::string_view args, const Context* c = nullptr) {
    canvastools::Entry e;
    EXPECT_TRUE(reg.Lookup("todo_write", &e));
    auto r = e.Tool->Call(c ? *c : ctx, args);
    if (!r) return fail(r.error());
    return std::any_cast<json::Value>(*r);
  }
};

TEST(CanvasTodoTool, CreateUpdateAndMessages) {
  Fixture f("1:aaaaaaaaaaaa");
  canvastools::Entry e;
  ASSERT_TRUE(f.reg.Lookup("todo_write", &e));
  EXPECT_EQ(e.DisplayName, "任务清单");
  EXPECT_EQ(e.Group, "todo");
  EXPECT_FALSE(e.NeedsApproval);

  // "done" is not one of the four states, so C falls back to PENDING, and B is trimmed.
  auto r = f.call(
      R"({"action":"create","tasks":[{"content":"A"},{"content":" B ","status":"in_progress"},{"content":"C","status":"done"}]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->get_string("message"),
            "任务清单已更新（0/3 已完成）：\n  [1] ○ PENDING - A\n  [2] ⟳ IN_PROGRESS - B\n  [3] ○ PENDING - C\n");

  // Task 1 completes, 99 is only noted, and task 2 keeps both its state and its text, since
  // "finished" is unknown and the content is empty.
  r = f.call(
      R"({"action":"update","tasks":[{"id":"1","status":" complete "},{"id":"99"},{"id":"2","status":"finished","content":""}]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->get_string("message"),
            "任务清单已更新（1/3 已完成）：\n  [1] ✓ COMPLETE - A\n  [2] ⟳ IN_PROGRESS - B\n  [3] ○ PENDING - C\n"
            "\n注意：以下 id 不存在，已跳过：99");

  // Ids continue after the largest number, non-numeric ids aside.
  GetStore().Set(f.key, {{"1", "a", kPending}, {"x", "b", kPending}, {"7", "c", kPending}});
  // The largest number is 7, so D gets 8 and E gets 9.
  r = f.call(R"({"action":"create","tasks":[{"content":"D"},{"content":"E"}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(GetStore().Get(f.key).back().ID, "9");
}

TEST(CanvasTodoTool, Refusals) {
  Fixture f("1:bbbbbbbbbbbb");
  // The first case depends on the list still being empty; the last has two faults and shows that
  // missing tasks are reported before the action is judged.
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"action":"update","tasks":[{"id":"1"}]})", "当前没有任务可更新，请先用 action=create 建清单"},
      {R"({"action":"create","tasks":[{"content":"   "}]})", "没有有效任务：每条任务的 content 不能为空"},
      {R"({"action":"Create","tasks":[{"content":"a"}]})", "action \"Create\" 不合法，合法取值：create / update"},
      {R"({"action":"zzz","tasks":[]})", "tasks 不能为空"},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // None of the refused calls above may have stored a list.
  EXPECT_TRUE(GetStore().Get(f.key).empty());
  ASSERT_TRUE(f.call(R"({"action":"create","tasks":[{"content":"a"}]})"));
  // The blank id is skipped without being reported, so only 5 appears in the message.
  auto r = f.call(R"({"action":"update","tasks":[{"id":"5"},{"id":" "}]})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "没有匹配的任务 id：5（id 取 create 返回值）");

  Context none = Context::background();
  r = f.call(R"({"action":"create","tasks":[{"content":"a"}]})", &none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "缺少会话上下文，无法定位任务清单");

  GetStore().Set(f.key, {});
  EXPECT_TRUE(GetStore().Get(f.key).empty());
}

}  // namespace
}  // namespace corvanta::todotool
