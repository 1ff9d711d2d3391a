// What the generation tools share: their answer records, the readers of node data, the
// canvas frame of the per-kind tools and the registry entry of the group "gen".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/apiclient/client.h"
#include "internal/canvasagent/canvas/store.h"
#include "internal/canvasagent/runctx/runctx.h"
#include "internal/canvasagent/tool/registry.h"

namespace corvanta::gentools {

// One input of a generation node.
struct RefItem {
  std::string Source;  // "edge" for a wired node; from the node's reference list otherwise
  std::string NodeID;
  std::string URL;
  std::string Name;
  std::string Kind;
};
inline auto json_fields(const RefItem*) {
  return json::fields(json::field(&RefItem::Source, "source"), json::field(&RefItem::NodeID, "node_id"),
                      json::field(&RefItem::URL, "url"), json::field(&RefItem::Name, "name").omitempty(),
                      json::field(&RefItem::Kind, "kind"));
}

// The answer of a tool that changed a node.
struct WriteOut {
  int64_t Revision = 0;
  std::string NodeID;
  std::string Message;
};
inline auto json_fields(const WriteOut*) {
  return json::fields(json::field(&WriteOut::Revision, "revision"), json::field(&WriteOut::NodeID, "node_id"),
                      json::field(&WriteOut::Message, "message"));
}

// Readers of a node's data: the value of the kind asked for, else the zero value.
std::string DataStr(const canvas::Node& n, std::string_view key);
int64_t DataInt(const canvas::Node& n, std::string_view key);
// Any stored number, integers included (a whole rate such as 1 is stored as an integer).
double DataFloat(const canvas::Node& n, std::string_view key);
bool DataBool(const canvas::Node& n, std::string_view key);

// The registry entry of a generation tool.
canvastools::Entry GenEntry(agent::tool::FuncToolPtr tool, std::string display_name);

inline constexpr const char* kNoRunContext = "缺少会话上下文,无法定位画布";
// "该生成能力尚未接入,请改用已接入的能力或告知用户".
const Error& ErrGenUnavailable();

struct Loaded {
  canvas::Canvas c;
  runctx::RunContext rc;
};

// The canvas frame of the per-kind tools.
class KindTools {
 public:
  KindTools(std::shared_ptr<canvas::Store> store, std::shared_ptr<apiclient::Client> client, std::string type)
      : store_(std::move(store)), client_(std::move(client)), type_(std::move(type)) {}

 protected:
  Result<Loaded> snapshot(const Context& ctx) const;
  // The node of this kind, or "节点 %s 不存在" / "节点 %s 不是 %s 类型".
  Result<const canvas::Node*> find(const canvas::Canvas& c, const std::string& id) const;
  // The nodes wired into the node, one per edge in edge order, as inputs of the given kind
  // when their type is one of `types`.
  std::vector<RefItem> incoming(const canvas::Canvas& c, const canvas::Node& n, const std::vector<std::string>& types,
                                const std::string& kind) const;
  // The node's reference list ("ref_media").
  static std::vector<RefItem> referenced(const canvas::Node& n);
  // One update_node patch on the node; the revision of the accepted patch.
  Result<int64_t> updateNode(const Context& ctx, const std::string& id, json::Value fields) const;
  // "节点未设置模型,请先用 %s 设置模型".
  static Error noModel(const char* tool);

  std::shared_ptr<canvas::Store> store_;
  std::shared_ptr<apiclient::Client> client_;
  std::string type_;
};

}  // namespace corvanta::gentools
