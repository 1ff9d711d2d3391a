// Reference media of a generation node: the explicit items kept in the node's data under
// "ref_media" (or passed with a submission), their clean-up and their JSON form.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "internal/canvasagent/canvas/model.h"

namespace corvanta::canvasref {

// One explicit reference: either a node of the canvas (NodeID) or media of its own (URL
// and/or LocalPath, with Kind "image", "video" or "audio").
struct Media {
  std::string NodeID;
  std::string Kind;
  std::string URL;
  std::string LocalPath;
  std::string Name;  // a display label
  bool operator==(const Media&) const = default;
};
inline auto json_fields(const Media*) {
  return json::fields(json::field(&Media::NodeID, "node_id").omitempty(), json::field(&Media::Kind, "kind"),
                      json::field(&Media::URL, "url").omitempty(),
                      json::field(&Media::LocalPath, "local_path").omitempty(),
                      json::field(&Media::Name, "name").omitempty());
}

// The cleaned list: node items keep only their trimmed id and kind; other items keep
// trimmed URL and local path and survive only with an exact "image", "video" or "audio"
// kind and a URL or a local path.
std::vector<Media> Normalize(const std::vector<Media>& list);

// The normalised items stored under the node's "ref_media"; empty for a missing node, a
// missing or null entry, and for an entry of any other shape than an array of objects
// with text fields.
std::vector<Media> MediaOf(const canvas::Node* node);

// The normalised list as node data: an array of objects, or null when nothing survives.
json::Value Value(const std::vector<Media>& list);

// True for "image", "video" and "audio" exactly.
bool validKind(const std::string& kind);

}  // namespace corvanta::canvasref
