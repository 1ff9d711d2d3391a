/*
 * Serves the pages' clip-task calls by three routes: the backend client for stored tasks, the
 * local runner and post canceller for work on this computer, and free functions for output files.
 * Scripts and projects arrive as text and are checked to be JSON before anything is sent.
 * Cancelling a goal asks both local workers who is busy, while deleting and clearing go to the
 * backend first and then stop the runner's jobs. The service holds only its collaborators, so each
 * call stands alone.
 */
#include "core/services/cliptask/cliptask.h"

#include "base/gofmt.h"
#include "base/utf8.h"
#include "core/services/cliptask/files.h"

namespace corvanta::services::cliptask {

namespace {

const char* kNoRunner = "剪辑执行服务未就绪";

// Accepts JSON values of other kinds than objects too: [1] passes, while {"a": and empty text do
// not.
bool is_json(std::string_view text) { return !text.empty() && json::parse(text).has_value(); }

// Both arguments are evaluated before the call, so both operations have run; the error of a wins,
// and success needs both to succeed.
Result<void> first_error(Result<void> a, Result<void> b) { return !a ? a : b; }

}  // namespace

// The forwarding methods use client_ unchecked, so it must not be null; the optional collaborators
// are tested where they are used.
Service::Service(std::shared_ptr<apiclient::Client> client, std::shared_ptr<clipRunner> runner,
                 std::shared_ptr<postCanceler> post, VoiceSynth synth)
    : client_(std::move(client)), runner_(std::move(runner)), post_(std::move(post)), synth_(std::move(synth)) {}

Result<apiclient::ClipTaskSubmitResult> Service::SubmitClipTasks(const std::vector<apiclient::ClipTaskSubmit>& tasks) {
  return client_->SubmitClipTasks(tasks);
}

Result<apiclient::ClipTaskList> Service::ListClipTasks(const apiclient::ClipTaskQuery& q) {
  return client_->ListClipTasksContext(Context::background(), &q);
}

Result<apiclient::ClipTaskDetail> Service::GetClipTask(int64_t id) {
  return client_->GetClipTaskContext(Context::background(), id);
}

Result<void> Service::RegenerateClipTask(int64_t id) { return client_->RegenerateClipTask(id); }
Result<void> Service::CancelGenerate(int64_t id) { return client_->CancelGenerate(id); }
Result<void> Service::StartClipTask(int64_t id) { return client_->StartClipTask(id); }
Result<void> Service::StartClipExport(int64_t id) { return client_->StartClipExport(id); }

Result<apiclient::ClipPostJob> Service::StartClipPost(int64_t id) {
  return client_->StartClipPostContext(Context::background(), id);
}

// The fields are handed over one by one, so a field added to ClipPostProgress is not sent until it
// is listed here. The key is a post job's id, not a task's as in ReportClipProgress.
Result<void> Service::ReportClipPostProgress(int64_t jobID, const apiclient::ClipPostProgress& p) {
  return client_->ReportClipPostProgressContext(Context::background(), jobID, p.status, p.msg, p.progress, p.stage,
                                                p.output_path, p.output_duration, p.artifacts, p.module_results);
}

Result<void> Service::CancelClipPost(int64_t jobID) {
  return client_->CancelClipPostContext(Context::background(), jobID);
}

Result<std::vector<apiclient::ClipPostJob>> Service::ListClipPosts(int64_t id) { return client_->ListClipPosts(id); }

Result<void> Service::SaveClipPostConfig(int64_t id, const apiclient::Object& post) {
  return client_->SaveClipPostConfig(id, &post);
}

Result<void> Service::RunGoal(int64_t id, const std::string& goal) {
  if (!runner_) return fail(Error(kNoRunner));
  return runner_->RunGoal(id, goal);
}

Result<void> Service::CancelGoal(int64_t id) {
  if (!runner_) return fail(Error(kNoRunner));
  const bool clipBusy = runner_->Busy(id);
  // Without post_ this is false, and each path below then ends in runner_->Cancel alone.
  const bool postBusy = post_ && post_->Busy(id);
  if (clipBusy && !postBusy) return runner_->Cancel(id);
  if (postBusy && !clipBusy) return post_->CancelByTask(id);
  // Both busy, or neither: each canceller closes what it knows of the task (an idle task's
  // running backend state too), the clip runner first.
  auto clipDone = runner_->Cancel(id);
  // clipDone is kept rather than returned on failure, so a failed clip cancel does not stop post_
  // from being asked.
  if (!post_) return clipDone;
  return first_error(std::move(clipDone), post_->CancelByTask(id));
}

// The cliptask:: qualifier is needed in these four methods: the bare name would find the member
// itself and recurse without end.
Result<void> Service::OpenOutput(const std::string& path) { return cliptask::OpenOutput(path); }
Result<void> Service::RevealOutput(const std::string& path) { return cliptask::RevealOutput(path); }
Result<void> Service::RevealDraft(const std::string& dir) { return cliptask::RevealDraft(dir); }
Result<std::string> Service::CopyOutputToDesktop(const std::string& path) {
  return cliptask::CopyOutputToDesktop(path);
}

Result<void> Service::SaveClipScript(int64_t id, const std::string& script) {
  std::string_view text = utf8::trim_space(script);
  if (!is_json(text)) return fail(Error("脚本内容无效，无法保存"));
  return client_->SaveClipScript(id, json::Raw{std::string(text)});
}

// Tells two empty cases apart. Version 0, no update time and text "null" mean there is no record;
// version 3 with "null" means a record whose project is empty. Other text is returned trimmed but
// not parsed.
Result<std::string> Service::GetClipProject(int64_t id) {
  auto rec = client_->GetClipProject(id);
  if (!rec) return fail(rec.error());
  std::string_view text = utf8::trim_space(rec->project.text);
  // The backend answers null data (no record at all) as a record with nothing in it.
  if (rec->version == 0 && rec->updated_at.empty() && (text.empty() || text == "null"))
    return fail(Error("工程文件不存在，请先完成处理"));
  // A quoted empty string is valid JSON but holds no project, so it counts as empty too.
  if (text.empty() || text == "null" || text == "\"\"") return fail(Error("工程文件为空，请重新处理"));
  return std::string(text);
}

// Both texts are checked before the single backend call, so a bad post configuration also keeps
// the project from being saved. A blank post sends an empty object.
Result<void> Service::SaveClipProject(int64_t id, int64_t version, const std::string& project,
                                      const std::string& post) {
  std::string_view text = utf8::trim_space(project);
  if (!is_json(text)) return fail(Error("工程内容无效，无法保存"));
  apiclient::Object postObj;
  if (std::string_view p = utf8::trim_space(post); !p.empty()) {
    auto v = json::parse(p);
    // The failed parse is tested first, so v is only read when it holds a value; an array such as
    // [1] is refused.
    if (!v || !(v->is_object() || v->is_null())) return fail(Error("后期配置格式无效，无法保存"));
    for (const auto& m : v->as_object()) postObj[m.key] = m.value;
  }
  // 0 and -3 both become 1, while 4 stays 4.
  if (version <= 0) version = 1;
  return client_->SaveClipProjectWithPost(id, version, json::Raw{std::string(text)}, &postObj, false);
}

Result<VoiceFile> Service::SynthesizeVoice(const std::string& text, int64_t voiceID, int64_t voiceType, double speed) {
  // Calling an empty std::function would throw std::bad_function_call, so this turns it into an
  // ordinary error.
  if (!synth_) return fail(Error("语音合成服务未就绪"));
  return synth_(text, voiceID, voiceType, speed);
}

Result<void> Service::ReportClipProgress(int64_t id, const apiclient::ClipTaskProgress& p) {
  return client_->ReportClipProgressContext(Context::background(), id, p.status, p.msg, p.progress, p.path, p.duration);
}

// Takes the submit type, but only the fields listed here go out.
Result<void> Service::UpdateClipTask(int64_t id, const apiclient::ClipTaskSubmit& t) {
  return client_->UpdateClipTask(id, t.clip_type, t.plan, t.exec_mode, t.material_ids, t.prev_task_ids, t.config,
                                 t.estimated_seconds);
}

Result<void> Service::RenameClipTask(int64_t id, const std::string& title) {
  // The trimmed name is what gets stored: " a " is sent as "a", and a name of blanks is refused.
  std::string trimmed(utf8::trim_space(title));
  if (trimmed.empty()) return fail(Error("任务名称不能为空"));
  return client_->RenameClipTask(id, trimmed);
}

Result<void> Service::DeleteClipTask(int64_t id) {
  auto r = client_->DeleteClipTask(id);
  // After a failed delete the task still exists, so its local work is left running.
  if (!r) return fail(r.error());
  if (runner_) runner_->CancelMany({id});
  return {};
}

Result<apiclient::ClipTaskClearResult> Service::ClearClipTasks(const apiclient::ClipTaskClearRequest& req) {
  auto r = client_->ClearClipTasks(req.clip_type, req.statuses);
  if (!r) return r;
  // The request names only a type and statuses, so the ids to stop come from the reply: task_ids
  // of 4 and 9 cancel those two.
  if (runner_) runner_->CancelMany(r->task_ids);
  return r;
}

std::shared_ptr<Service> NewService(std::shared_ptr<apiclient::Client> client, std::shared_ptr<clipRunner> runner,
                                    std::shared_ptr<postCanceler> post, VoiceSynth synth) {
  return std::make_shared<Service>(std::move(client), std::move(runner), std::move(post), std::move(synth));
}

// Pages reach a method by the string given here, so a new Service method must be listed and a
// changed string breaks its callers.
shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("cliptask"), "Service")
      .method("SubmitClipTasks", &Service::SubmitClipTasks)
      .method("ListClipTasks", &Service::ListClipTasks)
      .method("GetClipTask", &Service::GetClipTask)
      .method("RegenerateClipTask", &Service::RegenerateClipTask)
      .method("CancelGenerate", &Service::CancelGenerate)
      .method("StartClipTask", &Service::StartClipTask)
      .method("StartClipExport", &Service::StartClipExport)
      .method("StartClipPost", &Service::StartClipPost)
      .method("ReportClipPostProgress", &Service::ReportClipPostProgress)
      .method("CancelClipPost", &Service::CancelClipPost)
      .method("ListClipPosts", &Service::ListClipPosts)
      .method("SaveClipPostConfig", &Service::SaveClipPostConfig)
      .method("RunGoal", &Service::RunGoal)
      .method("CancelGoal", &Service::CancelGoal)
      .method("OpenOutput", &Service::OpenOutput)
      .method("RevealOutput", &Service::RevealOutput)
      .method("RevealDraft", &Service::RevealDraft)
      .method("CopyOutputToDesktop", &Service::CopyOutputToDesktop)
      .method("SaveClipScript", &Service::SaveClipScript)
      .method("GetClipProject", &Service::GetClipProject)
      .method("SaveClipProject", &Service::SaveClipProject)
      .method("SynthesizeVoice", &Service::SynthesizeVoice)
      .method("ReportClipProgress", &Service::ReportClipProgress)
      .method("UpdateClipTask", &Service::UpdateClipTask)
      .method("RenameClipTask", &Service::RenameClipTask)
      .method("DeleteClipTask", &Service::DeleteClipTask)
      .method("ClearClipTasks", &Service::ClearClipTasks)
      .build();
}

}  // namespace corvanta::services::cliptask
