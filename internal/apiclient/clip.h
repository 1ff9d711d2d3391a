// Records of the clip task endpoints.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/apiclient/fields.h"

namespace corvanta::apiclient {

// A free-form JSON object.
using Object = std::map<std::string, json::Value>;

// Used in both directions of editing: SubmitClipTasks sends a list of these, and UpdateClipTask
// sends a single one that it fills by position. Adding or moving a member therefore means changing
// that initializer too.
struct ClipTaskSubmit {
  std::string clip_type;
  std::string plan;
  std::string exec_mode;
  std::vector<int64_t> material_ids;
  std::vector<std::string> prev_task_ids;
  Object config;
  int64_t estimated_seconds = 0;
};
// The pointer parameter is unnamed and serves only to select the overload by type, so a field list
// can be obtained without an object. The same pattern is used for the other records here. A member
// left out of its list is not carried in the JSON, even though the struct compiles.
inline auto json_fields(const ClipTaskSubmit*) {
  using T = ClipTaskSubmit;
  return json::fields(CV_F(T, clip_type), CV_F(T, plan), CV_F(T, exec_mode), CV_F(T, material_ids),
                      CV_F(T, prev_task_ids).omitempty(), CV_F(T, config), CV_F(T, estimated_seconds));
}

// A short form of a task, returned for submitted entries; the full record comes from ClipTask or
// ClipTaskDetail.
struct ClipTaskSubmitItem {
  int64_t id = 0;
  std::string title;
  std::string status;
};
inline auto json_fields(const ClipTaskSubmitItem*) {
  using T = ClipTaskSubmitItem;
  return json::fields(CV_F(T, id), CV_F(T, title), CV_F(T, status));
}

struct ClipTaskSubmitResult {
  std::vector<ClipTaskSubmitItem> tasks;
};
inline auto json_fields(const ClipTaskSubmitResult*) { return json::fields(CV_F(ClipTaskSubmitResult, tasks)); }

// Nested inside ClipTask as its optional post. It has its own status, progress, path, duration and
// msg, separate from the members of the same names in the enclosing task.
struct ClipPostSummary {
  bool ready = false;
  std::string status;
  int64_t progress = 0;
  std::string path;
  int64_t duration = 0;
  std::string msg;
  int64_t job_id = 0;
};
inline auto json_fields(const ClipPostSummary*) {
  using T = ClipPostSummary;
  return json::fields(CV_F(T, ready), CV_F(T, status), CV_F(T, progress), CV_F(T, path).omitempty(),
                      CV_F(T, duration).omitempty(), CV_F(T, msg).omitempty(), CV_F(T, job_id).omitempty());
}

// The record used for list entries, and the base of ClipTaskDetail. Members added here must also
// be added to clip_task_fields(), which serves both types.
struct ClipTask {
  int64_t id = 0;
  std::string clip_type;
  std::string plan;
  std::string title;
  std::string status;
  bool enabled = false;
  std::string exec_mode;
  int64_t progress = 0;
  std::vector<int64_t> material_ids;
  std::vector<std::string> prev_task_ids;
  Object config;
  int64_t estimated_seconds = 0;
  std::string path;
  int64_t duration = 0;
  std::string msg;
  std::string source_title;
  bool script_ready = false;
  bool project_ready = false;
  // Optional, so a task without a post summary can be told apart from one whose summary holds only
  // default values.
  std::optional<ClipPostSummary> post;
  std::string created_at;
  std::string updated_at;
  // These two may be absent, unlike created_at and updated_at, so check them before use. All four
  // timestamps stay as text and are not parsed here.
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
};
// Kept apart from json_fields so that ClipTaskDetail can reuse the list by an explicit call,
// without going through overload selection.
inline auto clip_task_fields() {
  using T = ClipTask;
  return json::fields(CV_F(T, id), CV_F(T, clip_type), CV_F(T, plan), CV_F(T, title), CV_F(T, status), CV_F(T, enabled),
                      CV_F(T, exec_mode), CV_F(T, progress), CV_F(T, material_ids), CV_F(T, prev_task_ids),
                      CV_F(T, config), CV_F(T, estimated_seconds), CV_F(T, path), CV_F(T, duration), CV_F(T, msg),
                      CV_F(T, source_title), CV_F(T, script_ready), CV_F(T, project_ready), CV_F(T, post).omitempty(),
                      CV_F(T, created_at), CV_F(T, updated_at), CV_F(T, started_at), CV_F(T, finished_at));
}
inline auto json_fields(const ClipTask*) { return clip_task_fields(); }

// Adds the two long texts to the list record. Here the script is a plain string, whereas
// ClipRunData carries it as structured segments and SaveClipScript sends it as json::Raw.
struct ClipTaskDetail : ClipTask {
  std::string narration;
  std::string script;
};
// This overload is needed even though the base has one: a ClipTaskDetail pointer converts to a
// ClipTask pointer, so without it the base list would be chosen silently and narration and script
// would be lost. The base fields come first, then the two added ones.
inline auto json_fields(const ClipTaskDetail*) {
  return std::tuple_cat(clip_task_fields(),
                        json::fields(CV_F(ClipTaskDetail, narration), CV_F(ClipTaskDetail, script)));
}

// One page of results. total, page and size are taken from the reply, so they need not equal the
// Page and Size that were asked for, for example when those were left at 0.
struct ClipTaskList {
  std::vector<ClipTask> list;
  int64_t total = 0;
  int64_t page = 0;
  int64_t size = 0;
};
inline auto json_fields(const ClipTaskList*) {
  using T = ClipTaskList;
  return json::fields(CV_F(T, list), CV_F(T, total), CV_F(T, page), CV_F(T, size));
}

// The task-list filter; as JSON (from the UI) its keys are the member names.
struct ClipTaskQuery {
  // An empty list means no status filter; otherwise the entries are joined with commas, so a
  // status containing a comma could not be told from two.
  std::vector<std::string> Statuses;
  // Has three states: empty for no filter, true, and false, which is a filter of its own.
  std::optional<bool> ScriptReady;
  std::string ClipType;
  std::string Keyword;
  std::string Sort;
  // Page and Size are sent only when above 0, which leaves the default 0 to mean unset.
  int64_t Page = 0;
  int64_t Size = 0;
};
inline auto json_fields(const ClipTaskQuery*) {
  using T = ClipTaskQuery;
  return json::fields(CV_F(T, Statuses), CV_F(T, ScriptReady).omitempty(), CV_F(T, ClipType), CV_F(T, Keyword),
                      CV_F(T, Sort), CV_F(T, Page), CV_F(T, Size));
}

// start, end and dur are three separate values from the reply; dur is not computed from the other
// two here, so code that changes one must keep the rest consistent itself.
struct ClipRunSegment {
  int64_t index = 0;
  std::string text;
  int64_t material_id = 0;
  int64_t material_index = 0;
  double start = 0;
  double end = 0;
  double dur = 0;
  bool ost = false;
};
inline auto json_fields(const ClipRunSegment*) {
  using T = ClipRunSegment;
  return json::fields(CV_F(T, index), CV_F(T, text), CV_F(T, material_id), CV_F(T, material_index), CV_F(T, start),
                      CV_F(T, end), CV_F(T, dur), CV_F(T, ost));
}

struct ClipRunMaterial {
  int64_t id = 0;
  std::string path;
};
inline auto json_fields(const ClipRunMaterial*) {
  return json::fields(CV_F(ClipRunMaterial, id), CV_F(ClipRunMaterial, path));
}

// total_duration and material_count are likewise decoded as received and not derived from the
// segments or materials lists, so editing a list does not update them.
struct ClipRunScript {
  std::vector<ClipRunSegment> segments;
  double total_duration = 0;
  int64_t material_count = 0;
  std::vector<ClipRunMaterial> materials;
};
inline auto json_fields(const ClipRunScript*) {
  using T = ClipRunScript;
  return json::fields(CV_F(T, segments), CV_F(T, total_duration), CV_F(T, material_count), CV_F(T, materials));
}

// The reply of GetClipRunData, which gathers the task's settings and its structured script in one
// record. The id is called task_id here, not id as in ClipTask.
struct ClipRunData {
  int64_t task_id = 0;
  std::string title;
  std::string clip_type;
  std::string exec_mode;
  std::string plan;
  Object config;
  ClipRunScript script;
};
inline auto json_fields(const ClipRunData*) {
  using T = ClipRunData;
  return json::fields(CV_F(T, task_id), CV_F(T, title), CV_F(T, clip_type), CV_F(T, exec_mode), CV_F(T, plan),
                      CV_F(T, config), CV_F(T, script));
}

// Carries the version next to the project, the same pair that SaveClipProject takes as arguments.
struct ClipProject {
  int64_t version = 0;
  std::string updated_at;
  // Held as json::Raw, so its inner layout is not described by any record here and can change
  // without touching these types.
  json::Raw project;
};
inline auto json_fields(const ClipProject*) {
  using T = ClipProject;
  return json::fields(CV_F(T, version), CV_F(T, updated_at), CV_F(T, project));
}

// Request body for progress reports, built by position in ReportClipProgressContext. No field is
// marked omitempty, unlike several in ClipPostSummary.
struct ClipTaskProgress {
  std::string status;
  std::string msg;
  int64_t progress = 0;
  std::string path;
  int64_t duration = 0;
};
inline auto json_fields(const ClipTaskProgress*) {
  using T = ClipTaskProgress;
  return json::fields(CV_F(T, status), CV_F(T, msg), CV_F(T, progress), CV_F(T, path), CV_F(T, duration));
}

// Hands the path from the reply back to the caller; DeleteClipTask itself does nothing with it.
struct ClipTaskDeleteResult {
  std::string path;
};
inline auto json_fields(const ClipTaskDeleteResult*) { return json::fields(CV_F(ClipTaskDeleteResult, path)); }

// The clear filter goes out as a JSON body with statuses as an array, while the list filter puts
// them in the query as one joined string.
struct ClipTaskClearRequest {
  std::string clip_type;
  std::vector<std::string> statuses;
};
inline auto json_fields(const ClipTaskClearRequest*) {
  return json::fields(CV_F(ClipTaskClearRequest, clip_type), CV_F(ClipTaskClearRequest, statuses));
}

// The count and the ids are independent fields of the reply, and nothing here checks that deleted
// equals the length of task_ids.
struct ClipTaskClearResult {
  int64_t deleted = 0;
  std::vector<int64_t> task_ids;
};
inline auto json_fields(const ClipTaskClearResult*) {
  return json::fields(CV_F(ClipTaskClearResult, deleted), CV_F(ClipTaskClearResult, task_ids));
}

}  // namespace corvanta::apiclient
