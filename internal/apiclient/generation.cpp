/*
 * Starts image, video, speech and recognition jobs on the server and reads their records back. A
 * method turns its arguments into a JSON body or a query, sends it through the client's
 * authenticated calls, passes an error on unchanged and otherwise decodes the reply into a record.
 * Most starts return a task id, which the caller hands to the matching task getter until the
 * status is final; realtime speech returns its audio at once. Lists are fetched page by page with
 * a cursor.
 */
#include "base/ascii.h"
#include "base/strings.h"
#include "internal/apiclient/client.h"
#include "internal/apiclient/util.h"

// The server may send null times and null lists in task records; they read here as empty
// texts and empty lists, so callers never see a null.

namespace corvanta::apiclient {

namespace {

using detail::decode_lists;

// Builds the query for image and video lists, leaving out whatever is unset. Statuses {2, 3},
// keyword " cat " and size 20 become status "2,3", keyword "cat" and size "20", with no cursor.
Query values(const TaskQuery& q) {
  Query out;
  if (q.Cursor > 0) out["cursor"] = {std::to_string(q.Cursor)};
  if (q.Size > 0) out["size"] = {std::to_string(q.Size)};
  // Trimmed before the test, so a keyword of spaces alone counts as no keyword.
  if (auto v = std::string(ascii::trim_space(q.Keyword)); !v.empty()) out["keyword"] = {v};
  if (!q.Statuses.empty()) {
    std::vector<std::string> s;
    for (int64_t st : q.Statuses) s.push_back(std::to_string(st));
    // The statuses travel as one comma-separated value under the singular name status, not as
    // repeated parameters.
    out["status"] = {strings::join(s, ",")};
  }
  return out;
}

// The speech and recognition lists take paging alone, without a status or keyword filter. Zero and
// negative numbers are not sent.
Query cursor_values(int64_t cursor, int64_t size) {
  Query out;
  if (cursor > 0) out["cursor"] = {std::to_string(cursor)};
  if (size > 0) out["size"] = {std::to_string(size)};
  return out;
}

struct settleBody {
  int64_t biz_task_id = 0;
};
// No omitempty here, so the id is sent even when it is 0.
inline auto json_fields(const settleBody*) { return json::fields(CV_F(settleBody, biz_task_id)); }

}  // namespace

// Success means the job was accepted; whether it completed is told by the task record.
Result<ImageGenerateResult> Client::GenerateImage(const ImageGenerateRequest& req) {
  auto data = postAuth("/api/image/generate", Body::of(req));
  if (!data) return fail(data.error());
  return decode<ImageGenerateResult>(*data);
}

// For callers without a context of their own; use the Context form to pass one in.
Result<ImageTask> Client::GetImageTask(int64_t id) { return GetImageTaskContext(Context::background(), id); }

Result<ImageTask> Client::GetImageTaskContext(const Context& ctx, int64_t id) {
  auto data = getAuthCtx(ctx, "/api/image/task/" + std::to_string(id), nullptr);
  if (!data) return fail(data.error());
  return decode<ImageTask>(*data);
}

// A null q acts like an empty filter, which sends no parameters at all.
Result<ImageTaskList> Client::ListImageTasks(const TaskQuery* q) {
  Query query = values(q ? *q : TaskQuery{});
  auto data = getAuth("/api/image/tasks", &query);
  if (!data) return fail(data.error());
  return decode_lists<ImageTaskList>(*data, {"list"});
}

Result<VideoGenerateResult> Client::GenerateVideo(const VideoGenerateRequest& req) {
  auto data = postAuth("/api/video/generate", Body::of(req));
  if (!data) return fail(data.error());
  return decode<VideoGenerateResult>(*data);
}

Result<VideoTask> Client::GetVideoTask(int64_t id) { return GetVideoTaskContext(Context::background(), id); }

Result<VideoTask> Client::GetVideoTaskContext(const Context& ctx, int64_t id) {
  auto data = getAuthCtx(ctx, "/api/video/task/" + std::to_string(id), nullptr);
  if (!data) return fail(data.error());
  return decode<VideoTask>(*data);
}

Result<VideoTaskList> Client::ListVideoTasks(const TaskQuery* q) {
  Query query = values(q ? *q : TaskQuery{});
  auto data = getAuth("/api/video/tasks", &query);
  if (!data) return fail(data.error());
  return decode_lists<VideoTaskList>(*data, {"list"});
}

Result<TTSSynthesizeResult> Client::SynthesizeText(const TTSSynthesizeRequest& req) {
  auto data = postAuth("/api/tts/synthesize", Body::of(req));
  if (!data) return fail(data.error());
  return decode<TTSSynthesizeResult>(*data);
}

Result<TTSRealtimeResult> Client::SynthesizeRealtime(const TTSRealtimeRequest& req) {
  auto data = postAuth("/api/tts/realtime", Body::of(req));
  if (!data) return fail(data.error());
  return decode<TTSRealtimeResult>(*data);
}

// The reply's data is dropped, since the caller just needs to know whether the call succeeded. The
// id is the biz_task_id given to SynthesizeRealtime.
Result<void> Client::SettleTTS(int64_t biz_task_id) {
  auto data = postAuth("/api/tts/settle", Body::of(settleBody{biz_task_id}));
  if (!data) return fail(data.error());
  return {};
}

Result<TTSTask> Client::GetTTSTask(int64_t id) { return GetTTSTaskContext(Context::background(), id); }

Result<TTSTask> Client::GetTTSTaskContext(const Context& ctx, int64_t id) {
  auto data = getAuthCtx(ctx, "/api/tts/task/" + std::to_string(id), nullptr);
  if (!data) return fail(data.error());
  return decode<TTSTask>(*data);
}

// Start with cursor 0, then pass on the next_cursor of the previous page while has_more is set.
Result<TTSTaskListResult> Client::ListTTSTasks(int64_t cursor, int64_t size) {
  Query query = cursor_values(cursor, size);
  auto data = getAuth("/api/tts/tasks", &query);
  if (!data) return fail(data.error());
  return decode_lists<TTSTaskListResult>(*data, {"list"});
}

// Sends the address of the audio rather than its bytes, so the audio must already be uploaded
// somewhere.
Result<ASRRecognizeResult> Client::RecognizeAudio(const ASRRecognizeRequest& req) {
  auto data = postAuth("/api/asr/recognize", Body::of(req));
  if (!data) return fail(data.error());
  return decode<ASRRecognizeResult>(*data);
}

Result<ASRTask> Client::GetASRTask(int64_t id) { return GetASRTaskContext(Context::background(), id); }

Result<ASRTask> Client::GetASRTaskContext(const Context& ctx, int64_t id) {
  auto data = getAuthCtx(ctx, "/api/asr/task/" + std::to_string(id), nullptr);
  if (!data) return fail(data.error());
  return decode<ASRTask>(*data);
}

Result<ASRTaskListResult> Client::ListASRTasks(int64_t cursor, int64_t size) {
  Query query = cursor_values(cursor, size);
  auto data = getAuth("/api/asr/tasks", &query);
  if (!data) return fail(data.error());
  return decode_lists<ASRTaskListResult>(*data, {"list"});
}

}  // namespace corvanta::apiclient
