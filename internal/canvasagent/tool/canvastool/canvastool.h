// The canvas tool group: the function tools through which the assistant's model reads and
// edits the canvas of the session it works in. Every handler finds its canvas through the
// turn's run context, reads a private copy and writes at most one patch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/canvasagent/canvas/store.h"
#include "internal/canvasagent/tool/registry.h"

namespace corvanta::canvasref {
class LocalFiles;
}

namespace corvanta::canvastools {

// The answer of a tool that wrote (or would have written) one thing.
struct WriteOut {
  int64_t Revision = 0;
  std::string ID;
  std::string Message;
};
inline auto json_fields(const WriteOut*) {
  return json::fields(json::field(&WriteOut::Revision, "revision"), json::field(&WriteOut::ID, "id"),
                      json::field(&WriteOut::Message, "message"));
}

// The answer of a tool that wrote several things.
struct BatchOut {
  int64_t Revision = 0;
  std::vector<std::string> IDs;
  int Count = 0;
  std::string Message;
};
inline auto json_fields(const BatchOut*) {
  return json::fields(json::field(&BatchOut::Revision, "revision"), json::field(&BatchOut::IDs, "ids"),
                      json::field(&BatchOut::Count, "count"), json::field(&BatchOut::Message, "message"));
}

// One medium to place on the canvas.
struct PickedMedia {
  std::string Kind;  // the node type: "image", "video" or (local files) "audio"
  std::string URL;   // a remote URL or the absolute path of a local file
  std::string Name;
  std::string Cover;
  bool Local = false;  // a file on this computer that still has to be uploaded
};
inline auto json_fields(const PickedMedia*) {
  return json::fields(json::field(&PickedMedia::Kind, "kind"), json::field(&PickedMedia::URL, "url"),
                      json::field(&PickedMedia::Name, "name"), json::field(&PickedMedia::Cover, "cover"),
                      json::field(&PickedMedia::Local, "local"));
}

// Asks the user to choose media. Blocks until the choice, the end of the wait or of the run;
// an empty list means nothing was chosen.
class Picker {
 public:
  virtual ~Picker() = default;
  virtual Result<std::vector<PickedMedia>> Pick(const Context& ctx, const std::string& source,
                                                const std::vector<std::string>& kinds) = 0;
};

// Registers the group "canvas": 18 tools, and canvas_pick_media last when a picker is given.
// Local files the tools place are recorded with `local_files` (when given) as placed by the
// user's assistant, so a later generation may upload them.
void Register(Registry& r, std::shared_ptr<canvas::Store> store, std::shared_ptr<Picker> picker,
              std::shared_ptr<canvasref::LocalFiles> local_files);

// The error of a tool that has no run context with a canvas.
inline constexpr const char* kNoRunContext = "缺少会话上下文，无法定位画布";

}  // namespace corvanta::canvastools
