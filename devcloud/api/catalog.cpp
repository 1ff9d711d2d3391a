// Read-mostly endpoints: model lists, balance and ledger, dashboard figures, help articles
// (Markdown), the latest client version, brand settings and the skill market.
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/gofmt.h"
#include "devcloud/api/common.h"
#include "devcloud/api/families.h"

namespace corvanta::devcloud {

namespace {

using namespace api;

// The list is built once, by a lambda that initialises a function-local static, so C++ makes the
// first call from several threads safe and later calls return the same vector. Callers get a const
// reference and must copy an item before changing it, as with_video_url does.
const std::vector<json::Value>& help_items() {
  static const std::vector<json::Value> items = [] {
    struct H {
      const char* title;
      const char* summary;
      const char* video;
      const char* body;
    };
    // The third field is a bare file name or empty. An empty one means the article has no video; a
    // name given here is also what is_help_video accepts and what help_video uses for the file on
    // disk.
    static const H h[] = {
        {"快速上手", "三分钟了解工作台", "",
         "# 快速上手\n\n1. 登录账号\n2. 在 **素材管理中心** 导入视频\n3. 提交解析后创建剪辑任务\n"},
        {"导入与解析素材", "素材导入、分类与解析", "import.mp4",
         "## 导入素材\n\n支持 `mp4`、`mov` 等格式。\n\n> 解析完成后即可用于剪辑。\n"},
        {"创建剪辑任务", "解说、混剪与高光", "", "## 剪辑任务\n\n- 解说\n- 混剪\n- 高光集锦\n"},
        {"后期包装", "模板、字幕与遮罩", "post.mp4", "## 后期包装\n\n为成片添加 *字幕* 与 *片头片尾*。\n"},
        {"积分与会员", "积分消耗与会员权益", "",
         "## 积分\n\n| 项目 | 消耗 |\n|---|---|\n| 图片 | 2 |\n| 视频 | 10 |\n"},
        {"常见问题", "遇到问题先看这里", "faq.mp4", "## 常见问题\n\n**登录失效？** 请重新登录。\n"},
        // Text from the backend is outside text: this one carries what a renderer must not run.
        {"链接与格式", "链接、邮件与排版示例", "",
         "## 相关链接\n\n官网 https://example.com/docs\n邮件 [联系我们](mailto:help@example.com)\n\n"
         "<script>window.__helpInjected = true</script>\n\n"
         "<img src=\"x\" onerror=\"window.__helpInjected = true\">\n\n"
         "[危险链接](javascript:window.__helpInjected=true) 与 <b style=\"color:red\">原始标签</b>\n"},
    };
    std::vector<json::Value> out;
    // Ids follow the order of the table from 1 and double as the sort value, so putting a row in
    // the middle renumbers the articles after it and changes what their detail addresses return.
    int64_t id = 1;
    for (const auto& x : h) {
      out.push_back(json::Value::object({{"id", id},
                                         {"title", x.title},
                                         {"summary", x.summary},
                                         {"cover_url", ""},
                                         {"video_url", x.video},
                                         {"sort", id},
                                         {"created_at", "2025-01-01 10:00:00"},
                                         {"updated_at", "2025-01-02 10:00:00"},
                                         {"content", x.body}}));
      ++id;
    }
    return out;
  }();
  return items;
}

// Help videos are served by devcloud itself under this path; an article names them by file
// name and is handed out with the absolute URL.
const char* const kHelpMedia = "help-media";

// The item is taken by value, so the rewrite touches a copy and the shared list keeps its bare
// file name, which is_help_video compares against. "import.mp4" becomes base_url +
// "/help-media/import.mp4"; an empty name fails the suffix test and stays empty.
json::Value with_video_url(const hs::Request& req, json::Value item) {
  std::string name = str_of(item, "video_url");
  if (name.ends_with(".mp4")) item.set("video_url", base_url(req) + "/" + kHelpMedia + "/" + name);
  return item;
}

// Decides which names the media route may serve, by exact comparison with the names in the article
// table. The non-empty test matters because articles without a video hold "", which an empty name
// would otherwise match.
bool is_help_video(const std::string& name) {
  for (const auto& h : help_items())
    if (!name.empty() && str_of(h, "video_url") == name) return true;
  return false;
}

// A short tutorial clip (test pattern with a tone), made with ffmpeg on its first request.
Result<std::string> help_video(const State& s, const std::string& name) {
  static std::mutex mu;  // one maker of the help videos
  // The lock is held through the whole ffmpeg run. A second request for the same clip waits here,
  // then finds the finished file below and starts no ffmpeg of its own. Requests for other clips
  // wait too, since there is one mutex for the function.
  std::lock_guard lock(mu);
  std::string dir = files_dir(s) + "/" + kHelpMedia;
  std::string path = dir + "/" + name;
  std::error_code ec;
  // An existing file is handed out as it is, so a change to the ffmpeg arguments shows only after
  // the old clip has been removed from the directory. The error_code overload reports trouble
  // without throwing.
  if (std::filesystem::exists(path, ec)) return path;
  std::filesystem::create_directories(dir, ec);
  // ffmpeg writes under a temporary name and the clip gets its real name once it is complete, so
  // the exists() test above can't pick up a half-written file. The temporary file sits in the same
  // directory, which keeps the rename within one file system.
  std::string tmp = dir + "/.making-" + name;
  // Both inputs are generated by ffmpeg's lavfi device, so no source media is needed: 4 s of
  // picture at 25 frames a second, which is 100 frames of 640x360, and a 523 Hz tone of the same
  // length. "-y" lets a temporary file left by a failed run be overwritten, yuv420p is the pixel
  // format players commonly accept, and "+faststart" puts the index at the front so that playback
  // can begin before the download ends.
  auto made = run_tool({"ffmpeg",
                        "-hide_banner",
                        "-y",
                        "-loglevel",
                        "error",
                        "-f",
                        "lavfi",
                        "-i",
                        "testsrc2=s=640x360:r=25:d=4",
                        "-f",
                        "lavfi",
                        "-i",
                        "sine=f=523:d=4",
                        "-c:v",
                        "libx264",
                        "-preset",
                        "ultrafast",
                        "-pix_fmt",
                        "yuv420p",
                        "-c:a",
                        "aac",
                        "-shortest",
                        "-movflags",
                        "+faststart",
                        "-f",
                        "mp4",
                        tmp});
  if (!made) return fail(made.error());
  // This step publishes the clip: until it succeeds path doesn't exist, and a later request makes
  // the clip again.
  std::filesystem::rename(tmp, path, ec);
  if (ec) return fail(Error("rename failed: " + ec.message()));
  return path;
}

// The counts are written by hand and must be kept in step with the category given to each entry in
// skills(): at present ids 1 and 2 are in the first category, 3 and 4 in the second.
const std::vector<json::Value>& skill_categories() {
  static const std::vector<json::Value> c = {
      json::Value::object({{"id", 1}, {"name", "剪辑"}, {"skill_count", 2}}),
      json::Value::object({{"id", 2}, {"name", "文案"}, {"skill_count", 2}}),
  };
  return c;
}

// The shared skill table, built once on first use. The routes copy an entry before they add stored
// install counts or a download address, so the figures here remain the starting values.
const std::vector<json::Value>& skills() {
  static const std::vector<json::Value> list = [] {
    // Fills in what follows from the arguments. Installs start at 100 times the id, so skill 3
    // starts at 300; the category name is chosen from cat, where a value other than 1 gets the
    // second name; an empty tag list becomes JSON null and not an empty array.
    auto skill = [](int64_t id, const char* sid, const char* version, const char* title, int64_t cat, bool rec,
                    std::vector<std::string> tags, const char* purchase, int64_t price) {
      return json::Value::object({{"id", id},
                                  {"skill_id", sid},
                                  {"version", version},
                                  {"title", title},
                                  {"intro", std::string(title) + "，一键完成。"},
                                  {"tags", tags.empty() ? json::Value() : to_array(tags)},
                                  {"developer", "Corvanta"},
                                  {"installs", 100 * id},
                                  {"category_id", cat},
                                  {"category", cat == 1 ? "剪辑" : "文案"},
                                  {"cover_url", ""},
                                  {"video_url", ""},
                                  {"recommended", rec},
                                  {"purchase_type", purchase},
                                  {"price", price},
                                  {"sample_images", json::Value()},
                                  {"usage_example", std::string("使用「") + title + "」处理当前素材"},
                                  {"config_schema", "{\"type\":\"object\",\"properties\":{}}"},
                                  {"download_url", ""}});
    };
    // The second argument ties an entry to its package: package_entries chooses the zip contents
    // by it, and the download route compares it with "mega-pack". Renaming one here means changing
    // those places too. The entries differ on purpose-relevant fields such as a blank version,
    // null tags and a non-zero price, which clients have to cope with.
    return std::vector<json::Value>{
        skill(1, "auto-subtitle", "1.2.0", "自动字幕", 1, true, {"字幕", "剪辑"}, "free", 0),
        skill(2, "scene-cut", "  ", "镜头切分", 1, false, {}, "paid", 990),
        skill(3, "title-writer", "0.9.1", "爆款标题", 2, true, {"文案"}, "free", 0),
        skill(4, "mega-pack", "1.0.0", "素材大礼包", 2, false, {}, "free", 0),
    };
  }();
  return list;
}

// Skill packages, made as zip files on first use: a valid skill at the package root, one
// wrapped in three single folders, one without a skill document; the fourth is served as a
// stream larger than any client accepts.
const char* const kPackages = "skill-packages";
// This is 104,861,696 bytes, 4 KiB past 100 MiB. The stream sends whole 64 KiB blocks until it has
// reached this figure, so what goes out is slightly more.
constexpr int64_t kOversizedBytes = 100LL * 1024 * 1024 + 4096;

// Returns pairs of archive path and file content for one skill id. The slashes in a path are what
// create the folders in the zip; no separate directory entries are added.
std::vector<std::pair<std::string, std::string>> package_entries(const std::string& sid) {
  // Builds a skill document: a front matter block between "---" lines, then a heading and the
  // description again as body text. The name in the front matter is the skill id, so it agrees
  // with the package's file name.
  auto doc = [&](const char* title, const char* desc) {
    return std::string("---\nname: ") + sid + "\ndescription: " + desc + "\nversion: 1.2.0\n---\n# " + title + "\n\n" +
           desc + "\n";
  };
  if (sid == "auto-subtitle")
    return {{"SKILL.md", doc("自动字幕", "为视频生成字幕")},
            {"scripts/count.py", "import sys\nprint(len(sys.argv) - 1)\n"}};
  if (sid == "scene-cut") return {{"scene-cut/v1/pkg/SKILL.md", doc("镜头切分", "按镜头切分视频")}};
  // An id not handled above ends up here. The download route checks ids against skills() and
  // answers "mega-pack" before it asks for a file, which leaves "title-writer" for this case.
  return {{"README.txt", "这个包里没有技能文档\n"}, {"a/notes.md", "x\n"}, {"b/notes.md", "y\n"}};
}

// Returns the path of the zip for one skill, making it on first use. The id becomes part of the
// file name as it stands, so callers must pass one that is known; the route checks it against
// skills() first.
Result<std::string> package_file(const State& s, const std::string& sid) {
  static std::mutex mu;  // one writer of the package files
  std::lock_guard lock(mu);
  std::string dir = files_dir(s) + "/" + kPackages;
  std::string path = dir + "/" + sid + ".zip";
  std::error_code ec;
  // Packages are cached on disk. After an edit to package_entries the old zip is still served
  // until it is deleted from this directory.
  if (std::filesystem::exists(path, ec)) return path;
  std::filesystem::create_directories(dir, ec);
  // As with the help videos, the archive is written under another name and renamed at the end, so
  // the exists() test above sees complete packages.
  std::string tmp = path + ".tmp";
  int err = 0;
  // ZIP_TRUNCATE discards the contents of a temporary file that an earlier failed run left behind,
  // so its entries can't mix with the new ones.
  zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) return fail(Error("zip_open failed"));
  // The entries must live until zip_close has returned. libzip doesn't copy the buffers given to
  // zip_source_buffer and reads them when the archive is closed, so moving this variable into a
  // narrower scope would leave the sources pointing at freed memory.
  auto entries = package_entries(sid);
  for (const auto& [name, data] : entries) {
    // The final 0 tells libzip not to free the buffer, because the strings in entries own it.
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    // Once zip_file_add succeeds the archive owns the source. When it fails the source still
    // belongs to this function, hence the explicit free before the archive is discarded. The flag
    // marks the entry name as UTF-8.
    if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      if (src) zip_source_free(src);
      zip_discard(za);
      return fail(Error("zip_file_add failed"));
    }
  }
  // The archive is actually written here, so disk errors appear at this point. A failed zip_close
  // leaves the handle open, and zip_discard is needed to release it.
  if (zip_close(za) != 0) {
    zip_discard(za);
    return fail(Error("zip_close failed"));
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) return fail(Error(ec.message()));
  return path;
}

// The list form of a skill. It removes from a copy the fields that belong to the detail reply, so
// GET on a single skill is where a client obtains the download address and the config schema.
json::Value market_entry(const json::Value& full) {
  json::Value v = full;
  for (const char* k : {"sample_images", "usage_example", "config_schema", "download_url"}) v.erase(k);
  return v;
}

// Gives an array of n zeros, and an empty array for n of 0. The dashboard uses it for both trend
// lines, so they have as many points as there are labels.
json::Value zero_series(size_t n) {
  json::Value a = json::Value::array();
  for (size_t i = 0; i < n; ++i) a.push_back(0);
  return a;
}

}  // namespace

// Registers the handlers on the router. Those that need the state capture it by reference, so s
// must outlive the router. Handlers that call authenticate do so before reading anything else and
// leave at once when it yields no user.
void register_catalog(Router& r, State& s) {
  r.get("/api/models", [&s](hs::Request& req) {
    if (!s.authenticate(req)) return reply_unauthorized();
    // An empty biz_type means no filter. The model list comes from model_catalog(), which the
    // script route below reads as well, with the filter fixed to "llm".
    std::string biz = req.query("biz_type");
    json::Value list = json::Value::array();
    for (const auto& m : model_catalog())
      if (biz.empty() || str_of(m, "biz_type") == biz) list.push_back(m);
    return reply_ok(json::Value::object({{"list", list}}));
  });
  r.get("/api/models/script", [&s](hs::Request& req) {
    if (!s.authenticate(req)) return reply_unauthorized();
    json::Value list = json::Value::array();
    for (const auto& m : model_catalog())
      if (str_of(m, "biz_type") == "llm") list.push_back(m);
    return reply_ok(json::Value::object({{"list", list}}));
  });

  r.get("/api/balance", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    json::Value u = s.user_profile(*uid);
    // The frozen part is derived and not read from the profile: a balance of 100 with 80 available
    // is reported as 20 frozen. The single bucket repeats the same three figures, so it adds up to
    // the totals beside it.
    double balance = num_of(u, "balance"), available = num_of(u, "available");
    json::Value buckets = json::Value::array({json::Value::object(
        {{"type", 3}, {"balance", balance}, {"available", available}, {"frozen", balance - available}})});
    return reply_ok(json::Value::object({{"user_id", *uid},
                                         {"balance", balance},
                                         {"frozen", balance - available},
                                         {"available", available},
                                         {"buckets", buckets}}));
  });

  r.get("/api/balance/logs", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    std::string filter = req.query("filter");
    std::vector<json::Value> all;
    // The colon after the user id ends the key prefix. Without it the prefix for user 1 would also
    // be the beginning of the keys of user 12.
    for (auto& log : load_all(s, "balancelog:" + std::to_string(*uid) + ":")) {
      double amount = num_of(log, "amount");
      // The sign of the amount decides the direction: negative entries are consumption, positive
      // ones are increases. An entry of exactly 0 is left out by both filters and appears when
      // neither is asked for.
      if (filter == "consume" && amount >= 0) continue;
      if (filter == "increase" && amount <= 0) continue;
      all.push_back(log);
    }
    // Paging has to see the final order, so the filtered list is turned round first; page 1 then
    // starts with the last entry load_all returned.
    std::reverse(all.begin(), all.end());
    // Both values are raised to at least 1 before page_of uses them, and the reply carries the
    // corrected values. The total is the number of entries after the filter and before paging.
    int64_t page = std::max<int64_t>(1, query_int(req, "page", 1)),
            size = std::max<int64_t>(1, query_int(req, "size", 20));
    return reply_ok(json::Value::object({{"list", page_of(all, page, size)},
                                         {"total", static_cast<int64_t>(all.size())},
                                         {"page", page},
                                         {"size", size}}));
  });

  r.get("/api/dashboard/overview", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    std::string range = req.query("range").empty() ? "7d" : req.query("range");
    // Only "30d" selects 30 days. Other values get 7 points, while the reply repeats the range
    // text as it was received.
    size_t days = range == "30d" ? 30 : 7;
    int64_t materials = 0, parsed = 0, bytes = 0;
    // The materials of all users are read and those of other users skipped, so the cost grows with
    // the whole store and not with this user's share.
    for (auto& rec : load_all(s, "material:")) {
      if (int_of(rec, "user_id") != *uid) continue;
      ++materials;
      // The comparison adds 1 or 0, so parsed counts the materials whose parse_status is 2. It
      // can't exceed materials, which keeps the rate below within 0 to 100.
      parsed += int_of(rec["material"], "parse_status") == 2;
      bytes += int_of(rec["material"], "file_size");
    }
    std::vector<json::Value> tasks;
    std::map<std::string, int64_t> by_type;
    int64_t running = 0, completed = 0, failed = 0, seconds = 0;
    for (auto& rec : load_all(s, "cliptask:")) {
      if (int_of(rec, "user_id") != *uid) continue;
      json::Value t = rec["task"];
      // A null "post" is dropped so that the tasks shown here have the same form as in the task
      // list, where the member is present when there is a summary.
      if (const json::Value* p = t.find("post"); p && p->is_null()) t.erase("post");
      ++by_type[str_of(t, "clip_type")];
      std::string st = str_of(t, "status");
      // A status outside SUCCESS, FAIL and GENFAIL counts as running, so a task that has just got
      // its script ("GENOK") is included there. Duration is added for successful tasks alone,
      // which is what the average further down divides by.
      if (st == "SUCCESS")
        ++completed, seconds += int_of(t, "duration");
      else if (st == "FAIL" || st == "GENFAIL")
        ++failed;
      else
        ++running;
      tasks.push_back(std::move(t));
    }
    std::reverse(tasks.begin(), tasks.end());
    json::Value recent = json::Value::array(), run = json::Value::array(), types = json::Value::object();
    // This second pass runs over the reversed list so that both result lists share its order.
    // "recent" stops at five tasks; the list of running ones has no limit. The status test must
    // stay the same as in the counting loop, or the list and the running figure would disagree.
    for (const auto& t : tasks) {
      if (recent.size() < 5) recent.push_back(t);
      std::string st = str_of(t, "status");
      if (st != "SUCCESS" && st != "FAIL" && st != "GENFAIL") run.push_back(t);
    }
    for (const auto& [k, v] : by_type) types.set(k, v);
    int64_t total = static_cast<int64_t>(tasks.size());
    json::Value labels = json::Value::array();
    // Labels count down to today: for 7 days i = 0 gives "D-6" and i = 6 gives "D-0".
    for (size_t i = 0; i < days; ++i) labels.push_back(sprintf("D-%d", days - 1 - i));
    json::Value current = zero_series(days);
    // The whole task count goes on the last point and the others stay 0, so 12 tasks over 7 days
    // give 0, 0, 0, 0, 0, 0, 12. The test guards back(), which must not be called on an empty
    // array.
    if (days) current.as_array().back() = json::Value(total);
    // The rates and the average guard against division by zero and give 0 for a user with no
    // materials or tasks. Rates are floating point, so 3 parsed of 4 give 75.0; the average is an
    // integer division, so 100 s over 3 finished tasks gives 33. The spark arrays hold one value,
    // the current figure.
    return reply_ok(json::Value::object({
        {"material", json::Value::object({{"total", materials},
                                          {"parsed", parsed},
                                          {"parsed_rate", materials ? 100.0 * parsed / materials : 0.0},
                                          {"bytes", bytes}})},
        {"clip", json::Value::object({{"total", total},
                                      {"by_type", types},
                                      {"duration_seconds", seconds},
                                      {"avg_seconds", completed ? seconds / completed : 0},
                                      {"week_growth", 0.0}})},
        {"task", json::Value::object({{"total", total},
                                      {"running", running},
                                      {"completed", completed},
                                      {"failed", failed},
                                      {"success_rate", total ? 100.0 * completed / total : 0.0}})},
        {"trend", json::Value::object(
                      {{"range", range}, {"labels", labels}, {"current", current}, {"previous", zero_series(days)}})},
        {"sparks", json::Value::object({{"materials", json::Value::array({materials})},
                                        {"clips", json::Value::array({total})},
                                        {"duration", json::Value::array({seconds})},
                                        {"tasks", json::Value::array({running})}})},
        {"recent", recent},
        {"running", run},
    }));
  });

  // Help articles can be read logged out.
  r.get("/api/help/items", [](hs::Request& req) {
    int64_t page = std::max<int64_t>(1, query_int(req, "page", 1)),
            size = std::max<int64_t>(1, query_int(req, "size", 12));
    std::vector<json::Value> briefs;
    for (const auto& h : help_items()) {
      // The item is a copy, so erasing the body here leaves the shared article whole for the
      // detail route, which is where the Markdown is sent.
      json::Value b = with_video_url(req, h);
      b.erase("content");
      briefs.push_back(b);
    }
    return reply_ok(json::Value::object({{"list", page_of(briefs, page, size)},
                                         {"total", static_cast<int64_t>(briefs.size())},
                                         {"page", page},
                                         {"size", size}}));
  });
  r.get("/api/help/item/*", [](hs::Request& req) {
    auto seg = segments(req.path, "/api/help/item/");
    // The id counts when it is the single segment after the prefix. With further segments, or text
    // that parse_id rejects, it stays empty, no article matches and the reply is null.
    auto id = seg.size() == 1 ? parse_id(seg[0]) : std::nullopt;
    for (const auto& h : help_items())
      if (id && int_of(h, "id") == *id) return reply_ok(with_video_url(req, h));
    return reply_ok_json("null");  // an unknown article is no article
  });
  r.get("/help-media/*", [&s](hs::Request& req) {
    auto seg = segments(req.path, std::string("/") + kHelpMedia + "/");
    std::string name = seg.size() == 1 ? seg[0] : std::string();
    // This check must come before help_video, which builds file paths and an ffmpeg argument from
    // the name. A request with extra path segments arrives here as an empty name and is refused as
    // well.
    if (!is_help_video(name)) return reply_error(404, "视频不存在", nullptr, 404);
    auto path = help_video(s, name);
    if (!path) return reply_error(500, "视频生成失败", nullptr, 500);
    return hs::serve_file(req, *path, "video/mp4");
  });

  // Newer than the desktop program's own 2.0.0, so the update offer can be seen and tried.
  r.get("/api/system/client-ver", [](hs::Request&) {
    // "update_files" is a string holding JSON text and not an array, so a client has to parse it
    // separately.
    return reply_ok(json::Value::object({{"version", "2.1.0"},
                                         {"update_files", "[]"},
                                         {"description", "- 偏好设置与存储清理\n- 体验优化与问题修复"},
                                         {"date", "2026-12-01"}}));
  });

  r.get("/system/brand-config/*", [](hs::Request& req) {
    auto seg = segments(req.path, "/system/brand-config/");
    auto id = seg.size() == 1 ? parse_id(seg[0]) : std::nullopt;
    // There is no stored list of brands: a positive id gets a configuration computed from the
    // number, and a missing, malformed, zero or negative one gets this error.
    if (!id || *id <= 0) return reply_error(1004, "品牌配置不存在");
    // Odd ids have the free tier and even ids don't, so brand 3 and brand 4 show the two cases.
    return reply_ok(json::Value::object({{"brand_name", sprintf("品牌 %d", *id)},
                                         {"logo_url", ""},
                                         {"enable_free_tier", *id % 2 == 1},
                                         {"primary_color", "#1890ff"}}));
  });

  r.get(std::string("/") + kPackages + "/*", [&s](hs::Request& req) {
    // The prefix length is 1 + 14 + 1 = 16 characters, so "/skill-packages/scene-cut.zip" leaves
    // "scene-cut.zip" here and "scene-cut" in the next step. A name without ".zip" gives an empty
    // id, which matches no skill.
    std::string name = req.path.substr(std::string("/").size() + std::string(kPackages).size() + 1);
    std::string sid = name.ends_with(".zip") ? name.substr(0, name.size() - 4) : std::string();
    bool known = false;
    for (const auto& k : skills()) known = known || str_of(k, "skill_id") == sid;
    if (!known) return not_found_reply("技能包");
    if (sid == "mega-pack") {
      hs::Response resp;
      resp.headers.set("Content-Type", "application/zip");
      // The body is produced in blocks as it is sent, so the large package is neither held in
      // memory nor written to disk.
      resp.stream = [](hs::ChunkWriter& w) {
        const std::string block(64 * 1024, 'P');
        // After 1,600 blocks exactly 100 MiB have gone out, which is still under the limit, so a
        // 1,601st follows and the body ends at 104,923,136 bytes. A failed write ends the stream
        // early, as when the client stops reading.
        for (int64_t sent = 0; sent < kOversizedBytes; sent += static_cast<int64_t>(block.size()))
          if (!w.write(block)) return;
      };
      return resp;
    }
    auto path = package_file(s, sid);
    if (!path) return reply_error(500, path.error().message(), nullptr, 500);
    return hs::serve_file(req, *path);
  });
  r.get("/api/skill/categories", [&s](hs::Request& req) {
    if (!s.authenticate(req)) return reply_unauthorized();
    json::Value list = json::Value::array();
    for (const auto& c : skill_categories()) list.push_back(c);
    return reply_ok(json::Value::object({{"list", list}}));
  });
  r.get("/api/skills", [&s](hs::Request& req) {
    if (!s.authenticate(req)) return reply_unauthorized();
    // A category of 0 or less means no category filter. The three filters combine, so a skill has
    // to pass each one that was given; the keyword is a case-sensitive substring of the title.
    int64_t cat = query_int(req, "category_id", 0);
    std::string keyword = req.query("keyword");
    bool rec = req.query("recommended") == "1";
    std::vector<json::Value> all;
    for (const auto& k : skills()) {
      if (cat > 0 && int_of(k, "category_id") != cat) continue;
      if (rec && !bool_of(k, "recommended")) continue;
      if (!keyword.empty() && str_of(k, "title").find(keyword) == std::string::npos) continue;
      json::Value e = market_entry(k);
      // The shown number is the starting value from the table plus the installs counted in the
      // store. Skill 2 with a stored n of 3 shows 200 + 3 = 203; without a stored record the extra
      // is 0.
      e.set(
          "installs",
          int_of(k, "installs") +
              int_of(load(s, "skillinstalls:" + std::to_string(int_of(k, "id"))).value_or(json::Value::object()), "n"));
      all.push_back(e);
    }
    int64_t page = std::max<int64_t>(1, query_int(req, "page", 1)),
            size = std::max<int64_t>(1, query_int(req, "size", 20));
    return reply_ok(json::Value::object({{"list", page_of(all, page, size)},
                                         {"total", static_cast<int64_t>(all.size())},
                                         {"page", page},
                                         {"size", size}}));
  });
  // Takes every method on the paths of one skill and sorts them out itself: GET on the id returns
  // the details, POST on "install" counts an install, and the rest is answered with
  // method_not_allowed.
  r.handle("*", "/api/skill/*", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    auto seg = segments(req.path, "/api/skill/");
    auto parsed = seg.empty() ? std::nullopt : parse_id(seg[0]);
    if (!parsed) return reply_error(1004, "技能不存在");
    const int64_t skill_id = *parsed;
    const int64_t* id = &skill_id;
    std::optional<json::Value> skill;
    // Copies the entry, so the install count and download address set below stay out of the shared
    // table.
    for (const auto& k : skills())
      if (int_of(k, "id") == skill_id) skill = k;
    if (!skill) return reply_error(1004, "技能不存在");
    // The same key is read by the skill list, so an install counted here shows up there on the
    // next request.
    std::string key = "skillinstalls:" + std::to_string(*id);
    int64_t extra = int_of(load(s, key).value_or(json::Value::object()), "n");
    if (seg.size() == 1 && req.method == "GET") {
      skill->set("installs", int_of(*skill, "installs") + extra);
      // The address is built from the skill_id text and not the numeric id, in the form the
      // package route takes apart again.
      skill->set("download_url", base_url(req) + "/" + kPackages + "/" + str_of(*skill, "skill_id") + ".zip");
      return reply_ok(*skill);
    }
    if (seg.size() == 2 && seg[1] == "install" && req.method == "POST") {
      // The store holds just the installs added to the table's figure. For skill 1 with n = 4 this
      // saves 5, and the reply says 100 + 4 + 1 = 105.
      save(s, key, json::Value::object({{"n", extra + 1}}));
      return reply_ok(json::Value::object({{"installs", int_of(*skill, "installs") + extra + 1}}));
    }
    return method_not_allowed();
  });
}

}  // namespace corvanta::devcloud
