/*
 * Tests both turn providers against a real repository and canvas store. Stored rows go in through
 * the fixture or through Invoked, and what Invoking returns is flattened to "role:text" lines for
 * comparison. The cached history is checked by reading each turn a second time without the cache
 * and requiring equal results. The canvas test reuses one provider across a patch to show that it
 * reads the canvas anew.
 */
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

// Adds a shortcut that stores rows under the fixed session key "1:a".
struct Fixture : history::testing::RepoFixture {
  void store(const std::string& role, const std::string& content, const std::string& calls = "",
             const std::string& reasoning = "") {
    history::Message m;
    m.SessionKey = "1:a";
    m.Role = role;
    m.Content = content;
    m.ToolCallsJSON = calls;
    m.Reasoning = reasoning;
    // A fatal assertion needs a void function and leaves only this helper, so the calling test
    // runs on after a failure.
    ASSERT_TRUE(repo->AppendMessage(m));
  }
};

// Flattens messages to "role:text" so that order, role and content are compared in one step.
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
  // This row and the next two have no content: one holds only tool calls, the others only
  // reasoning. Of the six rows, three are replayed, and the turn's own message makes four lines.
  f.store("assistant", "", R"([{"call_id":"c1","name":"canvas_add_node","arguments":"{}"}])");
  f.store("meta", "", "", "想了想");
  f.store("assistant", "", "", "只有思考");
  f.store("assistant", "已添加");
  f.store("user", "再来一张");
  // Built without a cache, so this takes the full read through ListMessages.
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
  // Five entries give two rows: the null, the empty assistant message and the tool message are
  // passed over.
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
  // The two text parts are joined although a reasoning part and a call stood between them.
  EXPECT_EQ(stored[0].Content, "好的，已添加");
  EXPECT_EQ(stored[0].Reasoning, "先想");
  EXPECT_EQ(stored[0].ToolCallsJSON, R"([{"call_id":"c1","name":"canvas_add_node","arguments":"{}"}])");
  EXPECT_EQ(stored[1].Content, "完成");
  EXPECT_EQ(stored[1].ToolCallsJSON, "");
  EXPECT_EQ(toolCallsOf({text("x")}), "");
}

TEST(CanvasTurnProviders, HistoryReadFailureEndsTheTurn) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached" : "read each turn");
    Fixture f;
    auto cache = cached ? std::make_shared<HistoryCache>() : nullptr;
    // With the database closed the read itself fails. The uncached pass goes through ListMessages
    // and the cached one through MessagesSince, and both must report the same error prefix.
    ASSERT_TRUE(f.db->SQL()->close());
    auto got = NewHistoryProvider(f.repo, "1:a", cache)->Invoking(Context::background(), {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("读消息列表失败"));
  }
}

// Turns of one session through a kept replay: each replays what a fresh read of the database
// gives, whatever else changed the session between them, and ends with the turn's own
// messages, which the kept replay does not take in.
TEST(CanvasTurnProviders, KeptHistoryFollowsEveryChangeOfTheSession) {
  Fixture f;
  // Two entries are enough for the single session used at first; the limit comes into play in the
  // last section.
  auto cache = std::make_shared<HistoryCache>(2);
  agent::InvokingContext own;
  // Includes a system message, a role that is not replayed from storage, to show that the turn's
  // own messages pass through unfiltered.
  own.Messages = {message::NewText(message::RoleUser, "本轮"), message::NewText(message::RoleSystem, "提示")};
  // Runs one turn with the cache and one without, requires equal lists, and returns the replayed
  // part with the turn's two own messages cut off.
  auto turn = [&](const std::string& key) {
    auto kept = NewHistoryProvider(f.repo, key, cache)->Invoking(Context::background(), own);
    auto fresh = NewHistoryProvider(f.repo, key)->Invoking(Context::background(), own);
    EXPECT_TRUE(kept && fresh);
    // Both results are dereferenced below, so a failed read ends here with an empty list.
    if (!kept || !fresh) return std::vector<std::string>{};
    auto got = lines(*kept);
    EXPECT_EQ(got, lines(*fresh));
    if (got.size() < 2 || got[got.size() - 2] != "user:本轮" || got.back() != "system:提示") {
      ADD_FAILURE() << "the turn's own messages do not close the list";
      return got;
    }
    got.resize(got.size() - 2);
    return got;
  };
  f.store("user", "画一只猫");
  EXPECT_EQ(turn("1:a"), (std::vector<std::string>{"user:画一只猫"}));

  // The answer stored after the turn, then the next user text.
  agent::InvokedContext answered;
  answered.ResponseMessages = {message::New(message::RoleAssistant, {text("好的")})};
  // Writes to the repository without touching the kept replay; the next turn has to pick the
  // answer up from there.
  ASSERT_TRUE(NewHistoryProvider(f.repo, "1:a", cache)->Invoked(Context::background(), answered));
  // A row without text: it is read as part of the new messages but adds no line to the replay.
  f.store("assistant", "", R"([{"call_id":"c1","name":"canvas_add_node","arguments":"{}"}])");
  f.store("user", "换成狗");
  EXPECT_EQ(turn("1:a"), (std::vector<std::string>{"user:画一只猫", "assistant:好的", "user:换成狗"}));

  // Retried from the first answer: the rest is cut and a new text stored at the same length.
  ASSERT_TRUE(f.repo->TruncateAfter("1:a", 2));
  // Four rows were stored before the cut; two are kept and two added, so the count is four again.
  // A cache that compared counts alone would go on replaying the old text.
  f.store("user", "换成鸟");
  f.store("user", "要彩色的");
  EXPECT_EQ(turn("1:a"), (std::vector<std::string>{"user:画一只猫", "assistant:好的", "user:换成鸟", "user:要彩色的"}));

  // An answer whose text arrives later, by an edit of its row.
  auto rows = *f.repo->ListMessages("1:a");
  // Edits a row that was already replayed. No row is added, so reading just the newer ones would
  // miss the change.
  ASSERT_TRUE(f.repo->UpdateMessage(rows[0].ID, "画一只白猫", "", "", 0));
  EXPECT_EQ(turn("1:a")[0], "user:画一只白猫");

  // History cleared by a writer outside the repository.
  ASSERT_TRUE(f.db->SQL()->exec("DELETE FROM agent_message WHERE session_key = '1:a'"));
  EXPECT_TRUE(turn("1:a").empty());

  // A cache of two keeps the two sessions used last.
  f.store("user", "再画一只猫");
  // A session without messages still takes an entry, so b and then c push out a.
  turn("1:b");
  turn("1:c");
  EXPECT_EQ(cache->size(), 2u);
  // Session a has no entry any more and is read from its beginning.
  EXPECT_EQ(turn("1:a"), (std::vector<std::string>{"user:再画一只猫"}));
}

TEST(CanvasTurnProviders, CanvasMessageLeadsEveryTurnWithTheCurrentRevision) {
  Fixture f;
  auto store = std::make_shared<canvas::Store>(f.repo, nullptr);
  auto p = NewCanvasContextProvider(store, "canvas-7", 7);
  agent::InvokingContext ic;
  ic.Messages = {message::NewText(message::RoleUser, "hi")};
  auto got = p->Invoking(Context::background(), ic);
  ASSERT_TRUE(got);
  // The canvas message comes first, followed by the turn's single message.
  ASSERT_EQ(got->Messages.size(), 2u);
  EXPECT_EQ(got->Messages[0]->Role, "system");
  const std::string first = got->Messages[0]->String();
  // No patch has been submitted yet, and the canvas still loads, at revision 0.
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
  // One accepted patch moves the canvas from revision 0 to 1.
  ASSERT_TRUE(store->Submit(patch, 7));
  // The same provider is asked again, so the new revision shows that it keeps no summary between
  // calls.
  got = p->Invoking(Context::background(), ic);
  EXPECT_NE(got->Messages[0]->String().find("revision=1）"), std::string::npos);

  // Without a store the turn goes on without the canvas message.
  auto none = NewCanvasContextProvider(nullptr, "canvas-7", 7)->Invoking(Context::background(), ic);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Messages.size(), 1u);
}

}  // namespace
}  // namespace corvanta::providers
