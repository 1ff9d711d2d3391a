// Clip tasks and their post-production jobs. A submitted task gets its narration script at
// once (status "GENOK"); with exec mode "auto" the desktop is told to run it ("clip.run").
// Status changes reach the user's websocket as "clip.task" and "clip.post" events.
#include <algorithm>

#include "devcloud/api/common.h"
#include "devcloud/api/families.h"
#include "devcloud/hub.h"

namespace corvanta::devcloud {

namespace {

using namespace api;

// Keys for the two kinds of record. The load_all calls in this file and in the dashboard use the
// same prefixes, so they must change together.
std::string task_key(int64_t id) { return "cliptask:" + std::to_string(id); }
std::string job_key(int64_t id) { return "clippost:" + std::to_string(id); }

// A stored task: {"user_id", "task": <ClipTask>, "narration", "script", "project",
// "project_version", "project_updated_at", "post_config"}.
std::optional<json::Value> owned_task(State& s, int64_t uid, int64_t id) {
  auto t = load(s, task_key(id));
  // A task that doesn't exist and one that belongs to another user give the same empty result, so
  // the reply doesn't reveal which ids are in use.
  if (!t || int_of(*t, "user_id") != uid) return std::nullopt;
  return t;
}

// Returns a reference into the record. Adding a member to the record can move the task, after
// which the reference is no longer valid; fetch it again after such a change, as the "project" and
// "progress" actions do.
json::Value& task_of(json::Value& rec) { return rec["task"]; }

// Marks a change in the task itself. It doesn't save: the caller still has to write the record to
// the store.
void touch(json::Value& task) { task.set("updated_at", now_text()); }

// Sends one event for one user; the JSON is turned into text here, so later changes to the
// caller's value don't affect it. The handlers save before they push, so a client that fetches the
// task on receiving the event finds the new state.
void push(State& s, int64_t uid, const std::string& topic, json::Value data) {
  s.hub().push_event("", topic, data.dump(), 0, uid);
}

// A status change with what the task pages show of it: the progress, the output and whether
// the script and the project are ready.
void push_status(State& s, int64_t uid, const json::Value& task) {
  push(s, uid, "clip.task",
       json::Value::object({{"task_id", int_of(task, "id")},
                            {"status", str_of(task, "status")},
                            {"msg", str_of(task, "msg")},
                            {"progress", int_of(task, "progress")},
                            {"exec_mode", str_of(task, "exec_mode")},
                            {"path", str_of(task, "path")},
                            {"duration", int_of(task, "duration")},
                            {"ready", bool_of(task, "script_ready")},
                            {"project_ready", bool_of(task, "project_ready")}}));
}

// Gives an empty string for a material that isn't in the store, which new_task takes as the sign
// to use a numbered title.
std::string material_title(State& s, int64_t id) {
  if (auto m = load(s, "material:" + std::to_string(id))) return str_of((*m)["material"], "title");
  return {};
}

// The narration plan of a task. A material whose length is known gets one narrated line
// every 30 s of footage (at most twelve), every other one followed by a stretch of its own
// sound; a material of unknown length gets two lines, the second with its own sound. Segments
// are numbered from 1, as the script editor numbers its rows: the desktop reads an index below 1
// as none.
json::Value make_script(State& s, const json::Value& task) {
  json::Value segments = json::Value::array();
  json::Value materials = json::Value::array();
  std::vector<int64_t> ids = ints_of(task, "material_ids");
  double total = 0;
  int64_t index = 1;
  // Appends one segment and keeps the running index and the total in step with it, so segments
  // should be added through this helper. "ost" is true for a stretch that plays the footage's own
  // sound.
  auto add = [&](int64_t id, size_t mi, std::string text, double start, double end, bool ost) {
    segments.push_back(json::Value::object({{"index", index++},
                                            {"text", std::move(text)},
                                            {"material_id", id},
                                            {"material_index", static_cast<int64_t>(mi)},
                                            {"start", start},
                                            {"end", end},
                                            {"dur", end - start},
                                            {"ost", ost}}));
    total += end - start;
  };
  // The position in material_ids goes into each segment as material_index, counted from 0, whereas
  // the segment index counts from 1.
  for (size_t mi = 0; mi < ids.size(); ++mi) {
    // A material missing from the store still gets segments: its path is empty, its title is made
    // from the id, and a length of 0 sends it to the two-line form below.
    auto m = load(s, "material:" + std::to_string(ids[mi]));
    std::string path = m ? str_of((*m)["material"], "path") : std::string();
    std::string title = m ? str_of((*m)["material"], "title") : "素材 " + std::to_string(ids[mi]);
    int64_t length = m ? int_of((*m)["material"], "duration") : 0;
    materials.push_back(json::Value::object({{"id", ids[mi]}, {"path", path}}));
    // Footage with a known length under 30 s takes the two-line form too, since length / 30 would
    // give it no lines at all.
    if (length >= 30) {
      static const char* lines[] = {"故事从这里开始", "镜头慢慢推近", "气氛逐渐紧张",
                                    "转折出现了",     "真相浮出水面", "一切尘埃落定"};
      // A length of 100 gives 100 / 30 = 3 lines, at 0, 30 and 60 s and 6 s long each, plus own
      // sound from 36 to 40 s after the second: 22 s in total. From 360 s of footage on, the limit
      // of 12 holds.
      for (int64_t j = 0; j < std::min<int64_t>(length / 30, 12); ++j) {
        double t = j * 30.0;
        // The six phrases repeat from the seventh line on, as j % 6 starts again at 0.
        add(ids[mi], mi, title + "，" + lines[j % 6], t, t + 6, false);
        if (j % 2 == 1) add(ids[mi], mi, "", t + 6, t + 10, true);
      }
      continue;
    }
    // The stretches are 0 to 5 s and 5 to 10 s, so such a material adds 10 s to the total.
    for (int k = 0; k < 2; ++k)
      add(ids[mi], mi, title + (k == 0 ? "：开场片段" : "：精彩片段"), k * 5.0, k * 5.0 + 5.0, k == 1);
  }
  return json::Value::object({{"segments", segments},
                              {"total_duration", total},
                              {"material_count", static_cast<int64_t>(ids.size())},
                              {"materials", materials}});
}

// Builds the task part of a record from a submitted form. It reads materials for the titles but
// saves nothing; the caller takes the id from next_id, wraps the task in a record with its owner
// and stores it. The admin route uses it too, so tasks have the same members whichever way they
// are made.
json::Value new_task(State& s, int64_t id, const json::Value& submit) {
  std::vector<int64_t> ids = ints_of(submit, "material_ids");
  // The title is that of the first material. With no materials, or a first one without a title,
  // the task is named after its own id.
  std::string title = ids.empty() ? std::string() : material_title(s, ids.front());
  if (title.empty()) title = "剪辑任务 #" + std::to_string(id);
  // A missing config, or one that isn't an object, becomes an empty object, so code that reads the
  // task's config finds an object there.
  json::Value config =
      submit.find("config") && submit.find("config")->is_object() ? *submit.find("config") : json::Value::object();
  // The task starts as ready to run, because its script needs no waiting: the submit route
  // generates it in the same request. "finished_at" stays null until a progress report with
  // SUCCESS or FAIL arrives.
  return json::Value::object({
      {"id", id},
      {"clip_type", str_of(submit, "clip_type")},
      {"plan", str_of(submit, "plan")},
      {"title", title},
      {"status", "GENOK"},
      {"enabled", true},
      {"exec_mode", str_of(submit, "exec_mode")},
      {"progress", 0},
      {"material_ids", to_array(ids)},
      {"prev_task_ids", to_array(strings_of(submit, "prev_task_ids"))},
      {"config", config},
      {"estimated_seconds", int_of(submit, "estimated_seconds")},
      {"path", ""},
      {"duration", 0},
      {"msg", "脚本已生成"},
      {"source_title", material_title(s, ids.empty() ? 0 : ids.front())},
      {"script_ready", true},
      {"project_ready", false},
      {"created_at", now_text()},
      {"updated_at", now_text()},
      {"started_at", now_text()},
      {"finished_at", nullptr},
  });
}

// The task as listed: the post summary only when a job exists.
json::Value listed(const json::Value& rec) {
  // Works on a copy, so dropping a null "post" changes the reply and not the stored record.
  json::Value t = *rec.find("task");
  if (const json::Value* post = t.find("post"); post && post->is_null()) t.erase("post");
  return t;
}

json::Value detail(const json::Value& rec) {
  // The narration and script are kept beside the task in the record and are copied in for this
  // view, which keeps these long texts out of the task list.
  json::Value t = listed(rec);
  t.set("narration", str_of(rec, "narration"));
  t.set("script", str_of(rec, "script"));
  return t;
}

// Tests a task against the query of the list route. A parameter that is empty or absent sets no
// condition, and those given must all hold.
bool matches(const json::Value& t, const hs::Request& req) {
  if (std::string st = req.query("status"); !st.empty()) {
    // The status parameter may name several, separated by commas: "GENOK,CLIP" accepts a task in
    // either state.
    auto wanted = split(st, ',');
    if (std::find(wanted.begin(), wanted.end(), str_of(t, "status")) == wanted.end()) return false;
  }
  // A value other than "true" asks for tasks whose script isn't ready.
  if (std::string sr = req.query("script_ready"); !sr.empty() && bool_of(t, "script_ready") != (sr == "true"))
    return false;
  if (std::string ct = req.query("clip_type"); !ct.empty() && str_of(t, "clip_type") != ct) return false;
  if (std::string kw = req.query("keyword"); !kw.empty() && str_of(t, "title").find(kw) == std::string::npos)
    return false;
  return true;
}

// The latest job of the task before `job` that made a packaged video.
std::optional<json::Value> last_packaged(const State& s, const json::Value& job) {
  std::optional<json::Value> found;
  for (auto& j : load_all(s, "clippost:")) {
    // Comparing ids excludes the job itself and later ones, so the result is the same whether or
    // not the job has been saved yet.
    if (int_of(j, "task_id") != int_of(job, "task_id") || int_of(j, "id") >= int_of(job, "id")) continue;
    if (str_of(j, "status") != "SUCCESS" || str_of(j, "output_path").empty()) continue;
    // Keeps the highest id seen, so the order in which the store returns jobs doesn't matter. With
    // jobs 3 and 5 successful and 7 running, job 7 gets job 5.
    if (!found || int_of(j, "id") > int_of(*found, "id")) found = std::move(j);
  }
  return found;
}

// The task's post summary after `job`: its status, progress and message, and the packaged
// video, which is the job's own once it succeeded. Until then (waiting, running, failed or
// cancelled) the task keeps the one an earlier job made, as a re-export keeps the earlier video.
json::Value post_summary(const State& s, const json::Value& job) {
  // Suppose job 7 is RUNNING at 40 after job 5 made a video: the summary says ready, status
  // RUNNING, progress 40 and job_id 7, with the path and duration of job 5. Once job 7 succeeds,
  // the path is its own and no earlier job is looked up.
  const bool succeeded = str_of(job, "status") == "SUCCESS";
  std::optional<json::Value> earlier = succeeded ? std::nullopt : last_packaged(s, job);
  const json::Value& video = earlier ? *earlier : job;
  json::Value sum = json::Value::object({{"ready", succeeded || earlier.has_value()},
                                         {"status", str_of(job, "status")},
                                         {"progress", int_of(job, "progress")}});
  // Path, duration and message are left out when they have no value, so a reader must expect these
  // members to be absent.
  if (auto p = str_of(video, "output_path"); !p.empty()) sum.set("path", p);
  if (auto d = int_of(video, "output_duration"); d != 0) sum.set("duration", d);
  if (auto m = str_of(job, "msg"); !m.empty()) sum.set("msg", m);
  sum.set("job_id", int_of(job, "id"));
  return sum;
}

// Handles the paths of one task. The user, the id and the ownership are checked first, so the
// actions below can rely on rec being the caller's own. The GET actions come next, and after the
// method check that follows them the remaining code deals with POST.
hs::Response task_routes(State& s, hs::Request& req) {
  auto uid = s.authenticate(req);
  if (!uid) return reply_unauthorized();
  auto seg = segments(req.path, "/api/clip/task/");
  auto id = seg.empty() ? std::nullopt : parse_id(seg[0]);
  if (!id) return not_found_reply("任务");
  std::string action = seg.size() > 1 ? seg[1] : "";
  const bool get = req.method == "GET", post = req.method == "POST";
  auto rec = owned_task(s, *uid, *id);
  if (!rec) return reply_error(1004, "任务不存在");
  // A reference into the record, so edits made through it are what store() writes. It must not be
  // used after a member has been added to the record.
  json::Value& task = task_of(*rec);
  // Without a body this stays an empty object, so actions that take no input need none. A body
  // that can't be parsed ends the request before the task has been changed.
  json::Value b = json::Value::object();
  if (post && !req.body.empty()) {
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
  }
  // Writes the whole record as it stands at the moment of the call, so it has to follow the last
  // edit of an action.
  auto store = [&] { save(s, task_key(*id), *rec); };

  if (action.empty() && get) return reply_ok(detail(*rec));
  // What the desktop needs to run the task. The script is made afresh from the task's current
  // material_ids, so it follows a changed selection; the text kept under "script" in the record
  // isn't read here.
  if (action == "run" && get) {
    json::Value config = task.find("config") ? *task.find("config") : json::Value::object();
    return reply_ok(json::Value::object({{"task_id", *id},
                                         {"title", str_of(task, "title")},
                                         {"clip_type", str_of(task, "clip_type")},
                                         {"exec_mode", str_of(task, "exec_mode")},
                                         {"plan", str_of(task, "plan")},
                                         {"config", config},
                                         {"script", make_script(s, task)}}));
  }
  if (action == "project" && get) {
    const json::Value* project = rec->find("project");
    // A record without a saved project answers with null, along with its version and time, so a
    // client can tell "none yet" from an error.
    return reply_ok(json::Value::object({{"version", int_of(*rec, "project_version")},
                                         {"updated_at", str_of(*rec, "project_updated_at")},
                                         {"project", project ? *project : json::Value()}}));
  }
  if (action == "posts" && get) {
    json::Value list = json::Value::array();
    for (auto& job : load_all(s, "clippost:"))
      if (int_of(job, "task_id") == *id) list.push_back(job);
    return reply_ok(list);
  }
  // Everything from here on changes the task. A GET with an action that wasn't handled above stops
  // here.
  if (!post) return method_not_allowed();

  // Four actions that differ in the status and message they set and then share saving and the
  // status event.
  if (action == "regenerate" || action == "cancel-gen" || action == "clip" || action == "export") {
    if (action == "regenerate") task.set("status", "GENOK"), task.set("msg", "脚本已重新生成");
    if (action == "cancel-gen") task.set("status", "GENFAIL"), task.set("msg", "已取消生成");
    if (action == "clip") task.set("status", "CLIP"), task.set("msg", "开始剪辑");
    if (action == "export") task.set("status", "EDITING"), task.set("msg", "开始导出");
    touch(task);
    store();
    push_status(s, *uid, task);
    // Clipping and exporting are carried out on the desktop, so after the status event it is also
    // sent the command with the task's id and title.
    if (action == "clip" || action == "export")
      push(s, *uid, action == "clip" ? "clip.run" : "clip.export",
           json::Value::object({{"task_id", *id}, {"title", str_of(task, "title")}}));
    return reply_ok();
  }
  if (action == "project") {
    rec->set("project", b.find("project") ? *b.find("project") : json::Value());
    // The version number is the client's own and is stored as sent; it isn't counted up here.
    rec->set("project_version", int_of(b, "version"));
    rec->set("project_updated_at", now_text());
    // The packaging settings are replaced when the body carries an object, and otherwise stay as
    // they were.
    if (const json::Value* cp = b.find("config_post"); cp && cp->is_object()) rec->set("post_config", *cp);
    // Adding members to the record may move the task within it: look it up again.
    json::Value& saved = task_of(*rec);
    saved.set("project_ready", true);
    touch(saved);
    // A client may save the project and go on to the export in one request. The status is then set
    // before the save, and the export command is sent after it, so the desktop finds the saved
    // project when it asks for it.
    bool go_on = bool_of(b, "continue_export");
    if (go_on) saved.set("status", "EDITING");
    store();
    if (go_on) push(s, *uid, "clip.export", json::Value::object({{"task_id", *id}, {"title", str_of(saved, "title")}}));
    return reply_ok();
  }
  if (action == "script") {
    const json::Value* sc = b.find("script");
    // The script is kept as text: a string is stored unchanged, other JSON is stored in its
    // written form, and a missing script becomes an empty string. The task detail hands the same
    // text back.
    rec->set("script", sc ? (sc->is_string() ? sc->as_string() : sc->dump()) : std::string());
    task.set("script_ready", true);
    touch(task);
    store();
    return reply_ok();
  }
  if (action == "progress") {
    // Status, message and progress are overwritten by each report, unlike the output below, so the
    // desktop has to send them every time.
    for (const char* k : {"status", "msg"}) task.set(k, str_of(b, k));
    task.set("progress", int_of(b, "progress"));
    // A report without an output (a running or failed export) keeps the last video made.
    if (std::string path = str_of(b, "path"); !path.empty()) {
      // Path and duration are replaced together, so the length shown belongs to the video at that
      // path.
      task.set("path", path);
      task.set("duration", int_of(b, "duration"));
    }
    std::string st = str_of(b, "status");
    // A final status sets the finishing time; reports with another status leave the earlier value
    // alone.
    if (st == "SUCCESS" || st == "FAIL") task.set("finished_at", now_text());
    touch(task);
    // Every report is kept, in order, for the admin interface. Adding the member may move
    // the task record, so it is looked up again afterwards.
    (*rec)["reports"].push_back(json::Value::object({{"status", st},
                                                     {"msg", str_of(b, "msg")},
                                                     {"progress", int_of(b, "progress")},
                                                     {"path", str_of(b, "path")},
                                                     {"duration", int_of(b, "duration")}}));
    store();
    push_status(s, *uid, task_of(*rec));
    return reply_ok();
  }
  if (action == "update") {
    // The form comes wrapped in a "task" member. The listed fields are replaced as a whole, so a
    // form must carry the values it wants to keep, while the title, status and output aren't
    // touched.
    json::Value in = b.find("task") ? *b.find("task") : json::Value::object();
    for (const char* k : {"clip_type", "plan", "exec_mode"}) task.set(k, str_of(in, k));
    task.set("material_ids", to_array(ints_of(in, "material_ids")));
    task.set("prev_task_ids", to_array(strings_of(in, "prev_task_ids")));
    // This replaces the config together with settings that "post-config" placed inside it. The
    // record's own "post_config" stays, and a new job prefers that one.
    task.set("config",
             in.find("config") && in.find("config")->is_object() ? *in.find("config") : json::Value::object());
    task.set("estimated_seconds", int_of(in, "estimated_seconds"));
    touch(task);
    store();
    return reply_ok();
  }
  if (action == "rename") {
    std::string title = str_of(b, "title");
    // The check comes before the edit, so a refused rename leaves the stored task unchanged.
    if (title.empty()) return reply_error(1001, "标题不能为空");
    task.set("title", title);
    touch(task);
    store();
    return reply_ok();
  }
  if (action == "delete") {
    // The path is read before the record is erased, because the reply tells the client which
    // output belonged to the task.
    std::string path = str_of(task, "path");
    s.erase(task_key(*id));
    return reply_ok(json::Value::object({{"path", path}}));
  }
  if (action == "post") {
    // The latest unfinished job is handed out again.
    for (auto& job : load_all(s, "clippost:"))
      if (int_of(job, "task_id") == *id && (str_of(job, "status") == "PENDING" || str_of(job, "status") == "RUNNING"))
        return reply_ok(job);
    int64_t jid = s.next_id("clippost");
    // The job keeps the task's video and its length as they are now, so a later export that
    // changes the task's path doesn't alter what this job works on. "started_at" must exist, even
    // as null: the progress handler of jobs looks it up.
    json::Value job = json::Value::object({{"id", jid},
                                           {"task_id", *id},
                                           {"status", "PENDING"},
                                           {"progress", 0},
                                           {"msg", ""},
                                           {"base_path", str_of(task, "path")},
                                           {"base_duration", int_of(task, "duration")},
                                           {"created_at", now_text()},
                                           {"updated_at", now_text()},
                                           {"started_at", nullptr},
                                           {"finished_at", nullptr}});
    // The post-production settings saved on their own, else the task's submission form, which
    // carries them under "post" (or at its top level in older forms).
    if (const json::Value* pc = rec->find("post_config"); pc && pc->is_object() && pc->size() > 0)
      job.set("config", *pc);
    else if (const json::Value* tc = task.find("config"); tc && tc->is_object() && tc->size() > 0)
      job.set("config", *tc);
    save(s, job_key(jid), job);
    // The task at once shows the job as PENDING. If an earlier job made a packaged video,
    // post_summary keeps that video in place. No member is added to the record itself in this
    // action, so task is still valid.
    task.set("post", post_summary(s, job));
    store();
    return reply_ok(job);
  }
  if (action == "post-config") {
    const json::Value* p = b.find("post");
    // Without an object under "post" the saved settings become empty. The "post" action passes
    // over an empty object and turns to the task's config.
    rec->set("post_config", p && p->is_object() ? *p : json::Value::object());
    json::Value& configured = task_of(*rec);  // looked up again after the record grew
    // The task's configuration carries the saved settings too, as the task dialogs read them.
    const json::Value* old = configured.find("config");
    // Starts from the existing config, so the other settings in it survive and just its "post"
    // member is replaced.
    json::Value config = old && old->is_object() ? *old : json::Value::object();
    config.set("post", *rec->find("post_config"));
    configured.set("config", config);
    // A video that was packaged with the previous settings no longer matches the new ones, so its
    // summary is marked "STALE". Its path and ready flag stay, and the video can still be opened.
    // A summary without a video isn't marked.
    if (const json::Value* sum = configured.find("post"); sum && sum->is_object() && bool_of(*sum, "ready")) {
      json::Value stale = *sum;
      stale.set("status", "STALE");
      configured.set("post", stale);
    }
    store();
    return reply_ok();
  }
  return not_found_reply("接口");
}

// Progress reports and cancellation of one post-production job. Both end in the same steps: the
// job is stamped and saved, the task's summary is derived from it again, and the user gets an
// event.
hs::Response job_routes(State& s, hs::Request& req) {
  auto uid = s.authenticate(req);
  if (!uid) return reply_unauthorized();
  if (req.method != "POST") return method_not_allowed();
  auto seg = segments(req.path, "/api/clip/post/");
  auto parsed = seg.empty() ? std::nullopt : parse_id(seg[0]);
  if (!parsed) return reply_error(1004, "后期任务不存在");
  const int64_t job_id = *parsed;
  const int64_t* id = &job_id;
  std::string action = seg.size() > 1 ? seg[1] : "";
  auto job = load(s, job_key(job_id));
  if (!job) return reply_error(1004, "后期任务不存在");
  // A job holds no user id, so ownership is decided through its task. A job of someone else's task
  // gets the same answer as one that doesn't exist.
  auto rec = owned_task(s, *uid, int_of(*job, "task_id"));
  if (!rec) return reply_error(1004, "后期任务不存在");
  json::Value b = json::Value::object();
  if (!req.body.empty()) {
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
  }
  if (action == "progress") {
    // Status, message and progress are taken from every report. The values handled after them are
    // kept when a report leaves them out, so an output path announced once isn't lost to a later
    // report without it.
    for (const char* k : {"status", "msg"}) job->set(k, str_of(b, k));
    job->set("progress", int_of(b, "progress"));
    for (const char* k : {"stage", "output_path"})
      if (auto v = str_of(b, k); !v.empty()) job->set(k, v);
    if (auto d = int_of(b, "output_duration"); d) job->set("output_duration", d);
    // Accepted when they are objects, and then replaced as a whole: the entries of an earlier
    // report aren't merged in.
    for (const char* k : {"artifacts", "module_results"})
      if (const json::Value* v = b.find(k); v && v->is_object()) job->set(k, *v);
    // The first RUNNING report sets the starting time and later ones find it filled. The lookup
    // relies on the member being there, which the "post" action ensures by creating the job with a
    // null value.
    if (str_of(*job, "status") == "RUNNING" && job->find("started_at")->is_null()) job->set("started_at", now_text());
  } else if (action == "cancel") {
    // Cancelling has no status of its own: it is a FAIL with a different message. The job
    // therefore gets a finishing time below, and it no longer counts as unfinished, so the next
    // "post" request makes a new job.
    job->set("status", "FAIL");
    job->set("msg", "已取消后期包装");
  } else {
    return not_found_reply("接口");
  }
  std::string st = str_of(*job, "status");
  if (st == "SUCCESS" || st == "FAIL") job->set("finished_at", now_text());
  job->set("updated_at", now_text());
  save(s, job_key(*id), *job);
  // The summary is worked out anew from the job, so after a failure or a cancellation the task
  // points back to the video of an earlier successful job, if there is one.
  task_of(*rec).set("post", post_summary(s, *job));
  save(s, task_key(int_of(*job, "task_id")), *rec);
  // The event carries the task's new post summary, which the pages show as it stands.
  json::Value event = post_summary(s, *job);
  event.set("task_id", int_of(*job, "task_id"));
  push(s, *uid, "clip.post", event);
  return reply_ok();
}

}  // namespace

void register_clip(Router& r, State& s) {
  r.post("/api/clip/tasks", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    json::Value out = json::Value::array();
    // The finished tasks are collected so that the events go out after the loop, when the whole
    // submission has been accepted and saved.
    std::vector<json::Value> made;
    for (const auto& submit : b["tasks"].as_array()) {
      if (!submit.is_object()) continue;
      if (ints_of(submit, "material_ids").empty()) return reply_error(1001, "请选择素材");
      int64_t id = s.next_id("cliptask");
      json::Value task = new_task(s, id, submit);
      // The narration and script are placed beside the task and not in it. The script is stored as
      // JSON text, the same form in which the "script" action keeps an edited one.
      json::Value rec = json::Value::object({{"user_id", *uid},
                                             {"task", task},
                                             {"narration", str_of(task, "title") + "：这是自动生成的解说文案。"},
                                             {"script", make_script(s, task).dump()},
                                             {"project_version", 0},
                                             {"project_updated_at", ""}});
      save(s, task_key(id), rec);
      made.push_back(task);
      out.push_back(
          json::Value::object({{"id", id}, {"title", str_of(task, "title")}, {"status", str_of(task, "status")}}));
    }
    for (const auto& task : made) {
      push_status(s, *uid, task);
      // With exec mode "auto" the run command follows the status event of the same task; for other
      // modes the task waits until the "clip" action is called.
      if (str_of(task, "exec_mode") == "auto")
        push(s, *uid, "clip.run",
             json::Value::object({{"task_id", int_of(task, "id")}, {"title", str_of(task, "title")}}));
    }
    return reply_ok(json::Value::object({{"tasks", out}}));
  });

  r.get("/api/clip/tasks", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    std::vector<json::Value> all;
    for (auto& rec : load_all(s, "cliptask:"))
      if (int_of(rec, "user_id") == *uid && matches(*rec.find("task"), req)) all.push_back(listed(rec));
    std::string sort = req.query("sort");
    // Names are compared byte by byte, so the order isn't that of a dictionary. The sort is
    // stable, which keeps tasks with equal titles in the order they were loaded. Without
    // sort=name, a higher id comes first.
    std::stable_sort(all.begin(), all.end(), [&](const json::Value& a, const json::Value& b) {
      if (sort == "name") return str_of(a, "title") < str_of(b, "title");
      return int_of(a, "id") > int_of(b, "id");  // newest first
    });
    int64_t page = std::max<int64_t>(1, query_int(req, "page", 1));
    int64_t size = std::max<int64_t>(1, query_int(req, "size", 20));
    return reply_ok(json::Value::object({{"list", page_of(all, page, size)},
                                         {"total", static_cast<int64_t>(all.size())},
                                         {"page", page},
                                         {"size", size}}));
  });

  r.post("/api/clip/tasks/clear", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    // An empty type or an empty status list sets no condition, so a body with neither deletes
    // every task of the user. With both given, a task has to match both.
    std::string type = str_of(b, "clip_type");
    auto statuses = strings_of(b, "statuses");
    std::vector<int64_t> ids;
    for (auto& rec : load_all(s, "cliptask:")) {
      const json::Value& t = *rec.find("task");
      if (int_of(rec, "user_id") != *uid) continue;
      if (!type.empty() && str_of(t, "clip_type") != type) continue;
      if (!statuses.empty() && std::find(statuses.begin(), statuses.end(), str_of(t, "status")) == statuses.end())
        continue;
      // The ids are collected for the reply, so the client learns exactly which tasks are gone and
      // not just how many.
      ids.push_back(int_of(t, "id"));
      s.erase(task_key(int_of(t, "id")));
    }
    return reply_ok(json::Value::object({{"deleted", static_cast<int64_t>(ids.size())}, {"task_ids", to_array(ids)}}));
  });

  // Admin: tasks made directly in a given state (tasks a previous desktop run left running,
  // finished tasks), and the progress reports a task received.
  r.post("/admin/clip/tasks", [&s](hs::Request& req) {
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    // Without a user_id the tasks go to the demo user, and without a usable count one task is
    // made.
    int64_t uid = int_of(b, "user_id", s.demo_user_id());
    int64_t count = std::max<int64_t>(1, int_of(b, "count", 1));
    json::Value ids = json::Value::array();
    for (int64_t i = 0; i < count; ++i) {
      int64_t id = s.next_id("cliptask");
      // The form goes through new_task like a real submission and names material 1 as its footage.
      // The title taken from that material is replaced below by the numbered one, so several tasks
      // made in one call can be told apart.
      json::Value submit = json::Value::object({{"clip_type", b.get_string("clip_type")},
                                                {"exec_mode", b.get_string("exec_mode")},
                                                {"material_ids", json::Value::array({int64_t(1)})}});
      if (const json::Value* c = b.find("config"); c && c->is_object()) submit.set("config", *c);
      json::Value task = new_task(s, id, submit);
      task.set("title", "剪辑任务 #" + std::to_string(id));
      if (auto st = b.get_string("status"); !st.empty()) task.set("status", st);
      // These flags are changed when the body holds a real boolean; otherwise the values from
      // new_task stand, which are script ready and project not ready.
      for (const char* k : {"script_ready", "project_ready"})
        if (const json::Value* v = b.find(k); v && v->is_bool()) task.set(k, *v);
      task.set("path", b.get_string("path"));
      json::Value rec = json::Value::object({{"user_id", uid},
                                             {"task", task},
                                             {"narration", ""},
                                             {"script", ""},
                                             {"project_version", 0},
                                             {"project_updated_at", ""}});
      // A project given here is stored as version 1, as if saved once, while a record without one
      // stays at version 0.
      if (const json::Value* p = b.find("project")) rec.set("project", *p), rec.set("project_version", 1);
      save(s, task_key(id), rec);
      ids.push_back(id);
    }
    return reply_json(json::Value::object({{"ids", ids}}));
  });
  r.get("/admin/clip/task", [&s](hs::Request& req) {
    auto id = parse_id(req.query("id"));
    auto rec = id ? load(s, task_key(*id)) : std::nullopt;
    if (!rec) return reply_json(json::Value::object({{"error", "no such task"}}), 404);
    // The list of reports comes into being with the first progress report, so a task that has had
    // none answers with an empty array.
    const json::Value* reports = rec->find("reports");
    return reply_json(
        json::Value::object({{"task", *rec->find("task")}, {"reports", reports ? *reports : json::Value::array()}}));
  });

  // Both routes accept every method and leave the choice to the functions they call, which answer
  // an unsuitable one themselves.
  r.handle("*", "/api/clip/task/*", [&s](hs::Request& req) { return task_routes(s, req); });
  r.handle("*", "/api/clip/post/*", [&s](hs::Request& req) { return job_routes(s, req); });
}

}  // namespace corvanta::devcloud
