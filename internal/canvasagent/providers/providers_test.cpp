#include "internal/canvasagent/providers/providers.h"

#include <gtest/gtest.h>

#include "agent/message/content.h"
#include "agent/message/message.h"
#include "base/testing/testing.h"
#include "internal/canvasagent/history/testing.h"
#include "internal/store/db.h"

namespace corvanta::providers {
namespace {

namespace message = agent::message;

struct Fixture : history::testing::RepoFixture {
  void store(const std::string& role, const std::string& content, const std::string& calls = "",
             const std::string& reasoning = "") {
    history::Message m;
    m.SessionKey = "1:a";
    m.Role = role;
    m.Content = content;
    m.ToolCallsJSON = calls;
    m.Reasoning = reasoning;
    ASSERT_TRUE(repo->AppendMessage(m));
  }
};

std::vector<std::string> lines(const agent::Messages& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m->Role + ":" + m->String());
  return out;
}

message::ContentPtr text(std::string t) {
  auto c = std::make_shared<message::TextContent>();
  c->Text = std::move(t);
  return c;
}

message::ContentPtr call(std::string id, std::string name, std::string args) {
  auto c = std::make_shared<message::FunctionCallContent>();
  c->CallID = std::move(id);
  c->Name = std::move(name);
  c->Arguments = std::move(args);
  return c;
}

TEST(CanvasTurnProviders, HistoryReplaysOnlyUserAndAssistantTexts) {
  Fixture f;
  f.store("user", "加一张图片节点");
  f.store("assistant", "", R"([{"call_id":"c1","name":"canvas_add_node","arguments":"{}"}])");
  f.store("meta", "", "", "想了想");
  f.store("assistant", "", "", "只有思考");
  f.store("assistant", "已添加");
  f.store("user", "再来一张");
  auto p = NewHistoryProvider(f.repo, "1:a");
  agent::InvokingContext ic;
  ic.Messages = {message::NewText(message::RoleUser, "再来一张")};
  auto got = p->Invoking(Context::background(), ic);
  ASSERT_TRUE(got);
  // The current user text arrives twice: stored before the run, and as the turn's input.
  EXPECT_EQ(lines(*got),
            (std::vector<std::string>{"user:加一张图片节点", "assistant:已添加", "user:再来一张", "user:再来一张"}));
}

TEST(CanvasTurnProviders, HistoryStoresEachAssistantAnswerOfTheTurn) {
  Fixture f;
  auto p = NewHistoryProvider(f.repo, "1:a");
  auto reasoning = std::make_shared<message::TextReasoningContent>();
  reasoning->Text = "先想";
  agent::InvokedContext ic;
  ic.ResponseMessages = {
      message::New(message::RoleAssistant,
                   {text("好的，"), reasoning, call("c1", "canvas_add_node", "{}"), text("已添加")}),
      nullptr,
      message::New(message::RoleAssistant, {}),  // empty: stores nothing
      message::New(message::RoleTool, {text("tool result")}),
      message::New(message::RoleAssistant, {text("完成")}),
  };
  ASSERT_TRUE(p->Invoked(Context::background(), ic));
  auto stored = *f.repo->ListMessages("1:a");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Role, "assistant");
  EXPECT_EQ(stored[0].Content, "好的，已添加");
  EXPECT_EQ(stored[0].Reasoning, "先想");
  EXPECT_EQ(stored[0].ToolCallsJSON, R"([{"call_id":"c1","name":"canvas_add_node","arguments":"{}"}])");
  EXPECT_EQ(stored[1].Content, "完成");
  EXPECT_EQ(stored[1].ToolCallsJSON, "");
  EXPECT_EQ(toolCallsOf({text("x")}), "");
}

TEST(CanvasTurnProviders, HistoryReadFailureEndsTheTurn) {
  Fixture f;
  ASSERT_TRUE(f.db->SQL()->close());
  auto got = NewHistoryProvider(f.repo, "1:a")->Invoking(Context::background(), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("读消息列表失败"));
}

TEST(CanvasTurnProviders, CanvasMessageLeadsEveryTurnWithTheCurrentRevision) {
  Fixture f;
  auto store = std::make_shared<canvas::Store>(f.repo, nullptr);
  auto p = NewCanvasContextProvider(store, "canvas-7", 7);
  agent::InvokingContext ic;
  ic.Messages = {message::NewText(message::RoleUser, "hi")};
  auto got = p->Invoking(Context::background(), ic);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Messages.size(), 2u);
  EXPECT_EQ(got->Messages[0]->Role, "system");
  const std::string first = got->Messages[0]->String();
  EXPECT_TRUE(first.starts_with("当前画布状态（每轮实时读取，revision=0）：\n{\"canvas_id\":\"canvas-7\"")) << first;
  EXPECT_TRUE(
      first.ends_with("\n\n节点 id 是操作句柄，改节点、连线都用它。要看某个节点的完整参数用 canvas_read_node。"));
  EXPECT_EQ(got->Messages[1]->String(), "hi");

  canvas::Patch patch;
  patch.CanvasID = "canvas-7";
  canvas::Op op;
  op.Type = canvas::kOpAddNode;
  canvas::Node n;
  n.ID = "image-000000000001";
  n.Type = "image";
  op.Node = n;
  patch.Ops = {op};
  patch.Source.Origin = "user";
  ASSERT_TRUE(store->Submit(patch, 7));
  got = p->Invoking(Context::background(), ic);
  EXPECT_NE(got->Messages[0]->String().find("revision=1）"), std::string::npos);

  // Without a store the turn goes on without the canvas message.
  auto none = NewCanvasContextProvider(nullptr, "canvas-7", 7)->Invoking(Context::background(), ic);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Messages.size(), 1u);
}

}  // namespace
}  // namespace corvanta::providers
