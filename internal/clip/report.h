// Progress and failure reports of clip jobs to the backend: the reporter interface and its
// backend form, the throttled per-step progress reporter, the retry rule for reports that
// must arrive, the user-facing sentence of an error, and two small helpers of the steps.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/clip/job.h"

namespace corvanta::apiclient {
class Client;
}

namespace corvanta::clip {

// Where a step's reports go. Safe from any thread; a report blocks its caller while the
// backend call (and its retries) runs.
class reporter {
 public:
  virtual ~reporter() = default;
  virtual Result<void> Report(int64_t taskID, const std::string& status, int progress, const std::string& msg) = 0;
  virtual Result<void> ReportSuccess(int64_t taskID, const std::string& path, int64_t duration) = 0;
};

// Reports through the backend's progress endpoint; without a client it does nothing and
// reports no error.
class apiReporter : public reporter {
 public:
  explicit apiReporter(std::shared_ptr<apiclient::Client> client) : client(std::move(client)) {}
  // One call under 10 s; a failure is logged and returned.
  Result<void> Report(int64_t taskID, const std::string& status, int progress, const std::string& msg) override;
  // "SUCCESS", "成片导出完成", 100 with the path and duration, retried; the last failure is
  // logged and returned.
  Result<void> ReportSuccess(int64_t taskID, const std::string& path, int64_t duration) override;

 private:
  std::shared_ptr<apiclient::Client> client;
};

std::shared_ptr<reporter> newAPIReporter(std::shared_ptr<apiclient::Client> client);

// A step's throttled progress: reports go out one at a time and at least 5 points apart;
// 100 always passes unless another report of the step is on its way. Safe from the step's
// threads; a report blocks its caller while the backend call runs.
class progressReporter {
 public:
  // Steps start with last = -5, so that a first report of 0 passes.
  progressReporter(std::shared_ptr<clip::reporter> rep, int64_t taskID, int last = -5)
      : rep(std::move(rep)), taskID(taskID), last(last) {}
  // Dropped when another report is in flight or the progress is below last + 5 and 100.
  void report(const std::string& status, int progress, const std::string& msg);
  // Always sent (waits for a report in flight).
  void force(const std::string& status, int progress, const std::string& msg);

 private:
  std::mutex mu;  // held for a whole report, backend call included; guards `last`
  std::shared_ptr<clip::reporter> rep;
  int64_t taskID;
  int last;
};

// FAIL with the message, progress 0, one call under 10 s; logs nothing.
Result<void> reportFailNow(apiclient::Client* client, int64_t taskID, const std::string& msg);

// FAIL with the message through the reporter, retried; the last failure is logged.
void reportFail(clip::reporter* rep, int64_t taskID, const std::string& msg);

// Calls `op` up to three times, waiting 200 ms after the first failure and 400 ms after the
// second; the first success or the third error.
Result<void> retry(const std::function<Result<void>()>& op);

// The error results of base stay reachable beside the step failure below.
using corvanta::fail;

// A step's failure: nothing when the context is cancelled (the job reports the cancellation
// once); otherwise logs it and reports FAIL with the user's sentence.
void fail(const Context& ctx, int64_t taskID, Step step, clip::reporter* rep, const Error& err);

// The sentence the user sees for an error (the backend's own message when it has one).
std::string userMessage(const Error& err);

// The task configuration's "bgm" is a text that is not blank.
bool bgmConfigured(const std::map<std::string, json::Value>& config);

// What the steps need of a media file.
struct mediaInfo {
  double duration = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::string fps;
  int64_t sampleRate = 0;
  std::string channelLayout;
};

// Probes with the configured ffmpeg tools (no deadline); an empty record on failure.
Result<mediaInfo> defaultProbe(const std::string& path);

}  // namespace corvanta::clip
