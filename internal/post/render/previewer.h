// Single still frames of a frame template (optionally over the clip and with motion
// subtitles) for live previews and stored preview pictures. Keeps its own browser of one
// tab, renders one preview at a time and caches PNGs under the post cache folder, keyed by
// a hash of everything that shapes the picture.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/post/render/engine.h"
#include "internal/post/render/scene.h"

namespace corvanta::post::render {

struct PreviewInput {
  const tpl::Descriptor* Template = nullptr;
  tpl::Params Params;
  int CanvasWidth = 0, CanvasHeight = 0;
  int VideoWidth = 0, VideoHeight = 0;
  int FPS = 0;
  double Duration = 0;
  std::string VideoPath;
  std::string BaseScenePath;
  std::optional<SubtitleSpec> Subtitle;
  double TimeSec = 0;
  std::string CacheDir;  // empty: no cache
};

// Every method may be called from any thread. Previews run one at a time: Preview blocks
// behind one under way and then for its own render (a cache hit only reads the file); Close
// and the destructor wait for a preview under way and for the browser to shut down;
// CachePath returns at once.
class Previewer {
 public:
  Previewer() = default;
  ~Previewer();
  // PNG bytes of the frame.
  Result<std::string> Preview(const Context& ctx, const PreviewInput& in);
  // Closes the browser; a later preview starts a new one.
  void Close();

  // The cache file of a request, empty without a cache folder (tests).
  static std::string CachePath(const PreviewInput& in);

 private:
  std::mutex mu_;  // held for a whole preview; guards pool_ and engine_
  std::unique_ptr<BrowserPool> pool_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace corvanta::post::render
