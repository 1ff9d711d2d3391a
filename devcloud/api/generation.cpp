// Generation tasks: pictures and videos made with ffmpeg, speech with espeak-ng, and speech
// recognition answering sentences. A task is queued (status 1) when ordered and runs when it
// is first polled; it then reads completed (2) or failed (3). Fees are charged when ordered.
//
// Tests script the next orders of a kind through POST /admin/generation/script (a queue per
// kind, one script per order): {"kind", "polls": N (the poll that ends the task; earlier
// polls read status 1), "outcome": "done" | "failed" | "empty" (done without a result),
// "error_msg" (of a failure, may be empty), "immediate" (an image order answers its URLs at
// once), "no_task" (the order answers neither a task nor URLs)}. DELETE clears the queues.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/fnv.h"
#include "base/gofmt.h"
#include "devcloud/api/common.h"
#include "devcloud/api/families.h"

namespace corvanta::devcloud {

namespace {

using namespace api;
namespace fs = std::filesystem;

constexpr int64_t kQueued = 1, kDone = 2, kFailed = 3;

// The id is padded to 12 digits, as in "gen:image:000000000007", so that records listed by key
// come out in order of creation. user_tasks depends on this when it reverses the list.
std::string task_key(const std::string& kind, int64_t id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%012lld", static_cast<long long>(id));
  return "gen:" + kind + ":" + buf;
}

// Guards the script queues as well as the jobs. It is not recursive: code that holds it must not
// call take_script, and run_job and run_script must not lock it because their callers already do.
std::mutex& work_mutex() {
  static std::mutex mu;  // one job at a time: a task polled twice runs once
  return mu;
}

// "1:1", an empty ratio and unknown ones fall through to the square. Keep both sides even: the
// video job encodes yuv420p with libx264, which rejects odd sizes.
std::pair<int, int> frame_size(const std::string& ratio) {
  if (ratio == "16:9") return {640, 360};
  if (ratio == "9:16") return {360, 640};
  if (ratio == "4:3") return {512, 384};
  if (ratio == "3:4") return {384, 512};
  return {512, 512};
}

// Keeps the low 24 bits and writes them in ffmpeg's 0xRRGGBB form: 0x12abcdef becomes "0xabcdef".
std::string hex_color(uint32_t h) { return sprintf("0x%06x", h & 0xffffff); }

// Creates the parent folder first, since the tools that write here do not create missing folders.
// A failure to create it is not reported here; it surfaces when the tool cannot write its file.
std::string out_path(State& s, const std::string& name) {
  std::string p = files_dir(s) + "/" + name;
  std::error_code ec;
  fs::create_directories(fs::path(p).parent_path(), ec);
  return p;
}

// Runs the job of a queued task; the task record is updated in place.
void run_job(State& s, const hs::Request& req, const std::string& kind, json::Value& rec) {
  // t refers into rec, so the changes below land in the record that the caller saves afterwards.
  json::Value& t = rec["task"];
  // "params" must be present; create stores the order's body under it for each task.
  const json::Value& p = *rec.find("params");
  const int64_t id = int_of(t, "id");
  // Starts as success. The asr branch runs no tool and never assigns it, so recognition ends as
  // done.
  Result<void> r;
  if (kind == "image") {
    auto [w, h] = frame_size(str_of(p, "ratio"));
    // The params hold the body as it was sent, so the limit is applied again here. It must match
    // new_task and fee_for: a count of 9 makes 4 pictures, shows 4 and costs 8.0.
    int64_t count = std::clamp<int64_t>(int_of(p, "count", 1), 1, 4);
    json::Value urls = json::Value::array();
    // Stops at the first failed picture. The URLs are stored only when all of them succeeded, so a
    // failed task shows no partial result.
    for (int64_t i = 0; i < count && r; ++i) {
      // The hash covers the prompt and the index, so a repeated prompt gets the same colours and
      // seed, while the pictures of one order differ from each other. Task 7 with two pictures
      // writes 7_0.png and 7_1.png.
      uint32_t seed = fnv1a32(str_of(p, "prompt") + std::to_string(i));
      std::string name = sprintf("gen/image/%d_%d.png", id, i);
      r = run_tool({"ffmpeg", "-hide_banner", "-y", "-loglevel", "error", "-f", "lavfi", "-i",
                    sprintf("gradients=s=%dx%d:c0=%s:c1=%s:seed=%d:d=1", w, h, hex_color(seed), hex_color(seed >> 5),
                            seed % 1000),
                    "-frames:v", "1", out_path(s, name)});
      urls.push_back(file_url(req, name));
    }
    if (r) t.set("result_urls", urls);
  } else if (kind == "video") {
    auto [w, h] = frame_size(str_of(p, "ratio").empty() ? "16:9" : str_of(p, "ratio"));
    // The same 1 to 10 second range as in new_task, applied again because params are unclamped.
    int64_t secs = std::clamp<int64_t>(int_of(p, "duration", 5), 1, 10);
    std::string name = sprintf("gen/video/%d.mp4", id);
    // Joins a synthetic test picture at 25 frames per second with a sine tone of equal length, so
    // 5 seconds give 125 frames. The tone comes from the prompt's hash and lies between 220 and
    // 659 Hz. The faststart flag moves the index to the front of the file, so playback can begin
    // before the download ends.
    r = run_tool({"ffmpeg",
                  "-hide_banner",
                  "-y",
                  "-loglevel",
                  "error",
                  "-f",
                  "lavfi",
                  "-i",
                  sprintf("testsrc2=s=%dx%d:r=25:d=%d", w, h, secs),
                  "-f",
                  "lavfi",
                  "-i",
                  sprintf("sine=f=%d:d=%d", 220 + fnv1a32(str_of(p, "prompt")) % 440, secs),
                  "-c:v",
                  "libx264",
                  "-preset",
                  "ultrafast",
                  "-pix_fmt",
                  "yuv420p",
                  "-c:a",
                  "aac",
                  "-b:a",
                  "128k",
                  "-shortest",
                  "-movflags",
                  "+faststart",
                  out_path(s, name)});
    if (r) t.set("result_url", file_url(req, name));
  } else if (kind == "tts") {
    std::string name = sprintf("gen/tts/%d.wav", id);
    // A missing, zero or negative rate counts as normal speed, 175 words per minute. A rate of 2.0
    // gives 350, and 0.5 gives 87 because the cast drops the half.
    double rate = num_of(p, "rate", 1.0);
    r = run_tool({"espeak-ng", "-v", "cmn", "-s", std::to_string(static_cast<int>(175 * (rate > 0 ? rate : 1.0))), "-w",
                  out_path(s, name), str_of(p, "text")});
    if (r) t.set("audio_url", file_url(req, name));
  } else if (kind == "asr") {
    // A missing duration counts as 12 seconds and a short one is raised to 3, so at least one
    // sentence comes out.
    int64_t secs = std::max<int64_t>(int_of(p, "duration_secs", 12), 3);
    json::Value sentences = json::Value::array();
    std::string text;
    // One sentence starts every 4 seconds and lasts 3.5, with the last one cut at the end of the
    // audio. For 10 seconds the spans are 0 to 3.5, 4 to 7.5 and 8 to 10.
    for (int64_t i = 0; i * 4 < secs; ++i) {
      std::string line = sprintf("这是第%d句识别出的内容。", i + 1);
      double start = static_cast<double>(i) * 4.0;
      sentences.push_back(json::Value::object(
          {{"start", start}, {"end", std::min<double>(start + 3.5, static_cast<double>(secs))}, {"text", line}}));
      text += line;
    }
    t.set("audio_duration_secs", secs);
    t.set("recognition_text", text);
    t.set("recognition_sentences", sentences);
  }
  // Either outcome leaves the queued state, which is what keeps get_task from running the job
  // again on the next poll.
  t.set("status", r ? kDone : kFailed);
  if (!r) t.set("error_msg", "生成失败: " + r.error().message());
  t.set("finished_at", now_text());
}

// Builds the task as clients see it. Result fields exist from the start with empty values, so a
// reply has the same members before and after the job, and a scripted "empty" outcome simply
// leaves them untouched.
json::Value new_task(const std::string& kind, int64_t id, const json::Value& b) {
  json::Value t = json::Value::object(
      {{"id", id}, {"model_id", int_of(b, "model_id")}, {"model_name", model_name(int_of(b, "model_id"))}});
  if (kind != "video") t.set("route_ids", to_array(ints_of(b, "route_ids")));
  t.set("route_id", 1);
  t.set("upstream_key_id", 1);
  if (kind == "image") {
    t.set("prompt", str_of(b, "prompt"));
    t.set("ratio", str_of(b, "ratio"));
    t.set("quality", str_of(b, "quality"));
    t.set("count", std::clamp<int64_t>(int_of(b, "count", 1), 1, 4));
    t.set("ref_images", to_array(strings_of(b, "ref_images")));
    t.set("result_urls", json::Value::array());
  } else if (kind == "video") {
    t.set("prompt", str_of(b, "prompt"));
    t.set("ratio", str_of(b, "ratio"));
    t.set("quality", str_of(b, "quality"));
    t.set("duration", std::clamp<int64_t>(int_of(b, "duration", 5), 1, 10));
    t.set("gen_mode", str_of(b, "gen_mode"));
    t.set("draft", bool_of(b, "draft"));
    t.set("ref_images", to_array(strings_of(b, "ref_images")));
    t.set("ref_audio", to_array(strings_of(b, "ref_audio")));
    t.set("ref_videos", to_array(strings_of(b, "ref_videos")));
    t.set("remote_task_id", "remote-" + random_hex(6));
    t.set("result_url", "");
  } else if (kind == "tts") {
    t.set("voice_id", int_of(b, "voice_id"));
    t.set("voice_name", "音色 " + std::to_string(int_of(b, "voice_id")));
    t.set("voice_type", int_of(b, "voice_type", 1));
    t.set("text", str_of(b, "text"));
    // size() counts bytes, so a Chinese character in UTF-8 adds 3. fee_for measures the text the
    // same way.
    t.set("text_length", static_cast<int64_t>(str_of(b, "text").size()));
    t.set("rate", num_of(b, "rate"));
    t.set("pitch", num_of(b, "pitch"));
    t.set("volume", int_of(b, "volume"));
    t.set("audio_url", "");
  } else {
    // For recognition this is the input address from the order; for tts the member of the same
    // name is the result.
    t.set("audio_url", str_of(b, "audio_url"));
    // Reads 0 when the order names no duration, until run_job replaces it with the length it used.
    t.set("audio_duration_secs", int_of(b, "duration_secs"));
    t.set("recognition_text", "");
    t.set("recognition_sentences", json::Value::array());
  }
  t.set("status", kQueued);
  t.set("error_msg", "");
  // A placeholder; create sets the charged fee before the record is saved.
  t.set("fee", 0.0);
  t.set("created_at", now_text());
  t.set("finished_at", nullptr);
  return t;
}

// Followed by the kind, as in "admin:genscript:image". Each key holds one JSON array, oldest
// script first.
const char* kScriptPrefix = "admin:genscript:";

// The next script of a kind, taken off its queue; null when none is queued.
json::Value take_script(State& s, const std::string& kind) {
  // Covers load, removal and save, so two simultaneous orders cannot take the same script. It is
  // released on return, which lets create lock the mutex again later.
  std::lock_guard lk(work_mutex());
  auto q = load(s, kScriptPrefix + kind);
  if (!q || q->as_array().empty()) return nullptr;
  json::Value first = q->as_array().front();
  q->as_array().erase(q->as_array().begin());
  save(s, kScriptPrefix + kind, *q);
  return first;
}

// Ends a scripted task at the poll its script names; true when the task was handled.
bool run_script(State& s, const hs::Request& req, const std::string& kind, json::Value& rec) {
  const json::Value* found = rec.find("script");
  // False tells get_task that no script governs this task and the ordinary job should run.
  if (!found || !found->is_object()) return false;
  const json::Value script_copy = *found;  // rec changes below
  const json::Value* script = &script_copy;
  int64_t seen = int_of(rec, "polls_seen") + 1;
  rec.set("polls_seen", seen);
  // With "polls" 3, the first two polls only raise the counter and leave the task queued, and the
  // third ends it. A missing value, or one of 1 or less, ends it on the first poll. True is
  // returned even while waiting, so that get_task does not start the job.
  if (seen < int_of(*script, "polls", 1)) return true;
  // Only "failed" and "empty" are special. "done", a missing outcome or any other text goes on to
  // the real job, which may itself fail.
  std::string outcome = str_of(*script, "outcome");
  json::Value& t = rec["task"];
  if (outcome == "failed") {
    t.set("status", kFailed);
    t.set("error_msg", str_of(*script, "error_msg"));
    t.set("finished_at", now_text());
  } else if (outcome == "empty") {
    t.set("status", kDone);
    t.set("finished_at", now_text());
  } else {
    run_job(s, req, kind, rec);
  }
  return true;
}

// Two points per picture, a flat 10 for video, one point per 100 bytes of speech text and one per
// minute of recognition, the last two with a minimum of 1. A text of 250 bytes costs 2.5, one of
// 40 bytes costs 1, and 90 seconds of audio cost 1.5. The picture limit has to follow the one in
// new_task.
double fee_for(const std::string& kind, const json::Value& b) {
  if (kind == "image") return 2.0 * static_cast<double>(std::clamp<int64_t>(int_of(b, "count", 1), 1, 4));
  if (kind == "video") return 10.0;
  if (kind == "tts") return std::max(1.0, static_cast<double>(str_of(b, "text").size()) / 100.0);
  return std::max(1.0, static_cast<double>(int_of(b, "duration_secs")) / 60.0);
}

// Text for the ledger entry's remark. The last line serves asr, the one kind not tested by name.
const char* biz_name(const std::string& kind) {
  if (kind == "image") return "图片生成";
  if (kind == "video") return "视频生成";
  if (kind == "tts") return "语音合成";
  return "语音识别";
}

hs::Response create(State& s, hs::Request& req, const std::string& kind) {
  auto uid = s.authenticate(req);
  if (!uid) return reply_unauthorized();
  json::Value b;
  hs::Response err;
  if (!parse_body(req, b, err)) return err;
  // The required fields are checked before take_script, so a rejected order neither uses up a
  // queued script nor costs points.
  if ((kind == "image" || kind == "video") && str_of(b, "prompt").empty()) return reply_error(1001, "提示词不能为空");
  if (kind == "tts" && str_of(b, "text").empty()) return reply_error(1001, "合成文本不能为空");
  if (kind == "asr" && str_of(b, "audio_url").empty()) return reply_error(1001, "音频地址不能为空");
  // Taken before the charge, so an order refused for lack of points has still consumed its script.
  json::Value script = take_script(s, kind);
  // Leaves before an id is drawn or points are charged; no record is saved, and task_id 0 stands
  // for the absent task.
  if (!script.is_null() && bool_of(script, "no_task")) {
    if (kind == "image")
      return reply_ok(json::Value::object({{"task_id", 0}, {"urls", json::Value::array()}, {"fee", 0.0}}));
    return reply_ok(json::Value::object({{"task_id", 0}, {"status", 0}}));
  }
  int64_t id = s.next_id("gen");
  double fee = fee_for(kind, b);
  // Charging comes before the record is saved, so a refused order leaves no task behind; only its
  // id number is skipped.
  if (!change_balance(s, *uid, -fee, 2, "消费", kind, std::to_string(id), biz_name(kind)))
    return reply_error(1003, "积分不足");
  json::Value t = new_task(kind, id, b);
  t.set("fee", fee);
  // The raw body is kept as "params" beside the visible task, because the job runs on a later
  // request and reads its settings from there. "user_id" is what get_task and user_tasks check
  // ownership by.
  json::Value rec = json::Value::object({{"user_id", *uid}, {"task", t}, {"params", b}});
  if (!script.is_null()) rec.set("script", script);
  // Runs the job within the order itself, so the script's "polls" and "outcome" play no part. If
  // the job fails, the reply carries the empty URL list set by new_task.
  if (kind == "image" && !script.is_null() && bool_of(script, "immediate")) {
    std::lock_guard lk(work_mutex());
    run_job(s, req, kind, rec);
    save(s, task_key(kind, id), rec);
    return reply_ok(json::Value::object({{"task_id", id}, {"urls", rec["task"]["result_urls"]}, {"fee", fee}}));
  }
  save(s, task_key(kind, id), rec);
  if (kind == "image")
    return reply_ok(json::Value::object({{"task_id", id}, {"urls", json::Value::array()}, {"fee", fee}}));
  if (kind == "video")
    return reply_ok(json::Value::object({{"task_id", id}, {"status", kQueued}, {"estimated_fee", fee}}));
  return reply_ok(json::Value::object({{"task_id", id}, {"status", kQueued}}));
}

// Polling drives the work: the first poll of an unscripted task runs the whole job before it
// answers, and later polls return the stored result.
hs::Response get_task(State& s, hs::Request& req, const std::string& kind, const std::string& prefix) {
  auto uid = s.authenticate(req);
  if (!uid) return reply_unauthorized();
  auto seg = segments(req.path, prefix);
  // Exactly one segment must follow the prefix, and it must be an integer; "12/delete" is answered
  // as not found.
  auto id = seg.size() == 1 ? parse_id(seg[0]) : std::nullopt;
  if (!id) return not_found_reply("任务");
  // Locked before the record is loaded. A second poll that waited here therefore reads the
  // finished record rather than an old queued copy.
  std::lock_guard lk(work_mutex());
  auto rec = load(s, task_key(kind, *id));
  // Another user's task gets the same answer as a missing one, so ids do not reveal what others
  // have ordered.
  if (!rec || int_of(*rec, "user_id") != *uid) return reply_error(1004, "任务不存在");
  if (int_of((*rec)["task"], "status") == kQueued) {
    if (!run_script(s, req, kind, *rec)) run_job(s, req, kind, *rec);
    // Saved even when a script left the task queued, because polls_seen has changed and the next
    // poll must continue from it.
    save(s, task_key(kind, *id), *rec);
  }
  return reply_ok((*rec)["task"]);
}

// Loads the records of all users for this kind and keeps the visible task part of those owned by
// uid.
std::vector<json::Value> user_tasks(State& s, int64_t uid, const std::string& kind) {
  std::vector<json::Value> out;
  for (auto& rec : load_all(s, "gen:" + kind + ":"))
    if (int_of(rec, "user_id") == uid) out.push_back(rec["task"]);
  std::reverse(out.begin(), out.end());  // newest first
  return out;
}

// Cursor paging: tasks with an id below the cursor, newest first.
hs::Response list_tasks(State& s, hs::Request& req, const std::string& kind, bool with_stats) {
  auto uid = s.authenticate(req);
  if (!uid) return reply_unauthorized();
  // Cursor 0 or a missing one starts at the newest task.
  int64_t cursor = query_int(req, "cursor", 0), size = query_int(req, "size", 20);
  if (size <= 0) size = 20;
  // A comma list such as "2,3" keeps done and failed tasks; an empty parameter gives an empty list
  // and so no filter.
  std::vector<std::string> statuses = split(req.query("status"), ',');
  std::string keyword = req.query("keyword");
  auto all = user_tasks(s, *uid, kind);
  json::Value stats = json::Value::object(
      {{"total", static_cast<int64_t>(all.size())}, {"generating", 0}, {"completed", 0}, {"failed", 0}});
  int64_t gen = 0, done = 0, failed = 0;
  std::vector<json::Value> matched;
  for (auto& t : all) {
    // Counted before the filters below, so the statistics cover all of the user's tasks of this
    // kind whatever page or filter is asked for. A status that is neither done nor failed counts
    // as generating.
    int64_t st = int_of(t, "status");
    (st == kDone ? done : st == kFailed ? failed : gen)++;
    if (cursor > 0 && int_of(t, "id") >= cursor) continue;
    if (!statuses.empty() && std::find(statuses.begin(), statuses.end(), std::to_string(st)) == statuses.end())
      continue;
    if (!keyword.empty() && str_of(t, "prompt").find(keyword) == std::string::npos) continue;
    matched.push_back(t);
  }
  stats.set("generating", gen);
  stats.set("completed", done);
  stats.set("failed", failed);
  json::Value list = json::Value::array();
  for (size_t i = 0; i < matched.size() && i < static_cast<size_t>(size); ++i) list.push_back(matched[i]);
  // With ids 45 down to 1 and size 20, the first page holds 45 to 26 and returns cursor 26, the
  // next holds 25 to 6 and returns 6, and the last holds 5 to 1 with has_more false and cursor 0.
  bool more = matched.size() > static_cast<size_t>(size);
  int64_t next = list.size() ? int_of(list.as_array().back(), "id") : 0;
  json::Value out = json::Value::object({{"list", list}, {"has_more", more}, {"next_cursor", more ? next : 0}});
  if (with_stats) {
    out.set("size", size);
    out.set("stats", stats);
  } else {
    out.set("total", static_cast<int64_t>(all.size()));
  }
  return reply_ok(out);
}

}  // namespace

// The handlers keep a reference to s, so the State has to outlive the router they are registered
// with.
void register_generation(Router& r, State& s) {
  r.post("/admin/generation/script", [&s](hs::Request& req) {
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    std::string kind = str_of(b, "kind");
    if (kind != "image" && kind != "video" && kind != "tts" && kind != "asr")
      return reply_json(json::Value::object({{"error", "kind must be image, video, tts or asr"}}), 400);
    // The same lock as in take_script, so an order arriving now cannot lose this addition or bring
    // back a script already taken.
    std::lock_guard lk(work_mutex());
    json::Value q = load(s, kScriptPrefix + kind).value_or(json::Value::array());
    // Appended at the back while take_script removes from the front, so scripts apply in the order
    // they were posted.
    q.push_back(b);
    save(s, kScriptPrefix + kind, q);
    return reply_json(json::Value::object({{"ok", true}, {"queued", static_cast<int64_t>(q.size())}}));
  });
  r.handle("DELETE", "/admin/generation/script", [&s](hs::Request&) {
    std::lock_guard lk(work_mutex());
    // kind is a plain C string here, so the prefix is made a std::string first; two char pointers
    // cannot be added.
    for (const char* kind : {"image", "video", "tts", "asr"}) s.erase(std::string(kScriptPrefix) + kind);
    return reply_json(json::Value::object({{"ok", true}}));
  });

  // The lambdas capture kind by value, because the loop variable is gone by the time a request
  // arrives.
  for (std::string kind : {"image", "video"}) {
    r.post("/api/" + kind + "/generate", [&s, kind](hs::Request& req) { return create(s, req, kind); });
    r.get("/api/" + kind + "/task/*",
          [&s, kind](hs::Request& req) { return get_task(s, req, kind, "/api/" + kind + "/task/"); });
    r.get("/api/" + kind + "/tasks", [&s, kind](hs::Request& req) { return list_tasks(s, req, kind, true); });
  }
  r.post("/api/tts/synthesize", [&s](hs::Request& req) { return create(s, req, "tts"); });
  r.get("/api/tts/task/*", [&s](hs::Request& req) { return get_task(s, req, "tts", "/api/tts/task/"); });
  r.get("/api/tts/tasks", [&s](hs::Request& req) { return list_tasks(s, req, "tts", false); });
  r.post("/api/asr/recognize", [&s](hs::Request& req) { return create(s, req, "asr"); });
  r.get("/api/asr/task/*", [&s](hs::Request& req) { return get_task(s, req, "asr", "/api/asr/task/"); });
  r.get("/api/asr/tasks", [&s](hs::Request& req) { return list_tasks(s, req, "asr", false); });

  // Realtime speech answers the audio at once; its cost is settled per business task.
  r.post("/api/tts/realtime", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    std::string text = str_of(b, "text");
    if (text.empty()) return reply_error(1001, "合成文本不能为空");
    // The service answers MP3, which the desktop stores under .mp3 names: the spoken WAV is
    // encoded before it goes out, so names and contents agree.
    std::string stem = out_path(s, "gen/realtime/" + random_hex(8));
    std::string wav = stem + ".wav", path = stem + ".mp3";
    double rate = num_of(b, "rate", 1.0);
    auto spoken = run_tool({"espeak-ng", "-v", "cmn", "-s",
                            std::to_string(static_cast<int>(175 * (rate > 0 ? rate : 1.0))), "-w", wav, text});
    // Encoding starts only when the speech was written; otherwise the first error is carried over
    // and handled by the same check below.
    auto encoded = spoken
                       ? run_tool({"ffmpeg", "-v", "error", "-y", "-i", wav, "-c:a", "libmp3lame", "-b:a", "64k", path})
                       : spoken;
    std::error_code ec;
    // The WAV is an intermediate file and goes away whether or not the encoding worked.
    fs::remove(wav, ec);
    if (!encoded) {
      fs::remove(path, ec);
      return reply_error(1005, "语音合成失败");
    }
    std::string audio;
    {
      // The inner block closes the stream before the file is removed below. The audio travels
      // inside the reply, so nothing is kept on disk.
      std::ifstream in(path, std::ios::binary);
      audio.assign(std::istreambuf_iterator<char>(in), {});
    }
    fs::remove(path, ec);
    // Adds up text bytes per user and business task without charging. Calls that name no
    // biz_task_id share the counter for 0.
    std::string key = "ttsrt:" + std::to_string(*uid) + ":" + std::to_string(int_of(b, "biz_task_id"));
    auto acc = load(s, key).value_or(json::Value::object({{"chars", 0}}));
    acc.set("chars", int_of(acc, "chars") + static_cast<int64_t>(text.size()));
    save(s, key, acc);
    return reply_ok(json::Value::object({{"audio_url", ""}, {"audio_base64", base64_encode(audio)}}));
  });

  r.post("/api/tts/settle", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    std::string biz = std::to_string(int_of(b, "biz_task_id"));
    std::string key = "ttsrt:" + std::to_string(*uid) + ":" + biz;
    // With nothing spoken since the last settlement there is no counter, and the call succeeds
    // without a charge.
    if (auto acc = load(s, key)) {
      // The rate of fee_for applied to the sum: two calls of 60 and 190 bytes settle as 2.5
      // points, where separate charges would come to 1 and 1.9.
      double fee = std::max(1.0, static_cast<double>(int_of(*acc, "chars")) / 100.0);
      change_balance(s, *uid, -fee, 2, "消费", "tts", biz, "实时语音合成结算");
      // Dropping the counter keeps a repeated settle call from charging the same speech twice.
      s.erase(key);
    }
    return reply_ok();
  });

  r.get("/api/asset/counts", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    // Counts finished tasks only; queued and failed ones do not appear in any figure, including
    // the total.
    auto done = [&](const std::string& kind) {
      auto all = user_tasks(s, *uid, kind);
      return static_cast<int64_t>(
          std::count_if(all.begin(), all.end(), [](const json::Value& t) { return int_of(t, "status") == kDone; }));
    };
    int64_t image = done("image"), video = done("video"), asr = done("asr"), audio = done("tts");
    return reply_ok(json::Value::object(
        {{"total", image + video + asr + audio}, {"image", image}, {"video", video}, {"asr", asr}, {"audio", audio}}));
  });
}

}  // namespace corvanta::devcloud
