/*
 * Runs a skill's script as a child process and turns its output into one text. runScriptWithin
 * decodes the JSON arguments, checks that the script path stays in the skill folder, and has
 * scriptCommand pick the interpreter by extension. Both output streams feed one capped sink
 * through callbacks, and a script that writes past the cap is killed. After the wait, the
 * collected bytes are decoded and trimmed, and the outcome is judged in a fixed order: cut output,
 * then failure or timeout, then plain success.
 */
#include "internal/skillmgr/script.h"

#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "base/gofmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/process/process.h"

namespace corvanta::skillmgr {

namespace fs = std::filesystem;

namespace {

// The property of a skill that holds its folder; a run is refused when it is absent or empty.
const char* const kDirKey = "tarnbridge.skillDir";
const char* const kTruncated = "\n…（输出过长，已截断）";

// Go's %v of a decoded JSON value: texts bare, arrays in brackets, objects as sorted maps.
std::string goText(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Null:
      return "<nil>";
    case json::Value::Type::Bool:
      return v.as_bool() ? "true" : "false";
    case json::Value::Type::Number:
      // Numbers pass through a double, so a large whole number takes exponent form: 1000000
      // becomes "1e+06".
      return sprintf("%v", v.as_double());
    case json::Value::Type::String:
      return v.as_string();
    case json::Value::Type::Array: {
      std::string out = "[";
      for (size_t i = 0; i < v.as_array().size(); ++i) out += (i ? " " : "") + goText(v.as_array()[i]);
      return out + "]";
    }
    case json::Value::Type::Object: {
      std::map<std::string, std::string> sorted;
      // The map puts the keys in order, and a key given twice keeps its last value:
      // {"b":1,"a":false} gives "map[a:false b:1]".
      for (const auto& m : v.as_object()) sorted[m.key] = goText(m.value);
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, x] : sorted) {
        out += (first ? "" : " ") + k + ":" + x;
        first = false;
      }
      return out + "]";
    }
  }
  return {};
}

// Interpreter look-ups, once per candidate list and process.
std::mutex g_lookMu;  // guards g_looked
// An empty value records a failed search. Misses are kept as well, so an interpreter installed
// later is not noticed until the process restarts.
std::map<std::string, std::string> g_looked;

std::optional<std::string> lookInterpreter(const std::vector<std::string>& names) {
  std::string key = strings::join(names, "|");
  {
    std::lock_guard lock(g_lookMu);
    if (auto it = g_looked.find(key); it != g_looked.end()) {
      if (it->second.empty()) return std::nullopt;
      return it->second;
    }
  }
  // The search runs without the lock. Two threads may then search for the same list at once, and
  // emplace keeps whichever result is stored first.
  std::string found;
  for (const auto& n : names) {
    found = process::look_path(n);
    // A match in the working folder is never taken: only absolute search-path entries count.
    if (!found.empty() && fs::path(found).is_absolute()) break;
    found.clear();
  }
  std::lock_guard lock(g_lookMu);
  g_looked.emplace(key, found);
  if (found.empty()) return std::nullopt;
  return found;
}

std::string lowerExt(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder name: "a.b/run" has no extension, while
  // "a.b/run.SH" gives ".sh".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keeps at most kMaxScriptOutput bytes of what the script writes, in the order written.
struct OutputSink {
  std::mutex mu;  // guards text, cut
  std::string text;
  bool cut = false;
  bool add(std::string_view chunk) {
    std::lock_guard lock(mu);
    if (cut) return false;
    // This cannot wrap around, because text never grows past the cap.
    size_t room = kMaxScriptOutput - text.size();
    // Output that fills the cap exactly is not yet cut; the next byte makes it so.
    if (chunk.size() > room) {
      text.append(chunk.substr(0, room));
      cut = true;
      return false;
    }
    text.append(chunk);
    return true;
  }
};

// The environment changes of a script: the program's own settings (the agency key among
// them) are taken out, since a skill is third-party code; Python speaks UTF-8.
std::map<std::string, std::optional<std::string>> scriptEnv() {
  std::map<std::string, std::optional<std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // An entry without a value marks a variable for removal; the name is the part before the
    // equals sign.
    if (entry.starts_with("CORVANTA_")) env.emplace(std::string(entry.substr(0, entry.find('='))), std::nullopt);
  }
  // Plain assignment, so a value the user has set for these two is replaced for the script.
  env["PYTHONIOENCODING"] = "utf-8";
  env["PYTHONUTF8"] = "1";
  return env;
}

}  // namespace

Result<std::vector<std::string>> decodeScriptArgs(const std::string& raw) {
  std::vector<std::string> out;
  if (raw.empty() || raw == "null") return out;
  auto v = json::parse(raw);
  if (!v) return fail(errorf("脚本参数必须是数组: %w", v.error()));
  if (!v->is_array()) {
    return fail(errorf("脚本参数必须是数组: %w", json::kind_error("", "数组", json::kind_words(*v))));
  }
  for (const auto& el : v->as_array()) {
    if (el.is_null()) {
      // A null still takes its place as an empty argument, so the ones after it keep their
      // positions.
      out.emplace_back();
    } else {
      out.push_back(goText(el));
    }
  }
  return out;
}

std::string decodeOutput(const std::string& bytes) {
  // Valid UTF-8 is returned as it is, and GBK is tried just for the rest. The order matters, since
  // many UTF-8 byte sequences would also pass as GBK and come out as wrong characters.
  if (bytes.empty() || utf8::valid(bytes)) return bytes;
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return bytes;
  // GBK uses two bytes for a Chinese character and UTF-8 three, so twice the input leaves room. If
  // it ever ran short, iconv would report an error and the raw bytes would be returned.
  std::string out(bytes.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* o = out.data();
  size_t o_left = out.size();
  size_t r = iconv(cd, &in, &in_left, &o, &o_left);
  iconv_close(cd);
  // A conversion that stops part way is dropped as a whole, so the result is never half decoded.
  if (r == static_cast<size_t>(-1) || in_left != 0) return bytes;
  out.resize(out.size() - o_left);
  return out;
}

Result<Command> scriptCommand(const std::string& path, const std::vector<std::string>& args) {
  std::string ext = lowerExt(path);
  std::string name = baseName(path);
  // Builds the argument list as interpreter options, script path, then script arguments. With uv,
  // "/s/a.py" and one argument "x" this gives: run --script /s/a.py x.
  auto with = [&](std::string program, std::vector<std::string> head) {
    head.push_back(path);
    head.insert(head.end(), args.begin(), args.end());
    return Command{std::move(program), std::move(head)};
  };
  if (ext == ".js") {
    if (auto p = lookInterpreter({"node"})) return with(*p, {});
    return fail(sprintf("未找到 node，无法执行 %s", name));
  }
  if (ext == ".py") {
    // uv comes first and a plain Python is the fallback; within a list, the earlier name wins.
    if (auto p = lookInterpreter({"uv"})) return with(*p, {"run", "--script"});
    if (auto p = lookInterpreter({"python", "py", "python3"})) return with(*p, {});
    return fail(sprintf("未找到 uv 或 python，无法执行 %s", name));
  }
  if (ext == ".sh") {
    if (auto p = lookInterpreter({"bash", "sh"})) return with(*p, {});
    return fail(sprintf("未找到 bash，无法执行 %s（请安装 bash，或改用 .py 脚本）", name));
  }
  if (ext == ".ps1") {
    // -File has to stay last, because PowerShell takes what follows it as the script and its
    // arguments.
    if (auto p = lookInterpreter({"pwsh", "powershell"}))
      return with(*p, {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File"});
    return fail(sprintf("未找到 PowerShell，无法执行 %s", name));
  }
  // There is no "cmd" here: such a script fails when it is started.
  if (ext == ".bat" || ext == ".cmd") return with("cmd", {"/c"});
  if (ext == ".exe") return Command{path, args};
  return fail(sprintf("不支持的脚本类型: %s", ext));
}

bool withinDir(const std::string& dir, const std::string& path) {
  // Both texts are normalised before they are compared. For dir "/s", the path "/s/a/../../x"
  // becomes "/x", its relative form is "../x", and the leading ".." gives it away. An empty result
  // means that no relative path exists, such as between a relative and an absolute path.
  fs::path rel = fs::path(path).lexically_normal().lexically_relative(fs::path(dir).lexically_normal());
  if (rel.empty()) return false;
  auto first = rel.begin();
  return first == rel.end() || *first != "..";
}

Result<json::Value> runScriptWithin(const Context& ctx, const skills::Skill& skill, const skills::Script& script,
                                    const std::string& raw_args, std::chrono::milliseconds limit) {
  auto args = decodeScriptArgs(raw_args);
  if (!args) return fail(args.error());
  auto dir = skill.property_text(kDirKey);
  if (!dir || dir->empty()) return fail(sprintf("技能 %s 缺少目录信息", skill.Name));
  const std::string& name = script.Name;
  bool control = std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
  std::string path = (fs::path(*dir) / name).lexically_normal().string();
  // An empty name needs its own test, because it resolves to the folder itself, which withinDir
  // accepts. An absolute name is refused even when it points into the folder.
  if (control || name.empty() || fs::path(name).is_absolute() || !withinDir(*dir, path))
    return fail(sprintf("脚本路径越出技能目录: %s", name));
  auto cmd = scriptCommand(path, *args);
  if (!cmd) return fail(cmd.error());

  auto timed = with_timeout(ctx, limit);
  OutputSink sink;
  process::Options opts;
  opts.program = cmd->program;
  opts.args = cmd->args;
  opts.dir = *dir;
  opts.env = scriptEnv();
  opts.stdout_mode = process::Output::Discard;
  opts.stderr_mode = process::Output::Discard;
  std::unique_ptr<process::Child> child;
  std::mutex child_mu;  // guards child for the output callbacks
  // Called for both streams, so their chunks land in the sink in order of arrival.
  auto collect = [&](std::string_view chunk) {
    if (sink.add(chunk)) return;
    // Past the cap: the script is stopped, its output is not kept anyway.
    std::lock_guard lock(child_mu);
    if (child) child->kill();
  };
  opts.stdout_mode = process::Output::Capture;
  opts.stderr_mode = process::Output::Capture;
  opts.on_stdout = collect;
  opts.on_stderr = collect;
  std::optional<Error> run_err;
  {
    // Held until child is set: a callback that passes the cap during the start waits here and then
    // finds a child to kill.
    std::unique_lock lock(child_mu);
    auto started = process::Child::start(std::move(opts), timed.ctx);
    if (!started) {
      run_err = started.error();
    } else {
      child = std::move(*started);
    }
  }
  if (child) {
    // child_mu is free during the wait, otherwise the callback could not kill the script that is
    // being waited for.
    auto ended = child->wait();
    if (!ended) run_err = ended.error();
  }
  // It is a timeout only if the derived context ended while the caller's is still live; a cancel
  // by the caller falls under the general failure message.
  bool timed_out = timed.ctx.done() && !ctx.done();
  timed.cancel();
  std::string text;
  bool cut;
  {
    std::lock_guard lock(sink.mu);
    text = std::string(utf8::trim_space(decodeOutput(sink.text)));
    cut = sink.cut;
  }
  // Looked at before run_err, because killing the script at the cap can itself make the wait
  // report an error, and the kept text should still be returned.
  if (cut) return text + kTruncated;
  if (run_err) {
    if (timed_out) return fail(sprintf("脚本执行超时（%s）: %s", limit, name));
    // What the script printed says more than its exit status, which is used just when there is no
    // text.
    return fail(sprintf("脚本执行失败: %s", text.empty() ? run_err->message() : text));
  }
  return text.empty() ? std::string("(脚本无输出)") : text;
}

Result<json::Value> RunScript(const Context& ctx, const skills::Skill& skill, const skills::Script& script,
                              const std::string& raw_args) {
  return runScriptWithin(ctx, skill, script, raw_args,
                         std::chrono::duration_cast<std::chrono::milliseconds>(kScriptTimeLimit));
}

}  // namespace corvanta::skillmgr
