// The material library and its classes. A submitted analysis runs in the background: the
// user's websocket hears "material.parse" as it goes (parsing at 10, 40 and 80 %), then
// parsed with a summary; the recognised sentences follow the uploaded audio's length.
#include <algorithm>

#include "devcloud/api/common.h"
#include "devcloud/api/families.h"
#include "devcloud/hub.h"

namespace corvanta::devcloud {

namespace {

using namespace api;

// Keys join a fixed prefix to the decimal id, so material 12 is "material:12" and class 12 is
// "mclass:12". The prefixes differ, so the two kinds cannot collide, and load_all is given the
// same prefixes to list each kind.
std::string material_key(int64_t id) { return "material:" + std::to_string(id); }
std::string class_key(int64_t id) { return "mclass:" + std::to_string(id); }

// A stored material: {"user_id", "material": <Material>, "parse": text, "audio": [segments]}.
std::optional<json::Value> owned(State& s, int64_t uid, int64_t id) {
  // A record of another user gives the same empty result as a missing one, so callers answer both
  // alike and don't reveal that the id exists. This is the ownership check for each lookup of a
  // material by id.
  auto m = load(s, material_key(id));
  if (!m || int_of(*m, "user_id") != uid) return std::nullopt;
  return m;
}

// Loads the materials of all users and keeps those of uid, so the cost grows with the whole store.
// Handlers that need the list for several lookups fetch it once and reuse it.
std::vector<json::Value> user_materials(State& s, int64_t uid) {
  std::vector<json::Value> out;
  for (auto& rec : load_all(s, "material:"))
    if (int_of(rec, "user_id") == uid) out.push_back(std::move(rec));
  return out;
}

// Ids of zero or below mean "no class" and give an empty name without a lookup. An id with no
// stored class gives an empty name as well.
std::string class_name(State& s, int64_t id) {
  if (id <= 0) return {};
  auto c = load(s, class_key(id));
  return c ? str_of(*c, "name") : std::string();
}

// Dereferences the result of find without a check, so the record must hold a "material" member.
// The reference points into rec: it must not outlive rec, nor be kept across a set of new members
// on it.
const json::Value& mat(const json::Value& rec) { return *rec.find("material"); }

// Sentences for a material of `seconds`: one every five seconds, with words.
json::Value sentences_for(const std::string& title, int64_t seconds) {
  static const char* lines[] = {"大家好，欢迎收看", "今天我们来看看", "这一段非常精彩", "接下来请注意", "故事还在继续"};
  json::Value out = json::Value::array();
  // At least one sentence and at most 40: 3 seconds give 3 / 5 = 0, raised to 1; 23 seconds give
  // 4; 600 seconds give 120, cut to 40, the last one starting at 195 s.
  int64_t n = std::clamp<int64_t>(seconds / 5, 1, 40);
  for (int64_t i = 0; i < n; ++i) {
    // The five lines repeat in turn, and the title is joined only to the first sentence, where it
    // completes the greeting.
    std::string text = std::string(lines[i % 5]) + (i == 0 ? title : std::string());
    // Each sentence lasts 4.5 s of its 5 s slot, leaving a gap of half a second before the next.
    // Sentence 2 runs from 10.0 to 14.5, its first word to 12.0 and its second from there to the
    // end.
    double start = static_cast<double>(i) * 5.0, end = start + 4.5;
    json::Value words = json::Value::array();
    words.push_back(json::Value::object({{"start", start}, {"end", start + 2.0}, {"text", lines[i % 5]}}));
    words.push_back(json::Value::object(
        {{"start", start + 2.0}, {"end", end}, {"text", title.empty() ? "内容" : title}, {"punctuation", "。"}}));
    out.push_back(json::Value::object({{"start", start}, {"end", end}, {"text", text}, {"words", words}}));
  }
  return out;
}

// Takes the inner material, not the whole record. Both callers save the record before calling
// this, so a client that fetches the material on hearing the event finds at least that state
// stored.
void push_parse(State& s, int64_t uid, const json::Value& m) {
  json::Value data = json::Value::object({{"material_id", int_of(m, "id")},
                                          {"parse_status", int_of(m, "parse_status")},
                                          {"parse_msg", str_of(m, "parse_msg")},
                                          {"parse_progress", int_of(m, "parse_progress")}});
  // Summary and sentence count are sent only with status 2 (parsed); before that they would be
  // empty or left over from an earlier analysis.
  if (int_of(m, "parse_status") == 2) {
    data.set("summary", str_of(m, "summary"));
    data.set("total", int_of(m, "total"));
  }
  s.hub().push_event("", "material.parse", data.dump(), 0, uid);
}

// The length of the uploaded audio (mono MP3 at 64 kb/s), from its stored object's size.
int64_t audio_seconds(State& s, const json::Value& audio_files) {
  // Zero stands for "length unknown" throughout: no file list, an empty one, a url of another
  // scheme or an object that isn't stored. The parse action then falls back to the material's own
  // duration.
  if (!audio_files.is_array() || audio_files.as_array().empty()) return 0;
  std::string url = str_of(audio_files.as_array()[0], "url");
  if (!url.starts_with("oss://")) return 0;
  auto obj = load(s, "ossobject:" + url.substr(6));
  // Bytes times 8 gives bits, divided by 64000 bits per second: 480000 bytes make 60 seconds.
  // Integer division turns anything under 8000 bytes into 0.
  return obj ? int_of(*obj, "size") * 8 / 64000 : 0;
}

// The simulated analysis: progress over the websocket, then parsed with a summary and the
// recognised sentences. A material deleted meanwhile ends it quietly.
void analyse(State& s, int64_t uid, int64_t id, size_t pieces, int64_t seconds) {
  // Three steps, each after a 300 ms wait. The starting 10 % was already stored and pushed by the
  // parse action, and the status stays 1 until the last step.
  for (int64_t progress : {40, 80, 100}) {
    if (!s.sleep(std::chrono::milliseconds(300))) return;
    // The record is loaded afresh at each step rather than kept across the sleep, so a rename made
    // between steps survives and the summary uses the new title. It also shows whether the
    // material still exists.
    auto rec = owned(s, uid, id);
    if (!rec) return;
    json::Value& m = (*rec)["material"];
    if (progress < 100) {
      m.set("parse_progress", progress);
    } else {
      std::string title = str_of(m, "title");
      json::Value audio = sentences_for(title, seconds);
      m.set("parse_status", 2);
      m.set("parse_msg", "解析完成");
      m.set("parse_progress", 100);
      m.set("summary", "《" + title + "》讲述了一段完整的故事，共分析 " + std::to_string(pieces) + " 个片段。");
      // The total is the number of recognised sentences, not of video pieces; the pieces are
      // counted in the summary and in "scenes".
      m.set("total", static_cast<int64_t>(audio.size()));
      // The parse result is kept as serialised text, not as a nested object, and the detail reply
      // hands it out as that same string. The summary is read back from m, so it has to be set
      // first.
      rec->set(
          "parse",
          json::Value::object({{"scenes", static_cast<int64_t>(pieces)}, {"summary", str_of(m, "summary")}}).dump());
      rec->set("audio", audio);
    }
    save(s, material_key(id), *rec);
    // Setting new members of the record may move the material: look it up again.
    push_parse(s, uid, mat(*rec));
  }
}

// The bounds leave no gap or overlap: 59 s is "lt1", 60 and 300 s are both "1to5", 301 s is "gt5".
// An empty or unknown filter lets everything through.
bool duration_matches(const std::string& filter, int64_t seconds) {
  if (filter == "lt1") return seconds < 60;
  if (filter == "1to5") return seconds >= 60 && seconds <= 300;
  if (filter == "gt5") return seconds > 300;
  return true;
}

// Serves /api/material/<id>[/<action>]. Login, id and ownership are checked before the method, so
// the actions below can rely on rec belonging to the user.
hs::Response material_routes(State& s, hs::Request& req) {
  auto uid = s.authenticate(req);
  if (!uid) return reply_unauthorized();
  auto seg = segments(req.path, "/api/material/");
  auto id = seg.empty() ? std::nullopt : parse_id(seg[0]);
  if (!id) return not_found_reply("素材");
  std::string action = seg.size() > 1 ? seg[1] : "";
  auto rec = owned(s, *uid, *id);
  if (!rec) return reply_error(1004, "素材不存在");
  json::Value& m = (*rec)["material"];
  if (req.method == "GET") {
    if (action.empty()) {
      // Works on a copy, so the parse text, which lives beside the material in the record, is
      // added to the reply without becoming a member of the material.
      json::Value d = m;
      d.set("parse", str_of(*rec, "parse"));
      return reply_ok(d);
    }
    if (action == "audio") {
      const json::Value* audio = rec->find("audio");
      // Before the first finished analysis the record has no "audio" member, and the reply then
      // carries an empty array.
      return reply_ok(json::Value::object({{"material_id", *id},
                                           {"path", str_of(m, "path")},
                                           {"audio", audio && audio->is_array() ? *audio : json::Value::array()}}));
    }
    return not_found_reply("接口");
  }
  if (req.method != "POST") return method_not_allowed();
  // An action without a body, such as delete, is allowed: b stays an empty object and its fields
  // read as missing. A body that is present must still parse.
  json::Value b = json::Value::object();
  if (!req.body.empty()) {
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
  }
  if (action == "rename") {
    std::string title = str_of(b, "title");
    if (title.empty()) return reply_error(1001, "标题不能为空");
    m.set("title", title);
    save(s, material_key(*id), *rec);
    return reply_ok();
  }
  if (action == "delete") {
    std::string path = str_of(m, "path");
    // The record goes first, so the search below cannot find the material itself and only reports
    // other materials of this user with the same path. The file is not touched here; path, managed
    // and shared are handed to the caller.
    s.erase(material_key(*id));
    bool shared = false;
    for (auto& other : user_materials(s, *uid)) shared = shared || str_of(mat(other), "path") == path;
    return reply_ok(json::Value::object({{"path", path}, {"managed", bool_of(m, "managed")}, {"shared", shared}}));
  }
  if (action == "parse") {
    // Status 1 lasts from submission to the last step of analyse, so this keeps a second analysis
    // from being queued beside a running one. A material already parsed may be analysed again.
    if (int_of(m, "parse_status") == 1)
      return reply_ok(json::Value::object({{"queued", false}, {"message", "素材正在解析中"}}));
    size_t pieces = b["video_files"].as_array().size();
    int64_t seconds = audio_seconds(s, b["audio_file"]);
    // Without a usable audio length the material's stored duration is used, with a floor of 5
    // seconds. A duration of 0 thus becomes 5 and yields one sentence.
    if (seconds <= 0) seconds = std::max<int64_t>(int_of(m, "duration"), 5);
    m.set("parse_status", 1);
    m.set("parse_msg", "解析中");
    m.set("parse_progress", 10);
    // The parsing state is saved and pushed before the job is queued; otherwise analyse could load
    // the record with its old status.
    save(s, material_key(*id), *rec);
    push_parse(s, *uid, m);
    // The job captures plain ids and counts by value, since the request and rec are gone when it
    // runs; s is held by reference and has to outlive it.
    s.run_later([&s, uid = *uid, id = *id, pieces, seconds] { analyse(s, uid, id, pieces, seconds); });
    return reply_ok(json::Value::object({{"queued", true}, {"message", "已提交解析"}}));
  }
  return not_found_reply("接口");
}

// Serves rename and delete under /api/material-classes/<id>. A malformed id, an unknown class and
// another user's class all get the same "not found" answer.
hs::Response class_routes(State& s, hs::Request& req) {
  auto uid = s.authenticate(req);
  if (!uid) return reply_unauthorized();
  if (req.method != "POST") return method_not_allowed();
  auto seg = segments(req.path, "/api/material-classes/");
  auto id = seg.empty() ? std::nullopt : parse_id(seg[0]);
  auto c = id ? load(s, class_key(*id)) : std::nullopt;
  if (!c || int_of(*c, "user_id") != *uid) return reply_error(1004, "分类不存在");
  std::string action = seg.size() > 1 ? seg[1] : "";
  if (action == "rename") {
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    if (str_of(b, "name").empty()) return reply_error(1001, "分类名称不能为空");
    c->set("name", str_of(b, "name"));
    save(s, class_key(*id), *c);
    // The materials of the class show its new name.
    for (auto& rec : user_materials(s, *uid))
      if (int_of(mat(rec), "class_id") == *id) {
        // Each material stores its class name next to class_id, so reads need no class lookup; the
        // price is this rewrite of the affected records.
        rec["material"].set("class", str_of(b, "name"));
        save(s, material_key(int_of(mat(rec), "id")), rec);
      }
    return reply_ok();
  }
  if (action == "delete") {
    // Deleting a class keeps its materials: they fall back to class_id 0 with an empty name, the
    // same form as a material created without a class.
    s.erase(class_key(*id));
    for (auto& rec : user_materials(s, *uid))
      if (int_of(mat(rec), "class_id") == *id) {
        rec["material"].set("class_id", 0);
        rec["material"].set("class", "");
        save(s, material_key(int_of(mat(rec), "id")), rec);
      }
    return reply_ok();
  }
  return not_found_reply("接口");
}

}  // namespace

// The handlers hold s by reference, so the state must live as long as the router.
void register_materials(Router& r, State& s) {
  r.post("/api/materials/check", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    json::Value existed = json::Value::array();
    // Loaded once and searched for each path, instead of reading the store again per path.
    auto all = user_materials(s, *uid);
    for (const auto& p : strings_of(b, "paths"))
      for (const auto& rec : all)
        if (str_of(mat(rec), "source_path") == p || str_of(mat(rec), "path") == p) {
          // A path matches on either the source path or the stored path, and the search stops at
          // the first hit, so one requested path yields at most one entry.
          existed.push_back(
              json::Value::object({{"path", p}, {"id", int_of(mat(rec), "id")}, {"title", str_of(mat(rec), "title")}}));
          break;
        }
    return reply_ok(json::Value::object({{"existed", existed}}));
  });

  r.get("/api/materials", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    // Class 0 and status -1 mean "no filter". Status needs a negative default because 0 is a real
    // state, pending.
    int64_t class_id = query_int(req, "class_id", 0);
    int64_t status = query_int(req, "parse_status", -1);
    std::string keyword = req.query("keyword"), duration = req.query("duration"), sort = req.query("sort");
    std::vector<json::Value> filtered, listed;
    json::Value stats =
        json::Value::object({{"total", 0}, {"parsed", 0}, {"parsing", 0}, {"pending", 0}, {"failed", 0}});
    int64_t counts[4] = {0, 0, 0, 0};
    for (auto& rec : user_materials(s, *uid)) {
      json::Value m = mat(rec);
      // The source path is kept for the check route and left out of the list, as it is from the
      // reply to creation. The erase works on a copy, not on the stored record.
      m.erase("source_path");
      if (class_id > 0 && int_of(m, "class_id") != class_id) continue;
      if (!keyword.empty() && str_of(m, "title").find(keyword) == std::string::npos) continue;
      if (!duration_matches(duration, int_of(m, "duration"))) continue;
      int64_t st = int_of(m, "parse_status");
      // Counted before the status filter, so the stats show every state even while one is
      // selected. The range test protects the array from a status outside 0 to 3.
      if (st >= 0 && st <= 3) ++counts[st];
      filtered.push_back(m);
      if (status >= 0 && st != status) continue;
      listed.push_back(m);
    }
    // Names sort upwards by byte order, durations longest first, and any other sort value gives
    // the newest id first. Equal titles or durations keep the order in which they were loaded.
    std::stable_sort(listed.begin(), listed.end(), [&](const json::Value& a, const json::Value& b) {
      if (sort == "name") return str_of(a, "title") < str_of(b, "title");
      if (sort == "duration") return int_of(a, "duration") > int_of(b, "duration");
      return int_of(a, "id") > int_of(b, "id");
    });
    // The two totals differ on purpose of the filter: with 7 pending and 3 parsed materials and
    // parse_status=2, stats.total is 10 while the outer total, which paging goes by, is 3.
    stats.set("total", static_cast<int64_t>(filtered.size()));
    stats.set("pending", counts[0]);
    stats.set("parsing", counts[1]);
    stats.set("parsed", counts[2]);
    stats.set("failed", counts[3]);
    // Page and size are raised to at least 1, so zero or negative values from the query never
    // reach page_of.
    int64_t page = std::max<int64_t>(1, query_int(req, "page", 1));
    int64_t size = std::max<int64_t>(1, query_int(req, "size", 20));
    return reply_ok(json::Value::object({{"list", page_of(listed, page, size)},
                                         {"total", static_cast<int64_t>(listed.size())},
                                         {"page", page},
                                         {"size", size},
                                         {"stats", stats}}));
  });

  r.get("/api/materials/batch", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    json::Value list = json::Value::array();
    // Parts that aren't ids, unknown ids and other users' materials are skipped without an error,
    // so the list may be shorter than the request. It follows the order of the ids given.
    for (const auto& part : split(req.query("ids"), ','))
      if (auto id = parse_id(part))
        if (auto rec = owned(s, *uid, *id)) list.push_back(mat(*rec));
    return reply_ok(json::Value::object({{"list", list}}));
  });

  r.post("/api/materials", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    json::Value list = json::Value::array();
    for (const auto& item : b["items"].as_array()) {
      if (!item.is_object()) continue;
      if (str_of(item, "path").empty()) return reply_error(1001, "素材路径不能为空");
      int64_t id = s.next_id("material");
      int64_t class_id = int_of(item, "class_id");
      // A new material starts with status 0 and no progress; parse_now only changes the message
      // shown, and the analysis itself begins with the parse action. An empty title becomes "素材 "
      // and the id.
      json::Value m = json::Value::object({
          {"id", id},
          {"title", str_of(item, "title").empty() ? "素材 " + std::to_string(id) : str_of(item, "title")},
          {"class_id", class_id},
          {"class", class_name(s, class_id)},
          {"type", int_of(item, "type", 1)},
          {"remarks", str_of(item, "remarks")},
          {"tags", to_array(strings_of(item, "tags"))},
          {"path", str_of(item, "path")},
          {"managed", bool_of(item, "managed")},
          {"file_size", int_of(item, "file_size")},
          {"width", int_of(item, "width")},
          {"height", int_of(item, "height")},
          {"duration", int_of(item, "duration")},
          {"parse_type", int_of(item, "parse_type", 1)},
          {"parse_status", 0},
          {"parse_msg", bool_of(item, "parse_now") ? "等待解析" : ""},
          {"parse_progress", 0},
          {"summary", ""},
          {"total", 0},
          {"created_at", now_text()},
      });
      // The stored copy gets the source path while m, which goes into the reply, stays without it.
      json::Value stored = m;
      stored.set("source_path", str_of(item, "source_path"));
      save(s, material_key(id), json::Value::object({{"user_id", *uid}, {"material", stored}, {"parse", ""}}));
      list.push_back(m);
    }
    return reply_ok(json::Value::object({{"list", list}}));
  });

  r.post("/api/materials/clear", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    int64_t class_id = int_of(b, "class_id");
    const json::Value* ps = b.find("parse_status");
    // Optional rather than a marker value, since 0 is a valid status to clear by. A missing or
    // non-numeric parse_status matches every state, and class_id 0 matches every class.
    std::optional<int64_t> status;
    if (ps && ps->is_number()) status = ps->as_int();
    std::vector<int64_t> ids, task_ids;
    std::vector<std::string> files;
    for (auto& rec : user_materials(s, *uid)) {
      const json::Value& m = mat(rec);
      if (class_id > 0 && int_of(m, "class_id") != class_id) continue;
      if (status && int_of(m, "parse_status") != *status) continue;
      ids.push_back(int_of(m, "id"));
      // Only the records are erased here; the paths of managed materials are collected for the
      // caller.
      if (bool_of(m, "managed")) files.push_back(str_of(m, "path"));
      s.erase(material_key(int_of(m, "id")));
    }
    // Runs after the loop above because it needs the full list of deleted ids. One shared id is
    // enough: with materials 3 and 5 deleted, a task using 5 and 9 is deleted too.
    if (bool_of(b, "clear_tasks")) {
      for (auto& t : load_all(s, "cliptask:")) {
        if (int_of(t, "user_id") != *uid) continue;
        auto used = ints_of(*t.find("task"), "material_ids");
        bool hit = std::any_of(used.begin(), used.end(),
                               [&](int64_t m) { return std::find(ids.begin(), ids.end(), m) != ids.end(); });
        if (!hit) continue;
        int64_t tid = int_of(*t.find("task"), "id");
        task_ids.push_back(tid);
        s.erase("cliptask:" + std::to_string(tid));
      }
    }
    return reply_ok(json::Value::object({{"deleted", static_cast<int64_t>(ids.size())},
                                         {"material_ids", to_array(ids)},
                                         {"files", to_array(files)},
                                         {"tasks_deleted", static_cast<int64_t>(task_ids.size())},
                                         {"task_ids", to_array(task_ids)}}));
  });

  // Registered for any method; material_routes checks the method itself, after the login and the
  // ownership.
  r.handle("*", "/api/material/*", [&s](hs::Request& req) { return material_routes(s, req); });

  r.get("/api/material-classes", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    auto materials = user_materials(s, *uid);
    json::Value list = json::Value::array();
    for (auto& c : load_all(s, "mclass:")) {
      if (int_of(c, "user_id") != *uid) continue;
      int64_t id = int_of(c, "id");
      // Counts are worked out on each request from the materials' class_id and not stored with the
      // class, so moving or deleting materials needs no counter update.
      int64_t count = std::count_if(materials.begin(), materials.end(),
                                    [&](const json::Value& m) { return int_of(mat(m), "class_id") == id; });
      list.push_back(json::Value::object({{"id", id}, {"name", str_of(c, "name")}, {"material_count", count}}));
    }
    return reply_ok(json::Value::object({{"list", list}}));
  });

  r.post("/api/material-classes", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    std::string name = str_of(b, "name");
    if (name.empty()) return reply_error(1001, "分类名称不能为空");
    // Names must be unique per user; another user's class of the same name doesn't count. The id
    // is drawn after this check, so a refused name uses none.
    for (auto& c : load_all(s, "mclass:"))
      if (int_of(c, "user_id") == *uid && str_of(c, "name") == name) return reply_error(1001, "分类名称已存在");
    int64_t id = s.next_id("mclass");
    save(s, class_key(id), json::Value::object({{"user_id", *uid}, {"id", id}, {"name", name}}));
    return reply_ok(json::Value::object({{"id", id}, {"name", name}, {"material_count", 0}}));
  });

  r.handle("*", "/api/material-classes/*", [&s](hs::Request& req) { return class_routes(s, req); });
}

}  // namespace corvanta::devcloud
