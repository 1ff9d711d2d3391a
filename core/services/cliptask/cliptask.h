// The bound clip-task service: everything the pages do with clip tasks. Submitting,
// listing, reading, editing, renaming, deleting and clearing tasks on the backend; saving a
// task's narration script, clip project and post-production configuration; running and
// cancelling the user's goals on the desktop; the finished video's file operations; a
// narration voice preview. Most methods forward to the backend client and return its
// answer or error unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "internal/apiclient/client.h"
#include "platform/shell/binding.h"

namespace corvanta::services::cliptask {

// The local clip runner (the clip service).
class clipRunner {
 public:
  virtual ~clipRunner() = default;
  virtual bool Busy(int64_t taskID) = 0;
  virtual Result<void> Cancel(int64_t taskID) = 0;
  virtual void CancelMany(const std::vector<int64_t>& taskIDs) = 0;
  virtual Result<void> RunGoal(int64_t taskID, const std::string& goal) = 0;
};

// The post-production queue, as far as cancelling goes.
class postCanceler {
 public:
  virtual ~postCanceler() = default;
  virtual bool Busy(int64_t taskID) = 0;
  virtual Result<void> CancelByTask(int64_t taskID) = 0;
};

// A synthesised narration preview.
struct VoiceFile {
  std::string path;
  double duration = 0;  // seconds
};
inline auto json_fields(const VoiceFile*) { return json::fields(CV_F(VoiceFile, path), CV_F(VoiceFile, duration)); }

// (text, voice id, voice type, speed) → the preview file; the clip pipeline's one-off synthesis.
using VoiceSynth = std::function<Result<VoiceFile>(const std::string&, int64_t, int64_t, double)>;

// Collaborators are fixed at construction; the service keeps no state between calls and has
// no lock. Every method blocks (backend, file system) and may be called from any thread.
class Service {
 public:
  // `runner`, `post` and `synth` may be absent.
  Service(std::shared_ptr<apiclient::Client> client, std::shared_ptr<clipRunner> runner,
          std::shared_ptr<postCanceler> post, VoiceSynth synth = nullptr);

  Result<apiclient::ClipTaskSubmitResult> SubmitClipTasks(const std::vector<apiclient::ClipTaskSubmit>& tasks);
  Result<apiclient::ClipTaskList> ListClipTasks(const apiclient::ClipTaskQuery& q);
  Result<apiclient::ClipTaskDetail> GetClipTask(int64_t id);
  Result<void> RegenerateClipTask(int64_t id);
  Result<void> CancelGenerate(int64_t id);
  Result<void> StartClipTask(int64_t id);
  Result<void> StartClipExport(int64_t id);
  Result<apiclient::ClipPostJob> StartClipPost(int64_t id);
  Result<void> ReportClipPostProgress(int64_t jobID, const apiclient::ClipPostProgress& p);
  Result<void> CancelClipPost(int64_t jobID);
  Result<std::vector<apiclient::ClipPostJob>> ListClipPosts(int64_t id);
  Result<void> SaveClipPostConfig(int64_t id, const apiclient::Object& post);
  // "剪辑执行服务未就绪" without a runner.
  Result<void> RunGoal(int64_t id, const std::string& goal);
  // Cancels the task's local export and post-production work; an idle task is handed to
  // both cancellers, which close its backend state.
  Result<void> CancelGoal(int64_t id);
  Result<void> OpenOutput(const std::string& path);
  Result<void> RevealOutput(const std::string& path);
  Result<void> RevealDraft(const std::string& dir);
  Result<std::string> CopyOutputToDesktop(const std::string& path);
  // The script must be JSON; it is sent as raw JSON, not as a quoted string.
  Result<void> SaveClipScript(int64_t id, const std::string& script);
  // The stored project document as JSON text.
  Result<std::string> GetClipProject(int64_t id);
  // The project must be JSON, the post text blank or a JSON object; a version below 1 is 1.
  Result<void> SaveClipProject(int64_t id, int64_t version, const std::string& project, const std::string& post);
  Result<VoiceFile> SynthesizeVoice(const std::string& text, int64_t voiceID, int64_t voiceType, double speed);
  Result<void> ReportClipProgress(int64_t id, const apiclient::ClipTaskProgress& p);
  Result<void> UpdateClipTask(int64_t id, const apiclient::ClipTaskSubmit& t);
  Result<void> RenameClipTask(int64_t id, const std::string& title);
  // Local jobs stop only after the backend confirmed the delete.
  Result<void> DeleteClipTask(int64_t id);
  Result<apiclient::ClipTaskClearResult> ClearClipTasks(const apiclient::ClipTaskClearRequest& req);

 private:
  std::shared_ptr<apiclient::Client> client_;
  std::shared_ptr<clipRunner> runner_;
  std::shared_ptr<postCanceler> post_;
  VoiceSynth synth_;
};

// Any service with Busy, Cancel, CancelMany and RunGoal(id, goal) seen as a clipRunner.
template <class T>
std::shared_ptr<clipRunner> RunnerOf(std::shared_ptr<T> svc) {
  struct adapter : clipRunner {
    std::shared_ptr<T> s;
    bool Busy(int64_t id) override { return s->Busy(id); }
    Result<void> Cancel(int64_t id) override { return s->Cancel(id); }
    void CancelMany(const std::vector<int64_t>& ids) override { s->CancelMany(ids); }
    Result<void> RunGoal(int64_t id, const std::string& goal) override { return s->RunGoal(id, goal); }
  };
  if (!svc) return nullptr;
  auto a = std::make_shared<adapter>();
  a->s = std::move(svc);
  return a;
}

std::shared_ptr<Service> NewService(std::shared_ptr<apiclient::Client> client, std::shared_ptr<clipRunner> runner,
                                    std::shared_ptr<postCanceler> post, VoiceSynth synth = nullptr);

shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::cliptask
