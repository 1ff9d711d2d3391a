// Records of the generation endpoints: images, videos, speech synthesis and recognition.
// Status 2 = completed, 3 = failed, anything else = still queued or generating.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/apiclient/fields.h"

namespace corvanta::apiclient {

// Compared with the status field of the task records. A polling loop has to stop on both
// constants, or a failed task would be waited for without end.
inline constexpr int64_t kTaskCompleted = 2;
inline constexpr int64_t kTaskFailed = 3;

// Totals that come with image and video lists, separate from the page itself: a page of one task
// can come with much larger numbers here.
struct TaskStats {
  int64_t total = 0;
  int64_t generating = 0;
  int64_t completed = 0;
  int64_t failed = 0;
};
// The unnamed pointer is never read; its type alone picks the right overload for a record.
inline auto json_fields(const TaskStats*) {
  using T = TaskStats;
  // The member names are also the JSON keys, so renaming a member changes what is read and sent.
  return json::fields(CV_F(T, total), CV_F(T, generating), CV_F(T, completed), CV_F(T, failed));
}

// ---- images

struct ImageGenerateRequest {
  // Callers fill this struct by position, so a new field belongs at the end. One put in the middle
  // would shift the values after it, often without a compile error.
  int64_t model_id = 0;
  std::string prompt;
  std::string negative_prompt;
  std::string ratio;
  std::string quality;
  // How many images one task makes; a count of 2 gives two entries in the task's result_urls. 0 is
  // left out of the request.
  int64_t count = 0;
  std::vector<std::string> ref_images;
  std::vector<int64_t> route_ids;
};
inline auto json_fields(const ImageGenerateRequest*) {
  using T = ImageGenerateRequest;
  // The model and prompt are sent even when empty; the other fields vanish when unset, so the
  // server sees them as absent rather than as 0 or "".
  return json::fields(CV_F(T, model_id), CV_F(T, prompt), CV_F(T, negative_prompt).omitempty(),
                      CV_F(T, ratio).omitempty(), CV_F(T, quality).omitempty(), CV_F(T, count).omitempty(),
                      CV_F(T, ref_images).omitempty(), CV_F(T, route_ids).omitempty());
}

struct ImageGenerateResult {
  // Pass this to GetImageTask to follow the job.
  int64_t task_id = 0;
  std::vector<std::string> urls;
  double fee = 0;
};
inline auto json_fields(const ImageGenerateResult*) {
  using T = ImageGenerateResult;
  return json::fields(CV_F(T, task_id), CV_F(T, urls), CV_F(T, fee));
}

// One image job as the server stores it: the request's settings, then the outcome. Read status
// first, since it tells whether the results or error_msg matter.
struct ImageTask {
  int64_t id = 0;
  int64_t model_id = 0;
  std::string model_name;
  std::vector<int64_t> route_ids;
  int64_t route_id = 0;
  int64_t upstream_key_id = 0;
  std::string prompt;
  std::string ratio;
  std::string quality;
  int64_t count = 0;
  std::vector<std::string> ref_images;
  // One address per finished image; the pictures have to be downloaded separately.
  std::vector<std::string> result_urls;
  int64_t status = 0;
  std::string error_msg;
  double fee = 0;
  std::string created_at;
  // Empty when the server sends null, so test for that before parsing it as a time.
  std::string finished_at;
};
inline auto json_fields(const ImageTask*) {
  using T = ImageTask;
  return json::fields(CV_F(T, id), CV_F(T, model_id), CV_F(T, model_name), CV_F(T, route_ids), CV_F(T, route_id),
                      CV_F(T, upstream_key_id), CV_F(T, prompt), CV_F(T, ratio), CV_F(T, quality), CV_F(T, count),
                      CV_F(T, ref_images), CV_F(T, result_urls), CV_F(T, status), CV_F(T, error_msg), CV_F(T, fee),
                      CV_F(T, created_at), CV_F(T, finished_at));
}

// One page of image tasks. The paging fields refer to the whole listing, not to this page alone.
struct ImageTaskList {
  std::vector<ImageTask> list;
  int64_t size = 0;
  // Goes into TaskQuery::Cursor to fetch the following page, as long as has_more is true.
  int64_t next_cursor = 0;
  bool has_more = false;
  // May be missing from a reply, so check it before use.
  std::optional<TaskStats> stats;
};
inline auto json_fields(const ImageTaskList*) {
  using T = ImageTaskList;
  return json::fields(CV_F(T, list), CV_F(T, size), CV_F(T, next_cursor), CV_F(T, has_more), CV_F(T, stats));
}

// ---- videos

struct VideoGenerateRequest {
  // Filled by position like the image request, with duration where that one has count, so the two
  // are easy to mix up.
  int64_t model_id = 0;
  std::string prompt;
  std::string negative_prompt;
  std::string ratio;
  std::string quality;
  int64_t duration = 0;
  // Reference media come in three separate lists by kind; an empty list is not sent.
  std::vector<std::string> ref_images;
  std::vector<std::string> ref_audio;
  std::vector<std::string> ref_videos;
  std::string gen_mode;
  bool draft = false;
  int64_t draft_task_id = 0;
};
inline auto json_fields(const VideoGenerateRequest*) {
  using T = VideoGenerateRequest;
  // A false draft and a zero draft_task_id are left out, so an ordinary request carries no trace
  // of drafts.
  return json::fields(CV_F(T, model_id), CV_F(T, prompt), CV_F(T, negative_prompt).omitempty(),
                      CV_F(T, ratio).omitempty(), CV_F(T, quality).omitempty(), CV_F(T, duration).omitempty(),
                      CV_F(T, ref_images).omitempty(), CV_F(T, ref_audio).omitempty(), CV_F(T, ref_videos).omitempty(),
                      CV_F(T, gen_mode).omitempty(), CV_F(T, draft).omitempty(), CV_F(T, draft_task_id).omitempty());
}

// The answer to starting a video. The fee here is an estimate; the task record has its own fee
// field.
struct VideoGenerateResult {
  int64_t task_id = 0;
  int64_t status = 0;
  double estimated_fee = 0;
};
inline auto json_fields(const VideoGenerateResult*) {
  using T = VideoGenerateResult;
  return json::fields(CV_F(T, task_id), CV_F(T, status), CV_F(T, estimated_fee));
}

struct VideoTask {
  int64_t id = 0;
  int64_t model_id = 0;
  std::string model_name;
  int64_t route_id = 0;
  int64_t upstream_key_id = 0;
  std::string prompt;
  std::string ratio;
  std::string quality;
  int64_t duration = 0;
  std::string gen_mode;
  bool draft = false;
  std::vector<std::string> ref_images;
  std::vector<std::string> ref_audio;
  std::vector<std::string> ref_videos;
  std::string remote_task_id;
  // A single address, unlike the list an image task has, because a video task makes one clip.
  std::string result_url;
  int64_t status = 0;
  std::string error_msg;
  double fee = 0;
  std::string created_at;
  std::string finished_at;
};
inline auto json_fields(const VideoTask*) {
  using T = VideoTask;
  return json::fields(CV_F(T, id), CV_F(T, model_id), CV_F(T, model_name), CV_F(T, route_id), CV_F(T, upstream_key_id),
                      CV_F(T, prompt), CV_F(T, ratio), CV_F(T, quality), CV_F(T, duration), CV_F(T, gen_mode),
                      CV_F(T, draft), CV_F(T, ref_images), CV_F(T, ref_audio), CV_F(T, ref_videos),
                      CV_F(T, remote_task_id), CV_F(T, result_url), CV_F(T, status), CV_F(T, error_msg), CV_F(T, fee),
                      CV_F(T, created_at), CV_F(T, finished_at));
}

// Has the same paging fields and optional stats as the image list, so both can be walked in the
// same way.
struct VideoTaskList {
  std::vector<VideoTask> list;
  int64_t size = 0;
  int64_t next_cursor = 0;
  bool has_more = false;
  std::optional<TaskStats> stats;
};
inline auto json_fields(const VideoTaskList*) {
  using T = VideoTaskList;
  return json::fields(CV_F(T, list), CV_F(T, size), CV_F(T, next_cursor), CV_F(T, has_more), CV_F(T, stats));
}

// The image and video task-list filter; as JSON its keys are lower case, each left out when empty.
struct TaskQuery {
  // Empty means tasks of every status. Several values widen the match: {2, 3} asks for completed
  // and failed tasks together.
  std::vector<int64_t> Statuses;
  // Spaces around it are dropped when the query is built.
  std::string Keyword;
  int64_t Cursor = 0;
  int64_t Size = 0;
};
inline auto json_fields(const TaskQuery*) {
  using T = TaskQuery;
  // This is the JSON form, with the plural key statuses. The list requests don't use it: their
  // query is built separately and says status, so a new filter has to be added in both places.
  return json::fields(json::field(&T::Statuses, "statuses").omitempty(),
                      json::field(&T::Keyword, "keyword").omitempty(), json::field(&T::Cursor, "cursor").omitempty(),
                      json::field(&T::Size, "size").omitempty());
}

// ---- speech synthesis

struct TTSSynthesizeRequest {
  // Read together with voice_type, which says whether the number belongs to the catalogue or to
  // the user's cloned voices.
  int64_t voice_id = 0;
  int64_t voice_type = 0;  // 1 = catalogue voice, 2 = the user's cloned voice
  std::string text;
  // Rate, pitch and volume are left out of the request at 0, so 0 means not set and can't be sent
  // as a value of its own.
  double rate = 0;
  double pitch = 0;
  int64_t volume = 0;
};
inline auto json_fields(const TTSSynthesizeRequest*) {
  using T = TTSSynthesizeRequest;
  return json::fields(CV_F(T, voice_id), CV_F(T, voice_type).omitempty(), CV_F(T, text), CV_F(T, rate).omitempty(),
                      CV_F(T, pitch).omitempty(), CV_F(T, volume).omitempty());
}

// The fields of TTSSynthesizeRequest in the same order, plus biz_task_id at the end.
struct TTSRealtimeRequest {
  int64_t voice_id = 0;
  int64_t voice_type = 0;
  std::string text;
  double rate = 0;
  double pitch = 0;
  int64_t volume = 0;
  // The caller's own number for the work this speech belongs to. The same number is later given to
  // SettleTTS; 0 is not sent.
  int64_t biz_task_id = 0;
};
inline auto json_fields(const TTSRealtimeRequest*) {
  using T = TTSRealtimeRequest;
  return json::fields(CV_F(T, voice_id), CV_F(T, voice_type).omitempty(), CV_F(T, text), CV_F(T, rate).omitempty(),
                      CV_F(T, pitch).omitempty(), CV_F(T, volume).omitempty(), CV_F(T, biz_task_id).omitempty());
}

// Holds no audio, just the id to look up with GetTTSTask.
struct TTSSynthesizeResult {
  int64_t task_id = 0;
  int64_t status = 0;
};
inline auto json_fields(const TTSSynthesizeResult*) {
  return json::fields(CV_F(TTSSynthesizeResult, task_id), CV_F(TTSSynthesizeResult, status));
}

// There is no task id to poll here, because the speech itself is in the reply.
struct TTSRealtimeResult {
  std::string audio_url;
  // Must be base64-decoded before it is played or saved.
  std::string audio_base64;
};
inline auto json_fields(const TTSRealtimeResult*) {
  return json::fields(CV_F(TTSRealtimeResult, audio_url), CV_F(TTSRealtimeResult, audio_base64));
}

// One synthesis job: the voice and text it was asked for, then the audio address and cost.
struct TTSTask {
  int64_t id = 0;
  int64_t voice_id = 0;
  std::string voice_name;
  int64_t voice_type = 0;
  std::vector<int64_t> route_ids;
  int64_t route_id = 0;
  int64_t upstream_key_id = 0;
  std::string text;
  int64_t text_length = 0;
  double rate = 0;
  double pitch = 0;
  int64_t volume = 0;
  // The address of the finished speech, which can be passed on as the audio_url of a recognition
  // request.
  std::string audio_url;
  int64_t status = 0;
  std::string error_msg;
  double fee = 0;
  std::string created_at;
  std::string finished_at;
};
inline auto json_fields(const TTSTask*) {
  using T = TTSTask;
  return json::fields(CV_F(T, id), CV_F(T, voice_id), CV_F(T, voice_name), CV_F(T, voice_type), CV_F(T, route_ids),
                      CV_F(T, route_id), CV_F(T, upstream_key_id), CV_F(T, text), CV_F(T, text_length), CV_F(T, rate),
                      CV_F(T, pitch), CV_F(T, volume), CV_F(T, audio_url), CV_F(T, status), CV_F(T, error_msg),
                      CV_F(T, fee), CV_F(T, created_at), CV_F(T, finished_at));
}

// Unlike the image and video lists, this page has a total and no size or stats, so code for those
// lists can't be reused unchanged.
struct TTSTaskListResult {
  std::vector<TTSTask> list;
  int64_t total = 0;
  bool has_more = false;
  int64_t next_cursor = 0;
};
inline auto json_fields(const TTSTaskListResult*) {
  using T = TTSTaskListResult;
  return json::fields(CV_F(T, list), CV_F(T, total), CV_F(T, has_more), CV_F(T, next_cursor));
}

// ---- speech recognition

struct ASRRecognizeRequest {
  int64_t model_id = 0;
  // An address the audio can be fetched from; sent even when empty, as is the model.
  std::string audio_url;
  std::vector<std::string> language_hints;
  // The length in whole seconds as the caller knows it; 0 leaves it out of the request.
  int64_t duration_secs = 0;
  std::vector<int64_t> route_ids;
};
inline auto json_fields(const ASRRecognizeRequest*) {
  using T = ASRRecognizeRequest;
  return json::fields(CV_F(T, model_id), CV_F(T, audio_url), CV_F(T, language_hints).omitempty(),
                      CV_F(T, duration_secs).omitempty(), CV_F(T, route_ids).omitempty());
}

struct ASRRecognizeResult {
  int64_t task_id = 0;
  int64_t status = 0;
};
inline auto json_fields(const ASRRecognizeResult*) {
  return json::fields(CV_F(ASRRecognizeResult, task_id), CV_F(ASRRecognizeResult, status));
}

// One recognized sentence with its place in the audio. Start and end are doubles, so fractions are
// kept.
struct ASRSegment {
  double start = 0;
  double end = 0;
  std::string text;
};
inline auto json_fields(const ASRSegment*) {
  return json::fields(CV_F(ASRSegment, start), CV_F(ASRSegment, end), CV_F(ASRSegment, text));
}

// One recognition job. The transcript is held twice, as one text and as timed sentences.
struct ASRTask {
  int64_t id = 0;
  int64_t model_id = 0;
  std::string model_name;
  std::vector<int64_t> route_ids;
  int64_t route_id = 0;
  int64_t upstream_key_id = 0;
  std::string audio_url;
  int64_t audio_duration_secs = 0;
  std::string recognition_text;
  // Reads as an empty list when the reply has no sentences to give, so loops over it need no extra
  // check.
  std::vector<ASRSegment> recognition_sentences;
  int64_t status = 0;
  std::string error_msg;
  double fee = 0;
  std::string created_at;
  std::string finished_at;
};
inline auto json_fields(const ASRTask*) {
  using T = ASRTask;
  return json::fields(CV_F(T, id), CV_F(T, model_id), CV_F(T, model_name), CV_F(T, route_ids), CV_F(T, route_id),
                      CV_F(T, upstream_key_id), CV_F(T, audio_url), CV_F(T, audio_duration_secs),
                      CV_F(T, recognition_text), CV_F(T, recognition_sentences), CV_F(T, status), CV_F(T, error_msg),
                      CV_F(T, fee), CV_F(T, created_at), CV_F(T, finished_at));
}

// Paged like the speech list, with the same four fields.
struct ASRTaskListResult {
  std::vector<ASRTask> list;
  int64_t total = 0;
  bool has_more = false;
  int64_t next_cursor = 0;
};
inline auto json_fields(const ASRTaskListResult*) {
  using T = ASRTaskListResult;
  return json::fields(CV_F(T, list), CV_F(T, total), CV_F(T, has_more), CV_F(T, next_cursor));
}

// The transcript of a completed recognition task.
struct ASRResult {
  std::string text;
  std::vector<ASRSegment> segments;
};
// The keys here are text and segments, whereas a task record calls the same kind of content
// recognition_text and recognition_sentences. JSON of one therefore can't be read as the other.
inline auto json_fields(const ASRResult*) { return json::fields(CV_F(ASRResult, text), CV_F(ASRResult, segments)); }

}  // namespace corvanta::apiclient
