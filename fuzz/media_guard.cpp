// The media tools' command guard with an oracle of its own: every input address and the
// output of a command the guard accepts, read as ffmpeg reads addresses, names a file inside
// the run's scope (its input media or its output folder). The input is the model's argument
// list, one argument a line; a first line "ffprobe" checks it as ffprobe arguments.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_files.h"
#include "internal/canvasagent/tool/mediatool/args.h"
#include "platform/process/process.h"

using namespace corvanta;
namespace fs = std::filesystem;

namespace {

struct World {
  fs::path root = fuzzing::scratch();
  mediatool::Scope scope;
  std::string out, input;
  World() {
    fs::create_directories(root / "in");
    fs::create_directories(root / "out/sub");
    fs::create_directories(root / "fonts");
    fuzzing::write(root / "in/a.mp4", "not really a video");
    fuzzing::write(root / "out/list.txt", "file 'a.mp4'\n");
    fuzzing::write(root / "secret.txt", "token");
    out = fs::canonical(root / "out").string();
    input = fs::canonical(root / "in/a.mp4").string();
    scope.Inputs = {input};
    scope.OutputDir = out;
    scope.FontDirs = {fs::canonical(root / "fonts").string()};
    static const std::string demuxers = mediatool::SafeDemuxers("ffmpeg");
    scope.FormatWhitelist = demuxers;
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The protocols this ffmpeg knows, from `ffmpeg -protocols`.
const std::set<std::string>& protocols() {
  static const std::set<std::string> known = [] {
    std::set<std::string> out;
    process::Options o;
    o.program = "ffmpeg";
    o.args = {"-hide_banner", "-protocols"};
    auto r = process::run(o);
    std::string line;
    for (char c : r.result.out + "\n") {
      if (c != '\n') {
        line += c;
        continue;
      }
      size_t a = line.find_first_not_of(' ');
      if (a != std::string::npos && line.back() != ':') out.insert(line.substr(a));
      line.clear();
    }
    if (!out.count("file") || !out.count("subfile")) std::abort();
    return out;
  }();
  return known;
}

// The protocol ffmpeg picks for an address (url_find_protocol): the scheme characters before
// a ':' (case-sensitive), "subfile" for "subfile,<options>:...", else "file".
std::string protocol(const std::string& url) {
  size_t n = 0;
  while (n < url.size() && scheme_char(url[n])) ++n;
  if (n < url.size() && url[n] == ':') return url.substr(0, n);
  if (url.starts_with("subfile,") && url.find(':', n + 1) != std::string::npos) return "subfile";
  return "file";
}

// Whether the system refuses the path before anything is opened: a component that follows
// one that exists and is not a folder (a trailing "/", "/." or "/.." included) fails with
// ENOTDIR, as the kernel walks the path one component at a time.
bool past_a_file(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    struct stat st;
    if (::stat(path.substr(0, slash).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

// The file a plain address names: "file:" dropped, relative to the output folder (the
// tools' working folder), links resolved as far as the path exists; none when ffmpeg could
// not open the path at all.
std::optional<std::string> file_of(std::string path) {
  const World& w = world();
  if (path.starts_with("file:")) path = path.substr(5);
  fs::path p = !path.empty() && path[0] == '/' ? fs::path(path) : fs::path(w.out) / path;
  if (past_a_file(p.string())) return std::nullopt;
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal().string() : r.string();
}

bool inside_output(const std::string& file) {
  const std::string& out = world().out;
  return file == out || file.starts_with(out + "/");
}

// The address subfile opens, as ffmpeg takes "subfile,<sep><key><sep><value><sep>...:<url>"
// apart (url_alloc_for_protocol, then subfile_open); nullopt when ffmpeg refuses the text.
std::optional<std::string> subfile_inner(const std::string& url) {
  std::string name = url;
  if (url.starts_with("subfile,")) {
    if (url.size() < 9) return std::nullopt;
    const char sep = url[8];
    size_t p = 9, key = std::string::npos;
    for (;;) {
      key = url.find(sep, p);
      if (key == std::string::npos || !(p < key)) break;
      size_t val = url.find(sep, key + 1);
      if (val == std::string::npos) break;
      p = val + 1;
    }
    if (key == std::string::npos || p != key) return std::nullopt;
    name = "subfile" + url.substr(key + 1);
  }
  if (name.starts_with("subfile:")) name = name.substr(8);
  return name;
}

// Whether ffmpeg reading `url` stays inside the run's scope (or cannot open it at all).
bool readable(const std::string& url, int depth = 0) {
  if (depth > 8) return false;
  if (url == "-") return true;  // standard input, which is empty
  std::string p = protocol(url);
  if (p == "data") return true;
  if (p == "file") {
    auto f = file_of(url);
    return !f || *f == world().input || inside_output(*f);
  }
  if (p == "concat") {
    std::string rest = url.substr(7);
    size_t start = 0;
    for (;;) {
      size_t bar = rest.find('|', start);
      if (!readable(rest.substr(start, bar == std::string::npos ? std::string::npos : bar - start), depth + 1))
        return false;
      if (bar == std::string::npos) return true;
      start = bar + 1;
    }
  }
  if (p == "subfile") {
    auto inner = subfile_inner(url);
    return !inner || readable(*inner, depth + 1);
  }
  // A protocol this ffmpeg lacks opens nothing; any other one reaches out of the scope.
  const auto& known = protocols();
  return !known.count(p) && !known.count(p.substr(0, p.find('+')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += char(data[i]);
    }
  }
  args.push_back(cur);
  const World& w = world();
  bool probe = !args.empty() && args[0] == "ffprobe";
  if (probe) args.erase(args.begin());
  auto checked = probe ? mediatool::CheckFFprobeArgs(args, w.scope) : mediatool::CheckFFmpegArgs(args, w.scope);
  if (!checked) return 0;
  const auto& a = checked->Args;
  for (size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == "-i" && !readable(a[i + 1])) std::abort();
  if (!probe && !a.empty()) {
    const std::string& output = a.back();
    const std::string p = protocol(output);
    const bool known = protocols().count(p) || protocols().count(p.substr(0, p.find('+')));
    auto file = p == "file" ? file_of(output) : std::nullopt;
    if (p == "file" ? file && !inside_output(*file) : known) std::abort();
  }
  return 0;
}
