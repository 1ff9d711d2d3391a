/*
 * Starts, reports on, cancels and lists clip post jobs, and saves a task's post configuration.
 * Starting, listing and saving are addressed by task id, while progress and cancelling use the job
 * id, which StartClipPost returns in its ClipPostJob. The calls without a Context parameter that
 * have a Context variant forward to it with a default one, so the request is built in one place.
 */
#include "internal/apiclient/client.h"
#include "internal/apiclient/util.h"

namespace corvanta::apiclient {

namespace {

// The post key has no omitempty, so an absent configuration is sent as an explicit null instead of
// being dropped.
struct postConfigBody {
  std::optional<Object> post;  // null when absent
};
inline auto json_fields(const postConfigBody*) { return json::fields(CV_F(postConfigBody, post)); }

// Reduces an answer to success or its error, since these callers have no use for the payload.
Result<void> done(const Result<Data>& r) {
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

Result<ClipPostJob> Client::StartClipPost(int64_t task_id) { return StartClipPostContext(Context(), task_id); }

// Posts an empty Body; the task id in the path is the whole request.
Result<ClipPostJob> Client::StartClipPostContext(const Context& ctx, int64_t task_id) {
  auto data = postAuthCtx(ctx, "/api/clip/task/" + std::to_string(task_id) + "/post", Body());
  if (!data) return fail(data.error());
  return decode<ClipPostJob>(*data);
}

Result<void> Client::ReportClipPostProgress(int64_t job_id, const std::string& status, const std::string& msg,
                                            int64_t progress, const std::string& stage, const std::string& output_path,
                                            int64_t output_duration, const Object& artifacts,
                                            const Object& module_results) {
  return ReportClipPostProgressContext(Context(), job_id, status, msg, progress, stage, output_path, output_duration,
                                       artifacts, module_results);
}

Result<void> Client::ReportClipPostProgressContext(const Context& ctx, int64_t job_id, const std::string& status,
                                                   const std::string& msg, int64_t progress, const std::string& stage,
                                                   const std::string& output_path, int64_t output_duration,
                                                   const Object& artifacts, const Object& module_results) {
  // Filled by position: the order must match ClipPostProgress, where several neighbours are
  // strings and a swap would compile unnoticed.
  ClipPostProgress p{status, msg, progress, stage, output_path, output_duration, artifacts, module_results};
  return done(postAuthCtx(ctx, "/api/clip/post/" + std::to_string(job_id) + "/progress", Body::of(p)));
}

Result<void> Client::CancelClipPost(int64_t job_id) { return CancelClipPostContext(Context(), job_id); }

Result<void> Client::CancelClipPostContext(const Context& ctx, int64_t job_id) {
  return done(postAuthCtx(ctx, "/api/clip/post/" + std::to_string(job_id) + "/cancel", Body()));
}

Result<void> Client::SaveClipPostConfig(int64_t task_id, const Object* post) {
  postConfigBody b;
  // A null pointer leaves the optional empty, which differs from passing an empty Object: that one
  // is sent as a value.
  if (post) b.post = *post;
  return done(postAuth("/api/clip/task/" + std::to_string(task_id) + "/post-config", Body::of(b)));
}

Result<std::vector<ClipPostJob>> Client::ListClipPosts(int64_t task_id) {
  auto data = getAuth("/api/clip/task/" + std::to_string(task_id) + "/posts", nullptr);
  if (!data) return fail(data.error());
  // Decoded straight into a vector, with no wrapper struct as the model and material lists have.
  return detail::decode_lists<std::vector<ClipPostJob>>(*data, {""});
}

}  // namespace corvanta::apiclient
