// The desktop half of a material parse: the sound track as a small MP3, the picture cut
// into shrunk 180-second pieces, every file uploaded to object storage (at most three at
// once, five attempts each), then the list of pieces submitted to the backend. The work
// folder lives only as long as one run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/apiclient/client.h"

namespace corvanta::material {

struct PreparedPiece {
  std::string path;
  double start = 0;  // seconds within the material
  double end = 0;
};

struct PrepareResult {
  std::vector<PreparedPiece> VideoSegments;
  std::string AudioPath;  // empty when the material has no sound
  std::string WorkDir;
};

// (stage, percentage, message); called on the thread that runs RunParse.
using ParseProgress = std::function<void(const std::string& stage, int progress, const std::string& message)>;

// Prepares, uploads and submits one material. Blocks; `ctx` cuts through every step. The
// work folder is gone when it returns.
Result<void> RunParse(const Context& ctx, const std::shared_ptr<apiclient::Client>& client, int64_t id,
                      const ParseProgress& progress);

// Probe, work folder, audio and pieces of the file at `path`. On failure nothing is left.
Result<PrepareResult> PrepareParse(const Context& ctx, const std::string& path, int64_t id);

// Uploads one file and answers its object's address.
using UploadFn = std::function<Result<std::string>(const Context&, const std::string& path)>;

// Uploads `paths` with at most `parallelism` at once; the first failure cancels the rest.
// Answers the addresses in input order.
Result<std::vector<std::string>> uploadAll(const Context& ctx, const UploadFn& upload,
                                           const std::vector<std::string>& paths, int parallelism);

// Uploads to object storage under a fresh policy of `kind` ("video" or "audio") per attempt.
class ossUploader {
 public:
  ossUploader(std::shared_ptr<apiclient::Client> client, std::string kind, int64_t materialID)
      : client_(std::move(client)), kind_(std::move(kind)), materialID_(materialID) {}
  // Five attempts, waiting 1, 2, 3 and 4 s between them.
  Result<std::string> Upload(const Context& ctx, const std::string& path) const;

 private:
  std::shared_ptr<apiclient::Client> client_;
  std::string kind_;
  int64_t materialID_;
};

// "<stem with every byte outside [A-Za-z0-9_-] as _, or audio>_audio.mp3".
std::string audioFileName(const std::string& source);

namespace detail {
// Retries `once` five times with growing waits (tests shorten `unit`).
Result<std::string> retryUpload(const Context& ctx, const std::string& path,
                                const std::function<Result<std::string>()>& once,
                                std::chrono::milliseconds unit = std::chrono::seconds(1));
}  // namespace detail

}  // namespace corvanta::material
