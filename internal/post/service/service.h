// The post-production service: asks the backend for a clip task's post job,
// runs the jobs on worker threads of their own (one per task, a configured
// number at once) and tells the backend how each goes. The UI hears of post
// jobs only through the backend.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/apiclient/clip.h"
#include "internal/apiclient/material.h"
#include "internal/apiclient/post.h"
#include "internal/clip/service.h"
#include "internal/clipmanifest/manifest.h"
#include "internal/post/motionpreset/registry.h"
#include "internal/post/render/engine.h"
#include "internal/post/render/scene.h"
#include "internal/post/service/plan.h"
#include "internal/post/subtitle/ass.h"
#include "internal/post/template/registry.h"

namespace corvanta::apiclient {
class Client;
}

namespace corvanta::post {

// The backend calls the service makes; the shared backend client serves them. Called from
// any thread; each blocks on the network until answered or `ctx` ends.
class api {
 public:
  virtual ~api() = default;
  virtual Result<void> CancelClipPostContext(const Context& ctx, int64_t jobID) = 0;
  virtual Result<apiclient::ClipTaskDetail> GetClipTaskContext(const Context& ctx, int64_t taskID) = 0;
  virtual Result<apiclient::ClipTaskList> ListClipTasksContext(const Context& ctx,
                                                               const apiclient::ClipTaskQuery& q) = 0;
  virtual Result<apiclient::MaterialAudioResult> GetMaterialAudioContext(const Context& ctx, int64_t materialID) = 0;
  virtual Result<apiclient::ClipPostJob> StartClipPostContext(const Context& ctx, int64_t taskID) = 0;
  virtual Result<void> ReportClipPostProgressContext(const Context& ctx, int64_t jobID,
                                                     const apiclient::ClipPostProgress& p) = 0;
};

// The backend client as the service's api.
std::shared_ptr<api> ClientAPI(std::shared_ptr<apiclient::Client> c);

class queue;
struct taskJob;

// Every method may be called from any thread (bound calls, the clip pipeline's workers, the
// job threads). Start, Busy, BusyAny and flushRendererIfIdle return at once; browserEngine
// looks for the browser on first use and browserPid waits for a browser that is starting.
// Schedule waits for the start-up closing (or the end of `ctx`), then asks the backend;
// CancelByTask and the reports block on the backend up to their own time-outs; execute and
// runTask last a whole job and run on its job thread. Shutdown and the destructor cancel
// the start-up closing and join its thread.
class Service : public clip::PostScheduler, public std::enable_shared_from_this<Service> {
 public:
  // `client` may be absent: scheduling then fails with "后期服务未就绪".
  static std::shared_ptr<Service> New(std::shared_ptr<api> client);
  ~Service() override;

  // Once per process. Fails, on a thread of its own, the post jobs that an
  // earlier run left pending or running: nothing will ever finish them.
  void Start();
  Result<void> Schedule(const Context& ctx, int64_t taskID) override;
  Result<void> CancelByTask(int64_t taskID);
  bool Busy(int64_t taskID);
  bool BusyAny();
  // The program is ending: drops the waiting jobs, cancels the running ones (their
  // ffmpeg and browser work ends with them), waits up to `limit` for their threads and
  // closes the render browser. Nothing is reported: the next start tells the backend that
  // those jobs were interrupted by the exit. False when some thread is still running.
  bool Shutdown(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits up to `limit` for the jobs there are to end by themselves, cancelling none;
  // true when none is left (tests).
  bool WaitIdle(std::chrono::milliseconds limit);
  // Waits up to `limit` for the start-up closing that Start began to end; true when none is
  // under way (tests).
  bool WaitRecovered(std::chrono::milliseconds limit);

  // Reports of a job to the backend: RUNNING progress, SUCCESS and FAIL.
  void report(const taskJob& job, int progress, const std::string& stage, const std::string& msg);
  Result<void> reportSuccess(const taskJob& job, const std::string& outputPath, double durationSeconds,
                             const apiclient::Object& results, const std::string& msg);
  void reportFail(const taskJob& job, const std::string& msg);

  // The whole job up to and including its success report; the queue's worker.
  Result<void> execute(const taskJob& job);
  void runTask(const std::shared_ptr<taskJob>& job);

  // The browser renderer that browser-rendered jobs share: built on first use
  // and never closed by a job's cancellation; its browser is dropped whenever
  // the queue falls idle.
  Result<render::Engine*> browserEngine(const Context& ctx);
  void flushRendererIfIdle();
  // The running browser's process id, 0 when none runs (tests).
  int browserPid();

 private:
  explicit Service(std::shared_ptr<api> client);
  void recover(const Context& stop);
  Result<std::string> postWorkDir(int64_t taskID, int64_t jobID);
  Result<void> executeFFmpegOnly(const taskJob& job, const clipmanifest::Manifest& manifest, const std::string& base,
                                 const std::string& output, const std::string& workDir, const Plan& plan);
  Result<void> executeBrowser(const taskJob& job, const clipmanifest::Manifest& manifest, const std::string& base,
                              const std::string& output, const std::string& workDir, const Plan& plan);
  Result<void> finishJob(const taskJob& job, const clipmanifest::Manifest& manifest, const std::string& output,
                         const Plan& plan);
  // The part of the base video's picture that the scene's template shows on its canvas, in the
  // video's own pixels; none when the whole picture shows. `in` is the scene as the job renders
  // it, over the base video; it is opened once in the browser.
  Result<std::optional<subtitle::Area>> visibleArea(const taskJob& job, const render::SceneInput& in);

  std::mutex mu_;  // guards started_
  bool started_ = false;
  std::shared_ptr<api> client_;
  std::shared_ptr<queue> queue_;
  std::unique_ptr<tpl::Registry> templates_;
  std::shared_ptr<motionpreset::Registry> presets_;
  std::string mediaTempDir_;
  std::string postCacheDir_;
  // Never held together with the queue's lock.
  std::mutex renderMu_;  // guards renderPool_ and renderEngine_
  std::unique_ptr<render::BrowserPool> renderPool_;
  std::unique_ptr<render::Engine> renderEngine_;
  // A job is asked of the backend only once the start-up closing is over, so
  // that closing never fails a job this run has just been given.
  std::mutex recoverMu_;  // guards recovering_
  std::condition_variable_any recoverCv_;
  bool recovering_ = false;
  CancelableContext stop_ = with_cancel(Context::background());
  // Set by Shutdown: a job cancelled from then on was interrupted by the exit.
  std::atomic<bool> stopping_{false};
  std::jthread recovery_;  // joined by Shutdown and the destructor
};

// Removes the work folders under `mediaTempDir`'s "post" that runs now gone left behind
// (a run killed outright cannot remove its own), and that folder once it is empty. The
// number removed. Start, before any job runs.
int removeDeadWorkDirs(const std::string& mediaTempDir);

// Where a job's video goes when the backend names no usable path: beside the
// base video,
// "<base name>-post-<job id>.mp4"; empty when the base path is blank.
std::string defaultOutputPath(const std::string& basePath, int64_t jobID);

// The backend's output path when it is safe to write: an absolute .mp4 inside
// the base video's folder or `outputDir`, free of control characters, and not
// an existing file unless it is this job's default name. Otherwise the default
// path.
std::string chooseOutputPath(const apiclient::ClipPostJob& job, const std::string& outputDir);

// "后期包装完成", with the warnings in brackets when there are any.
std::string successMessage(const std::vector<std::string>& warnings);

// The material speech a job's subtitles need, asked of the backend once per
// material and job (failures too are remembered). Any thread; fetch blocks on the backend
// (outside the lock) unless the answer is remembered.
class audioFetcher {
 public:
  explicit audioFetcher(std::shared_ptr<api> client) : client_(std::move(client)) {}
  Result<std::vector<subtitle::Segment>> fetch(const Context& ctx, int64_t materialID);

 private:
  std::shared_ptr<api> client_;
  std::mutex mu_;  // guards cache_ and errs_
  std::map<int64_t, std::vector<subtitle::Segment>> cache_;
  std::map<int64_t, Error> errs_;
};

// The words that can be shown: with a positive length and text, in order; none
// gives none.
std::vector<subtitle::Word> subtitleWords(const std::vector<apiclient::MaterialAudioWord>& words);

// The manifest beside the base video; it must be of the current format.
Result<clipmanifest::Manifest> loadManifest(const std::string& base);
// Fills a missing canvas size and duration from the manifest's top level, the
// job's base duration or, last, a probe of the base video.
Result<void> hydrateManifest(const Context& ctx, const std::string& base, int64_t baseDuration,
                             clipmanifest::Manifest& m);
// Frames per second for the browser render: the canvas rate, else the top-level
// one, else 30.
int manifestFPS(const clipmanifest::Manifest& m);
// The motion subtitles as the scene page takes them; none without motion cues.
Result<std::optional<render::SubtitleSpec>> buildSubtitleSpec(const Plan& plan);
// Both made absolute and cleaned, compared without regard to letter case.
bool samePath(const std::string& a, const std::string& b);

}  // namespace corvanta::post
