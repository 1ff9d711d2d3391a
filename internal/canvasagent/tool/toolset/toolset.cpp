/*
 * Assembles the assistant's tool registry from the program's services and reports which media
 * programs were found. Build hands one registry to the groups in turn, and the calls' order
 * becomes the order of the tools. The canvas and media groups share the generation service's
 * record of local files. AllowedRoots is independent of Build and only gathers folders.
 */
#include "internal/canvasagent/tool/toolset/toolset.h"

#include "internal/canvasagent/tool/assettool/assettool.h"
#include "internal/canvasagent/tool/gentool/gentool.h"
#include "internal/canvasagent/tool/mediatool/mediatool.h"
#include "internal/canvasagent/tool/todotool/todotool.h"

namespace corvanta::toolset {

Built Build(const Deps& d) {
  Built b;
  b.Registry = canvastools::NewRegistry();
  // Files the tools place are recorded where a generation checks what it may upload.
  std::shared_ptr<canvasref::LocalFiles> placed = d.Gen ? d.Gen->LocalFiles() : nullptr;
  canvastools::Register(*b.Registry, d.Store, d.Picker, placed);
  gentools::Register(*b.Registry, d.Store, d.Client, d.Gen);
  assettools::Register(*b.Registry, d.Client, d.Store, d.Localizer);
  todotool::Register(*b.Registry);
  auto tc = mediatool::Detect(d.FFmpegPath, d.FFprobePath);
  // Copied out whatever the media registration returns, so a caller can see which of the two
  // programs was found.
  b.FFmpeg = tc.FFmpeg;
  b.FFprobe = tc.FFprobe;
  mediatool::Deps md;
  md.Store = d.Store;
  md.Toolchain = tc;
  md.OutputDirs = d.OutputDirs;
  md.TempDir = d.TempDir;
  md.LocalFiles = placed;
  // Without a client there is no base address to add, and the list stays as it was.
  if (d.Client) md.TrustedOrigins = {d.Client->BaseURL()};
  b.MediaReady = mediatool::Register(*b.Registry, std::move(md));
  return b;
}

std::vector<std::string> AllowedRoots(const std::map<std::string, std::string>& output_dirs,
                                      const std::string& temp_dir) {
  std::vector<std::string> out;
  // The map is walked in key order, so the result does not depend on insertion; a folder listed
  // under two kinds appears twice.
  for (const auto& [kind, dir] : output_dirs)
    if (!dir.empty()) out.push_back(dir);
  if (!temp_dir.empty()) out.push_back(temp_dir);
  return out;
}

}  // namespace corvanta::toolset
