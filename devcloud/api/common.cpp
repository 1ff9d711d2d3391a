/*
 * Gives the endpoint handlers tolerant JSON readers, record storage, path and query parsing, a
 * files folder and a way to run external programs. The numeric and boolean readers answer a
 * missing or mistyped member with a fallback, so handlers check only what they care about. Records
 * pass through load and save as whole JSON texts, so changing one means load, modify, save;
 * change_balance does that under its own lock. files_dir fixes one folder for the whole process on
 * its first call, and file_url builds the matching address below /files/.
 */
#include "devcloud/api/common.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/gofmt.h"
#include "base/timefmt.h"
#include "devcloud/hub.h"

// POSIX leaves this declaration to the program. run_tool passes it on so that a child inherits
// this process's environment.
extern char** environ;

namespace corvanta::devcloud::api {

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string now_text() { return timefmt::local_datetime(std::chrono::system_clock::now()); }

int64_t int_of(const json::Value& v, std::string_view key, int64_t fallback) {
  const json::Value* m = v.find(key);
  if (!m || !m->is_number()) return fallback;
  if (auto i = m->as_int()) return *i;
  // Reached for a number that as_int does not give as an integer. The cast drops the fraction, so
  // 3.7 becomes 3 and -3.7 becomes -3.
  return static_cast<int64_t>(m->as_double());
}

double num_of(const json::Value& v, std::string_view key, double fallback) {
  const json::Value* m = v.find(key);
  if (!m || !m->is_number()) return fallback;
  return m->as_double();
}

std::string str_of(const json::Value& v, std::string_view key) { return v.get_string(key); }

// Needs a real JSON boolean: a missing member, the number 1 or the text "true" all read as false.
bool bool_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_bool() && m->as_bool();
}

std::vector<std::string> strings_of(const json::Value& v, std::string_view key) {
  std::vector<std::string> out;
  if (const json::Value* m = v.find(key))
    for (const auto& x : m->as_array())
      if (x.is_string()) out.push_back(x.as_string());
  return out;
}

std::vector<int64_t> ints_of(const json::Value& v, std::string_view key) {
  std::vector<int64_t> out;
  if (const json::Value* m = v.find(key))
    for (const auto& x : m->as_array())
      if (auto i = x.as_int()) out.push_back(*i);
  return out;
}

json::Value to_array(const std::vector<std::string>& items) {
  json::Value a = json::Value::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

json::Value to_array(const std::vector<int64_t>& items) {
  json::Value a = json::Value::array();
  for (int64_t i : items) a.push_back(i);
  return a;
}

// A missing key and a stored text that does not parse both come back as nullopt, so callers cannot
// tell the two apart.
std::optional<json::Value> load(const State& s, const std::string& key) {
  auto text = s.get(key);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v) return std::nullopt;
  return *v;
}

void save(State& s, const std::string& key, const json::Value& v) { s.put(key, v.dump()); }

// Records that do not parse are skipped, so the result can be shorter than the number of stored
// keys.
std::vector<json::Value> load_all(const State& s, const std::string& prefix) {
  std::vector<json::Value> out;
  for (const auto& [k, text] : s.list(prefix))
    if (auto v = json::parse(text)) out.push_back(std::move(*v));
  return out;
}

int64_t query_int(const hs::Request& req, std::string_view name, int64_t fallback) {
  std::string t = req.query(name);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be consumed: "12" gives 12, while "12x", an empty value or a number too
  // large for int64_t gives the fallback.
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return fallback;
  return v;
}

// A path outside the prefix and a path equal to it both give an empty list. One trailing slash
// adds nothing ("5/" gives {"5"}), but a double slash leaves an empty piece ("5//x" gives {"5",
// "", "x"}).
std::vector<std::string> segments(std::string_view path, std::string_view prefix) {
  std::vector<std::string> out;
  if (!path.starts_with(prefix)) return out;
  std::string_view rest = path.substr(prefix.size());
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    out.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// Accepts a complete decimal integer, including a negative one. A leading "+", spaces, trailing
// characters and overflow give nullopt.
std::optional<int64_t> parse_id(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t p = 0;
  for (;;) {
    size_t c = text.find(sep, p);
    // The last piece runs to the end of the text. Unlike segments, a trailing separator yields a
    // final empty piece: "a," gives {"a", ""}.
    out.emplace_back(text.substr(p, c == std::string_view::npos ? std::string_view::npos : c - p));
    if (c == std::string_view::npos) break;
    p = c + 1;
  }
  return out;
}

// The Host header is taken as sent, port included; the fallback without one carries no port.
std::string base_url(const hs::Request& req) {
  std::string host = req.header("Host");
  if (host.empty()) host = "127.0.0.1";
  return "http://" + host;
}

namespace {
// Owner of the files folder. files_dir keeps it as a static, so the destructor runs at normal
// program end and deletes the folder only when it was marked temporary. The error_code overload
// keeps a failed removal from throwing out of the destructor.
struct FilesDir {
  std::string path;
  bool temporary = false;
  ~FilesDir() {
    if (temporary && !path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
};
}  // namespace

void remove_stale_files_dirs() {
  std::error_code ec;
  // When the folder cannot be opened, the iterator built with ec equals the end iterator and the
  // loop body does not run.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path(), ec)) {
    const std::string name = e.path().filename().string();
    constexpr std::string_view prefix = "devcloud-files-";
    if (!name.starts_with(prefix)) continue;
    const std::string digits = name.substr(prefix.size());
    // The rest of the name must be digits only, as files_dir writes it: "devcloud-files-4321"
    // belongs to process 4321, and "devcloud-files-old" is left alone.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::strtol(digits.c_str(), nullptr, 10);
    // Process id 0 would make kill address the caller's own process group, and our own id marks
    // the folder this run may already be using.
    if (pid <= 0 || pid == ::getpid()) continue;
    // Still running, or not ours to ask: its folder stays.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::filesystem::remove_all(e.path(), ec);
  }
}

// The first call decides the path for the rest of the process; a different State passed later has
// no effect. call_once lets concurrent handlers arrive together and still set it up once, and the
// returned reference points into the static.
const std::string& files_dir(const State& s) {
  static FilesDir dir;
  static std::once_flag once;
  std::call_once(once, [&] {
    const std::string& state_file = s.settings().state_file;
    if (!state_file.empty()) {
      dir.path = state_file + ".files";
    } else {
      // The process id keeps parallel runs apart and is what remove_stale_files_dirs later reads
      // back from the name.
      dir.path = (std::filesystem::temp_directory_path() / ("devcloud-files-" + std::to_string(::getpid()))).string();
      dir.temporary = true;
    }
    std::error_code ec;
    std::filesystem::create_directories(dir.path, ec);
  });
  return dir.path;
}

// Each piece is escaped on its own, so the slashes between folders survive: "gen/image/7_0.png"
// ends up as "/files/gen/image/7_0.png".
std::string file_url(const hs::Request& req, const std::string& name) {
  std::string path;
  for (const auto& seg : split(name, '/')) {
    std::string e = hs::query_escape(seg);
    // In a URL path "+" means a literal plus, not a space, so the query form of a space is
    // rewritten as %20.
    for (size_t p = 0; (p = e.find('+', p)) != std::string::npos;) e.replace(p, 1, "%20");
    path += (path.empty() ? "" : "/") + e;
  }
  return base_url(req) + "/files/" + path;
}

// Blocks until the child ends and sets no time limit, so a lock held by the caller stays held for
// the whole run. The program is looked up through PATH.
Result<void> run_tool(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program");
  std::vector<char*> args;
  // posix_spawnp wants char* but does not modify the strings. The pointers stay valid because argv
  // outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The standard streams are redirected to /dev/null, so the tool can neither wait for terminal
  // input nor write into the server's output.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so rc is reported and not errno.
  if (rc != 0) return fail(sprintf("%s: 无法启动 (%d)", argv[0], rc));
  int status = 0;
  // A signal can interrupt the wait with EINTR while the child is still running; waiting again
  // collects its status instead of leaving a zombie.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return fail(sprintf("%s: 等待失败", argv[0]));
  // A child killed by a signal has no exit code, so WIFEXITED is tested before WEXITSTATUS is
  // read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(sprintf("%s: 执行失败", argv[0]));
  return {};
}

hs::Response method_not_allowed() { return reply_error(405, "不支持的请求方法", nullptr, 405); }

hs::Response not_found_reply(const std::string& what) { return reply_error(404, what + "不存在"); }

// The lock spans load, check and save, so two charges cannot both pass on the same old figure.
// With balance 10 and available 8, an amount of -2 stores 8 and 6 and logs original_fee 2,
// before_amt 10, after_amt 8.
bool change_balance(State& s, int64_t user_id, double amount, int64_t type, const std::string& type_name,
                    const std::string& biz_type, const std::string& task_id, const std::string& remark) {
  static std::mutex mu;  // one movement at a time keeps the ledger consistent
  std::lock_guard lk(mu);
  std::string key = "user:" + std::to_string(user_id);
  auto user = load(s, key);
  if (!user) return false;
  double before = num_of(*user, "balance"), available = num_of(*user, "available");
  // Only charges are checked, and against "available", not "balance". Nothing has been written
  // yet, so a refusal leaves no trace.
  if (amount < 0 && available + amount < 0) return false;
  user->set("balance", before + amount);
  user->set("available", available + amount);
  save(s, key, *user);
  int64_t id = s.next_id("balancelog");
  char idkey[32];
  // Zero padding to 12 digits makes text order equal number order; unpadded, entry 10 would sort
  // before entry 9.
  std::snprintf(idkey, sizeof idkey, "%012lld", static_cast<long long>(id));
  save(s, "balancelog:" + std::to_string(user_id) + ":" + idkey,
       json::Value::object({{"id", id},
                            {"amount", amount},
                            {"original_fee", amount < 0 ? -amount : 0.0},
                            {"before_amt", before},
                            {"after_amt", before + amount},
                            {"type", type},
                            {"type_name", type_name},
                            {"biz_type", biz_type},
                            {"task_id", task_id},
                            {"remark", remark},
                            {"created_at", now_text()}}));
  // Sent after the profile and the ledger entry are saved, so a client that reloads on this event
  // finds the new figures.
  s.hub().push_event("", "balance.changed",
                     json::Value::object({{"balance", before + amount}, {"available", available + amount}}).dump(), 0,
                     user_id);
  return true;
}

const std::vector<json::Value>& model_catalog() {
  // Built once on first use; the language makes the initialization of a local static thread-safe.
  static const std::vector<json::Value> models = [] {
    auto entry = [](int64_t id, const char* biz, const char* name, const char* desc, json::Value caps,
                    std::vector<std::string> formats) {
      // Capabilities are stored as text inside the entry: null caps become an empty string, an
      // object becomes its serialized JSON.
      return json::Value::object({{"id", id},
                                  {"biz_type", biz},
                                  {"name", name},
                                  {"description", desc},
                                  {"capabilities", caps.is_null() ? std::string() : caps.dump()},
                                  {"formats", to_array(formats)}});
    };
    auto strs = [](std::initializer_list<const char*> l) {
      json::Value a = json::Value::array();
      for (const char* x : l) a.push_back(x);
      return a;
    };
    return std::vector<json::Value>{
        entry(101, "image", "云绘 标准版", "通用图片生成",
              json::Value::object({{"ref_image_num", 1},
                                   {"max_gen_num", 4},
                                   {"ratios", strs({"1:1", "16:9", "9:16", "4:3"})},
                                   {"gen_modes", strs({"text2img", "img2img"})},
                                   {"qualitys", strs({"standard", "hd"})}}),
              {}),
        entry(102, "image", "云绘 极速版", "快速出图", json::Value(), {}),
        entry(201, "video", "云影 视频", "文字与图片生成视频",
              json::Value::object({{"ref_image_num", 2},
                                   {"ref_video_num", 0},
                                   {"ref_audio_num", 0},
                                   {"max_gen_num", 1},
                                   {"ratios", strs({"16:9", "9:16", "1:1"})},
                                   {"gen_modes", strs({"text2video", "img2video"})},
                                   {"qualitys", strs({"720p", "1080p"})},
                                   {"min_seconds", 2},
                                   {"max_seconds", 10},
                                   {"support_draft", true}}),
              {}),
        entry(301, "tts", "云声 合成", "语音合成", json::Value::object(), {}),
        entry(401, "llm", "云思 标准", "通用对话模型",
              json::Value::object({{"max_context_tokens", 128000},
                                   {"max_output_tokens", 8192},
                                   {"support_image_input", true},
                                   {"support_audio_input", false},
                                   {"support_video_input", false},
                                   {"support_audio_output", false},
                                   {"support_reasoning", true},
                                   {"reasoning_efforts", strs({"low", "medium", "high"})},
                                   {"route_formats", strs({"openai", "anthropic"})}}),
              {"openai", "openai-responses", "anthropic", "gemini"}),
        entry(402, "llm", "云思 轻量", "快速对话模型",
              json::Value::object({{"max_context_tokens", 32000}, {"max_output_tokens", 4096}}), {"openai"}),
        entry(501, "asr", "云听 识别", "语音识别", json::Value(), {}),
    };
  }();
  return models;
}

// An unknown id gives an empty name, which new_task then stores as it is.
std::string model_name(int64_t id) {
  for (const auto& m : model_catalog())
    if (int_of(m, "id") == id) return str_of(m, "name");
  return {};
}

// Pages count from 1. Page 2 with size 20 covers indexes 20 to 39, and a page past the end is an
// empty list. Values below 1 turn into page 1 and size 20.
json::Value page_of(const std::vector<json::Value>& all, int64_t page, int64_t size) {
  json::Value list = json::Value::array();
  if (page < 1) page = 1;
  if (size < 1) size = 20;
  size_t from = static_cast<size_t>((page - 1) * size);
  for (size_t i = from; i < all.size() && i < from + static_cast<size_t>(size); ++i) list.push_back(all[i]);
  return list;
}

}  // namespace corvanta::devcloud::api
