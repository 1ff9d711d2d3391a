// The generation service of canvas nodes: works out a node's settings, orders its image,
// video, speech synthesis or recognition job from the backend and records every stage on
// the node through canvas patches (running with a pending marker, running with a task,
// done with a result, failed with a message). A task number starts a watcher, one thread
// per task owned by the service, that polls the backend and writes the result back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/apiclient/generation.h"
#include "internal/canvasagent/canvas/patch.h"
#include "internal/canvasagent/canvas/store.h"
#include "internal/canvasagent/event/bus.h"
#include "internal/canvasagent/history/repo.h"
#include "internal/canvasgen/settings.h"
#include "internal/canvasgen/signal.h"
#include "internal/canvasref/resolver.h"

namespace corvanta::canvasgen {

// "该类型节点不支持生成": a node type that has no generation (wrapped with the type).
const Error& ErrUnsupported();

// The backend calls of generation. The task reads take the service's life context, so
// shut-down ends a read in progress.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<apiclient::ImageGenerateResult> GenerateImage(const apiclient::ImageGenerateRequest& req) = 0;
  virtual Result<apiclient::VideoGenerateResult> GenerateVideo(const apiclient::VideoGenerateRequest& req) = 0;
  virtual Result<apiclient::ASRTask> GetASRTask(const Context& ctx, int64_t id) = 0;
  virtual Result<apiclient::ImageTask> GetImageTask(const Context& ctx, int64_t id) = 0;
  virtual Result<apiclient::TTSTask> GetTTSTask(const Context& ctx, int64_t id) = 0;
  virtual Result<apiclient::VideoTask> GetVideoTask(const Context& ctx, int64_t id) = 0;
  virtual Result<apiclient::ASRRecognizeResult> RecognizeAudio(const apiclient::ASRRecognizeRequest& req) = 0;
  virtual Result<apiclient::TTSSynthesizeResult> SynthesizeText(const apiclient::TTSSynthesizeRequest& req) = 0;
};

// The local cache of generated media.
class Localizer : public canvasref::Localizer {
 public:
  virtual Result<std::vector<localasset::Result>> Sync(const std::string& kind,
                                                       const std::vector<localasset::Ref>& refs) = 0;
};

// Records which node a backend task belongs to.
class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void TrackNodeTask(const std::string& canvas_id, const std::string& node_id, const std::string& kind,
                             int64_t task_id, int seq) = 0;
};

struct SubmitIn {
  std::string CanvasID;
  int64_t ProjectID = 0;
  std::string NodeID;
  canvasgen::Params Params;
  canvas::Source Source;  // "agent" with the run's session key, or "user"
};

struct SubmitOut {
  std::string NodeID;
  int64_t TaskID = 0;
  std::string Status;  // "done" or "running"
  int64_t Revision = 0;
  std::vector<std::string> URLs;
  std::vector<std::string> RefImages, RefVideos, RefAudio;
};
inline auto json_fields(const SubmitOut*) {
  using O = SubmitOut;
  return json::fields(json::field(&O::NodeID, "node_id"), json::field(&O::TaskID, "task_id"),
                      json::field(&O::Status, "status"), json::field(&O::Revision, "revision"),
                      json::field(&O::URLs, "urls"), json::field(&O::RefImages, "ref_images"),
                      json::field(&O::RefVideos, "ref_videos"), json::field(&O::RefAudio, "ref_audio"));
}

struct Options {
  std::chrono::milliseconds pollInterval{4000};
  std::chrono::milliseconds maxWatch{2LL * 3600 * 1000};
  // Folders whose media files may be uploaded as references (the output and temp folders).
  std::vector<std::string> allowedFolders;
  // When given, user patches on it record the local files the user placed.
  std::shared_ptr<event::Bus> bus;
  // When given, the user patches of earlier runs count as placements too.
  std::shared_ptr<history::Repo> history;
  // The upload mapping; the process-wide one when empty.
  canvasref::EnsureRemoteFn ensureRemote;
};

// Every method may be called from any thread. Submit waits for the backend's order and the
// node's write-backs; Watch, Resume and commit load or write the canvas on the caller's
// thread but never wait for a task; Shutdown waits for every watcher to end, so it must not
// be called from one. Each watcher polls, writes back and asks for local copies on a thread
// of its own that the service owns; the service's lock is never held across I/O.
class Service {
 public:
  // client or store null: Submit answers "生成服务尚未就绪" and nothing is watched.
  Service(std::shared_ptr<canvas::Store> store, std::shared_ptr<Client> client, std::shared_ptr<Localizer> localizer,
          std::shared_ptr<Tracker> tracker, Options opts = {});
  ~Service();  // shuts down
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Blocks on the backend order and the node's write-backs; a second submission of a node
  // in progress fails at once with "该节点正在生成中，请等当前任务出结果后再提交".
  Result<SubmitOut> Submit(const SubmitIn& in);

  // The completion signal of the node's pending task (already set when there is nothing to
  // watch). One watcher per task; callers share it.
  std::shared_ptr<Signal> Watch(const std::string& canvas_id, int64_t project_id, const std::string& node_id);
  // Starts watchers for every node of the canvas that awaits a task.
  void Resume(const std::string& canvas_id, int64_t project_id);
  // Whether a submission of the node is under way in this process.
  bool Submitting(const std::string& canvas_id, const std::string& node_id);
  // The node's generated result as a cached local file, or empty.
  std::string LocalCopy(const canvas::Node& n) const { return refs_.CachedCopy(n); }

  const canvasref::Resolver& Refs() const { return refs_; }
  // The record of local files the user placed (media picks and the local-media tool add to it).
  const std::shared_ptr<canvasref::LocalFiles>& LocalFiles() const { return refs_.localFiles(); }

  // Stops every watcher and joins it (a poll in progress is cancelled); later watches are
  // set at once. Safe to call more than once.
  void Shutdown();

  // Internal operations, also used by the watchers.
  struct nodeRef {
    std::string canvasID;
    int64_t projectID = 0;
    std::string nodeID;
    canvas::Source source;
  };
  using Guard = std::function<bool(const canvas::Node&)>;
  Result<int64_t> commit(const json::Value& fields, const Guard& guard, const nodeRef& ref);

 private:
  struct outcome;
  struct Watcher {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };

  std::function<void()> lockSubmit(const std::string& canvas_id, const std::string& node_id, Error* busy);
  Result<int64_t> failNode(const Error& cause, const nodeRef& ref);
  void track(int64_t task_id, int seq, const std::string& kind, const nodeRef& ref);
  std::shared_ptr<Signal> watch(int64_t task_id, int seq, const std::string& kind, nodeRef ref);
  void poll(int64_t task_id, int seq, const std::string& kind, const nodeRef& ref);
  Result<std::optional<outcome>> fetch(int64_t task_id, const std::string& kind);
  void settle(int64_t task_id, int seq, const std::string& kind, const nodeRef& ref, const outcome& o);
  void localize(int64_t task_id, const std::string& kind, const std::vector<std::string>& urls,
                const std::string& rule);
  void reapLocked();

  std::shared_ptr<canvas::Store> store_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Localizer> localizer_;
  std::shared_ptr<Tracker> tracker_;
  canvasref::Resolver refs_;
  std::chrono::milliseconds pollInterval_;
  std::chrono::milliseconds maxWatch_;
  CancelableContext life_;  // cancelled by Shutdown
  event::Bus::Unsubscribe unsubscribe_;

  std::mutex mu_;  // guards watching_, submitting_, watchers_ and stopped_; never held across I/O
  std::map<std::string, std::shared_ptr<Signal>> watching_;
  std::set<std::string> submitting_;
  std::vector<Watcher> watchers_;
  bool stopped_ = false;
};

namespace detail {
// The patch fields that settle a node: done with `extra` in its data, or failed with `error`.
json::Value settleFields(int64_t task_id, int seq, const std::string& kind, const json::Value& extra,
                         const std::string& error);
// The patch fields that mark a node as ordering.
json::Value markFields(const std::string& kind, const settings& s, int64_t now_ms);
// The rule JSON stored with cached results.
std::string imageRule(const apiclient::ImageTask& t);
std::string videoRule(const apiclient::VideoTask& t);
std::string ttsRule(const apiclient::TTSTask& t);
// Whether the node still awaits this task of this kind.
bool awaiting(const canvas::Node& n, int64_t task_id, const std::string& kind);
}  // namespace detail

}  // namespace corvanta::canvasgen
