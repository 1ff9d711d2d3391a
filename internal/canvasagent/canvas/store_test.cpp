/*
 * Exercises a canvas Store against a real SQLite file, from the first load to recovery after a
 * process dies. Patches go in through Submit or SubmitIf, and each test checks the outcome in up
 * to three places: the document the store holds in memory, the canvas and canvas_revision rows
 * read by plain SQL, and the patches the bus handed to the Recorder. Most cases hang on the base
 * revision a patch names, because the store accepts, arbitrates or refuses it by its distance from
 * the current revision. Fixture owns the whole chain and can close and reopen it on the same file.
 */
#include "internal/canvasagent/canvas/store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include "base/gofmt.h"
#include "base/testing/testing.h"
#include "internal/canvasagent/event/bus.h"
#include "internal/canvasagent/history/repo.h"
#include "internal/canvasagent/history/schema.h"
#include "internal/store/db.h"

namespace corvanta::canvas {
namespace {

// Records every canvas patch the bus delivers.
struct Recorder : event::Sink {
  std::mutex mu;  // guards patches
  std::vector<Patch> patches;
  Result<void> Deliver(const event::ExecEvent& ev) override {
    EXPECT_EQ(ev.Type, event::kCanvasPatch);
    EXPECT_EQ(ev.SessionKey, "");
    EXPECT_GT(ev.Timestamp, 0);
    std::lock_guard lk(mu);
    patches.push_back(std::get<event::CanvasPatchPayload>(ev.Payload).Patch);
    return {};
  }
  size_t size() {
    std::lock_guard lk(mu);
    return patches.size();
  }
};

// A store over a real database file, as the program builds it.
struct Fixture {
  // Declaration order matters: path is built from dir, and destruction runs in reverse, so store
  // goes before the repo and database it was built on.
  testkit::TempDir dir{"canvas_store"};
  std::string path = (dir.path() / "app.db").string();
  std::shared_ptr<store::DB> db;
  std::shared_ptr<history::Repo> repo;
  std::shared_ptr<event::Bus> bus = std::make_shared<event::Bus>();
  std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
  std::unique_ptr<Store> store;

  Fixture() { open(); }
  // ASSERT_* returns from the enclosing function and so needs a void one; that is why the
  // constructor delegates here instead of doing the work itself.
  void open() {
    auto d = store::DB::Open(path);
    ASSERT_TRUE(d) << d.error().what();
    db = *d;
    ASSERT_TRUE(history::EnsureSchema(db->SQL()));
    repo = std::make_shared<history::Repo>(db->SQL());
    bus->SubscribeAll(events);
    store = std::make_unique<Store>(repo, bus);
  }
  // The store is dropped before its database closes. The bus is replaced because open() subscribes
  // the same recorder again; on the old bus it would then be subscribed twice. The recorder itself
  // stays, so its patches carry over a reopen.
  void close() {
    store.reset();
    ASSERT_TRUE(db->Close());
    bus = std::make_shared<event::Bus>();
  }
  void reopen() {
    close();
    open();
  }
  // Returns the first column of the first row, so the query must yield a row. COUNT(*) does so
  // even when nothing matches.
  int64_t count(const std::string& sql) {
    auto s = db->SQL()->session();
    auto st = s->query(sql);
    EXPECT_TRUE(st && *st->step()) << sql;
    return st->int64(0);
  }
  // Asks the store, not the table, so it shows the cached revision when the canvas is loaded. Load
  // creates a canvas that does not exist yet, and project 1 matters only then.
  int64_t revision(const std::string& canvas_id = "c") {
    auto c = store->Load(canvas_id, 1);
    EXPECT_TRUE(c);
    return c ? c->Revision : -1;
  }
};

// The node carries no prompt, so a test can tell an untouched node from an updated one by its
// empty prompt.
Op add(std::string id) {
  Op o;
  o.Type = kOpAddNode;
  Node n;
  n.ID = std::move(id);
  n.Type = "image";
  o.Node = n;
  return o;
}

Op update(std::string id, std::string prompt) {
  Op o;
  o.Type = kOpUpdateNode;
  o.NodeID = std::move(id);
  o.Fields = json::Value::object({{"prompt", prompt}});
  return o;
}

Op remove(std::string id) {
  Op o;
  o.Type = kOpRemoveNode;
  o.NodeID = std::move(id);
  return o;
}

// Only the origin "agent" fills the other two source fields. The origin also decides arbitration:
// a stale "agent" patch can be refused for a conflict where a "user" patch is applied.
Patch patch(int64_t base, std::vector<Op> ops, std::string origin = "agent", std::string canvas_id = "c") {
  Patch p;
  p.CanvasID = std::move(canvas_id);
  p.BaseRevision = base;
  p.Ops = std::move(ops);
  // Compared before the next line moves origin away.
  const bool agent = origin == "agent";
  p.Source = {std::move(origin), agent ? "7:aaaaaaaaaaaa" : "", agent ? "call-1" : ""};
  return p;
}

TEST(CanvasStore, FirstLoadCreatesAndSavesABlankCanvas) {
  Fixture f;
  // Snapshot reports only a canvas already in memory and does not create one, unlike Load.
  EXPECT_FALSE(f.store->Snapshot("c"));
  auto c = f.store->Load("c", 7);
  ASSERT_TRUE(c) << c.error().what();
  EXPECT_EQ(*c, NewCanvas("c", 7));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM canvas WHERE id = 'c' AND project_id = 7 AND revision = 0"), 1);
  // The project id passed to Load counts only at creation: the canvas made with 7 keeps it when
  // loaded with 9.
  auto again = f.store->Load("c", 9);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ProjectID, 7);
  ASSERT_TRUE(f.store->Snapshot("c"));
}

TEST(CanvasStore, FortyPatchesWriteSnapshotsAtTwentyAndForty) {
  Fixture f;
  for (int i = 1; i <= 40; ++i) {
    // Patch i names base i - 1 and becomes revision i, so no patch here is stale.
    auto accepted = f.store->Submit(patch(i - 1, {add("n" + std::to_string(i))}), 1);
    ASSERT_TRUE(accepted) << accepted.error().what();
    EXPECT_EQ(accepted->BaseRevision, i - 1);
    EXPECT_EQ(accepted->Revision, i);
  }
  EXPECT_EQ(f.count("SELECT revision FROM canvas WHERE id = 'c'"), 40);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM canvas_revision WHERE kind = 'patch'"), 40);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM canvas_revision WHERE kind = 'snapshot'"), 2);
  // A snapshot row describes a revision instead of a step between two, so it is its own parent and
  // holds a document but no operations. Patch rows are the reverse, as the next check shows for
  // the step from 39 to 40.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM canvas_revision WHERE kind = 'snapshot' AND revision = parent_revision "
                    "AND revision IN (20, 40) AND ops_json = '' AND snapshot_json != ''"),
            2);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM canvas_revision WHERE kind = 'patch' AND revision = 40 AND "
                    "parent_revision = 39 AND origin = 'agent' AND call_id = 'call-1' AND snapshot_json = ''"),
            1);
  // The rows rebuild the canvas the store holds.
  auto restored = f.repo->RestoreRevision("c", 40);
  ASSERT_TRUE(restored);
  auto live = f.store->Load("c", 1);
  ASSERT_TRUE(live);
  EXPECT_EQ(restored->Nodes.size(), 40u);
  EXPECT_EQ(restored->Revision, live->Revision);
  // Creation times must come back from the stored rows; a rebuild that stamped nodes with the
  // current time would differ from the live canvas.
  for (size_t i = 0; i < live->Nodes.size(); ++i)
    EXPECT_EQ(restored->Nodes[i].Meta.CreatedAt, live->Nodes[i].Meta.CreatedAt);
  EXPECT_EQ(f.events->size(), 40u);
}

TEST(CanvasStore, AnEditOfOneNodeWritesItsPagesNotTheWholeCanvas) {
  Fixture f;
  // One patch adds all 2000 nodes, so the canvas is large while its revision is only 1.
  std::vector<Op> adds;
  for (int i = 0; i < 2000; ++i) {
    Op a = add("n" + std::to_string(i));
    a.Node->Data = json::Value::object({{"prompt", "a prompt of some length for node " + std::to_string(i)}});
    adds.push_back(std::move(a));
  }
  ASSERT_TRUE(f.store->Submit(patch(0, std::move(adds)), 1));
  // Revision 1 takes no byte in the row and revision 2 one, so the first edit rewrites it.
  ASSERT_TRUE(f.store->Submit(patch(1, {update("n0", "edited 0")}), 1));
  const auto rowBytes = static_cast<uintmax_t>(f.count("SELECT length(snapshot_json) FROM canvas WHERE id = 'c'"));
  const std::string wal = f.path + "-wal";
  // Measured after the large insert and the warm-up edit, so that only the ten edits below count.
  const uintmax_t before = std::filesystem::file_size(wal);
  const int edits = 10;
  for (int i = 1; i <= edits; ++i)
    ASSERT_TRUE(
        f.store->Submit(patch(i + 1, {update("n" + std::to_string(i * 150), "edited " + std::to_string(i))}), 1));
  // Each edit's share of the log is a few pages, far below the row it changes.
  const uintmax_t perEdit = (std::filesystem::file_size(wal) - before) / edits;
  // Rewriting the whole row would log at least rowBytes for each edit, eight times this limit.
  EXPECT_LT(perEdit, rowBytes / 8) << "row " << rowBytes;
  // The row still reads back as the canvas the store holds, after the program starts again.
  auto live = f.store->Load("c", 1);
  ASSERT_TRUE(live);
  // Reopening discards the cached document, so the next Load has to read the file.
  f.reopen();
  auto loaded = f.store->Load("c", 1);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, *live);
  EXPECT_EQ(loaded->Nodes[300].Data.find("prompt")->as_string(), "edited 2");
}

TEST(CanvasStore, StalePatchesAreArbitrated) {
  Fixture f;
  std::vector<Op> setup = {add("n"), add("m"), add("k")};
  // Revisions 1 to 3 add n, m and k; 4 and 5 update k. At base 5, then, nothing counts as changed
  // yet.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(f.store->Submit(patch(i, {i < 3 ? setup[i] : update("k", "x")}), 1));
  ASSERT_EQ(f.revision(), 5);

  auto first = f.store->Submit(patch(5, {update("n", "first")}), 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Revision, 6);
  // Revision 6 changed n after base 5, while k last changed at 5. Only n is reported, yet the
  // whole patch is refused, including its update of k.
  auto second = f.store->Submit(patch(5, {update("n", "second"), update("k", "y")}), 1);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrPatchConflict()));
  EXPECT_EQ(second.error().what(), "节点 [n] 已被用户修改，请重新读取画布后再决定是否重试");
  const ConflictError* ce = second.error().as<ConflictError>();
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->NodeIDs, std::vector<std::string>{"n"});
  ASSERT_EQ(ce->Current.size(), 1u);
  // The error carries the node as it stands now, so the caller can decide on a retry from the
  // content that won.
  EXPECT_EQ(ce->Current[0].Data.get_string("prompt"), "first");

  // The user's change wins, applied to the current canvas.
  auto user = f.store->Submit(patch(5, {update("n", "user")}, "user"), 1);
  ASSERT_TRUE(user) << user.error().what();
  // The accepted patch reports the revision it was really applied to, 6, not the 5 it was
  // submitted with.
  EXPECT_EQ(user->BaseRevision, 6);
  EXPECT_EQ(user->Revision, 7);

  // A stale patch touching other nodes goes through.
  auto other = f.store->Submit(patch(6, {update("k", "z")}), 1);
  ASSERT_TRUE(other) << other.error().what();
  EXPECT_EQ(other->Revision, 8);

  // An edge to a node removed since the base collides on that node, which no longer exists.
  ASSERT_TRUE(f.store->Submit(patch(8, {remove("m")}), 1));
  Op edge;
  edge.Type = kOpAddEdge;
  edge.Edge = Edge{"e", "n", "m", "", "", "", "", ""};
  // The edge touches both its ends. Only m changed after base 8, so n is not listed.
  auto stale_edge = f.store->Submit(patch(8, {edge}), 1);
  ASSERT_FALSE(stale_edge);
  const ConflictError* ce2 = stale_edge.error().as<ConflictError>();
  ASSERT_NE(ce2, nullptr);
  EXPECT_EQ(ce2->NodeIDs, std::vector<std::string>{"m"});
  EXPECT_TRUE(ce2->Current.empty());
  EXPECT_EQ(f.revision(), 9);
}

TEST(CanvasStore, RevisionGapsAndTheWindow) {
  Fixture f;
  ASSERT_TRUE(f.store->Submit(patch(0, {add("n")}), 1));
  // The current revision is 1, so base 2 lies in the future and there is nothing to arbitrate
  // against.
  auto ahead = f.store->Submit(patch(2, {update("n", "x")}), 1);
  ASSERT_FALSE(ahead);
  EXPECT_TRUE(ahead.error().is(ErrRevisionGap()));
  EXPECT_EQ(ahead.error().what(), "画布修订号断裂: 提交的 base_revision 2 超过当前 1");

  // After a fresh load at r, 65 accepted patches: the window holds the last 64.
  f.store->Invalidate("c");
  const int64_t r = f.revision();
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(f.store->Submit(patch(r + i, {update("n", std::to_string(i))}), 1));
  // With r = 1 the current revision is now 66. Base 1 is 65 behind and refused; base 2, tried
  // next, is 64 behind and still fits, giving revision 67.
  auto too_old = f.store->Submit(patch(r, {add("a")}), 1);
  ASSERT_FALSE(too_old);
  EXPECT_TRUE(too_old.error().is(ErrRevisionGap()));
  EXPECT_EQ(too_old.error().what(), "画布修订号断裂: 差异 65 个修订超出可仲裁窗口");
  auto oldest = f.store->Submit(patch(r + 1, {add("a")}), 1);
  ASSERT_TRUE(oldest) << oldest.error().what();
  // The window reaches back to the patch that added a.
  auto collides = f.store->Submit(patch(r + 2, {update("a", "late")}), 1);
  ASSERT_FALSE(collides);
  EXPECT_TRUE(collides.error().is(ErrPatchConflict()));
}

TEST(CanvasStore, AFailedPatchChangesAndPublishesNothing) {
  Fixture f;
  ASSERT_TRUE(f.store->Submit(patch(0, {add("n")}), 1));
  const size_t events = f.events->size();
  const int64_t rows = f.count("SELECT COUNT(*) FROM canvas_revision");

  // The first two operations are valid and only the third fails. Neither the new node a nor the
  // changed prompt of n may remain, which the checks at the end confirm.
  auto bad = f.store->Submit(patch(1, {add("a"), update("n", "x"), update("missing", "y")}), 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "节点 missing 不存在");
  auto invalid = f.store->Submit(patch(1, {}), 1);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().what(), "补丁不能为空");
  // A coordinate that cannot be written is refused before anything is stored.
  Op nan_move;
  nan_move.Type = kOpMoveNode;
  nan_move.NodeID = "n";
  nan_move.Position = Position{std::nan(""), 0};
  auto unwritable = f.store->Submit(patch(1, {nan_move}), 1);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().what().starts_with("序列化补丁操作失败: json: unsupported value: "));

  auto c = f.store->Load("c", 1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Revision, 1);
  EXPECT_EQ(c->Nodes.size(), 1u);
  EXPECT_EQ(c->Nodes[0].Data.get_string("prompt"), "");
  EXPECT_EQ(f.events->size(), events);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM canvas_revision"), rows);
}

TEST(CanvasStore, GuardedPatchesAndNewHeadsWriteNothingWhenRefused) {
  Fixture f;
  ASSERT_TRUE(f.store->Submit(patch(0, {add("n")}), 1));
  ASSERT_TRUE(f.store->Submit(patch(1, {update("n", "a")}), 1));
  const int64_t rows = f.count("SELECT COUNT(*) FROM canvas_revision");
  const size_t events = f.events->size();

  // The returned condition captures the wanted text by value, because it outlives this call.
  auto prompt_is = [](std::string want) {
    return [want](const Canvas& c) { return c.FindNode("n") && c.FindNode("n")->Data.get_string("prompt") == want; };
  };
  // The prompt is "a", so the condition fails on the current canvas and the caller's own message
  // becomes the error.
  auto refused = f.store->SubmitIf(patch(2, {update("n", "b")}, "user"), 1, prompt_is("x"), "节点已变");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "节点已变");
  // A new head must follow the current revision.
  auto skipped = f.store->ReplaceHead("c", 1, [](const Canvas& cur) -> Result<Store::Head> {
    Store::Head h;
    h.Doc = cur.Clone();
    h.Doc.Revision = cur.Revision + 2;
    h.Row.Rev = h.Doc.Revision;
    return h;
  });
  ASSERT_FALSE(skipped);
  EXPECT_TRUE(skipped.error().is(ErrRevisionGap()));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM canvas_revision"), rows);
  EXPECT_EQ(f.events->size(), events);
  EXPECT_EQ(f.revision(), 2);

  // Held: applied on top of the current revision whatever base it names.
  auto held = f.store->SubmitIf(patch(0, {update("n", "b")}, "user"), 1, prompt_is("a"), "节点已变");
  ASSERT_TRUE(held) << held.error().what();
  EXPECT_EQ(held->BaseRevision, 2);
  EXPECT_EQ(held->Revision, 3);
}

TEST(CanvasStore, AFailedWriteLeavesNoRowsBehind) {
  Fixture f;
  // Stops one short of 20, where the store writes a snapshot besides the patch row, so the next
  // patch is the one that meets the trigger.
  for (int i = 0; i < 19; ++i) ASSERT_TRUE(f.store->Submit(patch(i, {add("n" + std::to_string(i))}), 1));
  // The snapshot of revision 20 cannot be written.
  ASSERT_TRUE(
      f.db->SQL()->exec_script("CREATE TRIGGER no_snapshot BEFORE INSERT ON canvas_revision WHEN NEW.kind = 'snapshot' "
                               "BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  auto failed = f.store->Submit(patch(19, {add("n19")}), 1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().what().starts_with("写画布修订失败: ")) << failed.error().what();
  // The cached document must stay at 19 too, and no event may go out; otherwise memory and
  // listeners would be ahead of the file.
  EXPECT_EQ(f.revision(), 19);
  EXPECT_EQ(f.events->size(), 19u);
  // Neither the patch row nor the canvas row of revision 20 remains for a restore to replay.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM canvas_revision WHERE revision = 20"), 0);
  EXPECT_EQ(f.count("SELECT revision FROM canvas WHERE id = 'c'"), 19);

  ASSERT_TRUE(f.db->SQL()->exec_script("DROP TRIGGER no_snapshot"));
  // The same patch with the same base works once the write can succeed, and leaves two rows for
  // revision 20: the patch and the snapshot.
  auto retried = f.store->Submit(patch(19, {add("n19")}), 1);
  ASSERT_TRUE(retried) << retried.error().what();
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM canvas_revision WHERE revision = 20"), 2);
  auto restored = f.repo->RestoreRevision("c", 20);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->Nodes.size(), 20u);
}

TEST(CanvasStore, ThreadsSubmittingToSeveralCanvasesGetContiguousRevisions) {
  Fixture f;
  constexpr int kThreads = 8, kCanvases = 4, kEach = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Eight threads over four canvases put two on each, so a canvas receives 2 * 25 = 50 patches.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "c" + std::to_string(t % kCanvases);
      for (int i = 0; i < kEach; ++i) {
        // The other thread on this canvas may get a patch in between Load and Submit, making this
        // base stale. Node ids contain the thread and step numbers, so no two additions clash.
        auto c = f.store->Load(id, 1);
        // User patches go through whatever was accepted since their base.
        auto r = c ? f.store->Submit(patch(c->Revision, {add(sprintf("t%d-%d", t, i))}, "user", id), 1)
                   : Result<Patch>(fail(c.error()));
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);

  std::map<std::string, std::vector<int64_t>> seen;
  // Read without the lock, which is fine only because every submitting thread has been joined.
  for (const auto& p : f.events->patches) {
    EXPECT_EQ(p.Revision, p.BaseRevision + 1);
    seen[p.CanvasID].push_back(p.Revision);
  }
  ASSERT_EQ(seen.size(), size_t(kCanvases));
  for (const auto& [id, revs] : seen) {
    SCOPED_TRACE(id);
    ASSERT_EQ(revs.size(), size_t(kEach * kThreads / kCanvases));
    // The patches are not sorted first, so this also requires that each canvas's events arrive in
    // revision order.
    for (size_t i = 0; i < revs.size(); ++i) EXPECT_EQ(revs[i], int64_t(i + 1));
    EXPECT_EQ(f.revision(id), int64_t(revs.size()));
    EXPECT_EQ(f.count("SELECT COUNT(DISTINCT revision) FROM canvas_revision WHERE kind = 'patch' AND "
                      "canvas_id = '" +
                      id + "' AND revision BETWEEN 1 AND 50"),
              50);
  }
}

TEST(CanvasStore, ReopeningKeepsRevisionsAndForgetsTheWindow) {
  Fixture f;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.store->Submit(patch(i, {add("n" + std::to_string(i))}), 1));
  f.reopen();
  auto c = f.store->Load("c", 1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Revision, 3);
  EXPECT_EQ(c->Nodes.size(), 3u);
  // The same distance of one would be arbitrated before a reopen. The window lives in memory only,
  // so afterwards any base but the current one is refused.
  auto stale = f.store->Submit(patch(2, {add("x")}), 1);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ErrRevisionGap()));
  EXPECT_EQ(stale.error().what(), "画布修订号断裂: 差异 1 个修订超出可仲裁窗口");
  auto current = f.store->Submit(patch(3, {add("x")}), 1);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->Revision, 4);
}

TEST(CanvasStore, AcceptedPatchesSurviveTheProgramDyingWithoutClosing) {
  Fixture f;
  // An SQLite connection must not be carried across fork(), so the parent closes its own and the
  // child opens a new one.
  f.close();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The program accepts 25 patches and dies without closing the database.
    auto db = store::DB::Open(f.path);
    bool ok = db && history::EnsureSchema((*db)->SQL());
    Store s(std::make_shared<history::Repo>(ok ? (*db)->SQL() : nullptr), nullptr);
    for (int i = 0; ok && i < 25; ++i) ok = bool(s.Submit(patch(i, {add("n" + std::to_string(i))}), 1));
    // _exit skips destructors and exit handlers, so the database is left unclosed and the child
    // never runs on into the test framework.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(std::filesystem::exists(f.path + "-wal"));  // nothing was copied back

  f.open();
  auto live = f.store->Load("c", 1);
  ASSERT_TRUE(live) << live.error().what();
  EXPECT_EQ(live->Revision, 25);
  EXPECT_EQ(live->Nodes.size(), 25u);
  // Revision 25 lies past the snapshot at 20, so the surviving history holds both a snapshot and
  // later patches.
  auto restored = f.repo->RestoreRevision("c", 25);
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->Nodes.size(), live->Nodes.size());
  for (size_t i = 0; i < live->Nodes.size(); ++i) EXPECT_EQ(restored->Nodes[i].ID, live->Nodes[i].ID);
  // Closing copies the log back; the file alone then holds every patch.
  f.close();
  EXPECT_FALSE(std::filesystem::exists(f.path + "-wal"));
  f.open();
  EXPECT_EQ(f.revision(), 25);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM canvas_revision WHERE kind = 'patch'"), 25);
}

TEST(CanvasStore, SelectionLivesWithTheCachedDocument) {
  Fixture f;
  EXPECT_TRUE(f.store->Selection("c").empty());
  ASSERT_TRUE(f.store->Submit(patch(0, {add("a"), add("b")}), 1));
  // Repeated and unknown ids are dropped and the given order is kept: b, a, b, x becomes b, a.
  ASSERT_TRUE(f.store->SetSelection("c", 1, {"b", "a", "b", "x"}));
  EXPECT_EQ(f.store->Selection("c"), (std::vector<std::string>{"b", "a"}));
  ASSERT_TRUE(f.store->Submit(patch(1, {remove("a")}), 1));
  EXPECT_EQ(f.store->Selection("c"), (std::vector<std::string>{"b", "a"}));  // not checked again
  // Invalidate discards the selection with the document, but the stored canvas stays and loads
  // again at revision 2.
  f.store->Invalidate("c");
  EXPECT_TRUE(f.store->Selection("c").empty());
  EXPECT_FALSE(f.store->Snapshot("c"));
  EXPECT_EQ(f.revision(), 2);
}

TEST(CanvasStore, WithoutRepoOrBusEverythingStaysInMemory) {
  // With neither repo nor bus the store still numbers patches and keeps the document, so it can
  // run without a database.
  Store s(nullptr, nullptr);
  auto c = s.Load("m", 3);
  ASSERT_TRUE(c);
  auto accepted = s.Submit(patch(0, {add("n")}, "agent", "m"), 3);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->Revision, 1);
  EXPECT_EQ(s.Snapshot("m")->Nodes.size(), 1u);
}

}  // namespace
}  // namespace corvanta::canvas
