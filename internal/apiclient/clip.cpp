/*
 * Builds paths, queries and JSON bodies for the clip task endpoints and hands them to the client's
 * getAuth and postAuth families. Reads go through the former, and everything that changes a task,
 * deletion included, goes through the latter. A failed request is returned as its own error before
 * any decoding starts. A successful one is either decoded into a record from clip.h or, where the
 * caller only needs to know that it worked, reduced to an empty result by done(). Methods without
 * a Context parameter that have a Context twin simply forward to it with a default Context.
 */
#include "base/ascii.h"
#include "base/strings.h"
#include "internal/apiclient/client.h"
#include "internal/apiclient/util.h"

namespace corvanta::apiclient {

namespace {

using detail::decode_lists;

// The tail must bring its own leading slash, since none is inserted: task_path(42, "/run") gives
// "/api/clip/task/42/run", and task_path(42) stops after the id. Collection calls use the plural
// "/api/clip/tasks" and don't pass through here.
std::string task_path(int64_t id, std::string_view tail = {}) {
  return "/api/clip/task/" + std::to_string(id) + std::string(tail);
}

// Only filters that are set become query keys, so a default ClipTaskQuery yields an empty Query.
// The keys are spelled out here and differ from the member names that the JSON form of the same
// struct uses.
Query values(const ClipTaskQuery& q) {
  Query out;
  // Zero and negative values both count as unset and are left out.
  if (q.Page > 0) out["page"] = {std::to_string(q.Page)};
  if (q.Size > 0) out["size"] = {std::to_string(q.Size)};
  // All statuses travel as one comma-joined value, so {"a", "b"} becomes status=a,b and not two
  // status entries.
  if (!q.Statuses.empty()) out["status"] = {strings::join(q.Statuses, ",")};
  // The condition tests whether a value is present, not whether it is true: an explicit false is
  // sent as "false", and only an empty optional drops the key.
  if (q.ScriptReady) out["script_ready"] = {*q.ScriptReady ? "true" : "false"};
  // Trimming comes before the emptiness test, so text made only of spaces is treated as unset, and
  // " cat " would be sent as "cat".
  if (auto v = std::string(ascii::trim_space(q.ClipType)); !v.empty()) out["clip_type"] = {v};
  if (auto v = std::string(ascii::trim_space(q.Keyword)); !v.empty()) out["keyword"] = {v};
  if (auto v = std::string(ascii::trim_space(q.Sort)); !v.empty()) out["sort"] = {v};
  return out;
}

struct submitRequest {
  std::vector<ClipTaskSubmit> tasks;
};
inline auto json_fields(const submitRequest*) { return json::fields(CV_F(submitRequest, tasks)); }

// Filled by position in SaveClipProjectWithPost, so the member order must stay in step with that
// initializer.
struct projectBody {
  int64_t version = 0;
  json::Raw project;
  bool continue_export = false;
  Object config_post;
};
inline auto json_fields(const projectBody*) {
  using T = projectBody;
  return json::fields(CV_F(T, version), CV_F(T, project), CV_F(T, continue_export), CV_F(T, config_post).omitempty());
}

struct scriptBody {
  json::Raw script;
};
inline auto json_fields(const scriptBody*) { return json::fields(CV_F(scriptBody, script)); }

struct updateBody {
  ClipTaskSubmit task;
};
inline auto json_fields(const updateBody*) { return json::fields(CV_F(updateBody, task)); }

struct titleBody {
  std::string title;
};
inline auto json_fields(const titleBody*) { return json::fields(CV_F(titleBody, title)); }

// Drops the response payload and keeps only success or the error, for calls whose reply carries
// nothing the caller uses.
Result<void> done(const Result<Data>& r) {
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

Result<ClipTaskSubmitResult> Client::SubmitClipTasks(const std::vector<ClipTaskSubmit>& tasks) {
  // An empty batch succeeds with an empty result and sends no request.
  if (tasks.empty()) return ClipTaskSubmitResult{};
  auto data = postAuth("/api/clip/tasks", Body::of(submitRequest{tasks}));
  if (!data) return fail(data.error());
  return decode_lists<ClipTaskSubmitResult>(*data, {"tasks"});
}

Result<ClipTaskList> Client::ListClipTasks(const ClipTaskQuery* q) { return ListClipTasksContext(Context(), q); }

Result<ClipTaskList> Client::ListClipTasksContext(const Context& ctx, const ClipTaskQuery* q) {
  // A null filter behaves like a default one and adds no query keys. The query is a named local
  // because the request takes its address.
  Query query = values(q ? *q : ClipTaskQuery{});
  auto data = getAuthCtx(ctx, "/api/clip/tasks", &query);
  if (!data) return fail(data.error());
  return decode_lists<ClipTaskList>(*data, {"list"});
}

Result<ClipTaskDetail> Client::GetClipTask(int64_t id) { return GetClipTaskContext(Context(), id); }

Result<ClipTaskDetail> Client::GetClipTaskContext(const Context& ctx, int64_t id) {
  auto data = getAuthCtx(ctx, task_path(id), nullptr);
  if (!data) return fail(data.error());
  return decode<ClipTaskDetail>(*data);
}

// This call and the two below send a default Body: the id and the action in the path are the whole
// request.
Result<void> Client::RegenerateClipTask(int64_t id) { return done(postAuth(task_path(id, "/regenerate"), Body())); }
Result<void> Client::CancelGenerate(int64_t id) { return done(postAuth(task_path(id, "/cancel-gen"), Body())); }
Result<void> Client::StartClipTask(int64_t id) { return done(postAuth(task_path(id, "/clip"), Body())); }

Result<ClipRunData> Client::GetClipRunData(int64_t id) {
  auto data = getAuth(task_path(id, "/run"), nullptr);
  if (!data) return fail(data.error());
  return decode<ClipRunData>(*data);
}

// Passes a null post, which produces the same body as an empty post object.
Result<void> Client::SaveClipProject(int64_t id, int64_t version, const json::Raw& project, bool continue_export) {
  return SaveClipProjectWithPost(id, version, project, nullptr, continue_export);
}

Result<void> Client::SaveClipProjectWithPost(int64_t id, int64_t version, const json::Raw& project, const Object* post,
                                             bool continue_export) {
  // The version is sent exactly as the caller gave it; no comparison with the stored project
  // happens on this side.
  projectBody b{version, project, continue_export, post ? *post : Object{}};
  return done(postAuth(task_path(id, "/project"), Body::of(b)));
}

Result<void> Client::SaveClipScript(int64_t id, const json::Raw& script) {
  return done(postAuth(task_path(id, "/script"), Body::of(scriptBody{script})));
}

Result<ClipProject> Client::GetClipProject(int64_t id) {
  auto data = getAuth(task_path(id, "/project"), nullptr);
  if (!data) return fail(data.error());
  return decode<ClipProject>(*data);
}

Result<void> Client::StartClipExport(int64_t id) { return done(postAuth(task_path(id, "/export"), Body())); }

Result<void> Client::ReportClipProgress(int64_t id, const std::string& status, const std::string& msg, int64_t progress,
                                        const std::string& path, int64_t duration) {
  return ReportClipProgressContext(Context(), id, status, msg, progress, path, duration);
}

Result<void> Client::ReportClipProgressContext(const Context& ctx, int64_t id, const std::string& status,
                                               const std::string& msg, int64_t progress, const std::string& path,
                                               int64_t duration) {
  // Positional initialization: status, msg and path are all strings, so reordering the members of
  // ClipTaskProgress would still compile while sending values under the wrong keys.
  ClipTaskProgress p{status, msg, progress, path, duration};
  return done(postAuthCtx(ctx, task_path(id, "/progress"), Body::of(p)));
}

Result<void> Client::UpdateClipTask(int64_t id, const std::string& clip_type, const std::string& plan,
                                    const std::string& exec_mode, const std::vector<int64_t>& material_ids,
                                    const std::vector<std::string>& prev_task_ids, const Object& config,
                                    int64_t estimated_seconds) {
  // The inner braces build the ClipTaskSubmit and the outer ones wrap it as "task". All seven
  // values come from the arguments, so a caller changing just the plan must still supply the other
  // six. The first three are strings matched by position only.
  updateBody b{{clip_type, plan, exec_mode, material_ids, prev_task_ids, config, estimated_seconds}};
  return done(postAuth(task_path(id, "/update"), Body::of(b)));
}

Result<void> Client::RenameClipTask(int64_t id, const std::string& title) {
  return done(postAuth(task_path(id, "/rename"), Body::of(titleBody{title})));
}

Result<ClipTaskDeleteResult> Client::DeleteClipTask(int64_t id) {
  auto data = postAuth(task_path(id, "/delete"), Body());
  if (!data) return fail(data.error());
  return decode<ClipTaskDeleteResult>(*data);
}

// Both filters are sent unchanged, without the trimming that values() does for listing, and empty
// ones don't stop the request as an empty batch does in SubmitClipTasks.
Result<ClipTaskClearResult> Client::ClearClipTasks(const std::string& clip_type,
                                                   const std::vector<std::string>& statuses) {
  auto data = postAuth("/api/clip/tasks/clear", Body::of(ClipTaskClearRequest{clip_type, statuses}));
  if (!data) return fail(data.error());
  return decode<ClipTaskClearResult>(*data);
}

}  // namespace corvanta::apiclient
