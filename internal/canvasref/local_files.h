// Which local files a generation may upload to the backend. A model edits node data and
// could name any file of this computer as reference media; only media files (by the image,
// video and audio extensions the canvas accepts) that lie under the program's own media
// folders, or that the user placed (through the UI, a media pick or the local-media tool),
// leave the machine.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/canvasagent/canvas/patch.h"

namespace corvanta::canvasref {

// "image", "video" or "audio" by the lower-cased extension of the last path element, or
// empty for any other extension.
std::string LocalMediaKind(std::string_view path);

// Thread-safe; every method may be called from any thread and none blocks for long (they
// read file status, and Check may ask about earlier runs). `placed_earlier` is called on
// Check's thread, never under the lock.
class LocalFiles {
 public:
  // Whether the user placed a path in an earlier run (the patches the user sent are kept).
  using PlacedEarlier = std::function<bool(const std::string& path)>;

  // Files below these folders may always be uploaded (empty entries are ignored).
  explicit LocalFiles(std::vector<std::string> allowed_folders = {}, PlacedEarlier placed_earlier = {});

  // Records a file the user placed on the canvas. Paths that are not local are ignored.
  void Place(std::string_view path);
  // Records every local path a user patch puts into node data (added nodes and updated
  // fields, nested reference items included). Patches of other origins are ignored.
  void PlacePatch(const canvas::Patch& p);

  // The resolved path to upload, or "不允许上传该本地文件：%s" (the path as given) for a
  // path with a control character, a missing file or one that is not regular, an
  // extension outside the media sets, or a file neither placed nor below an allowed folder.
  Result<std::string> Check(std::string_view path) const;

  // What a placed file was when the user placed it: the path it resolved to then and which
  // file it was there (device and inode), so that a file put in its place since, by a link, a
  // moved folder or a hard link, is told from it.
  struct Placed {
    std::string resolved;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  // The placement of `path` (a path as placed, or the path one resolved to then); none when it
  // was never placed. A placement whose file could not be read when it was placed (one of an
  // earlier run of the program, or a file not there yet) is known by what the path names the
  // first time it is asked for.
  std::optional<Placed> Placement(std::string_view path) const;

 private:
  std::vector<std::string> allowed_;  // resolved when made
  PlacedEarlier placedEarlier_;
  mutable std::mutex mu_;  // guards placed_
  // Cleaned absolute paths and, when the file exists, their resolved form, each with what the
  // file was when placed (none: it could not be read then); Check and Placement add the
  // placements they learn of from earlier runs.
  mutable std::map<std::string, std::optional<Placed>> placed_;
  // Records `clean` as placed, with what it names now.
  void record(const std::string& clean) const;
};

}  // namespace corvanta::canvasref
