/*
 * Checks the canvas half of the repository against a real database. Small builders make operations
 * and revision rows, the tests write them through the repository, and the results are read back
 * through it or by raw SQL with Fixture::count. Raw SQL also sets up states the tests cannot reach
 * through the repository, such as a canvas row without a document and a revision row that fails
 * while it is read.
 */
#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "internal/canvasagent/canvas/patch.h"
#include "internal/canvasagent/history/repo.h"
#include "internal/canvasagent/history/schema.h"
#include "internal/canvasagent/history/testing.h"
#include "internal/store/db.h"

namespace corvanta::history {
namespace {

using canvas::Canvas;
using canvas::Op;

struct Fixture : testing::RepoFixture {
  // Returns the first column of the first row, so it serves for any single integer, such as a
  // revision or a creation time, and not just for counts. The query must yield a row.
  int64_t count(const std::string& sql) {
    auto s = db->SQL()->session();
    auto st = s->query(sql);
    // This step also moves the statement onto its row, which the read below depends on.
    EXPECT_TRUE(st && *st->step());
    return st->int64(0);
  }
};

// The node's Origin stays unset, which lets the restore test see that replay fills it in.
Op add(std::string id) {
  Op o;
  o.Type = canvas::kOpAddNode;
  canvas::Node n;
  n.ID = std::move(id);
  n.Type = "image";
  o.Node = n;
  return o;
}

// CallID stays empty, so such a row does not count as a placement of a local file until a test
// sets one. The operations must be serializable, as the result is dereferenced unchecked.
canvas::Revision patch_row(const std::string& canvas_id, int64_t rev, const std::vector<Op>& ops) {
  canvas::Revision r;
  r.CanvasID = canvas_id;
  r.Rev = rev;
  r.ParentRevision = rev - 1;
  r.Kind = canvas::kRevisionPatch;
  r.OpsJSON = *canvas::MarshalOps(ops);
  r.Origin = "agent";
  r.SessionKey = "7:aaaaaaaaaaaa";
  r.CreatedAt = rev;
  return r;
}

// Parent and revision are equal, as in the snapshots CommitPatch writes. Origin, session key and
// creation time keep their defaults, which the JSON expected in the list test shows.
canvas::Revision snapshot_row(const Canvas& c) {
  canvas::Revision r;
  r.CanvasID = c.CanvasID;
  r.Rev = r.ParentRevision = c.Revision;
  r.Kind = canvas::kRevisionSnapshot;
  r.SnapshotJSON = *canvas::MarshalCanvas(c);
  return r;
}

// Keeps the order of the nodes, so comparisons also check the order in which patches were
// replayed.
std::vector<std::string> ids(const Canvas& c) {
  std::vector<std::string> out;
  for (const auto& n : c.Nodes) out.push_back(n.ID);
  return out;
}

TEST(CanvasHistory, CanvasRows) {
  Fixture f;
  // A missing canvas is a success that holds nothing, hence one check on the result and another on
  // its content.
  auto none = f.repo->LoadCanvas("c");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  Canvas c = canvas::NewCanvas("c", 7);
  ASSERT_TRUE(f.repo->SaveCanvas(c));
  c.Revision = 3;
  c.Nodes.push_back(add("n").Node.value());
  // The row exists by now, so this save takes the in-place update; the two counts below confirm
  // one row at the new revision.
  ASSERT_TRUE(f.repo->SaveCanvas(c));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM canvas"), 1);
  EXPECT_EQ(f.count("SELECT revision FROM canvas"), 3);
  auto loaded = f.repo->LoadCanvas("c");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, c);

  // The insert names no document and no project: the row loads as none, yet ListCanvasIDs still
  // reports it, with project 0.
  ASSERT_TRUE(f.db->SQL()->exec("INSERT INTO canvas (id, updated_at) VALUES ('empty', 1)"));
  auto empty = f.repo->LoadCanvas("empty");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);

  auto all = f.repo->ListCanvasIDs();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::map<std::string, int64_t>{{"c", 7}, {"empty", 0}}));

  // A document that cannot be written leaves the row as it was.
  c.Nodes[0].Position.X = std::numeric_limits<double>::quiet_NaN();
  // JSON has no NaN, so serializing fails before any statement runs.
  auto refused = f.repo->SaveCanvas(c);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().what().starts_with("序列化画布失败: ")) << refused.error().what();
  EXPECT_EQ(f.count("SELECT revision FROM canvas WHERE id = 'c'"), 3);
}

TEST(CanvasHistory, ListRevisionsNewestFirst) {
  Fixture f;
  Canvas c = canvas::NewCanvas("c", 1);
  for (int64_t rev = 1; rev <= 120; ++rev)
    ASSERT_TRUE(
        f.repo->AppendRevision(patch_row("c", rev, {add("n" + std::to_string(rev)), add("m" + std::to_string(rev))})));
  c.Revision = 120;
  ASSERT_TRUE(f.repo->AppendRevision(snapshot_row(c)));
  ASSERT_TRUE(f.repo->AppendRevision(patch_row("other", 1, {add("x")})));

  // Canvas "c" has 121 rows, 120 patches and one snapshot, and a limit of 0 falls back to 100. The
  // row of "other" must not take part.
  auto list = f.repo->ListRevisions("c", 0);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 100u);
  // The snapshot written after the patch of the same revision comes first.
  EXPECT_EQ((*list)[0].Kind, "snapshot");
  EXPECT_EQ((*list)[0].OpCount, 0);
  EXPECT_EQ((*list)[1].Kind, "patch");
  EXPECT_EQ((*list)[1].Revision, 120);
  EXPECT_EQ((*list)[1].ParentRevision, 119);
  EXPECT_EQ((*list)[1].OpCount, 2);
  EXPECT_EQ((*list)[1].Origin, "agent");
  auto two = f.repo->ListRevisions("c", 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // The first item is the snapshot. Its text pins the field names and their order, and shows that
  // neither operations nor document reach the UI.
  EXPECT_EQ(*json::marshal((*two)[0]),
            R"({"revision":120,"parent_revision":120,"kind":"snapshot","origin":"","session_key":"","label":"",)"
            R"("op_count":0,"created_at":0})");
}

TEST(CanvasHistory, RestoreReplaysFromTheNearestSnapshot) {
  Fixture f;
  ASSERT_TRUE(f.repo->SaveCanvas(canvas::NewCanvas("c", 9)));
  // Patches 1..5 add n1..n5; a snapshot at 3 holds a marker node the patches never add.
  Canvas at3 = canvas::NewCanvas("c", 9);
  for (int64_t rev = 1; rev <= 5; ++rev)
    ASSERT_TRUE(f.repo->AppendRevision(patch_row("c", rev, {add("n" + std::to_string(rev))})));
  at3.Revision = 3;
  at3.Nodes = {add("n1").Node.value(), add("n2").Node.value(), add("n3").Node.value(), add("snap").Node.value()};
  // Written after patch 5 although it stands at revision 3, so the restore has to choose by
  // revision and not by insertion order.
  ASSERT_TRUE(f.repo->AppendRevision(snapshot_row(at3)));

  auto r2 = f.repo->RestoreRevision("c", 2);  // below every snapshot: from a blank canvas
  ASSERT_TRUE(r2) << r2.error().what();
  EXPECT_EQ(ids(*r2), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(r2->Revision, 2);
  // The project comes from the canvas row, since a blank starting canvas has no other source for
  // it.
  EXPECT_EQ(r2->ProjectID, 9);
  EXPECT_EQ(r2->Nodes[0].Origin, "agent");

  auto r3 = f.repo->RestoreRevision("c", 3);  // exactly a snapshot: no replay
  ASSERT_TRUE(r3);
  EXPECT_EQ(ids(*r3), (std::vector<std::string>{"n1", "n2", "n3", "snap"}));

  auto r9 = f.repo->RestoreRevision("c", 9);  // beyond the newest: everything there is
  ASSERT_TRUE(r9);
  // The order shows the path taken: the four snapshot nodes first, then patches 4 and 5. Patches 1
  // to 3 are skipped; replaying them would collide with n1 to n3.
  EXPECT_EQ(ids(*r9), (std::vector<std::string>{"n1", "n2", "n3", "snap", "n4", "n5"}));
  EXPECT_EQ(r9->Revision, 5);

  auto r0 = f.repo->RestoreRevision("nothing", 0);
  // Without any rows the result is the blank canvas itself, at revision 0 and project 0.
  ASSERT_TRUE(r0);
  EXPECT_EQ(*r0, canvas::NewCanvas("nothing", 0));

  // A patch that no longer applies names its revision.
  ASSERT_TRUE(f.repo->AppendRevision(patch_row("c", 6, {add("n1")})));
  // The snapshot at 3 already holds n1, so patches 4 and 5 apply and only 6 fails.
  auto broken = f.repo->RestoreRevision("c", 6);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().what(), "重放修订 6 失败: 节点 n1 已存在");

  // The empty snapshot at 7 is now the nearest one. The restore neither falls back to the snapshot
  // at 3 nor gets as far as the broken patch 6, so the error is about the snapshot.
  canvas::Revision empty_snapshot = snapshot_row(at3);
  empty_snapshot.Rev = empty_snapshot.ParentRevision = 7;
  empty_snapshot.SnapshotJSON = "";
  ASSERT_TRUE(f.repo->AppendRevision(empty_snapshot));
  auto no_base = f.repo->RestoreRevision("c", 7);
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error().what(), "修订 7 无可用快照，无法恢复");
}

TEST(CanvasHistory, ARevisionRowThatFailsToReadNamesWhatWasRead) {
  Fixture f;
  for (int64_t rev = 1; rev <= 3; ++rev)
    ASSERT_TRUE(f.repo->AppendRevision(patch_row("c", rev, {add("n" + std::to_string(rev))})));
  // The table behind a view whose second row fails while it is read.
  {
    // The enclosing block gives the shared connection back before the repository calls below take
    // it.
    auto s = f.db->SQL()->session();
    // json() raises its error when the row is evaluated, not when the statement is prepared. Both
    // methods therefore report the message of their stepping branch, not that of the query.
    ASSERT_TRUE(s->exec_script(
        "ALTER TABLE canvas_revision RENAME TO revision_rows;"
        "CREATE VIEW canvas_revision AS SELECT id, canvas_id, revision, parent_revision, kind, "
        "CASE WHEN revision = 2 THEN json('not json') ELSE ops_json END AS ops_json, snapshot_json, origin, "
        "session_key, call_id, label, created_at FROM revision_rows;"));
  }

  auto list = f.repo->ListRevisions("c", 0);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().message().starts_with("解析画布修订失败: ")) << list.error().message();
  // No snapshot exists, so the search for a base passes and the failure comes from patch row 2
  // during replay.
  auto restored = f.repo->RestoreRevision("c", 3);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().message().starts_with("解析回放补丁失败: ")) << restored.error().message();
}

TEST(CanvasHistory, AgentPlacementsOfLocalFiles) {
  Fixture f;
  auto placed = [](const std::string& id, json::Value data) {
    Op o = add(id);
    o.Node->Data = std::move(data);
    return o;
  };
  // Quotes, angle brackets and an ampersand are characters a JSON writer may escape. The path must
  // match both in the stored text and after decoding.
  const std::string odd = "/home/u/a \"b\" <c>&d.png";
  // Carries the local mark and a path just like a placement, so only its operation type keeps it
  // from counting.
  Op update;
  update.Type = canvas::kOpUpdateNode;
  update.NodeID = "n1";
  update.Fields = json::Value::object({{"url", "/home/u/edited.png"}, {"local_source", true}});
  auto placedBy = [](canvas::Revision r, const std::string& call) {
    r.CallID = call;
    return r;
  };
  // Has a call id, an add_node operation and the local mark, which leaves the origin as the one
  // reason to reject it.
  auto user = placedBy(
      patch_row("c", 4, {placed("n4", json::Value::object({{"url", "/home/u/user.png"}, {"local_source", true}}))}),
      "call_4");
  user.Origin = "user";
  // Rows 1 and 2 are the real placements, one through "url" and one through "local_path"; in row 1
  // the matching operation comes second. Each of the other rows misses a single condition: the
  // local mark in 3, the call id in 5 and the agent origin in the user's row.
  for (const auto& row : {
           placedBy(patch_row("c", 1,
                              {add("n0"), placed("n1", json::Value::object({{"url", odd}, {"local_source", true}}))}),
                    "call_1"),
           placedBy(
               patch_row("c", 2,
                         {placed("n2", json::Value::object({{"local_path", "/w/temp/o.mp4"}, {"local_source", true}})),
                          update}),
               "call_2"),
           placedBy(
               patch_row("c", 3,
                         {placed("n3", json::Value::object({{"url", "/home/u/named.png"}, {"local_source", false}}))}),
               "call_3"),
           // Node data the model wrote itself: no placing tool's call on the patch.
           patch_row("c", 5,
                     {placed("n5", json::Value::object({{"url", "/home/u/forged.png"}, {"local_source", true}}))}),
           user,
       })
    ASSERT_TRUE(f.repo->AppendRevision(row));
  for (const std::string& yes : {odd, std::string("/w/temp/o.mp4")})
    EXPECT_TRUE(*f.repo->AgentPlacedLocalFile(yes)) << yes;
  // Data an edit, a node without the local mark or a patch without a call names; a user's
  // patch; a mere prefix.
  for (const char* no :
       {"/home/u/edited.png", "/home/u/named.png", "/home/u/forged.png", "/home/u/user.png", "/w/temp/o", ""})
    EXPECT_FALSE(*f.repo->AgentPlacedLocalFile(no)) << no;
}

TEST(CanvasHistory, NodeTasks) {
  Fixture f;
  auto none = f.repo->FindNodeByTask("image", 5, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (std::pair<std::string, std::string>{}));

  ASSERT_TRUE(f.repo->SaveNodeTask("c", "n", 5, 1, "image", "queued"));
  int64_t created = f.count("SELECT created_at FROM canvas_node_task");
  // Same canvas, node, task and seq but another kind and status. The checks below expect one row
  // with its first kind and creation time and the new status.
  ASSERT_TRUE(f.repo->SaveNodeTask("c", "n", 5, 1, "video", "running"));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM canvas_node_task"), 1);
  EXPECT_EQ(f.count("SELECT created_at FROM canvas_node_task"), created);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM canvas_node_task WHERE status = 'running' AND kind = 'image'"), 1);
  // The lookup still uses "image", because the second save did not replace the kind.
  auto found = f.repo->FindNodeByTask("image", 5, 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::pair<std::string, std::string>{"c", "n"}));
}

}  // namespace
}  // namespace corvanta::history
