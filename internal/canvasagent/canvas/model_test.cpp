/*
 * Pins down how canvases are written to and read from JSON, and the rules for node sizes, node
 * tasks, numbers in node data, copies and new ids. Most cases build a Canvas or Node in memory and
 * compare exact text or values, so a change of key order, default or error wording shows up here.
 * The cases share no state beyond the parsing helper and can run in any order.
 */
#include "internal/canvasagent/canvas/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

namespace corvanta::canvas {
namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON; the callers pass
// literals.
json::Value obj(std::string_view text) { return *json::parse(text); }

// The whole text is compared, so key order counts, and an empty list must appear as [] instead of
// being left out.
TEST(CanvasModel, BlankCanvasWritesEveryListAndDefault) {
  auto text = MarshalCanvas(NewCanvas("c", 7));
  ASSERT_TRUE(text) << text.error().what();
  EXPECT_EQ(*text,
            R"({"schema_version":1,"canvas_id":"c","project_id":7,"revision":0,"nodes":[],"edges":[],)"
            R"("viewport":{"x":0,"y":0,"zoom":1},"groups":[],)"
            R"("settings":{"default_edge_type":"default","snap_grid":0,"show_background":true},"updated_at":0})");
}

TEST(CanvasModel, NodeJSONLeavesOutEmptyPartsAndSortsDataKeys) {
  Canvas c = NewCanvas("c", 1);
  Node a;
  a.ID = "a";
  a.Type = "image";
  a.Position = {1.5, -2};
  a.Status = "draft";
  a.Origin = "user";
  a.Meta = {10, 20, ""};
  c.Nodes.push_back(a);
  Node b = a;
  b.ID = "b";
  // Size is left out only when both sides are 0, so this half-set one is written; SizeOf still
  // answers with the image default, 280 × 280.
  b.Size = {0, 150};
  // Keys are out of order at both levels, so the expected text shows that sorting reaches nested
  // objects and that a null entry is kept.
  b.Data = obj(R"({"zeta":1,"alpha":{"y":2,"x":1},"mid":null})");
  b.SessionKey = "7:abc";
  b.TaskRef = TaskRef{42, 1, "image"};
  b.Error = "失败";
  b.Meta.AgentNote = "note";
  c.Nodes.push_back(b);
  auto text = MarshalCanvas(c);
  ASSERT_TRUE(text);
  // The fragment spans the whole node: "position" is followed directly by "status", and "origin"
  // by "meta", which proves the empty members between them are absent.
  EXPECT_NE(text->find(R"({"id":"a","type":"image","position":{"x":1.5,"y":-2},"status":"draft","origin":"user",)"
                       R"("meta":{"created_at":10,"updated_at":20}})"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find(R"("size":{"width":0,"height":150},"data":{"alpha":{"x":1,"y":2},"mid":null,"zeta":1},)"
                       R"("status":"draft","origin":"user","session_key":"7:abc",)"
                       R"("task_ref":{"task_id":42,"seq":1,"kind":"image"},"error":"失败",)"
                       R"("meta":{"created_at":10,"updated_at":20,"agent_note":"note"}})"),
            std::string::npos)
      << *text;

  auto back = UnmarshalCanvas(*text);
  ASSERT_TRUE(back && *back) << (back ? "" : back.error().what());
  // The text holds b's data keys sorted while c got them unsorted, so equality must not depend on
  // the order in which keys were given.
  EXPECT_EQ(**back, c);
  // One side not positive: the type's default size.
  EXPECT_EQ(SizeOf((*back)->Nodes[1]), (Size{280, 280}));
}

TEST(CanvasModel, SizesByType) {
  Node n;
  n.Type = "mystery";
  EXPECT_EQ(SizeOf(n), (Size{300, 220}));
  n.Type = "video";
  EXPECT_EQ(SizeOf(n), (Size{320, 200}));
  n.Size = {10, 20};
  EXPECT_EQ(SizeOf(n), (Size{10, 20}));
  EXPECT_EQ(SizeOfType("panorama"), (Size{360, 180}));
  EXPECT_EQ(TaskKindOfNodeType("tts"), "tts");
  // A panorama has its own default size but no task kind of its own, so it falls to "image".
  EXPECT_EQ(TaskKindOfNodeType("panorama"), "image");
}

TEST(CanvasModel, TaskRulesOfANode) {
  struct Case {
    std::string name, type, status, data;
    std::optional<TaskRef> ref;
    std::optional<TaskTarget> target, pending;
    std::optional<PendingSubmit> orphan;
  };
  // In each row the pending task is either the target or none, and an orphan appears only where
  // there is no target. In the second row the reference has task id 0, so its seq 5 and kind
  // "image" are ignored too: data gives 17 and 2, and the node type gives "video".
  const std::vector<Case> cases = {
      {"task ref without kind takes the type's", "video", "running", "{}", TaskRef{42, 1, ""},
       TaskTarget{42, 1, "video"}, TaskTarget{42, 1, "video"}, std::nullopt},
      {"data task_id and result_seq as floats", "video", "running", R"({"task_id":17.0,"result_seq":2.0})",
       TaskRef{0, 5, "image"}, TaskTarget{17, 2, "video"}, TaskTarget{17, 2, "video"}, std::nullopt},
      {"integers in data read the same", "asr", "queued", R"({"task_id":17,"result_seq":2})", std::nullopt,
       TaskTarget{17, 2, "asr"}, TaskTarget{17, 2, "asr"}, std::nullopt},
      {"done never waits", "image", "done", R"({"task_id":3})", std::nullopt, TaskTarget{3, 0, "image"}, std::nullopt,
       std::nullopt},
      {"an empty url is no result", "image", "running", R"({"task_id":3,"url":""})", std::nullopt,
       TaskTarget{3, 0, "image"}, TaskTarget{3, 0, "image"}, std::nullopt},
      {"a url is a result", "image", "running", R"({"task_id":3,"url":"http://x/y.png"})", std::nullopt,
       TaskTarget{3, 0, "image"}, std::nullopt, std::nullopt},
      {"a task id given as text is no number", "image", "running", R"({"task_id":"12"})", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
      {"cut-off submit", "image", "queued", R"({"submit_pending":{"kind":"image","at":900}})", std::nullopt,
       std::nullopt, std::nullopt, PendingSubmit{"image", 900}},
      {"cut-off submit with a task id is not orphaned", "image", "queued",
       R"({"task_id":5,"submit_pending":{"kind":"image","at":900}})", std::nullopt, TaskTarget{5, 0, "image"},
       TaskTarget{5, 0, "image"}, std::nullopt},
      {"null submit_pending", "image", "running", R"({"submit_pending":null})", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
      {"empty kind", "image", "running", R"({"submit_pending":{"kind":"","at":1}})", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
      {"a draft is never orphaned", "image", "draft", R"({"submit_pending":{"kind":"image","at":1}})", std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
      {"at that is not a number is 0", "video", "running", R"({"submit_pending":{"kind":"video","at":"x"}})",
       std::nullopt, std::nullopt, std::nullopt, PendingSubmit{"video", 0}},
  };
  for (const auto& c : cases) {
    // All rows share the same three expectations, so the row's name is what tells a failure apart.
    SCOPED_TRACE(c.name);
    Node n;
    n.Type = c.type;
    n.Status = c.status;
    n.Data = obj(c.data);
    n.TaskRef = c.ref;
    EXPECT_EQ(n.TaskTarget(), c.target);
    EXPECT_EQ(n.PendingTask(), c.pending);
    EXPECT_EQ(n.OrphanSubmit(), c.orphan);
  }
}

TEST(CanvasModel, NumbersAreReadAsFloatsWhateverTheirLiteral) {
  using detail::toFloat;
  json::Value three(3);
  EXPECT_EQ(toFloat(&three), 3.0);
  json::Value twelve("12");
  EXPECT_EQ(toFloat(&twelve), std::nullopt);
  json::Value null;
  EXPECT_EQ(toFloat(&null), std::nullopt);
  EXPECT_EQ(toFloat(nullptr), std::nullopt);
  json::Value huge = json::Value::number_literal("1e400");  // out of range: not a number we can use
  EXPECT_EQ(toFloat(&huge), std::nullopt);

  // Truncation takes -2.7 to -2, where rounding down would give -3. The value of "b" is 2^53 + 1,
  // which a double cannot hold: read through one it would become 9007199254740992, so integers
  // need an exact path.
  json::Value data = obj(R"({"a":-2.7,"b":9007199254740993,"c":true,"d":1e3})");
  EXPECT_EQ(DataInt(data, "a"), -2);
  EXPECT_EQ(DataInt(data, "b"), 9007199254740993);
  EXPECT_EQ(DataInt(data, "c"), 0);
  EXPECT_EQ(DataInt(data, "d"), 1000);
  EXPECT_EQ(DataInt(data, "missing"), 0);
  EXPECT_EQ(DataInt(json::Value(), "a"), 0);
}

TEST(CanvasModel, CloneIsIndependent) {
  Canvas c = NewCanvas("c", 1);
  Node n;
  n.ID = "n";
  n.Type = "text";
  n.Data = obj(R"({"prompt":"a","nested":{"k":1}})");
  c.Nodes.push_back(n);
  c.Groups.push_back({"g", "G", {"n"}, ""});
  Canvas copy = c.Clone();
  // Both edits reach below the top level, into a data value and a group's id list, where storage
  // shared with the original would show.
  copy.FindNode("n")->Data.set("prompt", "b");
  copy.Groups[0].NodeIDs.push_back("m");
  EXPECT_EQ(c.FindNode("n")->Data.get_string("prompt"), "a");
  EXPECT_EQ(c.Groups[0].NodeIDs.size(), 1u);
  EXPECT_EQ(c.FindNode("x"), nullptr);
  // "n" is a node's id here, so an edge look-up must not find it.
  EXPECT_EQ(c.FindEdge("n"), nullptr);
}

TEST(CanvasModel, ReadingAndWritingFailures) {
  auto none = UnmarshalCanvas("");
  // Empty text is a success that holds no canvas, so the result and the optional inside it are
  // checked separately.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto bad = UnmarshalCanvas("{not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().what().starts_with("解析画布失败: ")) << bad.error().what();
  // The added prefix must not hide the cause: callers can still test for a syntax error.
  EXPECT_TRUE(bad.error().is(json::ErrSyntax()));

  // Well-formed JSON of the wrong kind: the message gives the member path without the node's
  // index.
  auto wrong_data = UnmarshalCanvas(R"({"nodes":[{"id":"a","data":[1]}]})");
  ASSERT_FALSE(wrong_data);
  EXPECT_EQ(wrong_data.error().what(), "解析画布失败: 字段 nodes.data 应为对象，实际是数组");

  // Missing keys stay at zero; unknown keys are ignored.
  auto sparse = UnmarshalCanvas(R"({"canvas_id":"x","extra":1})");
  ASSERT_TRUE(sparse && *sparse);
  EXPECT_EQ((*sparse)->CanvasID, "x");
  EXPECT_EQ((*sparse)->SchemaVersion, 0);

  // A number that cannot be written is refused, never written as null.
  for (double bad_value : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Canvas c = NewCanvas("c", 1);
    Node n;
    n.ID = "n";
    n.Type = "image";
    n.Position = {bad_value, 0};
    c.Nodes.push_back(n);
    auto text = MarshalCanvas(c);
    ASSERT_FALSE(text);
    EXPECT_TRUE(text.error().what().starts_with("序列化画布失败: json: unsupported value: ")) << text.error().what();
  }
}

TEST(CanvasModel, NewIDsAreFreshHex) {
  std::string a = NewID("node"), b = NewID("node");
  // The match covers the whole id, so the longer time-based fallback form would fail here. Six
  // random bytes give 2^48 values, which makes an accidental repeat in the next check negligible.
  EXPECT_TRUE(std::regex_match(a, std::regex("node-[0-9a-f]{12}"))) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace corvanta::canvas
