// The reference media resolver: turns a node's explicit reference items and the media
// nodes connected to it into remote URLs the backend can download. Local files are
// uploaded through the upload mapping (assetref), subject to LocalFiles; a generated
// result cached on this machine is uploaded again from the cache when its remote URL no
// longer answers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/canvasagent/canvas/model.h"
#include "internal/canvasref/local_files.h"
#include "internal/canvasref/media.h"
#include "internal/localasset/manager.h"

namespace corvanta::canvasref {

// The resolved URLs, each list in reference order.
struct Refs {
  std::vector<std::string> Images;
  std::vector<std::string> Videos;
  std::vector<std::string> Audios;
};

// The local cache of generated media, by (kind, task id, result index).
class Localizer {
 public:
  virtual ~Localizer() = default;
  // Downloads the entry now, then looks it up (blocks for the download).
  virtual Result<localasset::Result> Fetch(const std::string& kind, int64_t task_id, int seq) = 0;
  // Only looks the entry up; none when the cache has no entry.
  virtual Result<std::optional<localasset::Result>> Resolve(const std::string& kind, int64_t task_id, int seq) = 0;
};

// (local path, remote URL) → a live remote URL, as assetref::EnsureRemote.
using EnsureRemoteFn = std::function<Result<std::string>(const std::string&, const std::string&)>;

// Stateless apart from its collaborators: safe to call from many threads at once. Uploads
// and liveness probes run one after another on the caller's thread.
class Resolver {
 public:
  // A null localizer finds nothing in the cache; null local files refuse every local file
  // but the cache's own copies; an empty ensure_remote means the process-wide mapping.
  Resolver(std::shared_ptr<Localizer> localizer, std::shared_ptr<LocalFiles> local_files,
           EnsureRemoteFn ensure_remote = {});

  // Explicit items first (node items reorder connected nodes and never reach others), then
  // the remaining connected image, video and panorama nodes in edge order; only `kinds`
  // are taken. The first unusable reference ends it with "上游节点 %s 的参考素材不可用: %w"
  // or "参考素材「%s」不可用: %w" and empty lists.
  Result<Refs> Resolve(const canvas::Canvas& c, const std::string& node_id, const std::vector<Media>& media,
                       const std::vector<std::string>& kinds) const;

  // The live remote URL of one node's media; empty without media.
  Result<std::string> Node(const canvas::Node& n) const;

  // The node's generated result as a local cached file, without downloading; empty when none.
  std::string CachedCopy(const canvas::Node& n) const { return copyOf(n, false); }

  const std::shared_ptr<LocalFiles>& localFiles() const { return localFiles_; }

 private:
  std::string copyOf(const canvas::Node& n, bool force) const;
  // `trusted` marks a path of the program's own cache, which needs no permission.
  Result<std::string> remoteOf(const std::string& local, const std::string& remote, bool trusted) const;

  std::shared_ptr<Localizer> localizer_;
  std::shared_ptr<LocalFiles> localFiles_;
  EnsureRemoteFn ensureRemote_;
};

}  // namespace corvanta::canvasref
