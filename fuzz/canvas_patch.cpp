// The canvas patch language: outside ops text (as the assistant's tools and the UI send it)
// is decoded, checked and applied to a small canvas; the normalised ops written and read back
// are the same ops, and replaying them on the starting canvas gives the same nodes and edges.
#include <cstdint>
#include <cstdlib>

#include "internal/canvasagent/canvas/patch.h"

using namespace corvanta;
using namespace corvanta::canvas;

namespace {

Canvas start() {
  Canvas c = NewCanvas("c", 1);
  for (const char* id : {"n1", "n2"}) {
    Node n;
    n.ID = id;
    n.Type = "image";
    n.Data = json::Value::object({{"prompt", "p"}});
    c.Nodes.push_back(n);
  }
  Edge e;
  e.ID = "e1";
  e.Source = "n1";
  e.Target = "n2";
  c.Edges.push_back(e);
  return c;
}

std::vector<Node> without_update_times(std::vector<Node> nodes) {
  for (auto& n : nodes) n.Meta.UpdatedAt = 0;
  return nodes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ops = UnmarshalOps(text);
  if (!ops) return 0;
  auto text2 = MarshalOps(*ops);
  if (!text2) return 0;  // a value with no JSON form
  auto ops2 = UnmarshalOps(*text2);
  if (!ops2) std::abort();
  if (MarshalOps(*ops2).value_or("") != *text2) std::abort();

  Patch p;
  p.Ops = *ops;
  (void)Validate(p);
  const Canvas before = start();
  Canvas applied = before;
  auto normalised = detail::applyOps(applied, *ops, Source{"agent", "s", "c"}, 1000);
  if (!normalised) return 0;
  auto recorded_text = MarshalOps(*normalised);
  if (!recorded_text) std::abort();
  auto recorded = UnmarshalOps(*recorded_text);
  if (!recorded) std::abort();
  Canvas replayed = before;
  if (!Replay(replayed, *recorded, "agent", "s")) std::abort();
  if (without_update_times(replayed.Nodes) != without_update_times(applied.Nodes)) std::abort();
  if (replayed.Edges != applied.Edges) std::abort();
  return 0;
}
