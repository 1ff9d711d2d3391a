// The TTS synthesiser: one narration text, voice and speed become an MP3 file in the shared
// cache folder. Cached files are used as they are; otherwise the backend's realtime TTS is
// asked (audio inline as base64 or as a URL to download) and the audio is written through a
// temporary file and a rename. Concurrent requests for one file within one synthesiser make
// one fetch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/apiclient/generation.h"

namespace corvanta::apiclient {
class Client;
}
namespace corvanta::http {
class Client;
}

namespace corvanta::clip {

// The backend's realtime TTS call.
class ttsClient {
 public:
  virtual ~ttsClient() = default;
  virtual Result<apiclient::TTSRealtimeResult> SynthesizeRealtime(const apiclient::TTSRealtimeRequest& req) = 0;
};

struct ttsRequest {
  std::string text;
  int64_t voiceID = 0;
  int voiceType = 1;  // 2 is a cloned voice; anything else is sent and hashed as 1
  double speed = 1;
  int64_t billingTaskID = 0;  // 0 for previews and export re-synthesis
};

// 32 lower-case hexadecimal digits naming the request's cache file.
std::string cacheKey(const ttsRequest& r);

// A regular file of non-zero size.
bool usable(const std::string& path);

// Shared by a job's steps and their helper threads: synthesize may be called from any thread
// at once. It blocks on the backend call, its retries and the download, or, when another
// caller is fetching the same file, until that fetch ends or `ctx` ends; a cached file
// returns at once.
class ttsSynth {
 public:
  ttsSynth(std::shared_ptr<ttsClient> client, std::string cacheDir);
  ~ttsSynth();

  // The usable cache file of the request.
  Result<std::string> synthesize(const Context& ctx, const ttsRequest& req);

  // Wait before the next attempt; unset means attempt × 1 s. Set before the first call.
  std::function<std::chrono::milliseconds(int attempt)> retryDelay;

 private:
  struct call {
    bool done = false;
    std::string path;
    std::optional<Error> err;
  };
  Result<std::string> lead(const Context& ctx, const std::string& key, const std::shared_ptr<call>& c,
                           const ttsRequest& req, const std::string& path);
  Result<std::string> fetch(const Context& ctx, const ttsRequest& req, const std::string& path);
  Result<apiclient::TTSRealtimeResult> synthesizeOnce(const ttsRequest& req);
  Result<std::string> saveBase64(const std::string& b64, const std::string& path);
  Result<std::string> download(const Context& budget, const std::string& url, const std::string& path);

  std::shared_ptr<ttsClient> client;
  std::string cacheDir;
  std::unique_ptr<http::Client> httpClient;
  std::mutex mu;                       // guards inflight and each call's done; never held while fetching
  std::condition_variable_any doneCv;  // signalled when a call's done is set
  std::map<std::string, std::shared_ptr<call>> inflight;
};

// The backend client as the synthesiser's TTS call.
std::shared_ptr<ttsClient> apiTTSClient(std::shared_ptr<apiclient::Client> client);
// A synthesiser over the backend client and the configured cache folder.
std::shared_ptr<ttsSynth> newTTSSynth(std::shared_ptr<apiclient::Client> client);

}  // namespace corvanta::clip
