/*
 * Finds presets on disk and answers from memory. List and Get first call ensure, which rescans
 * when there is no data or it has grown too old: built-in roots in order, then the user root, with
 * each subfolder read by loadManifest. A map holds the manifests by id and a vector holds their
 * order; the two are replaced or cleared together under the lock, so every id in the vector has
 * its entry in the map.
 */
#include "internal/post/motionpreset/registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "internal/config/config.h"
#include "internal/runtime/runtime.h"

namespace corvanta::post::motionpreset {

namespace fs = std::filesystem;

namespace {

// stat follows symbolic links, so a link to a file counts, while a folder of that name does not.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> readFile(const std::string& path) {
  std::error_code ec;
  // On Linux fopen can open a folder for reading and fail only at the first read, so anything but
  // a regular file is turned away here.
  if (!fs::is_regular_file(path, ec)) return fail("open " + path + ": no such file");
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail("open " + path + ": " + std::string(std::strerror(errno)));
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // fread returns 0 both at the end and on an error; only ferror tells them apart, and it must be
  // asked before the stream is closed.
  const bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) return fail("read " + path + ": I/O error");
  return out;
}

// Adds one root's presets to the shared map and order. The first sighting of an id fixes its
// place; with `override` a later one replaces the manifest but not the place. So of two folders
// with the same id, the first by name wins in a built-in root and the last in the user root.
void scanRoot(const std::string& root, bool override, std::map<std::string, ManifestPtr>& presets,
              std::vector<std::string>& order) {
  std::error_code ec;
  std::vector<std::string> names;
  // The error code form does not throw: a root that is missing or unreadable adds nothing.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dirErr;
    if (it->is_directory(dirErr)) names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting keeps the list order and the winner among duplicate
  // ids the same on every scan.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto m = detail::loadManifest(filepath::join({root, name}), name);
    // One broken folder is skipped so that it cannot hide the other presets.
    if (!m) continue;
    const std::string& id = (*m)->ID;
    if (!presets.contains(id)) {
      order.push_back(id);
      presets[id] = *m;
    } else if (override) {
      presets[id] = *m;
    }
  }
}

}  // namespace

const Error& ErrNotFound() {
  static const Error e = Error::sentinel("动效字幕预设不存在");
  return e;
}

Result<std::string> Manifest::Script() const {
  auto text = readFile(ScriptPath);
  if (!text) return fail(errorf("读取动效预设脚本失败: %w", text.error()));
  return text;
}

namespace detail {

std::vector<std::string> dedupPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::string t(utf8::trim_space(p));
    if (t.empty()) continue;
    // Cleaning comes before the comparison, so "/r/." and "/r" count as one root.
    t = filepath::clean(t);
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

std::vector<std::string> defaultRoots(const std::string& envValue, const std::string& programDir,
                                      const std::string& workDir) {
  std::vector<std::string> roots;
  std::string env(utf8::trim_space(envValue));
  // The environment's folder goes first because the first built-in root wins when ids clash.
  if (!env.empty()) roots.push_back(env);
  if (!programDir.empty()) roots.push_back(filepath::join({programDir, "assets", "motion-subtitles"}));
  if (!workDir.empty()) roots.push_back(filepath::join({workDir, "assets", "motion-subtitles"}));
  return roots;
}

Result<ManifestPtr> loadManifest(const std::string& dir, const std::string& folderName) {
  auto text = readFile(filepath::join({dir, "manifest.json"}));
  if (!text) return fail(text.error());
  auto m = std::make_shared<Manifest>();
  if (auto r = json::unmarshal(*text, *m); !r) return fail(r.error());
  if (utf8::trim_space(m->ID).empty()) m->ID = folderName;
  // Must follow the id's own fallback: a manifest with neither field in folder "pop" gets "pop"
  // for both.
  if (utf8::trim_space(m->Name).empty()) m->Name = m->ID;
  m->ScriptPath = filepath::join({dir, "preset.js"});
  if (!isRegularFile(m->ScriptPath)) return fail(sprintf("预设 %s 缺少 preset.js", m->ID));
  m->Dir = dir;
  // The order is the preference: the first of these that is a regular file becomes the preview.
  for (const char* name : {"preview.mp4", "preview.webp", "preview.png", "preview.jpg"}) {
    std::string p = filepath::join({dir, name});
    if (isRegularFile(p)) {
      m->PreviewPath = p;
      break;
    }
  }
  if (!m->Defaults) {
    std::map<std::string, json::Value> defaults;
    // Parameters without a default add no key, so a script sees them as absent rather than null.
    for (const auto& p : m->Params)
      if (!p.Default.is_null()) defaults[p.Key] = p.Default;
    m->Defaults = std::move(defaults);
  }
  return ManifestPtr(std::move(m));
}

}  // namespace detail

Registry::Registry(std::vector<std::string> builtinRoots, std::string userRoot)
    : builtin_(detail::dedupPaths(builtinRoots)), user_(std::move(userRoot)) {}

// The scan fills local containers with the lock released and swaps them in at the end. Two callers
// that both find the data due will both scan, and the later to finish replaces the other's result.
void Registry::ensure() {
  {
    std::lock_guard lock(mu_);
    if (scanned_ && std::chrono::steady_clock::now() - *scanned_ < kRescanAfter) return;
  }
  std::map<std::string, ManifestPtr> presets;
  std::vector<std::string> order;
  for (const auto& root : builtin_) scanRoot(root, false, presets, order);
  if (!user_.empty()) scanRoot(user_, true, presets, order);
  std::lock_guard lock(mu_);
  presets_ = std::move(presets);
  order_ = std::move(order);
  // Taken after the scan, so a slow disk does not use up part of the 2 s.
  scanned_ = std::chrono::steady_clock::now();
}

std::vector<ManifestPtr> Registry::List() {
  ensure();
  std::lock_guard lock(mu_);
  std::vector<ManifestPtr> out;
  // Copies shared pointers, so the caller's manifests outlive a later rescan or Refresh.
  for (const auto& id : order_) out.push_back(presets_.at(id));
  return out;
}

Result<ManifestPtr> Registry::Get(const std::string& id) {
  ensure();
  std::string key(utf8::trim_space(id));
  if (key.empty()) key = kDefaultPresetID;
  std::lock_guard lock(mu_);
  auto it = presets_.find(key);
  if (it == presets_.end()) return fail(errorf("%w: %s", ErrNotFound(), key));
  return it->second;
}

void Registry::Refresh() {
  std::lock_guard lock(mu_);
  presets_.clear();
  order_.clear();
  scanned_.reset();
}

std::shared_ptr<Registry> NewRegistryWithRoots(std::vector<std::string> builtinRoots, std::string userRoot) {
  return std::make_shared<Registry>(std::move(builtinRoots), std::move(userRoot));
}

// Each source of a root may fail on its own: an unset variable, an unresolved layout, an
// unreadable working folder or a missing configuration just leaves its root out.
std::shared_ptr<Registry> NewRegistry() {
  const char* env = std::getenv("CORVANTA_MOTION_DIR");
  std::string programDir;
  if (auto layout = runtime::ResolveLayout()) programDir = layout->ExecDir;
  std::error_code ec;
  std::string workDir = fs::current_path(ec).string();
  if (ec) workDir.clear();
  std::string userRoot;
  if (auto cfg = config::Get()) userRoot = filepath::join({cfg->DataRoot(), "motion-subtitles"});
  return NewRegistryWithRoots(detail::defaultRoots(env ? env : "", programDir, workDir), userRoot);
}

}  // namespace corvanta::post::motionpreset
