/*
 * Drives the canvas tools through the registry by name with JSON arguments, and checks both the
 * answers and the canvas that results. A Fixture builds a database in a temporary directory, a
 * store over it, a scripted picker and a run context for project 5, then registers the tools.
 * Calls go through ok when success is expected and through err when the error text is the point,
 * and the canvas is loaded again from the store to see what was really written. Many tests compare
 * revisions, since an unchanged revision shows that a refused or needless call submitted nothing.
 */
#include "internal/canvasagent/tool/canvastool/canvastool.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/gofmt.h"
#include "base/testing/testing.h"
#include "internal/canvasagent/event/bus.h"
#include "internal/canvasagent/history/repo.h"
#include "internal/canvasagent/history/schema.h"
#include "internal/canvasagent/runctx/runctx.h"
#include "internal/canvasagent/tool/canvastool/tools.h"
#include "internal/canvasref/local_files.h"
#include "internal/store/db.h"

namespace corvanta::canvastools {
namespace {

// Answers every pick with a fixed list and remembers what it was asked.
struct ListPicker : Picker {
  // Empty until a test fills it, so by default a pick looks like one the user cancelled.
  std::vector<PickedMedia> answer;
  // Lets a test show that bad arguments are refused before the user is asked.
  int calls = 0;
  // The kinds of the latest call, overwritten by each pick.
  std::vector<std::string> kinds;
  Result<std::vector<PickedMedia>> Pick(const Context&, const std::string&,
                                        const std::vector<std::string>& k) override {
    ++calls;
    kinds = k;
    return answer;
  }
};

// The canvas tools over a store on a real database file, called as the model calls them.
struct Fixture {
  // Declared first and therefore destroyed last, so the directory outlives the members that use
  // the database file in it.
  testkit::TempDir dir{"canvas_tools"};
  std::shared_ptr<store::DB> db;
  std::shared_ptr<canvas::Store> store;
  std::shared_ptr<ListPicker> picker = std::make_shared<ListPicker>();
  std::shared_ptr<canvasref::LocalFiles> files = std::make_shared<canvasref::LocalFiles>();
  Registry reg;
  // Must stand before ctx, whose initializer reads it. Tests also take the canvas, project and
  // session from here when they talk to the store directly.
  runctx::RunContext rc{"5:0123456789ab", runctx::CanvasID(5), 5, runctx::kModeExecute};
  Context ctx = runctx::With(Context::background(), rc);

  // Passing false registers the tools with a null picker, the setup in which canvas_pick_media
  // does not exist.
  explicit Fixture(bool with_picker = true) {
    auto d = store::DB::Open((dir.path() / "app.db").string());
    EXPECT_TRUE(d) << d.error().what();
    db = *d;
    // The tables have to exist before the repo made below works on the same connection.
    EXPECT_TRUE(history::EnsureSchema(db->SQL()));
    store = std::make_shared<canvas::Store>(std::make_shared<history::Repo>(db->SQL()), std::make_shared<event::Bus>());
    Register(reg, store, with_picker ? picker : nullptr, files);
  }
  // Calls a tool as the registry holds it. The result comes back as a std::any that has to contain
  // a json::Value, otherwise the cast throws. A context passed as c replaces the fixture's own,
  // which is how the calls without a canvas are made.
  Result<json::Value> call(const std::string& name, std::string_view args, const Context* c = nullptr) {
    Entry e;
    if (!reg.Lookup(name, &e)) return fail(Error("no tool " + name));
    auto r = e.Tool->Call(c ? *c : ctx, args);
    if (!r) return fail(r.error());
    return std::any_cast<json::Value>(*r);
  }
  // On an unexpected error this records a failure and returns a default Value, so the test runs on
  // and later checks may fail as a consequence.
  json::Value ok(const std::string& name, std::string_view args) {
    auto r = call(name, args);
    EXPECT_TRUE(r) << name << ": " << r.error().message();
    return r ? *r : json::Value();
  }
  // An unexpected success records a failure and yields an empty string, which then also fails the
  // caller's comparison with the error text.
  std::string err(const std::string& name, std::string_view args) {
    auto r = call(name, args);
    EXPECT_FALSE(r) << name << " " << args;
    return r ? std::string() : r.error().message();
  }
  // Loads from the store on each call, so a result taken earlier does not show later writes.
  canvas::Canvas canvas() { return *store->Load(rc.CanvasID, rc.ProjectID); }
  std::string addNode(const std::string& args) { return ok("canvas_add_node", args).get_string("id"); }
};

// Keeps the order of the array, so comparisons with the result also check order.
std::vector<std::string> strings(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& x : v.as_array()) out.push_back(x.as_string());
  return out;
}

// The order of registration is compared exactly, so a new tool, or one moved to another place, has
// to be entered here at the same position.
TEST(CanvasTools, RegistryOrderFlagsAndSchemas) {
  Fixture f;
  std::vector<std::string> want = {
      "canvas_read_summary",  "canvas_list_nodes",      "canvas_read_node",    "canvas_get_selection",
      "canvas_add_node",      "canvas_add_nodes",       "canvas_update_node",  "canvas_update_nodes",
      "canvas_move_node",     "canvas_remove_node",     "canvas_remove_nodes", "canvas_add_edge",
      "canvas_connect_chain", "canvas_remove_edge",     "canvas_auto_arrange", "canvas_set_group",
      "canvas_set_viewport",  "canvas_add_local_media", "canvas_pick_media"};
  EXPECT_EQ(f.reg.Ordered(), want);
  // Just the two tools that remove nodes are listed, each with its label; canvas_remove_edge is
  // not among them.
  EXPECT_EQ(f.reg.Blacklist(), (std::map<std::string, std::string>{{"canvas_remove_node", "删除节点"},
                                                                   {"canvas_remove_nodes", "批量删除节点"}}));
  for (const auto& e : f.reg.Entries()) EXPECT_EQ(e.Group, "canvas");

  Entry add;
  ASSERT_TRUE(f.reg.Lookup("canvas_add_node", &add));
  // Of all the arguments of canvas_add_node only type is required. The description of x is checked
  // word for word because it is meant to steer the model away from choosing coordinates.
  EXPECT_EQ(add.Tool->Schema().find("required")->dump(), R"(["type"])");
  EXPECT_EQ(add.Tool->Schema().find("properties")->find("x")->get_string("description"),
            "画布坐标 x。留空则自动选位，建议留空");

  // canvas_pick_media is the last of the 19 names, so dropping the last entry gives the list
  // expected without a picker.
  Fixture nopicker(false);
  want.pop_back();
  EXPECT_EQ(nopicker.reg.Ordered(), want);
}

// Runs reading and writing tools with arguments that pass their input checks, so the missing
// canvas is what stops them.
TEST(CanvasTools, WithoutRunContextNothingIsWritten) {
  Fixture f;
  struct Case {
    const char* tool;
    const char* args;
  } cases[] = {
      {"canvas_read_summary", "{}"},
      {"canvas_add_node", R"({"type":"image"})"},
      {"canvas_add_nodes", R"({"nodes":[{"type":"text"}]})"},
      {"canvas_update_node", R"({"node_id":"x","fields":{"prompt":"p"}})"},
      {"canvas_remove_nodes", R"({"node_ids":["x"]})"},
      {"canvas_connect_chain", R"({"node_ids":["a","b"]})"},
      {"canvas_auto_arrange", "{}"},
      {"canvas_set_viewport", R"({"x":1,"y":2,"zoom":1})"},
  };
  runctx::RunContext blank = f.rc;
  // A run context that is present but names no canvas must give the same error as having none at
  // all.
  blank.CanvasID = "";
  Context none = Context::background();
  Context empty = runctx::With(Context::background(), blank);
  for (const auto& c : cases)
    for (const Context* ctx : {&none, &empty}) {
      auto r = f.call(c.tool, c.args, ctx);
      ASSERT_FALSE(r) << c.tool;
      EXPECT_EQ(r.error().message(), "缺少会话上下文，无法定位画布") << c.tool;
    }
  // Input checks come first, even without a run context.
  auto r = f.call("canvas_add_node", R"({"type":"sticker"})", &none);
  EXPECT_EQ(r.error().message(), "节点类型 \"sticker\" 不合法，合法取值：[text image video audio asr tts panorama]");
  r = f.call("canvas_add_edge", R"({"source":"a","target":"a"})", &none);
  EXPECT_EQ(r.error().message(), "不能把节点连到自己");
  // Still zero: none of the calls above reached the canvas of the fixture's own run.
  EXPECT_EQ(f.canvas().Revision, 0);
}

// Covers what the reading tools return for an untouched canvas, for linked nodes and for a
// selection that has gone out of date.
TEST(CanvasTools, ReadingSummaryNodeAndSelection) {
  Fixture f;
  auto s = f.ok("canvas_read_summary", "{}");
  EXPECT_EQ(s.find("revision")->as_int(), 0);
  EXPECT_EQ(s.get_string("canvas_id"), "canvas-5");

  std::string a = f.addNode(R"({"type":"image","data":{"prompt":"猫","project_id":99},"note":"首镜"})");
  std::string b = f.addNode(R"({"type":"video"})");
  // Two edges in opposite directions: from b's side, a is both the incoming and the outgoing
  // neighbour. The second edge also shows that a loop of two nodes is accepted.
  f.ok("canvas_add_edge", corvanta::sprintf(R"({"source":"%s","target":"%s"})", a, b));
  f.ok("canvas_add_edge", corvanta::sprintf(R"({"source":"%s","target":"%s"})", b, a));

  auto d = f.ok("canvas_read_node", corvanta::sprintf(R"({"node_id":"%s"})", b));
  EXPECT_EQ(strings(*d.find("incoming")), std::vector<std::string>{a});
  EXPECT_EQ(strings(*d.find("outgoing")), std::vector<std::string>{a});
  // A node without a task still reports a task_ref with zero values, not null.
  EXPECT_EQ(d.find("task_ref")->dump(), R"({"kind":"","seq":0,"task_id":0})");
  auto da = f.ok("canvas_read_node", corvanta::sprintf(R"({"node_id":"%s"})", a));
  EXPECT_EQ(da.find("data")->find("project_id")->as_int(), 5);  // the run's project, not the model's
  EXPECT_EQ(da.get_string("note"), "首镜");
  EXPECT_EQ(da.get_string("origin"), "agent");
  EXPECT_EQ(f.err("canvas_read_node", R"({"node_id":"nope"})"),
            "节点 nope 不存在，请先调 canvas_list_nodes 确认当前节点列表");

  auto sel = f.ok("canvas_get_selection", "{}");
  EXPECT_EQ(sel.find("count")->as_int(), 0);
  EXPECT_EQ(sel.find("nodes")->dump(), "[]");
  EXPECT_EQ(sel.get_string("message"), "用户当前没有选中任何节点，请问用户具体要操作哪些节点");

  // Both nodes are selected and then b is removed, which leaves an id in the selection that no
  // longer has a node.
  ASSERT_TRUE(f.store->SetSelection(f.rc.CanvasID, 5, {a, b}));
  f.ok("canvas_remove_node", corvanta::sprintf(R"({"node_id":"%s"})", b));
  sel = f.ok("canvas_get_selection", "{}");
  EXPECT_EQ(sel.find("count")->as_int(), 1);
  // The summary passes on the stored selection as it is, with the removed b, while
  // canvas_get_selection above counted only the node that still exists.
  EXPECT_EQ(strings(*f.ok("canvas_read_summary", "{}").find("selected")), (std::vector<std::string>{a, b}));

  // An unknown type is merely a filter that matches nothing here; canvas_add_node rejects the same
  // word.
  auto list = f.ok("canvas_list_nodes", R"({"type":"sticker"})");
  EXPECT_EQ(list.find("nodes")->size(), 0u);
}

// Checks that a bad batch leaves no trace and that a good one becomes a column beside its anchor.
TEST(CanvasTools, AddNodesPlacesAColumnAndValidatesFirst) {
  Fixture f;
  std::string anchor = f.addNode(R"({"type":"image"})");
  // The whole canvas is kept for comparison, so a partial write would show even in a field no
  // other check looks at.
  auto before = f.canvas();

  // The first two nodes are valid and the third is not. The message counts from 1, and the good
  // ones must not be written either.
  EXPECT_EQ(
      f.err("canvas_add_nodes", R"({"nodes":[{"type":"text"},{"type":"image"},{"type":"video","status":"bad"}]})"),
      "第 3 个节点状态 \"bad\" 不合法，合法取值：[draft ready queued running done failed]");
  EXPECT_EQ(f.err("canvas_add_nodes", R"({"nodes":[]})"), "nodes 不能为空");
  EXPECT_EQ(f.err("canvas_add_nodes", R"({"nodes":[{"type":"text"}],"anchor_node_id":"nope"})"),
            "锚点节点 nope 不存在");
  EXPECT_EQ(f.canvas(), before);

  // The two ratios are chosen to give opposite shapes: 16:9 has to come out wider than high and
  // 9:16 higher than wide.
  auto out = f.ok(
      "canvas_add_nodes",
      corvanta::sprintf(
          R"({"nodes":[{"type":"image","data":{"ratio":"16:9"}},{"type":"image","data":{"ratio":"9:16"}},{"type":"text","status":"ready"}],"anchor_node_id":"%s"})",
          anchor));
  auto ids = strings(*out.find("ids"));
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(out.find("count")->as_int(), 3);
  // Three nodes raise the revision by one, because they travel in a single patch.
  EXPECT_EQ(out.find("revision")->as_int(), before.Revision + 1);
  // Held in a local variable because the node pointers found below point into it.
  auto c = f.canvas();
  const canvas::Node* an = c.FindNode(anchor);
  // Lower than any real coordinate, so the first node passes the comparison.
  double prevY = -1e18;
  for (const auto& id : ids) {
    const canvas::Node* n = c.FindNode(id);
    ASSERT_TRUE(n);
    EXPECT_GE(n->Position.X, an->Position.X + an->Size.Width) << id;  // right of the anchor
    EXPECT_GT(n->Position.Y, prevY) << id;                            // first on top
    // The bottom edge less one unit, so nodes may touch but not overlap by a unit or more. After a
    // node at Y 0 with height 100 the next must lie beyond 99: 100 passes and 99 does not.
    prevY = n->Position.Y + n->Size.Height - 1;
  }
  EXPECT_GT(c.FindNode(ids[0])->Size.Width, c.FindNode(ids[0])->Size.Height);
  EXPECT_LT(c.FindNode(ids[1])->Size.Width, c.FindNode(ids[1])->Size.Height);
  EXPECT_EQ(c.FindNode(ids[2])->Status, "ready");
  EXPECT_TRUE(out.get_string("message").starts_with("已创建 3 个节点，竖向排成一列（尚未连线）"));

  // Explicit coordinates are used only when both are given.
  std::string placed = f.addNode(R"({"type":"text","x":10,"y":20})");
  EXPECT_EQ(f.canvas().FindNode(placed)->Position, (canvas::Position{10, 20}));
}

// Covers refused updates and removals, then the batches that go through in full or in part.
TEST(CanvasTools, UpdateMoveAndRemove) {
  Fixture f;
  std::string a = f.addNode(R"({"type":"image"})");
  std::string b = f.addNode(R"({"type":"image"})");
  EXPECT_EQ(f.err("canvas_update_node", corvanta::sprintf(R"({"node_id":"%s","fields":{}})", a)), "fields 不能为空");
  EXPECT_EQ(f.err("canvas_update_node", corvanta::sprintf(R"({"node_id":"%s","fields":{"status":"ok"}})", a)),
            "节点状态 \"ok\" 不合法，合法取值：[draft ready queued running done failed]");
  // The first update is valid and the second lacks its id; the batch is refused and the item is
  // named by its position counted from 1.
  EXPECT_EQ(
      f.err("canvas_update_nodes",
            corvanta::sprintf(R"({"updates":[{"node_id":"%s","fields":{"a":1}},{"node_id":"","fields":{"a":1}}]})", a)),
      "第 2 项缺少 node_id");
  // The same node appears twice. The updates apply in order, so the prompt ends as 2, and ids
  // repeats the node once for each update.
  auto up = f.ok(
      "canvas_update_nodes",
      corvanta::sprintf(
          R"({"updates":[{"node_id":"%s","fields":{"prompt":"1"}},{"node_id":"%s","fields":{"prompt":"2"}}]})", a, a));
  EXPECT_EQ(strings(*up.find("ids")), (std::vector<std::string>{a, a}));
  EXPECT_EQ(f.canvas().FindNode(a)->Data.get_string("prompt"), "2");

  // Every call from here to the comparison below must fail without moving this revision.
  int64_t rev = f.canvas().Revision;
  EXPECT_EQ(f.err("canvas_move_node", R"({"node_id":"nope","x":1,"y":2})"), "节点 nope 不存在");
  // Naming an existing node twice is refused as a whole. The message says the node does not exist,
  // yet the check below finds it still there, so the first removal did not take effect on its own.
  EXPECT_EQ(f.err("canvas_remove_nodes", corvanta::sprintf(R"({"node_ids":["%s","%s"]})", a, a)),
            corvanta::sprintf("节点 %s 不存在", a));
  // Blank ids and unknown ids give different errors: the first list holds nothing to look for, the
  // second holds ids that match no node.
  EXPECT_EQ(f.err("canvas_remove_nodes", R"({"node_ids":["",""]})"), "node_ids 里没有有效 id");
  EXPECT_EQ(f.err("canvas_remove_nodes", R"({"node_ids":["x","y"]})"), "要删除的节点都不存在: [x y]");
  EXPECT_EQ(f.canvas().Revision, rev);
  EXPECT_TRUE(f.canvas().FindNode(a));

  // With one known and one unknown id the call succeeds, removes the known node and names the one
  // it skipped.
  auto rm = f.ok("canvas_remove_nodes", corvanta::sprintf(R"({"node_ids":["%s","ghost"]})", b));
  EXPECT_EQ(rm.get_string("message"), "已删除 1 个节点及其连线；另有 1 个节点不存在已跳过: [ghost]");
}

// Works through one small graph, so later steps depend on the edges made by earlier ones.
TEST(CanvasTools, EdgesChainsArrangeGroupsAndViewport) {
  Fixture f;
  std::string a = f.addNode(R"({"type":"image"})");
  std::string b = f.addNode(R"({"type":"video"})");
  std::string c = f.addNode(R"({"type":"video"})");

  // The edge type is stored as given, with no list of allowed values. The repeat below leaves the
  // type out and must neither create a second edge nor change this one.
  auto e1 = f.ok("canvas_add_edge", corvanta::sprintf(R"({"source":"%s","target":"%s","type":"zigzag"})", a, b));
  auto again = f.ok("canvas_add_edge", corvanta::sprintf(R"({"source":"%s","target":"%s"})", a, b));
  EXPECT_EQ(again.get_string("id"), e1.get_string("id"));
  EXPECT_EQ(again.get_string("message"), "这两个节点之间已有连线，无需重复连");
  // Finding the edge already there writes nothing, so both answers carry the same revision.
  EXPECT_EQ(again.find("revision")->as_int(), e1.find("revision")->as_int());
  EXPECT_EQ(f.canvas().FindEdge(e1.get_string("id"))->Type, "zigzag");
  EXPECT_TRUE(e1.get_string("id").starts_with("edge-"));

  EXPECT_EQ(f.err("canvas_connect_chain", corvanta::sprintf(R"({"node_ids":["%s"]})", a)),
            "至少需要 2 个节点才能串联，当前 1 个");
  // The segment from a to c would be fine, but the second one joins c to itself and the whole
  // chain is refused.
  EXPECT_EQ(f.err("canvas_connect_chain", corvanta::sprintf(R"({"node_ids":["%s","%s","%s"]})", a, c, c)),
            corvanta::sprintf("第 2 段的两端是同一个节点 %s", c));
  // The segments are b to c, c to b and b to c again. Two edges are made, and the third segment is
  // skipped because the same call has already planned it, not because it was stored before.
  auto chain = f.ok("canvas_connect_chain", corvanta::sprintf(R"({"node_ids":["%s","%s","%s","%s"]})", b, c, b, c));
  EXPECT_EQ(chain.find("count")->as_int(), 2);
  EXPECT_EQ(chain.get_string("message"), "已连出 2 条线，按给定顺序串联；另有 1 段本来就已连好，已跳过");
  auto none = f.ok("canvas_connect_chain", corvanta::sprintf(R"({"node_ids":["%s","%s"]})", a, b));
  EXPECT_EQ(none.get_string("message"), "这些节点之间的连线都已存在，无需重复连");

  // The graph now holds a loop between b and c. The layout must still settle, so that a second run
  // finds nothing to move and leaves the revision alone.
  auto arranged = f.ok("canvas_auto_arrange", "{}");
  EXPECT_GT(arranged.find("count")->as_int(), 0);
  int64_t rev = f.canvas().Revision;
  auto second = f.ok("canvas_auto_arrange", "{}");
  EXPECT_EQ(second.get_string("message"), "排版已经是整齐的，无需调整");
  EXPECT_EQ(second.find("revision")->as_int(), rev);
  EXPECT_EQ(f.canvas().Revision, rev);

  auto g = f.ok("canvas_set_group", corvanta::sprintf(R"({"name":"开场","node_ids":["%s"]})", a));
  EXPECT_TRUE(g.get_string("id").starts_with("group-"));
  EXPECT_EQ(g.get_string("message"), "分组已更新");
  // No group_id is given, so the request carries a new id and the group made above stays. The
  // wording of the answer follows from the empty node list alone.
  EXPECT_EQ(f.ok("canvas_set_group", R"({"name":"x","node_ids":[]})").get_string("message"), "分组已删除");
  EXPECT_EQ(f.canvas().Groups.size(), 1u);

  // Zero and negative zooms fall back to 1, while 5 passes through unchanged.
  for (auto [zoom, want] : {std::pair{0.0, 1.0}, {-1.0, 1.0}, {5.0, 5.0}}) {
    f.ok("canvas_set_viewport", corvanta::sprintf(R"({"x":3,"y":4,"zoom":%v})", zoom));
    EXPECT_EQ(f.canvas().Viewport, (canvas::Viewport{3, 4, want}));
  }
  // The tool does not look for the edge itself; this error arrives through submit.
  EXPECT_EQ(f.err("canvas_remove_edge", R"({"edge_id":"edge-x"})"), "连线 edge-x 不存在");
  EXPECT_EQ(
      f.ok("canvas_remove_edge", corvanta::sprintf(R"({"edge_id":"%s"})", e1.get_string("id"))).get_string("message"),
      "连线已断开");
}

// Provokes both kinds of refusal in the store and checks the text the model gets to read.
TEST(CanvasTools, StoreConflictsAreReworded) {
  Fixture f;
  std::string a = f.addNode(R"({"type":"image"})");
  // Taken before the update below, so a patch based on it overlaps with a change already accepted
  // on the same node.
  int64_t stale = f.canvas().Revision;
  f.ok("canvas_update_node", corvanta::sprintf(R"({"node_id":"%s","fields":{"prompt":"x"}})", a));
  canvas::Patch p;
  p.CanvasID = f.rc.CanvasID;
  p.BaseRevision = stale;
  canvas::Op op;
  op.Type = canvas::kOpUpdateNode;
  op.NodeID = a;
  op.Fields = json::Value::object({{"prompt", "y"}});
  p.Ops = {op};
  p.Source = {"agent", f.rc.SessionKey, ""};
  // Goes straight to the store because Tools::submit takes a fresh base revision and would not
  // reproduce this conflict.
  auto r = f.store->Submit(p, 5);
  ASSERT_FALSE(r);
  Error w = wrapConflict(r.error());
  EXPECT_EQ(
      w.message(),
      corvanta::sprintf(
          "节点 [%s] 已被用户修改，请重新读取画布后再决定是否重试（提示：先调 canvas_read_summary 读回最新状态）", a));
  // The new text wraps the original error, so code can still recognise the conflict by its kind.
  EXPECT_TRUE(w.is(canvas::ErrPatchConflict()));

  // A base far ahead of the canvas is a different failure from a changed node, and it gets its own
  // advice.
  p.BaseRevision = 1000;
  r = f.store->Submit(p, 5);
  ASSERT_FALSE(r);
  EXPECT_EQ(wrapConflict(r.error()).message(), "画布状态已过时，请先调用 canvas_read_summary 重新读取最新状态后再重试");
}

// Follows local files and picked media onto the canvas, including the refusals that must leave
// nothing behind.
TEST(CanvasTools, LocalMediaAndPicks) {
  Fixture f;
  // The upper-case extension is deliberate: it has to be accepted as an image, and the node is
  // named Shot without it.
  auto img = f.dir.path() / "Shot.PNG";
  auto song = f.dir.path() / "song.mp3";
  auto bare = f.dir.path() / "README";
  // One letter is no valid image or sound, so the calls below can succeed only if the type is
  // taken from the file name.
  for (const auto& p : {img, song, bare}) std::ofstream(p) << "x";

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"  ", "路径不能为空"},
      {"rel/a.png", "路径 \"rel/a.png\" 不是绝对路径，请给出完整的本机路径"},
      {img.string() + "\n", corvanta::sprintf("路径包含非法控制字符: %q", img.string() + "\n")},
      {(f.dir.path() / "gone.png").string(), "文件不存在：" + (f.dir.path() / "gone.png").string()},
      {f.dir.path().string(), f.dir.path().string() + " 是目录，请给出具体文件路径"},
      {bare.string(),
       "不支持的文件类型 \"\"（README）。图片支持 jpg/png/webp/gif/bmp/avif，视频支持 "
       "mp4/mov/webm/mkv/avi/m4v，音频支持 mp3/wav/m4a/aac/ogg/flac"},
  };
  for (const auto& c : cases) {
    // Each bad path follows a good one, so a tool that handled paths one by one would already have
    // placed the image before it failed.
    auto args = json::Value::object({{"paths", json::Value::Array{img.string(), c.path}}}).dump();
    EXPECT_EQ(f.err("canvas_add_local_media", args), c.error) << c.path;
  }
  EXPECT_EQ(f.canvas().Revision, 0);
  // The good path must not be recorded either, or a later generation could upload a file that was
  // never placed.
  EXPECT_FALSE(f.files->Check(img.string()));

  auto out =
      f.ok("canvas_add_local_media",
           json::Value::object({{"paths", json::Value::Array{img.string(), song.string()}}, {"note", "素材"}}).dump());
  EXPECT_EQ(out.get_string("message"),
            "已把 2 个素材落成画布节点（其中 2 个是本机文件，正在自动上传，可直接连线当参考图）");
  auto ids = strings(*out.find("ids"));
  auto c = f.canvas();
  const canvas::Node* n = c.FindNode(ids[0]);
  EXPECT_EQ(n->Type, "image");
  EXPECT_EQ(n->Status, "done");
  EXPECT_EQ(n->Data.get_string("name"), "Shot");
  EXPECT_TRUE(n->Data.find("local_source")->as_bool());
  EXPECT_EQ(c.FindNode(ids[1])->Size, canvas::SizeOfType("audio"));
  EXPECT_TRUE(f.files->Check(img.string()));  // placed: a generation may upload it

  // Audio is accepted from a local path above but is not a kind the user can be asked to pick.
  EXPECT_EQ(f.err("canvas_pick_media", R"({"source":"upload","kinds":["audio"]})"),
            "kinds 含不合法类型 \"audio\"，合法取值：image / video");
  EXPECT_EQ(f.err("canvas_pick_media", R"({"source":"disk"})"), "source \"disk\" 不合法，合法取值：upload / library");
  // Neither bad kinds nor a bad source may open the picker.
  EXPECT_EQ(f.picker->calls, 0);
  int64_t rev = f.canvas().Revision;
  auto cancelled = f.ok("canvas_pick_media", R"({"source":"library"})");
  // A cancelled pick reports revision 0 and not the current one; the comparison below shows that
  // the canvas itself did not move.
  EXPECT_EQ(cancelled.find("revision")->as_int(), 0);
  EXPECT_EQ(cancelled.get_string("message"), "用户没有选择任何素材（可能取消了），请问用户接下来怎么做");
  // Leaving out kinds reaches the picker as an empty list; the tool fills in no default.
  EXPECT_TRUE(f.picker->kinds.empty());
  EXPECT_EQ(f.canvas().Revision, rev);

  // A remote medium without a cover. As it is not local, the answer leaves out the part about
  // files being uploaded.
  f.picker->answer = {{"video", "https://cdn.example/v.mp4", "v", "", false}};
  auto picked = f.ok("canvas_pick_media", R"({"source":"library","kinds":["video"]})");
  EXPECT_EQ(picked.get_string("message"), "已把 1 个素材落成画布节点");
  const canvas::Node* v = f.canvas().FindNode(strings(*picked.find("ids"))[0]);
  EXPECT_FALSE(v->Data.find("local_source"));
  EXPECT_FALSE(v->Data.find("cover"));
}

}  // namespace
}  // namespace corvanta::canvastools
