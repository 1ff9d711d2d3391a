/*
 * Pushes single events through a ShellSink and compares the emitted name and payload text with
 * literal expectations. Emitted supplies the sink's emit function and records what it is called
 * with, while ev builds the incoming event. One test walks a table of event types, the other
 * covers types without a translation and a sink without an emit function. Payloads are compared as
 * whole JSON texts with their keys in sorted order, so a renamed, added or dropped key fails.
 */
#include "internal/canvasagent/event/shell_sink.h"

#include <gtest/gtest.h>

namespace corvanta::event {
namespace {

// The function returned by fn() captures this, so an Emitted must stay in place and outlive the
// sink that holds the function.
struct Emitted {
  std::vector<std::pair<std::string, std::string>> got;  // name, payload JSON
  EmitFunc fn() {
    return [this](const std::string& name, const std::vector<json::Value>& payloads) {
      // A fatal assertion leaves only this lambda. A call with no payload or with two records
      // nothing, and the tests then see it as a missing entry in got.
      ASSERT_EQ(payloads.size(), 1u);
      got.emplace_back(name, payloads[0].dump());
    };
  }
};

// Timestamp is a constant that appears in none of the expected payloads, so a translation that let
// it through would break the text comparison.
ExecEvent ev(std::string type, std::string session, int64_t seq, Payload p) {
  ExecEvent e;
  e.Type = std::move(type);
  e.SessionKey = std::move(session);
  e.Seq = seq;
  e.Payload = std::move(p);
  e.Timestamp = 1234;
  return e;
}

TEST(ShellSink, TranslatesEveryEventWithItsKeys) {
  canvas::Patch patch;
  patch.CanvasID = "canvas-1";
  patch.BaseRevision = 2;
  patch.Source.Origin = "agent";
  struct Case {
    ExecEvent in;
    std::string name, payload;
  };
  // Seq reaches the output only for reasoning and delta; the seq of canvas_node_task is 1 from its
  // payload while the event's own is 0. Canvas events carry no session_key, except
  // canvas_media_pick, which takes "1:abc" from its payload and not from the event's empty key.
  std::vector<Case> cases{
      {ev("turn_start", "s", 0, TurnStartPayload{5, "auto"}), "agent:turn:start",
       R"({"mode":"auto","model_id":5,"session_key":"s"})"},
      {ev("reasoning", "s", 3, ReasoningPayload{"想"}), "agent:reasoning:delta",
       R"({"delta":"想","seq":3,"session_key":"s"})"},
      {ev("delta", "s", 7, DeltaPayload{"好的"}), "agent:stream:delta",
       R"({"delta":"好的","seq":7,"session_key":"s"})"},
      {ev("stream_end", "s", 0, {}), "agent:stream:end", R"({"session_key":"s"})"},
      {ev("error", "s", 0, ErrorPayload{"坏了"}), "agent:stream:error", R"({"error":"坏了","session_key":"s"})"},
      {ev("tool_preparing", "s", 0, ToolPreparingPayload{"c1", "canvas_add_node", 2}), "agent:tool:preparing",
       R"({"call_id":"c1","index":2,"name":"canvas_add_node","session_key":"s"})"},
      {ev("tool_start", "s", 0, ToolStartPayload{"c1", "canvas_add_node", json::Value::object({{"type", "image"}})}),
       "agent:tool:start",
       R"({"arguments":{"type":"image"},"call_id":"c1","name":"canvas_add_node","session_key":"s"})"},
      {ev("tool_end", "s", 0, ToolEndPayload{"c1", "canvas_add_node", "ok", ""}), "agent:tool:end",
       R"({"call_id":"c1","error":"","name":"canvas_add_node","result":"ok","session_key":"s"})"},
      {ev("todo_update", "s", 0, TodoUpdatePayload{json::Value::array({"a"}), "set"}), "agent:todo:update",
       R"({"action":"set","session_key":"s","todos":["a"]})"},
      {ev("permission_request", "s", 0,
          PermissionRequestPayload{"c2", "canvas_remove_node", "删除节点", json::Value::object(), "理由"}),
       "agent:permission:request",
       R"({"arguments":{},"call_id":"c2","display_name":"删除节点","reason":"理由","session_key":"s","tool_name":"canvas_remove_node"})"},
      {ev("permission_response", "s", 0, PermissionResponsePayload{"c2", true}), "agent:permission:response",
       R"({"allowed":true,"call_id":"c2","session_key":"s"})"},
      {ev("turn_end", "s", 0, TurnEndPayload{120, 1}), "agent:turn:end",
       R"({"latency_ms":120,"session_key":"s","tools_used":1})"},
      {ev("turn_end", "s", 0, {}), "agent:turn:end", R"({"latency_ms":0,"session_key":"s","tools_used":0})"},
      {ev("canvas_patch", "", 0, CanvasPatchPayload{patch}), "canvas:patch",
       json::Value::object({{"patch", json::to_value(patch)}}).dump()},
      {ev("canvas_reload", "", 0, CanvasReloadPayload{"canvas-1", 11, "restore"}), "canvas:reload",
       R"({"canvas_id":"canvas-1","reason":"restore","revision":11})"},
      {ev("canvas_node_task", "", 0, CanvasNodeTaskPayload{"canvas-1", "n1", 9, 1, "image", "running", 50, ""}),
       "canvas:node:task",
       R"({"canvas_id":"canvas-1","error":"","kind":"image","node_id":"n1","progress":50,"seq":1,"status":"running","task_id":9})"},
      {ev("canvas_media_pick", "", 0, CanvasMediaPickPayload{"r1", "1:abc", "canvas-1", "asset", {"image", "video"}}),
       "canvas:media:pick",
       R"({"canvas_id":"canvas-1","kinds":["image","video"],"request_id":"r1","session_key":"1:abc","source":"asset"})"},
      // A payload of the wrong record still gives the event, with zero values.
      {ev("delta", "s", 1, TurnEndPayload{5, 5}), "agent:stream:delta", R"({"delta":"","seq":1,"session_key":"s"})"},
  };
  for (const auto& c : cases) {
    Emitted out;
    ShellSink sink(out.fn());
    ASSERT_TRUE(sink.Deliver(c.in));
    // Exactly one emission is required, and stopping here keeps the got[0] reads below in range.
    ASSERT_EQ(out.got.size(), 1u) << c.in.Type;
    EXPECT_EQ(out.got[0].first, c.name);
    EXPECT_EQ(out.got[0].second, c.payload) << c.in.Type;
  }
}

TEST(ShellSink, UnknownEventsEmitNothingAndNeverFail) {
  Emitted out;
  auto sink = NewShellSink(out.fn());
  EXPECT_TRUE(sink->Deliver(ev("unknown", "s", 0, {})));
  EXPECT_TRUE(sink->Deliver(ev("", "", 0, {})));
  EXPECT_TRUE(out.got.empty());
  // A known type is used on purpose of coverage: an unknown one would return before the absent
  // emit function matters.
  EXPECT_TRUE(ShellSink(nullptr).Deliver(ev("delta", "s", 1, DeltaPayload{"x"})));
}

}  // namespace
}  // namespace corvanta::event
