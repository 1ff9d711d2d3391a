/*
 * Reads typed values out of a node's JSON data, collects a node's inputs, and writes node fields
 * back as a patch. A write goes through three steps in order: snapshot takes the canvas and
 * project ids from the run context and loads the canvas, find checks that the node exists and has
 * the tool's type, and the patch is then submitted against the revision just loaded. Errors of the
 * store are handed back unchanged.
 */
#include "internal/canvasagent/tool/gentool/common.h"

#include <algorithm>

#include "base/gofmt.h"
#include "internal/canvasagent/canvas/patch.h"

namespace corvanta::gentools {

namespace {
// Data that is not a JSON object gives null, which the string, float and bool readers treat like
// an absent key.
const json::Value* dataOf(const canvas::Node& n, std::string_view key) {
  return n.Data.is_object() ? n.Data.find(key) : nullptr;
}
}  // namespace

std::string DataStr(const canvas::Node& n, std::string_view key) {
  const json::Value* v = dataOf(n, key);
  return v && v->is_string() ? v->as_string() : std::string();
}

int64_t DataInt(const canvas::Node& n, std::string_view key) { return canvas::DataInt(n.Data, key); }

double DataFloat(const canvas::Node& n, std::string_view key) {
  const json::Value* v = dataOf(n, key);
  return v && v->is_number() ? v->as_double() : 0;
}

bool DataBool(const canvas::Node& n, std::string_view key) {
  const json::Value* v = dataOf(n, key);
  return v && v->is_bool() && v->as_bool();
}

canvastools::Entry GenEntry(agent::tool::FuncToolPtr tool, std::string display_name) {
  return canvastools::Entry{std::move(tool), std::move(display_name), false, "gen"};
}

const Error& ErrGenUnavailable() {
  static const Error e = Error::sentinel("该生成能力尚未接入,请改用已接入的能力或告知用户");
  return e;
}

Result<Loaded> KindTools::snapshot(const Context& ctx) const {
  auto f = runctx::From(ctx);
  // Without a run context there is no canvas id to load by, so the store is not asked at all.
  if (!f.ok) return fail(Error(kNoRunContext));
  auto c = store_->Load(f.rc.CanvasID, f.rc.ProjectID);
  if (!c) return fail(c.error());
  return Loaded{std::move(*c), f.rc};
}

// The pointer is obtained from `c`, so the canvas must outlive its use.
Result<const canvas::Node*> KindTools::find(const canvas::Canvas& c, const std::string& id) const {
  const canvas::Node* n = c.FindNode(id);
  if (!n) return fail(Error(sprintf("节点 %s 不存在", id)));
  if (n->Type != type_) return fail(Error(sprintf("节点 %s 不是 %s 类型", id, type_)));
  return n;
}

std::vector<RefItem> KindTools::incoming(const canvas::Canvas& c, const canvas::Node& n,
                                         const std::vector<std::string>& types, const std::string& kind) const {
  std::vector<RefItem> out;
  for (const auto& e : c.Edges) {
    // Nothing is merged: two edges from the same source give two items. An edge whose source is
    // not on the canvas, or is of another type, is skipped.
    if (e.Target != n.ID) continue;
    const canvas::Node* up = c.FindNode(e.Source);
    if (!up || std::find(types.begin(), types.end(), up->Type) == types.end()) continue;
    out.push_back({"edge", up->ID, DataStr(*up, "url"), DataStr(*up, "name"), kind});
  }
  return out;
}

// A list that is absent or no array gives no items, and entries that are no objects are skipped. A
// field that is absent or no string becomes "", so an entry stored without "source" is still
// reported.
std::vector<RefItem> KindTools::referenced(const canvas::Node& n) {
  std::vector<RefItem> out;
  const json::Value* list = n.Data.is_object() ? n.Data.find("ref_media") : nullptr;
  if (!list || !list->is_array()) return out;
  for (const auto& item : list->as_array()) {
    if (!item.is_object()) continue;
    auto str = [&](const char* k) {
      const json::Value* v = item.find(k);
      return v && v->is_string() ? v->as_string() : std::string();
    };
    out.push_back({str("source"), str("node_id"), str("url"), str("name"), str("kind")});
  }
  return out;
}

Result<int64_t> KindTools::updateNode(const Context& ctx, const std::string& id, json::Value fields) const {
  auto l = snapshot(ctx);
  if (!l) return fail(l.error());
  if (auto n = find(l->c, id); !n) return fail(n.error());
  canvas::Patch p;
  p.CanvasID = l->rc.CanvasID;
  // The revision loaded above tells the store what this write was based on; a write that lands
  // between the load and the submit can make the store refuse the patch.
  p.BaseRevision = l->c.Revision;
  canvas::Op op;
  op.Type = canvas::kOpUpdateNode;
  op.NodeID = id;
  op.Fields = std::move(fields);
  p.Ops = {std::move(op)};
  p.Source = {canvas::kOriginAgent, l->rc.SessionKey, ""};
  auto accepted = store_->Submit(p, l->rc.ProjectID);
  if (!accepted) return fail(accepted.error());
  return accepted->Revision;
}

Error KindTools::noModel(const char* tool) { return Error(sprintf("节点未设置模型,请先用 %s 设置模型", tool)); }

}  // namespace corvanta::gentools
