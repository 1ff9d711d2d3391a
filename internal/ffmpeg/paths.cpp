/*
 * Checks input and output paths and makes up names for output and temporary files. The input
 * checks resolve links before judging a name, and the output checks settle the final absolute path
 * before comparing it with the inputs. The name makers draw on safeName, the local clock and,
 * except for tempFilePath, the search in uniquePath. Folders may be created on the way but files
 * never are, so a returned name stays free until the caller writes to it.
 */
#include "internal/ffmpeg/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/syserr.h"
#include "base/utf8.h"

namespace corvanta::ffmpeg {

namespace fs = std::filesystem;

namespace {

// No folder is examined forever: past this many taken names the search gives up.
constexpr int kMaxUniqueTries = 100000;

// Trailing slashes are dropped first, so "a/b/" gives "b" and "///" gives "/"; an empty path gives
// ".".
std::string lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A file name the tools would read as an option ("-i.mp4"); the path it is part of makes no
// difference to the rule.
Result<void> checkName(const std::string& name) {
  if (name.starts_with('-')) return fail(errorf("无效的文件名 %q: 不能以短横线开头", name));
  return {};
}

struct LocalNow {
  std::tm tm{};
  long micros = 0;
};

LocalNow localNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  LocalNow out;
  localtime_r(&t, &out.tm);
  auto since = now.time_since_epoch();
  out.micros = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(since).count() % 1000000);
  // The remainder is negative for a clock before 1970; this brings it back into 0 to 999999, which
  // fits the six digits tempFilePath prints.
  if (out.micros < 0) out.micros += 1000000;
  return out;
}

}  // namespace

Result<void> checkToolName(const std::string& path) {
  char resolved[PATH_MAX];
  // When realpath fails, for instance because the file is not there yet, the name as written is
  // judged instead of reporting an error.
  return checkName(lastElement(::realpath(path.c_str(), resolved) ? std::string_view(resolved) : path));
}

std::string formatSeconds(double sec) { return sprintf("%.3f", sec); }

Result<std::string> resolveInput(const std::string& path) {
  if (utf8::trim_space(path).empty()) return fail("文件路径为空");
  if (auto r = filepath::check_path_text(path); !r) return fail(r.error());
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    // errno is saved at once, since the calls that build the message may overwrite it.
    int err = errno;
    return fail(errorf("无法解析路径 %s: %w", path, syserr::path_error("lstat", path, err)));
  }
  std::string resolved(buf);
  // Judging the resolved name means a link "plain.mp4" to "-i.mp4" is refused, while "-link.mp4"
  // to "clip.mp4" passes.
  if (auto r = checkName(lastElement(resolved)); !r) return fail(r.error());
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    int err = errno;
    return fail(errorf("文件不存在: %w", syserr::path_error("stat", resolved, err)));
  }
  if (!S_ISREG(st.st_mode)) return fail(errorf("路径不是普通文件: %s", resolved));
  return resolved;
}

Result<std::string> resolveLaterInput(const std::string& path) {
  if (utf8::trim_space(path).empty()) return fail("文件路径为空");
  if (auto r = filepath::check_path_text(path); !r) return fail(r.error());
  auto abs = filepath::abs(path);
  if (!abs) return fail(errorf("无法解析路径 %s: %w", path, abs.error()));
  // Only the folder goes through realpath, which would fail on a file that does not exist yet; the
  // last element is put back unresolved at the end.
  const std::string name = lastElement(*abs), dir = filepath::dir(*abs);
  if (name == "/") return fail(errorf("路径不是普通文件: %s", *abs));
  char buf[PATH_MAX];
  if (::realpath(dir.c_str(), buf) == nullptr) {
    int err = errno;
    return fail(errorf("无法解析路径 %s: %w", path, syserr::path_error("lstat", dir, err)));
  }
  if (auto r = checkName(name); !r) return fail(r.error());
  return filepath::join({buf, name});
}

bool samePath(const std::string& a, const std::string& b) {
  auto absA = filepath::abs(a);
  auto absB = filepath::abs(b);
  // A path that cannot be made absolute counts as equal to nothing, even to itself.
  if (!absA || !absB) return false;
  struct stat sa {
  }, sb{};
  // stat follows links, so symbolic and hard links to one file compare equal. If either path is
  // missing, the comparison falls through to the path texts.
  if (::stat(absA->c_str(), &sa) == 0 && ::stat(absB->c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::error_code ec1, ec2;
  // weakly_canonical resolves the part of the path that exists and normalizes the rest, so it also
  // works for files not made yet.
  fs::path ca = fs::weakly_canonical(*absA, ec1);
  fs::path cb = fs::weakly_canonical(*absB, ec2);
  if (ec1 || ec2) return *absA == *absB;
  return filepath::clean(ca.string()) == filepath::clean(cb.string());
}

// Scanning from the end finds the last dot of the last element: "x.tar.gz" gives ".gz", "a/b.c/d"
// gives nothing, and ".hidden" is all extension.
std::string extOf(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return {};
}

Result<std::string> checkOutputPath(const std::string& path, std::string_view wantExt,
                                    const std::vector<std::string>& inputs) {
  // The trimmed text is used from here on, whereas resolveInput only tests for blankness and keeps
  // the spaces.
  std::string p(utf8::trim_space(path));
  if (p.empty()) return fail("输出路径为空");
  if (auto r = filepath::check_path_text(p); !r) return fail(r.error());
  auto abs = filepath::abs(p);
  if (!abs) return fail(errorf("无法解析输出路径: %w", abs.error()));
  std::string out = *abs;
  if (!wantExt.empty()) {
    std::string ext = extOf(out);
    // A match in another case is kept, so "a.WAV" stays for ".wav". Otherwise the old extension is
    // cut off and the wanted one added: "out.wav" becomes "out.mp3", and "a" simply gains the
    // ending.
    if (!utf8::equal_fold(ext, wantExt)) out = out.substr(0, out.size() - ext.size()) + std::string(wantExt);
  }
  // This has to follow the extension change: "in.mov" with ".mp4" turns into "in.mp4", which may
  // be an input.
  for (const auto& in : inputs)
    if (samePath(out, in)) return fail(errorf("输出路径不能与输入相同: %s", out));
  return out;
}

Result<std::string> prepareOutput(const std::string& path, std::string_view wantExt,
                                  const std::vector<std::string>& inputs) {
  auto out = checkOutputPath(path, wantExt, inputs);
  if (!out) return fail(out.error());
  // Folders are made only after all checks pass, so a refused path leaves none behind.
  if (auto r = filepath::mkdir_all(fs::path(*out).parent_path().string(), 0755); !r)
    return fail(errorf("创建输出目录失败: %w", r.error()));
  return out;
}

Result<void> checkOutput(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    return fail(errorf("输出文件未生成: %w", syserr::path_error("stat", path, err)));
  }
  if (st.st_size == 0) return fail(errorf("输出文件为空: %s", path));
  return {};
}

// Works by whole characters, so one emoji becomes one underscore rather than one per byte. Dots
// and slashes are replaced too, which keeps the result a single path element without an extension.
std::string safeName(std::string_view text) {
  if (text.empty()) return "_";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    utf8::Decoded d = utf8::decode(text);
    if (d.rune != utf8::kRuneError &&
        (utf8::is_letter(d.rune) || utf8::is_digit(d.rune) || d.rune == '_' || d.rune == '-'))
      out.append(text.substr(0, static_cast<size_t>(d.size)));
    else
      out += '_';
    text.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

// Taking the last element first keeps dots in folder names out of play. For ".hidden" the
// extension is the whole name, and safeName turns the empty rest into "_".
std::string nameWithoutExt(std::string_view path) {
  std::string base = lastElement(path);
  std::string ext = extOf(base);
  return safeName(std::string_view(base).substr(0, base.size() - ext.size()));
}

Result<std::string> tempDir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return fail(errorf("获取工作目录失败: %w", syserr::syscall_error("getwd", ec.value())));
  LocalNow now = localNow();
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 give "2024/03".
  std::string dir = (cwd / "temp" / sprintf("%04d", now.tm.tm_year + 1900) / sprintf("%02d", now.tm.tm_mon + 1) /
                     sprintf("%02d", now.tm.tm_mday))
                        .string();
  if (auto r = filepath::mkdir_all(dir, 0755); !r) return fail(errorf("创建缓存目录失败: %w", r.error()));
  return dir;
}

Result<std::string> uniquePath(const std::string& dir, const std::string& base, std::string_view ext) {
  std::string candidate = (fs::path(dir) / (base + std::string(ext))).string();
  for (int n = 1; n <= kMaxUniqueTries; ++n) {
    struct stat st {};
    // Only ENOENT proves a name free; after any other stat error the name is treated as taken and
    // the search goes on.
    if (::stat(candidate.c_str(), &st) != 0 && errno == ENOENT) return candidate;
    // The name built here is tested in the next round, so the last one tested ends in "_99999".
    candidate = (fs::path(dir) / sprintf("%s_%d%s", base, n, ext)).string();
  }
  return fail(errorf("无法生成唯一的文件名: %s", (fs::path(dir) / (base + std::string(ext))).string()));
}

namespace {

// `dir` made absolute, or today's temporary folder.
Result<std::string> scratchDir(const std::string& dir) {
  // Only the default folder is created, by tempDir; a given one is just made absolute.
  if (dir.empty()) return tempDir();
  return filepath::abs(dir);
}

}  // namespace

Result<std::string> tempOutputPath(const std::string& input, std::string_view tag, std::string_view ext,
                                   const std::string& folder) {
  auto dir = scratchDir(folder);
  if (!dir) return fail(dir.error());
  LocalNow now = localNow();
  // Input "/x/a.mov" with tag "frame" at 09:05:07 gives "a_frame_090507". The tag is not passed
  // through safeName, so its dots survive. Two calls within one second share this base, and
  // uniquePath separates them once the first file exists.
  std::string base =
      sprintf("%s_%s_%02d%02d%02d", nameWithoutExt(input), tag, now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec);
  return uniquePath(*dir, base, ext);
}

Result<std::string> tempFilePath(std::string_view name, std::string_view ext, const std::string& folder) {
  auto dir = scratchDir(folder);
  if (!dir) return fail(dir.error());
  LocalNow now = localNow();
  std::string text =
      sprintf("%s_%02d%02d%02d.%06d", safeName(name), now.tm.tm_hour, now.tm.tm_min, now.tm.tm_sec, now.micros);
  // The dot before the microseconds is replaced before `ext` is added, so the extension keeps its
  // own: "concat_090507.000042" ends up as "concat_090507_000042.txt". No search for a free name
  // follows; the microseconds alone tell names apart.
  for (char& c : text)
    if (c == '.') c = '_';
  return (fs::path(*dir) / (text + std::string(ext))).string();
}

Result<std::string> UniqueOutput(const std::string& path) {
  auto abs = filepath::abs(path);
  if (!abs) return fail(abs.error());
  std::string ext = extOf(*abs);
  fs::path p(*abs);
  std::string name = p.filename().string();
  // The extension is split off so that the counter lands before it: with "clip.jpg" and
  // "clip_1.jpg" taken, the result is "clip_2.jpg".
  return uniquePath(p.parent_path().string(), name.substr(0, name.size() - ext.size()), ext);
}

}  // namespace corvanta::ffmpeg
