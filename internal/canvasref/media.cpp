/*
 * Reads reference items out of node data, cleans them and turns them back into JSON. Reading and
 * writing both pass through Normalize, so one set of rules holds in each direction. Order is kept
 * and duplicates are not removed.
 */
#include "internal/canvasref/media.h"

#include "base/utf8.h"

namespace corvanta::canvasref {

bool validKind(const std::string& kind) { return kind == "image" || kind == "video" || kind == "audio"; }

std::vector<Media> Normalize(const std::vector<Media>& list) {
  std::vector<Media> out;
  for (const Media& in : list) {
    Media m;
    m.NodeID = std::string(utf8::trim_space(in.NodeID));
    m.Kind = std::string(utf8::trim_space(in.Kind));
    // Node items leave here, before URL, path and name are copied, and their kind is not checked.
    if (!m.NodeID.empty()) {
      out.push_back(std::move(m));
      continue;
    }
    m.URL = std::string(utf8::trim_space(in.URL));
    m.LocalPath = std::string(utf8::trim_space(in.LocalPath));
    m.Name = in.Name;
    if (validKind(m.Kind) && (!m.URL.empty() || !m.LocalPath.empty())) out.push_back(std::move(m));
  }
  return out;
}

std::vector<Media> MediaOf(const canvas::Node* node) {
  if (!node || !node->Data.is_object()) return {};
  const json::Value* v = node->Data.find("ref_media");
  if (!v || v->is_null() || !v->is_array()) return {};
  std::vector<Media> list;
  for (const json::Value& item : v->as_array()) {
    // One item of the wrong shape discards the whole list, including the items already read.
    if (!item.is_object()) return {};
    Media m;
    for (const auto& [key, val] : item.as_object()) {
      std::string* dst = key == "node_id"      ? &m.NodeID
                         : key == "kind"       ? &m.Kind
                         : key == "url"        ? &m.URL
                         : key == "local_path" ? &m.LocalPath
                         : key == "name"       ? &m.Name
                                               : nullptr;
      if (!dst || val.is_null()) continue;  // other keys are ignored; null reads as absent
      if (!val.is_string()) return {};
      *dst = val.as_string();
    }
    list.push_back(std::move(m));
  }
  return Normalize(list);
}

json::Value Value(const std::vector<Media>& list) {
  auto kept = Normalize(list);
  // Null rather than an empty array stands for no references, and MediaOf reads null as an empty
  // list.
  if (kept.empty()) return nullptr;
  return json::to_value(kept);
}

}  // namespace corvanta::canvasref
