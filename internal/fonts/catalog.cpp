/*
 * Finds the fonts folder, parses its font files and answers name lookups from a cached list.
 * ListOrNil does the central work: it reads the folder, builds a stamp from names and modification
 * times, and returns the cached list when the stamp matches, else parses and stores a new one.
 * List, Lookup, Default and Resolve are layers over it, so each call reads the folder again even
 * when nothing needs parsing. The stamp and list are shared between threads under one mutex.
 */
#include "internal/fonts/catalog.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/filepath.h"
#include "base/log.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "internal/fonts/sfnt.h"
#include "internal/runtime/runtime.h"

namespace corvanta::fonts {

namespace fs = std::filesystem;

namespace {

const std::set<std::string, std::less<>> kFontExtensions = {".ttf", ".otf"};

const std::string kDefaultName = "AlibabaPuHuiTi-3-55-Regular";
const std::string kDefaultFamily = "阿里巴巴普惠体 3.0 55 Regular";
const std::string kDefaultNamePrefix = "alibabapuhuiti";
const std::string kDefaultFamilyPrefix = "阿里巴巴普惠体";
const std::string kBoldAlias = "source-bold";

// Counts attempts, so a file that fails to parse is included.
std::atomic<uint64_t> parsedFiles{0};

// The cache: the stamp of the folder read last and the list built for it.
std::mutex cacheMu;
// Starts empty and so matches no built stamp, because those begin with a non-empty folder path.
std::string cachedStamp;
std::vector<Font> cachedList;

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An unresolved layout gives an empty string, which dirFrom skips.
std::string programDir() {
  auto layout = runtime::ResolveLayout();
  return layout ? layout->ExecDir : std::string();
}

std::string mtimeText(const struct stat& st) {
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

struct Entry {
  std::string name;
  bool dir = false;
};

// The folder's entries sorted by name; errno on failure.
Result<std::vector<Entry>> readDir(const std::string& dir, int* errOut) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    *errOut = errno;
    return fail("open " + dir + ": " + syserr::errno_text(errno));
  }
  std::vector<Entry> out;
  // readdir returns null both at the end and on failure, so errno starts at 0 and is examined
  // after the loop.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    // Some file systems do not report the entry type, so it has to be asked for separately.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::lstat((fs::path(dir) / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(Entry{std::move(name), folder});
  }
  // Saved before closedir, which may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) {
    *errOut = err;
    return fail("readdirent " + dir + ": " + syserr::errno_text(err));
  }
  // readdir promises no order; sorting keeps the stamp the same for an unchanged folder.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// Builds text such as "/f|100.5|a.ttf:90.0": the folder, its time, then each entry with its own.
// Entries that are not fonts count too, so touching a text file also causes a new parse. An entry
// that cannot be examined contributes just its name.
std::string stampOfEntries(const std::string& dir, const std::vector<Entry>& entries) {
  std::string stamp = dir;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) stamp += "|" + mtimeText(st);
  for (const auto& e : entries) {
    stamp += "|" + e.name;
    if (::lstat((fs::path(dir) / e.name).c_str(), &st) == 0) stamp += ":" + mtimeText(st);
  }
  return stamp;
}

std::string lowerExt(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return utf8::to_lower(name.substr(dot));
}

}  // namespace

uint64_t parsedFileCount() { return parsedFiles.load(); }

std::string dirFrom(std::string_view envValue, const std::string& programDir, const std::string& workDir) {
  std::string env(utf8::trim_space(envValue));
  if (!env.empty()) {
    auto abs = filepath::abs(env);
    // The configured folder is not tested for existence here; ListOrNil later turns a missing one
    // into "no folder".
    return abs ? *abs : env;
  }
  for (const std::string& base : {programDir, workDir}) {
    if (base.empty()) continue;
    std::string candidate = (fs::path(base) / "assets" / "fonts").string();
    if (isDir(candidate)) return candidate;
  }
  return {};
}

std::string Dir() {
  const char* env = std::getenv("CORVANTA_FONTS_DIR");
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return dirFrom(env ? env : "", programDir(), ec ? std::string() : cwd.string());
}

std::string stampOf(const std::string& dir) {
  int err = 0;
  auto entries = readDir(dir, &err);
  return stampOfEntries(dir, entries ? *entries : std::vector<Entry>{});
}

Result<std::optional<std::vector<Font>>> ListOrNil() {
  const std::string dir = Dir();
  if (dir.empty()) return std::optional<std::vector<Font>>();
  int err = 0;
  auto entries = readDir(dir, &err);
  if (!entries) {
    // A missing folder is a normal state, while a folder that exists but cannot be opened is an
    // error.
    if (err == ENOENT) return std::optional<std::vector<Font>>();
    return fail(entries.error());
  }
  // Taken before parsing, so a change made meanwhile shows up as a different stamp on the next
  // call.
  const std::string stamp = stampOfEntries(dir, *entries);
  {
    std::lock_guard lock(cacheMu);
    if (stamp == cachedStamp) return std::optional<std::vector<Font>>(cachedList);
  }
  // Parsing happens outside the lock: two callers that both miss may both parse.
  std::vector<Font> list;
  for (const auto& e : *entries) {
    if (e.dir || !kFontExtensions.contains(lowerExt(e.name))) continue;
    const std::string path = (fs::path(dir) / e.name).string();
    ++parsedFiles;
    auto parsed = parseFont(path);
    if (!parsed) {
      log::warn("[字体] 解析失败，已跳过: %s: %v", e.name, parsed.error());
      // The list is cached without the broken file, so it is not tried or logged again until the
      // stamp changes.
      continue;
    }
    // Cuts at the last dot, so "a.b.ttf" becomes "a.b". The dot exists because the extension
    // matched.
    std::string name = e.name.substr(0, e.name.rfind('.'));
    list.push_back(Font{std::move(name), parsed->Family, path, parsed->EmRatio, parsed->TextTopInset});
  }
  // Names equal but for case, such as "A.ttf" and "a.otf", keep the order readDir gave them.
  std::stable_sort(list.begin(), list.end(),
                   [](const Font& a, const Font& b) { return utf8::to_lower(a.Name) < utf8::to_lower(b.Name); });
  {
    // Both are replaced under one lock, so a reader cannot pair a new stamp with an old list.
    std::lock_guard lock(cacheMu);
    cachedStamp = stamp;
    cachedList = list;
  }
  return std::optional<std::vector<Font>>(std::move(list));
}

Result<std::vector<Font>> List() {
  auto r = ListOrNil();
  if (!r) return fail(r.error());
  return r->value_or(std::vector<Font>{});
}

// An exact match anywhere in the list beats an earlier match that differs in case, hence two
// passes. A list error gives the same empty result as an unknown name.
std::optional<Font> Lookup(std::string_view name) {
  std::string n(utf8::trim_space(name));
  if (n.empty()) return std::nullopt;
  auto list = List();
  if (!list || list->empty()) return std::nullopt;
  for (const auto& f : *list)
    if (f.Name == n || f.Family == n) return f;
  for (const auto& f : *list)
    if (utf8::equal_fold(f.Name, n) || utf8::equal_fold(f.Family, n)) return f;
  return std::nullopt;
}

// Tries the exact default name or family, then another font with the same prefix, then the first
// in the list, so the result is empty only when the list is empty or failed.
std::optional<Font> Default() {
  auto list = List();
  if (!list || list->empty()) return std::nullopt;
  for (const auto& f : *list)
    if (f.Name == kDefaultName || f.Family == kDefaultFamily) return f;
  for (const auto& f : *list)
    if (utf8::to_lower(f.Name).starts_with(kDefaultNamePrefix) || f.Family.starts_with(kDefaultFamilyPrefix)) return f;
  return list->front();
}

std::optional<Font> Resolve(std::string_view name) {
  if (auto f = Lookup(std::string(utf8::trim_space(name)))) return f;
  return Default();
}

bool BoldAlias(std::string_view name) { return utf8::equal_fold(std::string(utf8::trim_space(name)), kBoldAlias); }

}  // namespace corvanta::fonts
