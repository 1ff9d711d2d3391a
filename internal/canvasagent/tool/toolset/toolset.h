// The one tool registry of the canvas assistant's runtime, filled group by group in the
// order the model is offered the tools: canvas, gen, asset, todo, media.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/apiclient/client.h"
#include "internal/canvasagent/canvas/store.h"
#include "internal/canvasagent/tool/canvastool/canvastool.h"
#include "internal/canvasagent/tool/registry.h"
#include "internal/canvasgen/service.h"
#include "internal/canvasref/resolver.h"

namespace corvanta::toolset {

struct Deps {
  std::shared_ptr<canvas::Store> Store;
  std::shared_ptr<apiclient::Client> Client;        // may be absent
  std::shared_ptr<canvasgen::Service> Gen;          // may be absent
  std::shared_ptr<canvastools::Picker> Picker;      // may be absent: no canvas_pick_media
  std::shared_ptr<canvasref::Localizer> Localizer;  // may be absent: no asset_local_status
  std::string FFmpegPath, FFprobePath;              // as configured; empty: looked up on the search path
  std::map<std::string, std::string> OutputDirs;
  std::string TempDir;
};

struct Built {
  std::shared_ptr<canvastools::Registry> Registry;
  bool MediaReady = false;      // both programs found: the media tools exist
  std::string FFmpeg, FFprobe;  // the programs found, empty where not found
};

Built Build(const Deps& d);

// The folders the permission manager's path checker accepts: every non-empty output folder,
// then the temp folder when set.
std::vector<std::string> AllowedRoots(const std::map<std::string, std::string>& output_dirs,
                                      const std::string& temp_dir);

}  // namespace corvanta::toolset
