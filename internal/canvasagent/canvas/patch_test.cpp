/*
 * Exercises patches from their JSON form up to the editor that applies them. Ops are mostly
 * written as JSON literals and decoded on the way in, then validated, applied, serialised or
 * replayed, and the resulting canvas and error texts are compared exactly, so a reworded message
 * has to change here too. The free functions work on a canvas alone, while the editor tests keep
 * one Editor over several calls and check its index, undo steps and kept texts. There each Apply
 * is followed by Commit or Rollback before the canvas is written again, with MarshalCanvas as the
 * reference for the text.
 */
#include "internal/canvasagent/canvas/patch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "base/gofmt.h"

namespace corvanta::canvas {
namespace {

using detail::applyOps;

// A broken literal is reported with EXPECT, since ASSERT needs a function returning void; the test
// then goes on with a null value.
json::Value obj(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Decoding does not validate, so incomplete ops such as a bare {"type":"add_node"} can be built
// and handed to Validate or applyOps.
Op op(std::string_view text) {
  Op o;
  auto r = json::unmarshal(text, o);
  EXPECT_TRUE(r) << text;
  return o;
}

Node node(std::string id, std::string type = "image") {
  Node n;
  n.ID = std::move(id);
  n.Type = std::move(type);
  return n;
}

const Source kAgent{"agent", "7:aaaaaaaaaaaa", "call-1"};

TEST(CanvasPatch, ValidationTexts) {
  struct Case {
    std::vector<std::string> ops;
    std::string want;  // empty: valid
  };
  // Checks run in a fixed order: a missing node or id is reported before a missing type. Positions
  // count from one, so the bad move_node after a good set_viewport is the second op. A fields
  // object holding only a null counts as a change, and only an empty one is refused. An unknown
  // type is printed quoted and escaped.
  const std::vector<Case> cases = {
      {{}, "补丁不能为空"},
      {{R"({"type":"add_node"})"}, "第 1 个操作不合法: add_node 缺少节点或节点 id"},
      {{R"({"type":"add_node","node":{"id":"a"}})"}, "第 1 个操作不合法: add_node 缺少节点类型"},
      {{R"({"type":"add_node","node":{"id":"a","type":"image"}})"}, ""},
      {{R"({"type":"update_node","fields":{"a":1}})"}, "第 1 个操作不合法: update_node 缺少 node_id"},
      {{R"({"type":"update_node","node_id":"a","fields":{}})"}, "第 1 个操作不合法: update_node 缺少变更字段"},
      {{R"({"type":"update_node","node_id":"a","fields":{"status":null}})"}, ""},
      {{R"({"type":"set_viewport","viewport":{"x":0,"y":0,"zoom":1}})", R"({"type":"move_node","node_id":"a"})"},
       "第 2 个操作不合法: move_node 缺少 node_id 或 position"},
      {{R"({"type":"remove_node"})"}, "第 1 个操作不合法: remove_node 缺少 node_id"},
      {{R"({"type":"add_edge","edge":{"source":"a","target":"b"}})"}, "第 1 个操作不合法: add_edge 缺少边或边 id"},
      {{R"({"type":"add_edge","edge":{"id":"e","source":"a"}})"}, "第 1 个操作不合法: add_edge 缺少 source 或 target"},
      {{R"({"type":"remove_edge"})"}, "第 1 个操作不合法: remove_edge 缺少 edge_id"},
      {{R"({"type":"set_group","group":{"name":"x"}})"}, "第 1 个操作不合法: set_group 缺少分组或分组 id"},
      {{R"({"type":"set_viewport"})"}, "第 1 个操作不合法: set_viewport 缺少 viewport"},
      {{R"({"type":"rename\"node"})"}, R"(第 1 个操作不合法: 未知操作类型 "rename\"node")"},
  };
  for (const auto& c : cases) {
    Patch p;
    for (const auto& text : c.ops) p.Ops.push_back(op(text));
    auto r = Validate(p);
    SCOPED_TRACE(c.want);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().what();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().what(), c.want);
      // The op's own complaint stays recognisable as the cause.
      if (!c.ops.empty()) {
        // The empty patch is the one failing case left out, as there is no op message for it to
        // wrap.
        EXPECT_EQ(r.error().causes().size(), 1u);
      }
    }
  }
}

TEST(CanvasPatch, MergeRulesOfUpdateNode) {
  struct Case {
    std::string name, fields;
    // Edits a second copy of the starting node, so an empty function claims that nothing but the
    // update time changes.
    std::function<void(Node&)> want;  // applied to the starting node
  };
  // Status, position, size, data and task reference start with values of their own, so an ignored
  // input can be told from one that resets the field.
  auto start = [] {
    Node n = node("n");
    n.Status = "draft";
    n.Position = {5, 6};
    n.Size = {100, 100};
    n.Data = obj(R"({"prompt":"old","seed":7})");
    n.TaskRef = TaskRef{1, 0, "image"};
    return n;
  };
  // In the second case prompt ends as "top" although data offers "inner", and seed goes because of
  // the null inside data, which leaves one key.
  const std::vector<Case> cases = {
      {"a null status changes nothing", R"({"status":null})", [](Node&) {}},
      {"top-level data keys win over data, null deletes", R"({"prompt":"top","data":{"prompt":"inner","seed":null}})",
       [](Node& n) { n.Data = obj(R"({"prompt":"top"})"); }},
      {"an empty size object is 0 × 0", R"({"size":{}})",
       [](Node& n) {
         // Missing parts of a size read as 0, so {} turns 100 × 100 into 0 × 0, whereas a position
         // lacking a number is dropped whole.
         n.Size = {0, 0};
       }},
      {"a position without y is ignored", R"({"position":{"x":1}})", [](Node&) {}},
      {"integer coordinates are numbers", R"({"position":{"x":10,"y":20}})",
       [](Node& n) {
         n.Position = {10, 20};
       }},
      {"task_ref truncates and drops a non-text kind", R"({"task_ref":{"task_id":42,"seq":1.9,"kind":5}})",
       [](Node& n) {
         // The reference is replaced as a whole: 1.9 is cut to 1, and the kind 5 is no text, so
         // the old "image" gives way to an empty kind.
         n.TaskRef = TaskRef{42, 1, ""};
       }},
      {"a null task_ref keeps the reference", R"({"task_ref":null})", [](Node&) {}},
      {"values of the wrong kind are ignored and stay out of data",
       R"({"status":5,"error":[],"agent_note":{},"data":"x","position":"p"})", [](Node&) {}},
      {"texts set status, error and note", R"({"status":"ready","error":"坏了","agent_note":"看这里"})",
       [](Node& n) {
         n.Status = "ready";
         n.Error = "坏了";
         n.Meta.AgentNote = "看这里";
       }},
      {"id, type and origin are data keys", R"({"id":"x","type":"video","origin":"agent"})",
       [](Node& n) { n.Data = obj(R"({"prompt":"old","seed":7,"id":"x","type":"video","origin":"agent"})"); }},
      {"a whole value replaces the old one", R"({"prompt":{"parts":[1,2]}})",
       [](Node& n) { n.Data = obj(R"({"prompt":{"parts":[1,2]},"seed":7})"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node got = start();
    detail::mergeNodeFields(got, obj(c.fields), 99);
    Node want = start();
    c.want(want);
    // The merge stamps the time it is given even when it ignored every field, so this holds for
    // the no-change cases too.
    want.Meta.UpdatedAt = 99;
    EXPECT_EQ(json::to_value(got).dump(), json::to_value(want).dump());
  }
}

// A repeated key in update_node's fields: the node changes exactly as the recorded op
// replays, whether the fields came as text or were built with the key twice.
TEST(CanvasPatch, RepeatedUpdateFieldMovesTheNodeOnlyAsTheRecordedOpReplays) {
  Op built = op(R"({"type":"update_node","node_id":"n"})");
  // Puts the key in twice through the member list, a way into the op that does not pass through
  // the JSON parser.
  built.Fields =
      json::Value(json::Value::Object{{"position", obj(R"({"x":1,"y":2})")}, {"position", "bad"}, {"status", "ready"}});
  const std::vector<Op> sent = {
      op(R"({"type":"update_node","node_id":"n","fields":{"position":{"x":1,"y":2},"position":"bad"}})"),
      op(R"({"type":"update_node","node_id":"n","fields":{"position":"bad","position":{"x":3,"y":4}}})"),
      built,
  };
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    Canvas start = NewCanvas("c", 1);
    Node n = node("n");
    n.Position = {5, 6};
    start.Nodes.push_back(n);

    // The op is applied to one copy and its recorded form replayed on another, so both begin at
    // position 5, 6.
    Canvas applied = start;
    auto normalised = applyOps(applied, {sent[i]}, kAgent, 100);
    ASSERT_TRUE(normalised) << normalised.error().what();
    auto text = MarshalOps(*normalised);
    ASSERT_TRUE(text);
    auto recorded = UnmarshalOps(*text);
    ASSERT_TRUE(recorded);
    Canvas replayed = start;
    ASSERT_TRUE(Replay(replayed, *recorded, kAgent.Origin, kAgent.SessionKey));
    EXPECT_EQ(applied.Nodes[0].Position, replayed.Nodes[0].Position) << *text;
    EXPECT_EQ(applied.Nodes[0].Status, replayed.Nodes[0].Status) << *text;
    // The last of the repeated values counts. Lists 0 and 2 end with "bad", which is no position,
    // so the node stays at 5, 6; list 1 ends with an object and moves it to 3, 4.
    EXPECT_EQ(applied.Nodes[0].Position, i == 1 ? (Position{3, 4}) : (Position{5, 6})) << *text;
  }
}

TEST(CanvasPatch, AddedNodesAndEdgesAreCompletedFromTheSource) {
  Canvas c = NewCanvas("c", 1);
  Node n = node("a");
  // A creation time already present survives, while node b has none and gets the time of the call,
  // 1000.
  n.Meta.CreatedAt = 5;
  Op add_a = op(R"({"type":"add_node"})");
  add_a.Node = n;
  Op add_b = op(R"({"type":"add_node","node":{"id":"b","type":"text","status":"ready","origin":"user"}})");
  auto out = applyOps(c, {add_a, add_b, op(R"({"type":"add_edge","edge":{"id":"e","source":"a","target":"b"}})")},
                      kAgent, 1000);
  ASSERT_TRUE(out) << out.error().what();
  // The reference stays valid because nothing below adds to or removes from the node list.
  const Node& a = c.Nodes[0];
  EXPECT_EQ(a.Status, "draft");
  EXPECT_EQ(a.Origin, "agent");
  EXPECT_EQ(a.SessionKey, kAgent.SessionKey);
  EXPECT_TRUE(a.Data.is_object());
  EXPECT_EQ(a.Meta.CreatedAt, 5);
  EXPECT_EQ(a.Meta.UpdatedAt, 1000);
  EXPECT_EQ(a.Size, (Size{0, 0}));
  EXPECT_EQ(c.Nodes[1].Status, "ready");
  // b brought its own origin and keeps it; only what a sender left out is filled in from the
  // source.
  EXPECT_EQ(c.Nodes[1].Origin, "user");
  EXPECT_EQ(c.Nodes[1].Meta.CreatedAt, 1000);
  EXPECT_EQ(c.Edges[0].Type, "default");
  EXPECT_EQ(c.Edges[0].Origin, "agent");
  EXPECT_EQ(c.UpdatedAt, 1000);
  // The normalised ops carry what was added.
  ASSERT_EQ(out->size(), 3u);
  // The normalised op equals the completed node, defaults and times included, so a replay does not
  // depend on what the sender left out.
  EXPECT_EQ((*out)[0].Node, c.Nodes[0]);
  EXPECT_EQ((*out)[2].Edge, c.Edges[0]);
}

TEST(CanvasPatch, ApplyFailuresNameTheirIdsAndKeepEarlierOps) {
  struct Case {
    std::string op, want;
  };
  // Each op runs fourth, after nodes a and b and edge e are in place. When both ends of an edge
  // are missing, the start is named first, so s is reported and not t.
  const std::vector<Case> cases = {
      {R"({"type":"add_node","node":{"id":"a","type":"image"}})", "节点 a 已存在"},
      {R"({"type":"update_node","node_id":"x","fields":{"a":1}})", "节点 x 不存在"},
      {R"({"type":"move_node","node_id":"x","position":{"x":1,"y":1}})", "节点 x 不存在"},
      {R"({"type":"remove_node","node_id":"x"})", "节点 x 不存在"},
      {R"({"type":"add_edge","edge":{"id":"e","source":"a","target":"b"}})", "连线 e 已存在"},
      {R"({"type":"add_edge","edge":{"id":"f","source":"s","target":"t"}})", "连线起点节点 s 不存在"},
      {R"({"type":"add_edge","edge":{"id":"f","source":"a","target":"t"}})", "连线终点节点 t 不存在"},
      {R"({"type":"remove_edge","edge_id":"x"})", "连线 x 不存在"},
      {R"({"type":"wave"})", R"(未知操作类型 "wave")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    Canvas cv = NewCanvas("c", 1);
    auto r = applyOps(cv,
                      {op(R"({"type":"add_node","node":{"id":"a","type":"image"}})"),
                       op(R"({"type":"add_node","node":{"id":"b","type":"image"}})"),
                       op(R"({"type":"add_edge","edge":{"id":"e","source":"a","target":"b"}})"), op(c.op)},
                      kAgent, 1);
    ASSERT_FALSE(r);
    // applyOps gives the op's bare message, without the position that Validate puts in front.
    EXPECT_EQ(r.error().what(), c.want);
    // The two nodes and the edge added before the failure remain, as applyOps takes nothing back;
    // undoing them is the work of Editor::Rollback.
    EXPECT_EQ(cv.Nodes.size(), 2u);
    EXPECT_EQ(cv.Edges.size(), 1u);
  }
}

TEST(CanvasPatch, RemovingANodeTakesItsEdgesAndPrunesGroups) {
  Canvas c = NewCanvas("c", 1);
  ASSERT_TRUE(applyOps(c,
                       {op(R"({"type":"add_node","node":{"id":"a","type":"image"}})"),
                        op(R"({"type":"add_node","node":{"id":"b","type":"image"}})"),
                        op(R"({"type":"add_edge","edge":{"id":"e1","source":"a","target":"b"}})"),
                        op(R"({"type":"add_edge","edge":{"id":"e2","source":"b","target":"a"}})"),
                        op(R"({"type":"set_group","group":{"id":"g","name":"G","node_ids":["a","a"]}})"),
                        op(R"({"type":"set_group","group":{"id":"h","name":"H","node_ids":["b"]}})")},
                       kAgent, 1));
  // e1 leaves a and e2 enters it, so both go. Group g names a twice and loses both entries; h does
  // not hold a and is missing from the normalised list.
  auto out = applyOps(c, {op(R"({"type":"remove_node","node_id":"a"})")}, kAgent, 2);
  ASSERT_TRUE(out);
  auto text = MarshalOps(*out);
  ASSERT_TRUE(text);
  // The order is part of the record: the removed node, its edges in canvas order, then the pruned
  // groups. The group's empty node_ids is still written out.
  EXPECT_EQ(
      *text,
      R"([{"type":"remove_node","node_id":"a"},{"type":"remove_edge","edge_id":"e1"},)"
      R"({"type":"remove_edge","edge_id":"e2"},{"type":"set_group","group":{"id":"g","name":"G","node_ids":[]}}])");
  EXPECT_TRUE(c.Edges.empty());
  ASSERT_EQ(c.Groups.size(), 2u);  // the emptied group stays
  EXPECT_TRUE(c.Groups[0].NodeIDs.empty());
}

TEST(CanvasPatch, GroupsAndViewport) {
  Canvas c = NewCanvas("c", 1);
  // An empty group of an unknown id changes nothing but is still reported.
  auto out = applyOps(c, {op(R"({"type":"set_group","group":{"id":"g","name":"G"}})")}, kAgent, 1);
  ASSERT_TRUE(out);
  EXPECT_TRUE(c.Groups.empty());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].Type, "set_group");

  // Members are not checked against the canvas: x, y and z are no nodes here. The second op on g
  // swaps its name, members and colour without moving it behind h.
  ASSERT_TRUE(applyOps(c,
                       {op(R"({"type":"set_group","group":{"id":"g","name":"G","node_ids":["x"]}})"),
                        op(R"({"type":"set_group","group":{"id":"h","name":"H","node_ids":["y"]}})"),
                        op(R"({"type":"set_group","group":{"id":"g","name":"G2","node_ids":["z"],"color":"red"}})"),
                        op(R"({"type":"set_viewport","viewport":{"x":1,"y":2,"zoom":0.5}})")},
                       kAgent, 2));
  ASSERT_EQ(c.Groups.size(), 2u);
  EXPECT_EQ(c.Groups[0], (Group{"g", "G2", {"z"}, "red"}));  // replaced in place
  EXPECT_EQ(c.Viewport, (Viewport{1, 2, 0.5}));
  // A set_group without members removes a group that exists. This differs from a group emptied by
  // remove_node, which stays in the list.
  ASSERT_TRUE(applyOps(c, {op(R"({"type":"set_group","group":{"id":"g"}})")}, kAgent, 3));
  ASSERT_EQ(c.Groups.size(), 1u);
  EXPECT_EQ(c.Groups[0].ID, "h");
}

TEST(CanvasPatch, OpsJSON) {
  auto empty = UnmarshalOps("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto syntax = UnmarshalOps("{");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().what().starts_with("解析补丁操作失败: ")) << syntax.error().what();
  // Errors name the path inside the op, so a bad value within the node is reported as node.data
  // rather than just data.
  for (auto [bad, want] :
       {std::pair{R"({"type":"x"})", "应为数组，实际是对象"},
        {R"([{"type":"update_node","fields":[1]}])", "字段 fields 应为对象，实际是数组"},
        {R"([{"type":"add_node","node":{"id":"n","data":"x"}}])", "字段 node.data 应为对象，实际是字符串"}}) {
    auto r = UnmarshalOps(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().what(), std::string("解析补丁操作失败: ") + want);
  }
  // Only "type" is written when the rest is empty; fields keep their nulls.
  Op update = op(R"({"type":"update_node","node_id":"n","fields":{"seed":null,"b":1,"a":2}})");
  // An op goes out with whatever it holds, even a remove_edge without its id. The keys of fields
  // come out sorted: seed, b, a are written as a, b, seed.
  auto text = MarshalOps({op(R"({"type":"remove_edge"})"), update});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"([{"type":"remove_edge"},{"type":"update_node","node_id":"n","fields":{"a":2,"b":1,"seed":null}}])");
  Op nan_move = op(R"({"type":"move_node","node_id":"n"})");
  // JSON has no NaN, so the value is set on the struct. Serialising must refuse it, or the
  // recorded text could not be read back.
  nan_move.Position = Position{std::nan(""), 0};
  auto refused = MarshalOps({nan_move});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().what().starts_with("序列化补丁操作失败: json: unsupported value: "));

  // Unlike an op, a patch writes all its keys even when they are empty, and an empty op list
  // becomes [] rather than null.
  Patch p;
  p.CanvasID = "c";
  auto patch_text = json::marshal(p);
  ASSERT_TRUE(patch_text);
  EXPECT_EQ(
      *patch_text,
      R"({"canvas_id":"c","base_revision":0,"revision":0,"ops":[],"source":{"origin":"","session_key":"","call_id":""}})");
}

TEST(CanvasPatch, ReplayPassesOverEdgesTakenAlongAndStopsAtAFailure) {
  Canvas c = NewCanvas("c", 1);
  ASSERT_TRUE(applyOps(c,
                       {op(R"({"type":"add_node","node":{"id":"a","type":"image"}})"),
                        op(R"({"type":"add_node","node":{"id":"b","type":"image"}})"),
                        op(R"({"type":"add_edge","edge":{"id":"e","source":"a","target":"b"}})")},
                       kAgent, 1));
  Canvas live = c, replayed = c;
  auto out = applyOps(live, {op(R"({"type":"remove_node","node_id":"a"})")}, kAgent, 2);
  ASSERT_TRUE(out);
  // The list holds remove_node a followed by remove_edge e. Removing a has already taken e along,
  // so the second op finds nothing and must be passed over.
  ASSERT_TRUE(Replay(replayed, *out, "agent", "s"));
  EXPECT_EQ(replayed.Nodes.size(), 1u);
  EXPECT_TRUE(replayed.Edges.empty());

  // An edge that was never there is still an error.
  auto r = Replay(replayed, {op(R"({"type":"remove_edge","edge_id":"zz"})")}, "agent", "s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "连线 zz 不存在");
  // Replay checks the shape of each op as well: b exists, and the move fails only for its missing
  // position.
  auto missing = Replay(replayed, {op(R"({"type":"move_node","node_id":"b"})")}, "agent", "s");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().what(), "move_node 缺少 node_id 或 position");
}

}  // namespace
// A canvas with nodes, edges both ways, a self-loop and groups: every kind of op has
// something to change and to take back.
// The JSON text with the white space between its tokens taken out.
std::string withoutSpacesOutsideStrings(std::string_view text) {
  std::string out;
  // Quotes switch between dropping and keeping white space. escaped covers just the character
  // after a backslash, so in "a\" b" the inner quote does not end the string and the space after
  // it is kept.
  bool inString = false, escaped = false;
  for (char ch : text) {
    if (inString) {
      out += ch;
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        inString = false;
      }
      continue;
    }
    if (ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r') continue;
    if (ch == '"') inString = true;
    out += ch;
  }
  return out;
}

// e1, e2 and e3 form a ring from a to b to c and back, so each node has an edge in and an edge
// out, and loop touches b with both its ends.
Canvas editorFixture() {
  Canvas c = NewCanvas("c", 1);
  auto r = applyOps(c,
                    {op(R"({"type":"add_node","node":{"id":"a","type":"image","data":{"prompt":"p"}}})"),
                     op(R"({"type":"add_node","node":{"id":"b","type":"text"}})"),
                     op(R"({"type":"add_node","node":{"id":"c","type":"video"}})"),
                     op(R"({"type":"add_edge","edge":{"id":"e1","source":"a","target":"b"}})"),
                     op(R"({"type":"add_edge","edge":{"id":"e2","source":"b","target":"c"}})"),
                     op(R"({"type":"add_edge","edge":{"id":"e3","source":"c","target":"a"}})"),
                     op(R"({"type":"add_edge","edge":{"id":"loop","source":"b","target":"b"}})"),
                     op(R"({"type":"set_group","group":{"id":"g","name":"G","node_ids":["a","b"]}})")},
                    kAgent, 1);
  EXPECT_TRUE(r);
  // A revision other than a new canvas's, so that one not put back can be noticed.
  c.Revision = 4;
  return c;
}

TEST(CanvasEditor, ARefusedPatchIsTakenBackWhole) {
  const Canvas original = editorFixture();
  // The first list makes seven kinds of change and fails at its last op, on an unknown node. The
  // second reuses ids: removing a takes e1 and e3 along, a and e1 return as different things, and
  // adding b fails because it exists. Undoing it must bring back the old a and e1, not just drop
  // the new ones.
  const std::vector<std::vector<Op>> patches = {
      {op(R"({"type":"add_node","node":{"id":"d","type":"image"}})"),
       op(R"({"type":"update_node","node_id":"a","fields":{"prompt":"q","status":"ready"}})"),
       op(R"({"type":"move_node","node_id":"c","position":{"x":5,"y":6}})"),
       op(R"({"type":"remove_node","node_id":"b"})"), op(R"({"type":"remove_edge","edge_id":"e3"})"),
       op(R"({"type":"set_group","group":{"id":"g","name":"G","node_ids":[]}})"),
       op(R"({"type":"set_viewport","viewport":{"x":1,"y":2,"zoom":3}})"),
       op(R"({"type":"update_node","node_id":"missing","fields":{"prompt":"x"}})")},
      {op(R"({"type":"remove_node","node_id":"a"})"), op(R"({"type":"add_node","node":{"id":"a","type":"text"}})"),
       op(R"({"type":"add_edge","edge":{"id":"e1","source":"a","target":"c"}})"),
       op(R"({"type":"add_node","node":{"id":"b","type":"text"}})")},
  };
  for (size_t i = 0; i < patches.size(); ++i) {
    Canvas c = original;
    Editor e(c);
    ASSERT_FALSE(e.Apply(patches[i], kAgent, 9)) << i;
    e.Rollback();
    EXPECT_EQ(c, original) << i;
    // The index is right again: a patch naming every kind of thing applies.
    auto again = e.Apply({op(R"({"type":"remove_node","node_id":"b"})"),
                          op(R"({"type":"update_node","node_id":"c","fields":{"prompt":"r"}})"),
                          op(R"({"type":"remove_edge","edge_id":"e3"})")},
                         kAgent, 10);
    // Three ops become seven: the removal of b, one remove_edge each for e1, e2 and loop, the
    // pruned group g, then the update and the removal of e3. The loop is listed once although it
    // meets b twice.
    ASSERT_TRUE(again) << i << ": " << again.error().what();
    // b's removal takes e1, e2 and the loop along and prunes its group.
    EXPECT_EQ(again->size(), 7u) << i;
    EXPECT_TRUE(c.Edges.empty()) << i;
  }
}

TEST(CanvasEditor, KeptTextsWriteTheCanvasAsMarshalCanvasDoes) {
  // With ids used once the editor also keeps the texts' order from one write to the next;
  // a second node and edge of an id already used, as an old document may hold, stops that.
  for (bool repeatedIds : {true, false}) {
    SCOPED_TRACE(repeatedIds ? "repeated ids" : "ids used once");
    Canvas c = editorFixture();
    // The repeated entries go in before the editor is made, because its index stays true only if
    // later list changes pass through it.
    if (repeatedIds) {
      c.Nodes.push_back(node("a", "audio"));
      c.Edges.push_back({"e1", "c", "b", "", "", "", "user", ""});
    }
    Editor e(c);
    // ASSERT inside the lambda returns from the lambda alone, so the test goes on after a failed
    // comparison.
    auto same = [&] {
      auto kept = e.Marshal();
      auto whole = MarshalCanvas(c);
      ASSERT_TRUE(kept && whole);
      EXPECT_EQ(*kept, *whole);
      // The row's text is the same document with white space between its parts.
      auto row = e.RowText();
      ASSERT_TRUE(row) << row.error().what();
      EXPECT_EQ(withoutSpacesOutsideStrings(*row), *whole);
      auto back = UnmarshalCanvas(*row), viaWhole = UnmarshalCanvas(*whole);
      ASSERT_TRUE(back && *back && viaWhole && *viaWhole) << *row;
      EXPECT_EQ(**back, **viaWhole);
    };
    // This first write fills the kept texts; without it the first patch would find none and a text
    // left stale by it would go unnoticed.
    same();
    // The lists build on each other: e2 has to outlast the removal of a to be removed in the
    // third, and the fourth updates the z that the third added.
    const std::vector<std::vector<Op>> patches = {
        {op(R"({"type":"update_node","node_id":"a","fields":{"prompt":"<q>"}})"),
         op(R"({"type":"move_node","node_id":"c","position":{"x":5.5,"y":-6}})")},
        {op(R"({"type":"remove_node","node_id":"a"})")},
        {op(R"({"type":"add_node","node":{"id":"z","type":"image"}})"),
         op(R"({"type":"add_edge","edge":{"id":"e9","source":"z","target":"c"}})"),
         op(R"({"type":"remove_edge","edge_id":"e2"})")},
        {op(R"({"type":"remove_node","node_id":"b"})"), op(R"({"type":"update_node","node_id":"z","fields":{"x":1}})")},
    };
    for (const auto& p : patches) {
      ASSERT_TRUE(e.Apply(p, kAgent, 20));
      // Makes this state the point to which the Rollback after the refused list returns.
      e.Commit();
      same();
    }
    // Removing c a second time fails after y was added and c with its edges removed, so Rollback
    // has to restore the lists and leave kept texts that match them.
    ASSERT_FALSE(e.Apply({op(R"({"type":"add_node","node":{"id":"y","type":"text"}})"),
                          op(R"({"type":"remove_node","node_id":"c"})"), op(R"({"type":"remove_node","node_id":"c"})")},
                         kAgent, 30));
    e.Rollback();
    same();
    // A value that cannot be written fails as MarshalCanvas fails.
    ASSERT_TRUE(e.Apply({op(R"({"type":"add_node","node":{"id":"n","type":"image"}})")}, kAgent, 40));
    // The value is written past the editor, which works here because n was just added and has no
    // kept text yet. After a write the editor would reuse the old text and miss the change.
    c.Nodes.back().Position.X = std::nan("");
    auto bad = e.Marshal();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().what(), MarshalCanvas(c).error().what());
    auto badRow = e.RowText();
    ASSERT_FALSE(badRow);
    EXPECT_EQ(badRow.error().what(), MarshalCanvas(c).error().what());
  }
}

TEST(CanvasEditor, TheRowTextKeepsItsLengthAndEveryOtherNodeInPlaceWhileAnEditFits) {
  Canvas base = NewCanvas("c", 1);
  std::vector<Op> adds;
  for (int i = 0; i < 40; ++i)
    adds.push_back(
        op(sprintf(R"({"type":"add_node","node":{"id":"n%d","type":"image","data":{"prompt":"take %d"}}})", i, i)));
  ASSERT_TRUE(applyOps(base, adds, kAgent, 1));

  struct Case {
    std::string name;
    std::vector<Op> ops;
    bool inPlace;  // the text keeps its length and only the edited node's bytes change
  };
  const std::vector<Case> cases = {
      {"a longer prompt", {op(R"({"type":"update_node","node_id":"n17","fields":{"prompt":"take 1777"}})")}, true},
      {"a shorter prompt", {op(R"({"type":"update_node","node_id":"n17","fields":{"prompt":"t"}})")}, true},
      {"a move", {op(R"({"type":"move_node","node_id":"n3","position":{"x":12.5,"y":-3}})")}, true},
      {"the first node", {op(R"({"type":"update_node","node_id":"n0","fields":{"prompt":"first"}})")}, true},
      {"a prompt that outgrows its room",
       {op(R"({"type":"update_node","node_id":"n20","fields":{"prompt":")" + std::string(400, 'x') + R"("}})")},
       false},
      {"a removal", {op(R"({"type":"remove_node","node_id":"n0"})")}, false},
      {"an added node", {op(R"({"type":"add_node","node":{"id":"z","type":"text"}})")}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case starts from its own copy and a new editor, so no layout carries over from the
    // case before.
    Canvas c = base;
    Editor e(c);
    auto first = e.RowText();
    ASSERT_TRUE(first);
    // The view is valid only until the next Marshal or RowText call, so the first layout is copied
    // for the later comparisons.
    const std::string before(*first);
    for (int round = 0; round < 2; ++round) {
      // The second round writes the edit over the text the first one left.
      ASSERT_TRUE(e.Apply(tc.ops, kAgent, 2 + round));
      e.Commit();
      auto row = e.RowText();
      ASSERT_TRUE(row);
      if (tc.inPlace) {
        EXPECT_EQ(row->size(), before.size());
        // Blocks of a database page's kind, small enough that the canvas spans dozens: the
        // node's own, and those of the revision and update time at the two ends.
        constexpr size_t kBlock = 256;
        // Both rounds are compared with the first layout, not with each other. A node's text may
        // cross a block border and then counts twice, which with one block at each end makes four.
        int changed = 0;
        for (size_t at = 0; at < before.size(); at += kBlock)
          changed += before.compare(at, kBlock, row->substr(at, kBlock)) != 0;
        EXPECT_LE(changed, 4) << "of " << before.size() / kBlock;
      }
      auto back = UnmarshalCanvas(*row), viaWhole = UnmarshalCanvas(*MarshalCanvas(c));
      ASSERT_TRUE(back && *back && viaWhole && *viaWhole);
      EXPECT_EQ(**back, **viaWhole);
      EXPECT_EQ(withoutSpacesOutsideStrings(*row), *MarshalCanvas(c));
      // These two cannot run twice: n0 would no longer exist and z would already be there, so
      // Apply would fail in the second round.
      if (tc.name == "a removal" || tc.name == "an added node") break;
    }
  }
}

}  // namespace corvanta::canvas
