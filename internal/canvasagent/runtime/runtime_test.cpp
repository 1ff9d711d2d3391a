// The runtime over a real SQLite file, without a backend: assembly, sessions and their
// saved state, canvas operations with restore and checkpoints, media picks, and the
// helpers that decide recovery outcomes, titles and forks.
#include "internal/canvasagent/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/testing/testing.h"
#include "base/timefmt.h"
#include "internal/canvasagent/runctx/runctx.h"
#include "internal/canvasagent/runtime/picker.h"
#include "internal/canvasagent/runtime/tool_middleware.h"
#include "internal/canvasagent/runtime/turn.h"
#include "internal/skillmgr/manager.h"
#include "internal/store/db.h"

namespace corvanta::canvasagent {
namespace {

using namespace std::chrono_literals;

// Collects the bus events of one type.
class Recorder : public event::Sink {
 public:
  explicit Recorder(std::string type) : type_(std::move(type)) {}
  // Events of another type are dropped and still reported as delivered, so one recorder can be
  // subscribed to the whole bus with SubscribeAll. The lock is needed because the picker test
  // reads from one thread while another publishes.
  Result<void> Deliver(const event::ExecEvent& ev) override {
    std::lock_guard lk(mu);
    if (ev.Type == type_) events.push_back(ev);
    return {};
  }
  // Returns a copy made under the lock, so a caller can index the result while further events
  // arrive.
  std::vector<event::ExecEvent> got() {
    std::lock_guard lk(mu);
    return events;
  }
  std::mutex mu;  // guards events
  std::vector<event::ExecEvent> events;

 private:
  std::string type_;
};

// SetUp only opens the database in a fresh directory; tests call start() themselves. That lets a
// test shut the runtime down and start a second one over the same database to see what was
// persisted.
class CanvasRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = store::DB::Open((dir.path() / "app.db").string());
    ASSERT_TRUE(d) << d.error().message();
    db = *d;
  }
  // A test that never calls start() leaves rt null, hence the check. The shutdown runs while the
  // database handle and the directory still exist.
  void TearDown() override {
    if (rt) rt->Shutdown();
  }
  // Replaces rt with a runtime over the already open database. On failure it records the error and
  // returns null, so callers wrap it in ASSERT_TRUE to stop before using rt.
  std::shared_ptr<Runtime> start() {
    Deps d;
    d.DB = db->SQL();
    d.FFmpegPath = "/nonexistent/ffmpeg";
    d.FFprobePath = "/nonexistent/ffprobe";
    auto r = Runtime::New(d);
    EXPECT_TRUE(r) << r.error().message();
    rt = r ? *r : nullptr;
    return rt;
  }
  canvas::Op addNode(const std::string& id) {
    canvas::Op op;
    op.Type = canvas::kOpAddNode;
    op.Node = canvas::Node{};
    op.Node->ID = id;
    op.Node->Type = "text";
    return op;
  }
  // Raises the canvas of project 1 to `rev` with one added node per revision.
  void raiseTo(int64_t rev) {
    // Starts at the current head, so a call with a lower or equal revision does nothing. From an
    // empty canvas, raiseTo(10) adds n-1 to n-10, which makes revision r hold exactly r nodes; the
    // restore test counts on that. A failed ASSERT here only leaves this helper, not the calling
    // test.
    for (int64_t i = rt->LoadCanvas(1)->Revision; i < rev; ++i) {
      auto r = rt->ApplyUserPatch(1, {addNode("n-" + std::to_string(i + 1))});
      ASSERT_TRUE(r) << r.error().message();
    }
  }

  // Members are destroyed in reverse order, so the fixture lets go of rt and db before the
  // directory object goes away.
  testkit::TempDir dir{"canvasagent-runtime"};
  std::shared_ptr<store::DB> db;
  std::shared_ptr<Runtime> rt;
};

TEST_F(CanvasRuntime, AssemblyWithoutMediaProgramsAsksOnlyAboutRemovalsAndSkillScripts) {
  // Neither program configured nor on the search path.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The search path is replaced only around start() and put back before the first assertion, so a
  // failing test does not leave the emptied path to later tests in the process. The old value was
  // copied into a string first, because setenv may invalidate the pointer getenv returned.
  setenv("PATH", (dir.path() / "empty").c_str(), 1);
  start();
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(rt);
  EXPECT_FALSE(rt->MediaReady());
  const auto names = rt->Registry()->Ordered();
  for (const auto& n : names) EXPECT_FALSE(n.starts_with("media_")) << n;
  EXPECT_TRUE(std::find(names.begin(), names.end(), "canvas_pick_media") != names.end());
  // The whole map is compared, so a further tool that needs approval fails this test until it is
  // listed here.
  EXPECT_EQ(rt->Registry()->Blacklist(), (std::map<std::string, std::string>{{"canvas_remove_node", "删除节点"},
                                                                             {"canvas_remove_nodes", "批量删除节点"}}));
  EXPECT_EQ(rt->Permissions()->DisplayName("run_skill_script"), "执行技能脚本");
  // The script tool has a display name although it is not in the blacklist above. A name nobody
  // registered comes back unchanged, as the unknown_tool check shows.
  EXPECT_EQ(detail::displayName(rt->Registry().get(), "run_skill_script"), "执行技能脚本");
  EXPECT_EQ(detail::displayName(rt->Registry().get(), "canvas_remove_node"), "删除节点");
  EXPECT_EQ(detail::displayName(rt->Registry().get(), "unknown_tool"), "unknown_tool");
  // No turn is running for this key, so there is nothing to cancel and the answer is false.
  EXPECT_FALSE(rt->Cancel("1:000000000000"));
}

TEST_F(CanvasRuntime, NoDatabaseIsRefused) {
  auto r = Runtime::New(Deps{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "缺少本地数据库");
}

TEST_F(CanvasRuntime, SessionLeftRunningReadsInterruptedAfterAssembly) {
  ASSERT_TRUE(start());
  auto s = rt->CreateSession(7);
  ASSERT_TRUE(s);
  // Writing the status straight to the repository imitates a process that ended in the middle of a
  // turn. The second start() opens the same database and has to find the session no longer
  // running.
  ASSERT_TRUE(rt->Repo()->UpdateSessionStatus(s->SessionKey, "running"));
  rt->Shutdown();
  ASSERT_TRUE(start());
  auto again = rt->Repo()->GetSession(s->SessionKey);
  // Two checks: the outer one is for a failed query, the inner one for a session that was not
  // found.
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->Status, "interrupted");
}

TEST_F(CanvasRuntime, SessionsAreReusedConfiguredForkedAndDeleted) {
  ASSERT_TRUE(start());
  auto a = rt->CreateSession(3);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->CanvasRevision, 0);
  EXPECT_EQ(a->ExecMode, "auto");
  // This must come before messages are appended, since only an empty session is handed out again
  // for the same project.
  EXPECT_EQ(rt->CreateSession(3)->SessionKey, a->SessionKey);  // still empty: reused
  EXPECT_TRUE(a->SessionKey.starts_with("3:"));
  // The prefix "3:" takes two characters and the random part twelve, 14 in total.
  EXPECT_EQ(a->SessionKey.size(), 2u + 12u);

  // The execution mode is matched exactly, so a capital letter is refused. The effort below is
  // more lenient: "  High " is accepted despite its spaces and capital.
  EXPECT_EQ(rt->SetSessionExecMode(a->SessionKey, "Confirm").error().message(),
            "未知的执行模式 \"Confirm\"，合法取值：auto / confirm");
  EXPECT_TRUE(rt->SetSessionExecMode(a->SessionKey, "confirm"));
  EXPECT_TRUE(rt->SetSessionEffort(a->SessionKey, "  High "));
  EXPECT_EQ(rt->SetSessionEffort(a->SessionKey, "huge").error().message(), "未知的推理强度档位 \"huge\"");
  EXPECT_EQ(rt->SetSessionTitle(a->SessionKey, "  ").error().message(), "标题不能为空");
  EXPECT_EQ(rt->SetSessionModel(a->SessionKey, 0, "openai").error().message(), "模型 ID 不合法");
  // Without a backend the requested format is kept when supported, and reasoning is off.
  ASSERT_TRUE(rt->SetSessionModel(a->SessionKey, 9, "gemini"));
  auto s = rt->Repo()->GetSession(a->SessionKey);
  EXPECT_EQ((*s)->ModelFormat, "gemini");
  EXPECT_EQ((*s)->ReasoningEffort, "");
  EXPECT_EQ((*s)->ExecMode, "confirm");
  // An unsupported format is not an error: the call succeeds and openai is stored instead.
  ASSERT_TRUE(rt->SetSessionModel(a->SessionKey, 9, "grpc"));
  EXPECT_EQ((*rt->Repo()->GetSession(a->SessionKey))->ModelFormat, "openai");

  // A conversation: user, assistant, meta, user, assistant.
  std::vector<int64_t> ids;
  // Only the two assistant messages carry a patch revision, 4 and 6. A fork takes its canvas
  // revision from the messages it copies, so these values show how far the copy went.
  for (auto [role, text, rev] : std::vector<std::tuple<const char*, const char*, int64_t>>{
           {"user", "一", 0}, {"assistant", "二", 4}, {"meta", "", 0}, {"user", "三", 0}, {"assistant", "四", 6}}) {
    history::Message m;
    m.SessionKey = a->SessionKey;
    m.Role = role;
    m.Content = text;
    m.PatchRevision = rev;
    ids.push_back(*rt->Repo()->AppendMessage(m));
  }
  ASSERT_TRUE(rt->SetSessionTitle(a->SessionKey, "海报"));
  // Forking at the first user message keeps the whole exchange: the cut moves on to the meta
  // message just before the next user message. Three messages are copied, and the revision is 4
  // from the assistant reply among them.
  auto fork = rt->ForkSession(a->SessionKey, ids[0]);
  ASSERT_TRUE(fork) << fork.error().message();
  EXPECT_EQ(fork->Title, "海报（分叉）");
  EXPECT_EQ(fork->CanvasRevision, 4);
  EXPECT_EQ(fork->ExecMode, "confirm");
  auto copied = rt->Repo()->ListMessages(fork->SessionKey);
  ASSERT_EQ(copied->size(), 3u);
  EXPECT_EQ(copied->back().Role, "meta");
  // The last message belongs to the original session, so it cannot serve as a fork point in the
  // fork. Against the original it copies the conversation to its end, which gives revision 6.
  EXPECT_EQ(rt->ForkSession(fork->SessionKey, ids[4]).error().message(),
            "消息 " + std::to_string(ids[4]) + " 不属于该会话");
  EXPECT_EQ(rt->ForkSession(a->SessionKey, ids[4])->CanvasRevision, 6);

  ASSERT_TRUE(rt->DeleteSession(a->SessionKey));
  EXPECT_EQ(rt->SwitchSession(a->SessionKey).error().message(), "会话不存在或已删除");
  auto fresh = rt->SwitchSession(fork->SessionKey);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->Todos.has_value());
  EXPECT_EQ(fresh->ToolCalls.size(), 0u);
}

TEST_F(CanvasRuntime, SessionStateOfRememberedToolsAloneLeavesTheTodoListAlone) {
  ASSERT_TRUE(start());
  auto s = rt->CreateSession(5);
  ASSERT_TRUE(s);
  ASSERT_TRUE(rt->Repo()->SaveSessionState(s->SessionKey, R"({"remembered_tools":["canvas_remove_node"]})"));
  todotool::GetStore().Set(s->SessionKey, {{"t1", "写文案", "pending"}});
  auto todos = rt->RestoredTodos(s->SessionKey);
  ASSERT_TRUE(todos);
  EXPECT_EQ(todos->size(), 1u);
  EXPECT_EQ(rt->Permissions()->RememberedTools(s->SessionKey), std::vector<std::string>{"canvas_remove_node"});
  todotool::GetStore().Clear(s->SessionKey);
}

TEST_F(CanvasRuntime, RestoreWritesANewHeadWithTheOldContentAndRefusesStalePatches) {
  ASSERT_TRUE(start());
  auto reloads = std::make_shared<Recorder>(event::kCanvasReload);
  rt->Bus()->SubscribeAll(reloads);
  raiseTo(10);

  // The two values lie just outside the existing range at either end. Both must fail without
  // moving the head, or the restore below would not land on 11.
  for (int64_t bad : {int64_t{11}, int64_t{-1}}) {
    auto r = rt->RestoreRevision(1, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "修订 " + std::to_string(bad) + " 不存在（当前最新 10）");
  }
  // A restore never rewinds the number: with the head at 10, the content of revision 3 is written
  // as revision 11. Three nodes come back because raiseTo added one per revision.
  auto restored = rt->RestoreRevision(1, 3);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(restored->Revision, 11);
  EXPECT_EQ(restored->Nodes.size(), 3u);
  auto c = rt->LoadCanvas(1);
  EXPECT_EQ(c->Revision, 11);
  EXPECT_EQ(c->Nodes.size(), 3u);

  // A limit of 0 still returns rows, newest first. The restore is stored as a full snapshot whose
  // parent is the head it replaced.
  auto revs = rt->ListRevisions(1, 0);
  ASSERT_TRUE(revs);
  EXPECT_EQ(revs->front().Revision, 11);
  EXPECT_EQ(revs->front().ParentRevision, 10);
  EXPECT_EQ(revs->front().Kind, "snapshot");
  EXPECT_EQ(revs->front().Label, "恢复到修订 3");
  auto got = reloads->got();
  // Exactly one event: neither the ten patches nor the two refused restores asked for a reload.
  ASSERT_EQ(got.size(), 1u);
  auto payload = std::get<event::CanvasReloadPayload>(got[0].Payload);
  EXPECT_EQ(payload.Revision, 11);
  EXPECT_EQ(payload.Reason, "已恢复到修订 3");

  // Built on a revision before the restore: a revision gap.
  auto stale = rt->SubmitPatch(1, 10, {addNode("late")});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(canvas::ErrRevisionGap()));
  // Based on the restored head 11, this patch is accepted and becomes revision 12, the number
  // expected after the restart.
  EXPECT_TRUE(rt->SubmitPatch(1, 11, {addNode("fresh")}));

  // After a restart the restored head is what the database holds.
  rt->Shutdown();
  ASSERT_TRUE(start());
  EXPECT_EQ(rt->LoadCanvas(1)->Revision, 12);
}

TEST_F(CanvasRuntime, CheckpointsKeepTheRevisionAndNeedALabel) {
  ASSERT_TRUE(start());
  raiseTo(5);
  EXPECT_EQ(rt->SaveCheckpoint(1, "").error().message(), "存档点名称不能为空");
  ASSERT_TRUE(rt->SaveCheckpoint(1, "初稿"));
  ASSERT_TRUE(rt->SaveCheckpoint(1, "定稿"));
  EXPECT_EQ(rt->LoadCanvas(1)->Revision, 5);
  auto revs = *rt->ListRevisions(1, 2);
  // Seven rows exist at this point, five patches and two checkpoints, and the limit of 2 picks the
  // checkpoints. They share revision 5, so among equal numbers the later save must come first.
  // Their parent is their own revision, unlike a restore, whose parent is the previous head.
  ASSERT_EQ(revs.size(), 2u);
  for (const auto& r : revs) {
    EXPECT_EQ(r.Revision, 5);
    EXPECT_EQ(r.ParentRevision, 5);
    EXPECT_EQ(r.Kind, "snapshot");
  }
  EXPECT_EQ(revs[0].Label, "定稿");
  EXPECT_TRUE(rt->GetSelection(2).empty());  // never loaded
}

// Agent patches race a restore: each is accepted on top of the head it saw (and then sits in
// the head and the history) or refused with the gap or conflict text; the restore and the
// patches never share a revision number.
TEST_F(CanvasRuntime, ConcurrentAgentPatchesRacingARestoreAreNeverLost) {
  ASSERT_TRUE(start());
  raiseTo(10);
  const std::string id = runctx::CanvasID(1);
  // Holds the threads back until all have been created, so that their submissions really overlap.
  std::atomic<bool> go{false};
  std::mutex mu;  // guards accepted and refused
  std::vector<canvas::Patch> accepted;
  std::vector<std::string> refused;
  std::vector<std::thread> threads;
  for (int i = 0; i < 200; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // Reading the head and submitting are separate steps, so another thread can move the head in
      // between. The base is then stale, which is the situation under test.
      auto c = rt->CanvasStore()->Snapshot(id);
      canvas::Patch p;
      p.CanvasID = id;
      p.BaseRevision = c ? c->Revision : 10;
      p.Ops = {addNode("agent-" + std::to_string(i))};
      p.Source = {canvas::kOriginAgent, "1:aaaaaaaaaaaa", "call-" + std::to_string(i)};
      auto r = rt->CanvasStore()->Submit(p, 1);
      // Taken only after Submit has returned; locking earlier would run the submissions one by one
      // and remove the race.
      std::lock_guard lk(mu);
      if (r)
        accepted.push_back(*r);
      else
        refused.push_back(r.error().message());
    });
  }
  std::thread restorer([&] {
    while (!go) std::this_thread::yield();
    // Gives some patches a chance to land before the restore. The checks below do not depend on
    // how many do.
    std::this_thread::sleep_for(1ms);
    auto r = rt->RestoreRevision(1, 2);
    EXPECT_TRUE(r) << r.error().message();
  });
  go = true;
  for (auto& t : threads) t.join();
  restorer.join();

  for (const auto& text : refused)
    EXPECT_TRUE(text.starts_with("画布修订号断裂") || text.starts_with("画布补丁冲突")) << text;
  auto head = *rt->LoadCanvas(1);
  // At most 211 rows can exist, 10 initial patches, 200 agent patches and one restore, so the
  // limit cuts nothing off.
  auto revs = *rt->ListRevisions(1, 1000);
  std::set<int64_t> numbers;
  int64_t restoreRev = 0;
  for (const auto& r : revs) {
    if (r.Kind == "snapshot" && r.Label == "恢复到修订 2") restoreRev = r.Revision;
    if (r.Kind == "patch") {
      EXPECT_TRUE(numbers.insert(r.Revision).second) << "revision reused: " << r.Revision;
    }
  }
  // Also fails when no restore row was found, since restoreRev then stays 0.
  ASSERT_GT(restoreRev, 10);
  EXPECT_FALSE(numbers.contains(restoreRev)) << "a patch shares the restore's revision";
  EXPECT_EQ(accepted.size() + refused.size(), 200u);
  // Refused patches use up no number. With 150 accepted, for example, the head must be 10 + 150 +
  // 1 = 161.
  EXPECT_EQ(head.Revision, 10 + static_cast<int64_t>(accepted.size()) + 1);
  for (const auto& p : accepted) {
    EXPECT_TRUE(numbers.contains(p.Revision));
    // Patches accepted after the restore are in the head; earlier ones are in the history.
    if (p.Revision > restoreRev) {
      EXPECT_NE(head.FindNode(p.Ops[0].Node->ID), nullptr) << p.Revision;
    }
  }
}

TEST_F(CanvasRuntime, MediaPicksAreNumberedAnsweredOnceAndEndWithTheRun) {
  auto bus = std::make_shared<event::Bus>();
  auto picks = std::make_shared<Recorder>(event::kCanvasMediaPick);
  bus->SubscribeAll(picks);
  mediaPicker picker(bus, 300ms);

  // Without a session in the context the call fails before an event is published. It uses up no
  // number either, as the next request still ends in 1.
  EXPECT_EQ(picker.Pick(Context::background(), "upload", {}).error().message(), "缺少会话上下文，无法请求选择素材");
  EXPECT_TRUE(picks->got().empty());

  auto run = with_cancel(Context::background());
  Context ctx = runctx::With(run.ctx, {"4:abcdefabcdef", "canvas-4", 4, "execute"});
  // Pick blocks until it is answered, cancelled or timed out, so the answer has to come from
  // another thread. That thread learns the request id from the published event.
  std::thread answer([&] {
    for (int i = 0; i < 200 && picks->got().empty(); ++i) std::this_thread::sleep_for(5ms);
    auto id = std::get<event::CanvasMediaPickPayload>(picks->got()[0].Payload).RequestID;
    EXPECT_TRUE(picker.Submit(id, {{"image", "https://x/a.png", "a", "", false}}));
    EXPECT_FALSE(picker.Submit(id, {}));  // already answered
  });
  auto got = picker.Pick(ctx, "library", {});
  // Joined before the assertions, because a failing ASSERT would otherwise destroy a joinable
  // thread and terminate the process.
  answer.join();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  auto first = std::get<event::CanvasMediaPickPayload>(picks->got()[0].Payload);
  EXPECT_EQ(first.RequestID, "pick-4:abcdefabcdef-1");
  // The empty list of kinds passed to Pick is widened to both images and videos.
  EXPECT_EQ(first.Kinds, (std::vector<std::string>{"image", "video"}));
  EXPECT_EQ(first.CanvasID, "canvas-4");
  EXPECT_FALSE(picker.Submit(first.RequestID, {}));  // closed

  // A cancelled run sees an empty choice; no answer in time is an error.
  std::thread cancel([&] {
    // Well below the picker's 300 ms limit, so the cancellation and not the timeout ends the wait.
    std::this_thread::sleep_for(30ms);
    run.cancel();
  });
  auto none = picker.Pick(ctx, "upload", {"image"});
  cancel.join();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Nobody answers or cancels this request, so it runs into the time limit.
  auto late = picker.Pick(runctx::With(Context::background(), {"9:x", "canvas-9", 9, "execute"}), "upload", {});
  ASSERT_FALSE(late);
  // The counter belongs to the picker, not to the session: the first request of session 9:x is
  // number 3.
  EXPECT_EQ(std::get<event::CanvasMediaPickPayload>(picks->got()[2].Payload).RequestID, "pick-9:x-3");
}

TEST(CanvasRuntimeHelpers, ReclaimDecisions) {
  const int64_t marker = 1'700'000'000'000;
  auto none = [](int64_t) { return false; };
  auto claimed7 = [](int64_t id) { return id == 7; };
  struct Case {
    const char* name;
    std::vector<detail::Candidate> candidates;
    std::function<bool(int64_t)> claimed;
    // The task id to take over and an outcome: 0 for no match, 1 for a single usable match, 2 for
    // matches that allow no decision. The id is 0 unless the outcome is 1. The outcome is not a
    // count, since one old match alone also gives 2.
    std::pair<int64_t, int> want;
  };
  // Times are in milliseconds: two minutes before the marker still counts as recent, ten minutes
  // no longer does. Claimed tasks drop out first, so with 7 claimed and 9 free the choice is
  // unambiguous and 9 wins.
  std::vector<Case> cases{
      {"no task has the prompt", {{5, "other", marker}}, none, {0, 0}},
      {"one recent match, trimmed", {{7, "  红色狐狸 ", marker - 120'000}}, none, {7, 1}},
      {"two recent matches", {{7, "红色狐狸", marker}, {8, "红色狐狸", marker - 1000}}, none, {0, 2}},
      {"only an old match", {{7, "红色狐狸", marker - 600'000}}, none, {0, 2}},
      {"the only recent match is claimed", {{7, "红色狐狸", marker}}, claimed7, {0, 2}},
      {"a claimed and a free match", {{7, "红色狐狸", marker}, {9, "红色狐狸", marker}}, claimed7, {9, 1}},
      {"case differs", {{7, "Red", marker}}, none, {0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::decideReclaim(c.candidates, marker, c.name == std::string("case differs") ? "red" : "红色狐狸",
                                    c.claimed),
              c.want)
        << c.name;
}

TEST(CanvasRuntimeHelpers, TaskTimesTitlesCutsAndPrompts) {
  const int64_t ms = detail::parseTaskTime(" 2024-03-05 14:07:09 ");
  // Formatting the result back to local time keeps the check independent of the machine's time
  // zone.
  EXPECT_EQ(timefmt::local_datetime(timefmt::from_unix_millis(ms)), "2024-03-05 14:07:09");
  // Anything but the exact layout gives 0, including a month without its leading zero and a day
  // that does not exist, such as 30 February.
  for (const char* bad : {"", "2024-03-05T14:07:09", "2024-3-5 14:07:09", "2024-02-30 10:00:00", "昨天"})
    EXPECT_EQ(detail::parseTaskTime(bad), 0) << bad;

  EXPECT_EQ(detail::autoTitle("  \n "), "新建对话");
  // The limit counts characters, not bytes: 25 characters are cut to 20 and an ellipsis is added.
  EXPECT_EQ(detail::autoTitle("一二三四五六七八九十一二三四五六七八九十甲乙丙丁戊"),
            "一二三四五六七八九十一二三四五六七八九十…");
  EXPECT_EQ(detail::autoTitle("画一只\n猫"), "画一只 猫");
  EXPECT_EQ(detail::forkTitle(""), "分叉会话");

  std::vector<history::Message> ms_;
  for (auto [seq, role] : std::vector<std::pair<int64_t, const char*>>{
           {1, "user"}, {2, "assistant"}, {3, "meta"}, {4, "user"}, {5, "assistant"}}) {
    ms_.emplace_back();
    ms_.back().Seq = seq;
    ms_.back().Role = role;
  }
  // A cut inside an exchange moves to its last message, the one before the next user message: 1
  // and 2 both become 3. Message 5 already ends the list and stays.
  EXPECT_EQ(detail::logicalCut(ms_, 1), 3);
  EXPECT_EQ(detail::logicalCut(ms_, 2), 3);
  EXPECT_EQ(detail::logicalCut(ms_, 5), 5);

  const std::string& autoP = detail::instructionsFor("auto");
  // Comparing addresses shows that an unrecognised mode gets the very same auto text. A leading
  // space or a capital letter is enough to miss confirm.
  EXPECT_EQ(&detail::instructionsFor(" confirm"), &autoP);
  EXPECT_EQ(&detail::instructionsFor("Confirm"), &autoP);
  const std::string& confirmP = detail::instructionsFor("confirm");
  EXPECT_TRUE(confirmP.starts_with(autoP + "\n\n# 当前执行模式：提交确认"));
  EXPECT_NE(autoP.find("Corvanta"), std::string::npos);
  // The reference forms the UI writes into user messages, quoted as they are written.
  EXPECT_NE(autoP.find("`<node_id@display_name>`"), std::string::npos);
  EXPECT_NE(autoP.find("`<skill_id#display_name>`"), std::string::npos);

  // A session key is the project id and 12 hex digits; without randomness there is none.
  auto key = NewSessionKey(42);
  // For project 42 the prefix is three characters long, so the key has 15 and the search for
  // non-hex characters starts at index 3.
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->size() == 15 && key->starts_with("42:") &&
              key->find_first_not_of("0123456789abcdef", 3) == std::string::npos)
      << *key;
  // The random part is passed in as a result, which lets a failed source be simulated. The failure
  // is returned with its cause instead of a key.
  auto broken = detail::sessionKey(42, fail(Error("getrandom: function not implemented")));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "生成会话标识失败: getrandom: function not implemented");
}

TEST(CanvasRuntimeHelpers, OnlyInstalledSkillsGiveASkillsProvider) {
  testkit::TempDir skills{"canvasagent-skills"};
  EXPECT_EQ(newSkillContextProvider(nullptr), nullptr);
  EXPECT_EQ(newSkillContextProvider(skillmgr::Manager::New(skills.str()).manager), nullptr);
  std::filesystem::create_directories(skills.path() / "poster");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next manager reads the directory.
  std::ofstream(skills.path() / "poster" / "skill.md") << "---\nname: 海报\nversion: 1.0.0\n---\n做海报\n";
  auto mgr = skillmgr::Manager::New(skills.str()).manager;
  ASSERT_EQ(mgr->List().size(), 1u);
  EXPECT_NE(newSkillContextProvider(mgr), nullptr);
}

TEST(CanvasRuntimeHelpers, ToolCallPreviewsAndArguments) {
  std::string exact(4000, 'a');
  // One byte pattern plus a multi-byte last character, 5000 characters in all. The result of
  // exactly 4000 is kept whole, while this one is cut to 4000 and marked as truncated.
  std::string longer = std::string(4999, 'b') + "末";
  std::any a = exact, b = longer, c = json::Value::object({{"ok", true}});
  EXPECT_EQ(detail::previewResult(&a), exact);
  EXPECT_EQ(detail::previewResult(&b), std::string(4000, 'b') + "…（已截断）");
  EXPECT_EQ(detail::previewResult(&c), R"({"ok":true})");
  EXPECT_EQ(detail::previewResult(nullptr), "");
  EXPECT_EQ(detail::decodeArgs("").dump(), "{}");
  // The decoded arguments are an object in all these cases, so actionOf can look up a key. Text
  // that is not JSON, or is JSON but not an object, is kept unchanged under _raw.
  EXPECT_EQ(detail::decodeArgs("not json").dump(), R"({"_raw":"not json"})");
  EXPECT_EQ(detail::decodeArgs("[1]").dump(), R"({"_raw":"[1]"})");
  EXPECT_EQ(detail::actionOf(detail::decodeArgs(R"({"action":"create"})")), "create");
}

}  // namespace
}  // namespace corvanta::canvasagent
