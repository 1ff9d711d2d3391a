/*
 * Runs the session repository against a real SQLite file and checks what comes back. Tests that
 * touch the database build their own Fixture, so rows written by one test never reach another.
 * Messages go in through append, sessions mostly through create, and results are read back through
 * the repository's own getters and lists. Raw SQL on the same database steps in where a test needs
 * a state or a reading that the repository calls do not offer, such as a fixed update time or the
 * row of a deleted session.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/json.h"
#include "base/testing/testing.h"
#include "internal/canvasagent/history/repo.h"
#include "internal/canvasagent/history/schema.h"
#include "internal/canvasagent/history/testing.h"
#include "internal/store/db.h"
#include "internal/store/sqlite.h"

namespace corvanta::history {
namespace {

struct Fixture : testing::RepoFixture {
  // Returns the message as AppendMessage left it: the call fills in ID and Seq, and a creation
  // time when `at` is 0. Callers rely on these fields, for example to link a tool call to the new
  // message's ID.
  Message append(const std::string& key, const std::string& role, const std::string& content, int64_t at = 0) {
    Message m;
    m.SessionKey = key;
    m.Role = role;
    m.Content = content;
    m.CreatedAt = at;
    auto id = repo->AppendMessage(m);
    // EXPECT rather than ASSERT, because a failing ASSERT expands to a bare return, which does not
    // compile in a function with a return value.
    EXPECT_TRUE(id) << id.error().what();
    return m;
  }
  Session create(const std::string& key, int64_t project) {
    Session s;
    s.SessionKey = key;
    s.ProjectID = project;
    EXPECT_TRUE(repo->CreateSession(s));
    return s;
  }
  // Call this after the other writes to a session, since appending a message moves updated_at too.
  // A failing ASSERT leaves only this helper, not the test that called it.
  void set_updated(const std::string& key, int64_t at) {
    ASSERT_TRUE(db->SQL()->exec("UPDATE agent_session SET updated_at = ? WHERE session_key = ?", at, key));
  }
};

std::vector<int64_t> seqs(const std::vector<Message>& ms) {
  std::vector<int64_t> out;
  for (const auto& m : ms) out.push_back(m.Seq);
  return out;
}

TEST(SessionRepo, SeqsContinueAfterTruncationAndRemoveLinkedToolCalls) {
  Fixture f;
  std::vector<Message> ms;
  for (int i = 1; i <= 5; ++i) ms.push_back(f.append("1:a", kRoleUser, "m" + std::to_string(i)));
  EXPECT_EQ(ms[0].Seq, 1);
  EXPECT_GT(ms[0].ID, 0);
  EXPECT_GT(ms[0].CreatedAt, 0);

  ToolCall linked;
  linked.SessionKey = "1:a";
  linked.CallID = "c5";
  linked.MessageID = ms[4].ID;
  linked.ToolName = "canvas_add_node";
  ASSERT_TRUE(f.repo->SaveToolCall(linked));
  ToolCall kept = linked;
  // The copy needs its own CallID: a second save under the same session and call id would complete
  // the first row instead of adding one.
  kept.CallID = "c2";
  kept.MessageID = ms[1].ID;
  ASSERT_TRUE(f.repo->SaveToolCall(kept));

  // Messages 4 and 5 go, and call c5 goes with message 5, while c2 hangs on message 2 and stays.
  // The next append gets 4, so numbering continues from the highest seq left, not from the highest
  // ever given out.
  ASSERT_TRUE(f.repo->TruncateAfter("1:a", 3));
  EXPECT_EQ(f.append("1:a", kRoleUser, "again").Seq, 4);
  EXPECT_EQ(seqs(*f.repo->ListMessages("1:a")), (std::vector<int64_t>{1, 2, 3, 4}));
  auto calls = f.repo->ListToolCalls("1:a");
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ((*calls)[0].CallID, "c2");
  EXPECT_EQ(*f.repo->CountMessages("1:a"), 4);
}

// A reader that holds a session's messages is given only what was added after them, unless
// the session changed in another way since: then the whole list again.
TEST(SessionRepo, MessagesSinceGivesAddedMessagesOrTheWholeListAfterOtherChanges) {
  // `change` runs between two reads, and the other fields describe the second read. An empty
  // `want` has two meanings: with `whole` false nothing is new, with `whole` true the session has
  // no messages left.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    bool whole;
    std::vector<int64_t> want;  // seqs handed over
  };
  // The copy case expects 1, 1, 2, 2, 3 because copied messages keep their seqs: 1 and 2 from
  // "1:b" land beside the held 1, 2 and 3. A seq can therefore occur twice in one session.
  const std::vector<Case> cases = {
      {"nothing changed", [](Fixture&) {}, false, {}},
      {"one message added", [](Fixture& f) { f.append("1:a", "user", "再来"); }, false, {4}},
      {"another session changed", [](Fixture& f) { ASSERT_TRUE(f.repo->TruncateAfter("1:b", 0)); }, false, {}},
      {"history cut back", [](Fixture& f) { ASSERT_TRUE(f.repo->TruncateAfter("1:a", 1)); }, true, {1}},
      {"cut back and refilled to the same length",
       [](Fixture& f) {
         // After the cut only seq 1 is left and the two appends take 2 and 3, so both the length
         // and the last seq match what the reader holds. Comparing those alone would wrongly
         // report that nothing changed.
         ASSERT_TRUE(f.repo->TruncateAfter("1:a", 1));
         f.append("1:a", "assistant", "换个说法");
         f.append("1:a", "user", "好");
       },
       true,
       {1, 2, 3}},
      {"a message edited",
       [](Fixture& f) {
         // Index 1 is the message with seq 2. An edit alters neither the seqs nor the count, so it
         // has to be noticed some other way.
         auto ms = f.repo->ListMessages("1:a");
         ASSERT_TRUE(f.repo->UpdateMessage((*ms)[1].ID, "改过", "", "", 0));
       },
       true,
       {1, 2, 3}},
      {"history cleared", [](Fixture& f) { ASSERT_TRUE(f.db->SQL()->exec("DELETE FROM agent_message")); }, true, {}},
      {"messages copied in among the held ones",
       [](Fixture& f) { ASSERT_TRUE(f.repo->CopyMessages("1:b", "1:a", 2)); },
       true,
       {1, 1, 2, 2, 3}},
      {"a message removed through another connection",
       [](Fixture& f) {
         // A second connection to the same file deletes the row without the repository object
         // taking part. Seq 3 stays the last one, so the loss in the middle does not show in the
         // highest seq.
         auto other = store::Conn::open((f.dir.path() / "app.db").string());
         ASSERT_TRUE(other);
         ASSERT_TRUE((*other)->exec("DELETE FROM agent_message WHERE session_key = '1:a' AND seq = 2"));
         ASSERT_TRUE((*other)->close());
       },
       true,
       {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh database for each case, because the changes are destructive and the expected seqs
    // assume exactly three messages per session.
    Fixture f;
    // Both sessions get the same three messages. "1:b" is there to show that changes elsewhere do
    // not disturb a reader of "1:a", and to be the source of the copy case.
    for (const char* key : {"1:a", "1:b"}) {
      f.append(key, "user", "画一只猫");
      f.append(key, "assistant", "好的");
      f.append(key, "user", "换成狗");
    }
    // A default mark stands for a reader that holds nothing, so it is given the whole list.
    auto first = f.repo->MessagesSince("1:a", {});
    ASSERT_TRUE(first) << first.error().what();
    EXPECT_TRUE(first->Whole);
    EXPECT_EQ(seqs(first->Messages), (std::vector<int64_t>{1, 2, 3}));
    c.change(f);
    auto next = f.repo->MessagesSince("1:a", first->Mark);
    ASSERT_TRUE(next) << next.error().what();
    EXPECT_EQ(next->Whole, c.whole);
    EXPECT_EQ(seqs(next->Messages), c.want);
    // The new mark ends at the last message handed over, for example 4 after one addition. With
    // nothing handed over it stays at the held 3, or drops to 0 when the whole list is now empty.
    EXPECT_EQ(next->Mark.LastSeq, c.want.empty() ? (c.whole ? 0 : 3) : c.want.back());
  }
}

TEST(SessionRepo, MessageWithoutSessionRowIsStoredAndSessionTimeFollowsMessages) {
  Fixture f;
  // No session "9:none" was created: appending a message does not require a session row.
  EXPECT_EQ(f.append("9:none", kRoleUser, "hi").Seq, 1);
  EXPECT_EQ(f.repo->ListMessages("9:none")->size(), 1u);

  f.create("1:a", 1);
  f.append("1:a", kRoleUser, "hello", 123456);
  // The session takes over the message's own time, 123456, rather than the time of the write.
  EXPECT_EQ((*f.repo->GetSession("1:a"))->UpdatedAt, 123456);
}

TEST(SessionRepo, CopyMessagesKeepsSeqsAndTimes) {
  Fixture f;
  for (int i = 1; i <= 6; ++i) f.append("1:src", i % 2 ? kRoleUser : kRoleAssistant, "m" + std::to_string(i), 1000 + i);
  // The limit is a seq and is inclusive: 4 copies messages 1 to 4 and leaves out 5 and 6.
  ASSERT_TRUE(f.repo->CopyMessages("1:src", "1:dst", 4));
  auto got = *f.repo->ListMessages("1:dst");
  ASSERT_EQ(seqs(got), (std::vector<int64_t>{1, 2, 3, 4}));
  for (int i = 0; i < 4; ++i) {
    // got[i] was message i + 1, created at 1000 + (i + 1), so got[0] must still say 1001.
    EXPECT_EQ(got[i].CreatedAt, 1001 + i);
    EXPECT_EQ(got[i].Content, "m" + std::to_string(i + 1));
    EXPECT_EQ(got[i].SessionKey, "1:dst");
  }
  EXPECT_EQ(f.repo->ListMessages("1:src")->size(), 6u);
}

TEST(SessionRepo, SecondToolCallSaveCompletesTheFirstRow) {
  Fixture f;
  ToolCall c;
  c.SessionKey = "1:a";
  c.CallID = "call-1";
  c.MessageID = 7;
  c.ToolName = "canvas_remove_node";
  c.ArgumentsJSON = R"({"id":"n1"})";
  c.ApprovalStatus = "auto";
  ASSERT_TRUE(f.repo->SaveToolCall(c));
  // Read after the save, so it holds the time that call left in `c`. The second save offers a time
  // 5000 later, which must not win.
  const int64_t first_at = c.CreatedAt;

  ToolCall again;
  again.SessionKey = "1:a";
  again.CallID = "call-1";
  again.ToolName = "other";
  again.ArgumentsJSON = "{}";
  again.ResultJSON = "done";
  again.Error = "boom";
  again.ApprovalStatus = "denied";
  again.DurationMs = 42;
  again.CreatedAt = first_at + 5000;
  ASSERT_TRUE(f.repo->SaveToolCall(again));

  // The first save decides what was called: message, tool, arguments and creation time. The second
  // supplies how it ended: result, error, approval status and duration. Its unset MessageID must
  // not wipe out the 7.
  auto calls = *f.repo->ListToolCalls("1:a");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].MessageID, 7);
  EXPECT_EQ(calls[0].ToolName, "canvas_remove_node");
  EXPECT_EQ(calls[0].ArgumentsJSON, R"({"id":"n1"})");
  EXPECT_EQ(calls[0].CreatedAt, first_at);
  EXPECT_EQ(calls[0].ResultJSON, "done");
  EXPECT_EQ(calls[0].Error, "boom");
  EXPECT_EQ(calls[0].ApprovalStatus, "denied");
  EXPECT_EQ(calls[0].DurationMs, 42);
}

TEST(SessionRepo, CreateSessionDefaultsAndOverwriteKeepsOrigin) {
  Fixture f;
  Session s;
  s.SessionKey = "1:a";
  s.ProjectID = 1;
  s.CanvasRevision = 5;
  ASSERT_TRUE(f.repo->CreateSession(s));
  // Checked on `s` itself, so callers may use the object after CreateSession without reading it
  // back.
  EXPECT_EQ(s.Status, "active");
  EXPECT_EQ(s.ExecMode, "auto");
  ASSERT_TRUE(f.repo->SaveSessionState("1:a", R"({"x":1})"));

  Session again;
  again.SessionKey = "1:a";
  again.ProjectID = 99;
  again.CanvasRevision = 77;
  again.Title = "新标题";
  again.ModelID = 3;
  again.SupportReasoning = true;
  again.ExecMode = "confirm";
  // Creating under an existing key updates the row. Project, canvas revision and creation time
  // stay as first stored, title and model settings follow the new values, and the state saved in
  // between survives.
  ASSERT_TRUE(f.repo->CreateSession(again));
  auto got = **f.repo->GetSession("1:a");
  EXPECT_EQ(got.ProjectID, 1);
  EXPECT_EQ(got.CanvasRevision, 5);
  EXPECT_EQ(got.CreatedAt, s.CreatedAt);
  EXPECT_EQ(got.Title, "新标题");
  EXPECT_EQ(got.ModelID, 3);
  EXPECT_TRUE(got.SupportReasoning);
  EXPECT_EQ(got.ExecMode, "confirm");
  EXPECT_EQ(*f.repo->LoadSessionState("1:a"), R"({"x":1})");
}

TEST(SessionRepo, ListSessionsShowsLiveSessionsNewestFirstWithMessageCounts) {
  Fixture f;
  f.create("1:run", 1);
  f.create("1:int", 1);
  f.create("1:act", 1);
  f.create("1:gone", 1);
  f.create("2:other", 2);
  ASSERT_TRUE(f.repo->UpdateSessionStatus("1:run", kSessionRunning));
  ASSERT_TRUE(f.repo->UpdateSessionStatus("1:int", kSessionInterrupted));
  f.append("1:act", kRoleUser, "u");
  f.append("1:act", kRoleMeta, "");
  ASSERT_TRUE(f.repo->SaveSessionState("1:gone", "state"));
  ASSERT_TRUE(f.repo->DeleteSession("1:gone"));
  // The times are set last and differ from the order of creation, so the expected order 300, 200,
  // 100 can only come from updated_at.
  f.set_updated("1:run", 300);
  f.set_updated("1:int", 100);
  f.set_updated("1:act", 200);

  auto list = *f.repo->ListSessions(1);
  std::vector<std::string> keys;
  for (const auto& s : list) keys.push_back(s.SessionKey);
  EXPECT_EQ(keys, (std::vector<std::string>{"1:run", "1:act", "1:int"}));
  // The count covers all roles: the user message and the empty meta message make 2.
  EXPECT_EQ(list[1].MessageCount, 2);

  // A missing session is not an error: the call succeeds and the inner value is empty, for deleted
  // and never created keys alike. The saved state of a deleted session can still be loaded.
  EXPECT_FALSE(*f.repo->GetSession("1:gone"));
  EXPECT_EQ(*f.repo->LoadSessionState("1:gone"), "state");
  EXPECT_EQ(*f.repo->LoadSessionState("1:never"), "");
  EXPECT_FALSE(*f.repo->GetSession("1:never"));
}

TEST(SessionRepo, MarkRunningInterruptedKeepsUpdatedTimeAndSkipsDeleted) {
  Fixture f;
  f.create("1:run", 1);
  f.create("1:dead", 1);
  ASSERT_TRUE(f.repo->UpdateSessionStatus("1:run", kSessionRunning));
  ASSERT_TRUE(f.repo->DeleteSession("1:dead"));
  // Sets the status back to 'running' on the deleted row, to prove that the sweep goes by more
  // than the status column.
  ASSERT_TRUE(f.db->SQL()->exec("UPDATE agent_session SET status = 'running' WHERE session_key = '1:dead'"));
  f.set_updated("1:run", 555);

  ASSERT_TRUE(f.repo->MarkRunningInterrupted());
  auto run = **f.repo->GetSession("1:run");
  EXPECT_EQ(run.Status, "interrupted");
  EXPECT_EQ(run.UpdatedAt, 555);
  // Read with plain SQL, because GetSession gives nothing for a deleted session.
  auto s = f.db->SQL()->session();
  auto st = s->query("SELECT status FROM agent_session WHERE session_key = '1:dead'");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->text(0), "running");
}

TEST(SessionRepo, OneColumnUpdatesAndModel) {
  Fixture f;
  f.create("1:a", 1);
  ASSERT_TRUE(f.repo->UpdateSessionTitle("1:a", "标题"));
  ASSERT_TRUE(f.repo->UpdateSessionReasoningEffort("1:a", "high"));
  ASSERT_TRUE(f.repo->UpdateSessionExecMode("1:a", "confirm"));
  ASSERT_TRUE(f.repo->UpdateSessionModel("1:a", 12, "anthropic", true));
  // Read once after all four updates, so an update that reset a column written by an earlier one
  // would show up here.
  auto s = **f.repo->GetSession("1:a");
  EXPECT_EQ(s.Title, "标题");
  EXPECT_EQ(s.ReasoningEffort, "high");
  EXPECT_EQ(s.ExecMode, "confirm");
  EXPECT_EQ(s.ModelID, 12);
  EXPECT_EQ(s.ModelFormat, "anthropic");
  EXPECT_TRUE(s.SupportReasoning);

  Message m = f.append("1:a", kRoleAssistant, "x");
  ASSERT_TRUE(f.repo->UpdateMessage(m.ID, "y", "why", R"({"t":1})", 4));
  auto got = (*f.repo->ListMessages("1:a"))[0];
  EXPECT_EQ(got.Content, "y");
  EXPECT_EQ(got.Reasoning, "why");
  EXPECT_EQ(got.UsageJSON, R"({"t":1})");
  EXPECT_EQ(got.PatchRevision, 4);
}

TEST(SessionRepo, ExecModes) {
  struct Case {
    std::string mode, normalized;
    bool valid;
  };
  // Only the exact lower-case names are valid. Everything else, the empty string included,
  // normalizes to "auto" but still counts as invalid.
  for (const auto& c : std::vector<Case>{{"", "auto", false},
                                         {"auto", "auto", true},
                                         {"confirm", "confirm", true},
                                         {"Confirm", "auto", false},
                                         {"CONFIRM", "auto", false},
                                         {"plan", "auto", false}}) {
    EXPECT_EQ(NormalizeExecMode(c.mode), c.normalized) << c.mode;
    EXPECT_EQ(ValidExecMode(c.mode), c.valid) << c.mode;
  }
}

TEST(SessionRepo, MessageJSONLeavesEmptyOptionalKeysOut) {
  Message m;
  m.ID = 1;
  m.SessionKey = "1:a";
  m.Seq = 1;
  m.Role = "user";
  m.CreatedAt = 9;
  // Content is written even when empty, whereas other unset fields, such as the reasoning, get no
  // key at all.
  EXPECT_EQ(*json::marshal(m), R"({"id":1,"session_key":"1:a","seq":1,"role":"user","content":"","created_at":9})");
}

TEST(SessionRepo, ClosedDatabaseErrorsCarryTheirTexts) {
  Fixture f;
  ASSERT_TRUE(f.db->SQL()->close());
  Message m;
  m.SessionKey = "1:a";
  auto a = f.repo->AppendMessage(m);
  ASSERT_FALSE(a);
  // Each operation puts its own text in front, while the cause stays wrapped inside, so callers
  // can still test for ErrClosed.
  EXPECT_TRUE(a.error().message().starts_with("开启事务失败: ")) << a.error().message();
  EXPECT_TRUE(a.error().is(store::ErrClosed()));
  Session s;
  auto c = f.repo->CreateSession(s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("创建会话失败: "));
  auto g = f.repo->GetSession("x");
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().message().starts_with("读会话失败: "));
}

}  // namespace
}  // namespace corvanta::history
