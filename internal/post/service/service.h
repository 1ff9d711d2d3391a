// The post-production service: asks the backend for a clip task's post job,
// runs the jobs on worker threads of their own (one per task, a configured
// number at once) and tells the backend how each goes. The UI hears of post
// jobs only through the backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "internal/apiclient/clip.h"
#include "internal/apiclient/post.h"
#include "internal/clip/service.h"

namespace corvanta::apiclient {
class Client;
}

namespace corvanta::post {

// The backend calls the service makes; the shared backend client serves them.
class api {
 public:
  virtual ~api() = default;
  virtual Result<void> CancelClipPostContext(const Context& ctx, int64_t jobID) = 0;
  virtual Result<apiclient::ClipTaskDetail> GetClipTaskContext(const Context& ctx, int64_t taskID) = 0;
  virtual Result<apiclient::ClipTaskList> ListClipTasksContext(const Context& ctx,
                                                               const apiclient::ClipTaskQuery& q) = 0;
  virtual Result<apiclient::ClipPostJob> StartClipPostContext(const Context& ctx, int64_t taskID) = 0;
  virtual Result<void> ReportClipPostProgressContext(const Context& ctx, int64_t jobID,
                                                     const apiclient::ClipPostProgress& p) = 0;
};

// The backend client as the service's api.
std::shared_ptr<api> ClientAPI(std::shared_ptr<apiclient::Client> c);

class queue;
struct taskJob;

class Service : public clip::PostScheduler, public std::enable_shared_from_this<Service> {
 public:
  // `client` may be absent: scheduling then fails with "后期服务未就绪".
  static std::shared_ptr<Service> New(std::shared_ptr<api> client);
  ~Service() override;

  // Once per process. Fails, on a thread of its own, the post jobs that an earlier run left
  // pending or running: nothing will ever finish them.
  void Start();
  Result<void> Schedule(const Context& ctx, int64_t taskID) override;
  Result<void> CancelByTask(int64_t taskID);
  bool Busy(int64_t taskID);
  bool BusyAny();
  // Waits up to `limit` for the worker threads to end; false when some are
  // still running.
  bool Shutdown(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Reports of a job to the backend: RUNNING progress, SUCCESS and FAIL.
  void report(const taskJob& job, int progress, const std::string& stage, const std::string& msg);
  Result<void> reportSuccess(const taskJob& job, const std::string& outputPath, double durationSeconds,
                             const apiclient::Object& results, const std::string& msg);
  void reportFail(const taskJob& job, const std::string& msg);

 private:
  explicit Service(std::shared_ptr<api> client);
  void runTask(const std::shared_ptr<taskJob>& job);
  void recover(const Context& stop);

  std::mutex mu_;  // guards started_
  bool started_ = false;
  std::shared_ptr<api> client_;
  std::shared_ptr<queue> queue_;
  CancelableContext stop_ = with_cancel(Context::background());
  std::jthread recovery_;  // joined by Shutdown and the destructor
};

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

}  // namespace corvanta::post
