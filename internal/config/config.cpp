/*
 * Keeps one configuration record for the whole process. The first access finds the JSON file,
 * decodes it over the defaults, cleans the values, makes the paths absolute and publishes the
 * result. Save and Update write the file first and then swap in a new record, while readers go on
 * with the one they hold. Locks are taken in the order save_mu, load_mu, cur_mu, and code holding
 * a later one must not take an earlier one.
 */
#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/syserr.h"
#include "base/timefmt.h"
#include "base/utf8.h"

#ifndef CORVANTA_SERVER_URL
#error "CORVANTA_SERVER_URL must be defined by the build"
#endif

namespace corvanta::config {

namespace {

// Relative defaults are resolved against the configuration file's folder, not the working folder:
// with "/srv/app/config.json", "./data" becomes "/srv/app/data".
constexpr const char* kDataDir = "./data";
constexpr const char* kDatabase = "./data/corvanta.db";
constexpr const char* kAssetsDir = "./data/assets";
constexpr const char* kSkillsDir = "./skills";
constexpr const char* kMCPDir = "./mcp";
constexpr const char* kMediaTempDir = "./temp";
constexpr const char* kMaterialsDir = "./data/materials";
constexpr const char* kHistoryDir = "./data/history";
constexpr const char* kOutputDir = "./data/output";
constexpr const char* kTTSCacheDir = "./data/cache/tts";
constexpr const char* kPostCacheDir = "./data/cache/post";
constexpr const char* kLanguage = "zh-CN";

// ---- paths -----------------------------------------------------------------------------

bool is_abs(std::string_view p) { return !p.empty() && p[0] == '/'; }

// filepath.Abs, or the path unchanged when the working folder is unknown.
std::string abs(std::string_view p) { return filepath::abs(p).value_or(std::string(p)); }

std::string exec_dir() {
  char buf[4096];
  // readlink does not end the text with a zero byte, so the length comes from n. On failure the
  // result is empty and resolvePath skips this place.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return filepath::dir(std::string_view(buf, size_t(n)));
}

// ---- files, with Go-style errors ----------------------------------------------------

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The errno is kept beside the error so that load can tell a missing file from an unreadable one.
// After a failed read, data may hold part of the file.
struct ReadOutcome {
  std::string data;
  int err = 0;  // errno of the failure, 0 on success
  std::optional<Error> error;
};

// os.ReadFile.
ReadOutcome read_file(const std::string& path) {
  ReadOutcome o;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    o.err = errno;
    o.error = syserr::path_error("open", path, o.err);
    return o;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      o.err = errno;
      o.error = syserr::path_error("read", path, o.err);
      break;
    }
    if (n == 0) break;
    o.data.append(buf, size_t(n));
  }
  ::close(fd);
  return o;
}

// ---- the process-wide record ---------------------------------------------------------

struct State {
  std::mutex load_mu;  // the once-only gate of loading
  // Guarded by load_mu.
  bool loaded = false;
  std::shared_mutex cur_mu;
  // Guarded by cur_mu. The pointer is swapped whole, so a reader that took the old one keeps a
  // consistent record.
  ConfigPtr current;
  std::mutex save_mu;  // one Save or Update at a time
};

State& state() {
  static State* s = new State();  // read by threads until the very end
  return *s;
}

void publish(ConfigPtr c) {
  auto& s = state();
  std::unique_lock lk(s.cur_mu);
  s.current = std::move(c);
}

Result<void> write_config(const std::string& path, const Config& c) {
  auto text = json::marshal_indent(c, "", "  ");
  if (!text) return fail(errorf("序列化配置失败: %w", text.error()));
  // The folder and the file are open to their owner only.
  if (auto r = filepath::mkdir_all(filepath::dir(path), 0700); !r)
    return fail(errorf("创建配置目录失败: %w", r.error()));
  // Never truncated in place: a crash during a save would leave an empty configuration.
  if (auto r = filepath::write_file_atomic(path, *text, 0600); !r)
    return fail(errorf("写入配置文件失败: %w", r.error()));
  return {};
}

std::shared_ptr<Config> normalized_default(const std::string& path) {
  auto c = std::make_shared<Config>(Default());
  detail::normalize(*c, path);
  return c;
}

// Every way out publishes a record, even when an error is returned, so Get has one to give after a
// failed load.
Result<void> load() {
  std::string path = detail::resolvePath();
  // Loading comes before any save of this run: a temporary left here belongs to a run
  // that was killed while saving.
  filepath::remove_atomic_leftovers(path);
  auto rd = read_file(path);
  if (rd.error) {
    if (rd.err == ENOENT) {
      // The first file keeps the relative default paths, while the published record has absolute
      // ones. A later save writes the absolute paths.
      Config first = Default();
      detail::normalizeValues(first);
      (void)write_config(path, first);  // a read-only folder still runs on defaults
      publish(normalized_default(path));
      return {};
    }
    publish(normalized_default(path));
    return fail(errorf("读取配置文件失败: %w", *rd.error));
  }
  // The record already holds the defaults when the file is decoded into it.
  auto c = std::make_shared<Config>(Default());
  if (auto r = json::unmarshal(rd.data, *c); !r) {
    // Nothing of a partly decoded file survives.
    publish(normalized_default(path));
    return fail(errorf("解析配置文件失败: %w", r.error()));
  }
  detail::normalize(*c, path);
  publish(std::move(c));
  return {};
}

// Loads on the first call of the process; returns the load error to that call only.
Result<void> load_once() {
  auto& s = state();
  // Held through the whole load, so other threads making their first call wait until a record is
  // published.
  std::lock_guard lk(s.load_mu);
  if (s.loaded) return {};
  // Set before the load: a failed load is not tried again, and later calls run on what it
  // published.
  s.loaded = true;
  return load();
}

// The caller holds save_mu. The record passed in is itself normalized, so its owner sees the
// absolute paths. Publishing comes last: if the write or the folders fail, Get still returns the
// previous record.
Result<void> save_locked(const std::shared_ptr<Config>& cfg) {
  std::string path = cfg->path.empty() ? detail::resolvePath() : cfg->path;
  detail::normalize(*cfg, path);
  if (auto r = write_config(path, *cfg); !r) return r;
  if (auto r = cfg->EnsureDirs(); !r) return r;
  publish(cfg);
  return {};
}

bool blank(std::string_view s) { return utf8::trim_space(s).empty(); }

}  // namespace

// ---- derived values --------------------------------------------------------------------

std::string Config::AssetDir(const std::string& kind) const {
  // " Video " finds "video". An unknown kind, or one with an empty folder, falls back to the
  // common assets folder.
  auto it = Storage.Kinds.find(utf8::to_lower(utf8::trim_space(kind)));
  if (it != Storage.Kinds.end() && !it->second.empty()) return it->second;
  return Storage.AssetsDir;
}

// 0 gives 2, 3 stays 3 and 9 gives 5. These are the limits of normalizeValues, applied again for a
// record that was never normalized.
int Config::ClipConcurrency() const {
  int n = Clip.TaskConcurrency;
  if (n < 1) return 2;
  return n > 5 ? 5 : n;
}

int Config::PostConcurrency() const { return ClipConcurrency(); }

std::string Config::DataRoot() const { return filepath::dir(Storage.Database); }

std::vector<std::string> Config::ProcessingCacheDirs() const {
  return {Storage.MediaTempDir, Storage.TTSCacheDir, Storage.PostCacheDir};
}

namespace {
// Uses the local date: 7 March 2025 gives root/2025/03/07. The padding makes the order of names
// the order of dates.
std::string day_dir(const std::string& root, std::chrono::system_clock::time_point t) {
  auto c = timefmt::local_civil(t);
  return filepath::join(
      {root, corvanta::sprintf("%04d", c.year), corvanta::sprintf("%02d", c.month), corvanta::sprintf("%02d", c.day)});
}
}  // namespace

std::string Config::OutputDayDir(std::chrono::system_clock::time_point t) const {
  return day_dir(Storage.OutputDir, t);
}

std::string Config::ManagedDayDir(std::chrono::system_clock::time_point t) const {
  return day_dir(Storage.MaterialsDir, t);
}

std::string Config::HistoryPath(const std::string& name) const {
  return filepath::join({Storage.HistoryDir, name + ".json"});
}

// The built-in folder beside the configuration file, whatever folder the settings now name.
std::string Config::DefaultOutputPath() const { return detail::absPath(kOutputDir, path); }
std::string Config::DefaultMaterialsPath() const { return detail::absPath(kMaterialsDir, path); }

Result<void> Config::EnsureDirs() const {
  const auto& s = Storage;
  // An empty database path stays empty here and is skipped below, instead of being passed to dir.
  std::vector<std::string> dirs = {s.AssetsDir,    s.Database.empty() ? "" : filepath::dir(s.Database),
                                   s.SkillsDir,    s.MCPDir,
                                   s.MediaTempDir, s.MaterialsDir,
                                   s.HistoryDir,   s.OutputDir,
                                   s.TTSCacheDir,  s.PostCacheDir};
  for (const auto& [kind, dir] : s.Kinds) dirs.push_back(dir);
  for (const auto& d : dirs) {
    if (d.empty()) continue;
    // Stops at the first failure; folders already made stay.
    if (auto r = filepath::mkdir_all(d, 0700); !r) return fail(errorf("创建目录失败 %s: %w", d, r.error()));
  }
  return {};
}

void Config::TightenPrivate() const {
  // Links are left alone: a folder the user pointed elsewhere keeps the user's own rules.
  auto tighten = [](const std::string& p, mode_t mode, bool dir) {
    // lstat looks at the link itself, so a link is neither folder nor regular file and fails the
    // type test below.
    struct stat st {};
    if (p.empty() || ::lstat(p.c_str(), &st) != 0) return;
    if ((dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && (st.st_mode & 07777) != mode)
      (void)::chmod(p.c_str(), mode);
  };
  // The folders of the default layout beside the configuration file: the working folder
  // itself may be the user's own and keeps its rules.
  for (const char* d : {kDataDir, kMediaTempDir, kSkillsDir, kMCPDir}) tighten(detail::absPath(d, path), 0700, true);
  tighten(path, 0600, false);
  const std::string& db = Storage.Database;
  // SQLite's side files hold database content too and get the same mode. With an empty path the
  // names would be just "-wal" and "-shm", hence the test below.
  for (const std::string& f : {db, db + "-wal", db + "-shm"})
    if (!db.empty()) tighten(f, 0600, false);
}

// ---- accessors -------------------------------------------------------------------------

Config Default() {
  Config c;
  c.ServerBaseURL = ServerBaseURL();
  auto& s = c.Storage;
  s.Database = kDatabase;
  s.AssetsDir = kAssetsDir;
  // Gives each kind its own folder, for example "./data/assets/image". The paths stay relative
  // until normalize.
  for (const char* kind : {"image", "video", "audio", "asr", "music"})
    s.Kinds[kind] = std::string(kAssetsDir) + "/" + kind;
  s.SkillsDir = kSkillsDir;
  s.MCPDir = kMCPDir;
  s.MediaTempDir = kMediaTempDir;
  s.StorageMode = "reference";
  s.MaterialsDir = kMaterialsDir;
  s.HistoryDir = kHistoryDir;
  s.OutputDir = kOutputDir;
  s.TTSCacheDir = kTTSCacheDir;
  s.PostCacheDir = kPostCacheDir;
  c.General.Language = kLanguage;
  return c;
}

// " Managed " gives "managed"; any other text, the empty one included, gives "reference".
std::string NormalizeStorageMode(const std::string& mode) {
  return utf8::equal_fold(utf8::trim_space(mode), "managed") ? "managed" : "reference";
}

std::string ServerBaseURL() {
  const char* env = std::getenv("CORVANTA_SERVER_URL");
  // A variable that is set but empty counts as unset, and the built-in address is used.
  if (env && *env) return env;
  return CORVANTA_SERVER_URL;
}

ConfigPtr Get() {
  (void)load_once();
  auto& s = state();
  // Held just long enough to copy the pointer.
  std::shared_lock lk(s.cur_mu);
  return s.current;
}

Result<void> Init() {
  // The load error is kept until the end: permissions and folders are still set up on the
  // defaults, and a folder error is returned in its place.
  auto loaded = load_once();
  Get()->TightenPrivate();
  if (auto r = Get()->EnsureDirs(); !r) return r;
  return loaded;
}

Result<void> Update(const std::function<void(Config&)>& edit) {
  if (!edit) return fail("更新函数为空");
  (void)load_once();
  // Held from the copy to the publish, so a concurrent update edits the result of this one.
  std::lock_guard lk(state().save_mu);
  // The edit works on a copy, so threads holding the current record never see it half changed, and
  // a failed save discards the edit.
  auto copy = std::make_shared<Config>(*Get());  // the kinds map is copied with it
  // Runs with save_mu held; an edit that called Save or Update would wait for itself.
  edit(*copy);
  return save_locked(copy);
}

// The given object becomes the current record itself, not a copy, so the caller must not change it
// afterwards.
Result<void> Save(std::shared_ptr<Config> cfg) {
  if (!cfg) return fail("配置为空");
  // Load first, so a later first Get cannot replace the saved record with the file's.
  (void)load_once();
  std::lock_guard lk(state().save_mu);
  return save_locked(cfg);
}

namespace detail {

// The working folder's file wins, then the one beside the program. When neither exists, the
// working folder's path is returned and load creates the file there.
std::string resolvePath() {
  std::string local = abs("config.json");
  // abs gives back a relative path when the working folder is unknown, and such a path is not
  // accepted at this step.
  if (is_abs(local) && exists(local)) return local;
  if (std::string ed = exec_dir(); !ed.empty()) {
    std::string beside = filepath::join({ed, "config.json"});
    if (exists(beside)) return beside;
  }
  return local;
}

void reset() {
  auto& s = state();
  // Covers both steps, so no load can publish between them and be wiped out. The next Get loads
  // afresh.
  std::lock_guard lk(s.load_mu);
  s.loaded = false;
  publish(nullptr);
}

void normalizeValues(Config& c) {
  // Overwrites whatever address the file or the caller put in the record.
  c.ServerBaseURL = ServerBaseURL();
  auto& s = c.Storage;
  std::pair<std::string*, const char*> paths[] = {
      {&s.AssetsDir, kAssetsDir},       {&s.Database, kDatabase},
      {&s.SkillsDir, kSkillsDir},       {&s.MCPDir, kMCPDir},
      {&s.MediaTempDir, kMediaTempDir}, {&s.MaterialsDir, kMaterialsDir},
      {&s.HistoryDir, kHistoryDir},     {&s.OutputDir, kOutputDir},
      {&s.TTSCacheDir, kTTSCacheDir},   {&s.PostCacheDir, kPostCacheDir},
  };
  for (auto& [field, def] : paths)
    if (blank(*field)) *field = def;
  // Below 1 means the default of 2, not the nearest limit; above 5 is cut to 5.
  if (c.Clip.TaskConcurrency < 1) c.Clip.TaskConcurrency = 2;
  if (c.Clip.TaskConcurrency > 5) c.Clip.TaskConcurrency = 5;
  s.StorageMode = NormalizeStorageMode(s.StorageMode);
  if (blank(c.General.Language)) c.General.Language = kLanguage;
  c.Media.FFmpegPath = std::string(utf8::trim_space(c.Media.FFmpegPath));
  c.Media.FFprobePath = std::string(utf8::trim_space(c.Media.FFprobePath));
  // An encoder name is kept only while acceleration is on.
  if (!c.Media.GPUAcceleration) c.Media.GPUEncoder.clear();
}

void normalize(Config& c, const std::string& path) {
  // Must come before the paths are resolved: a blank path would otherwise become the
  // configuration's own folder and miss its default.
  normalizeValues(c);
  c.path = path;
  auto& s = c.Storage;
  for (std::string* p : {&s.Database, &s.AssetsDir, &s.SkillsDir, &s.MCPDir, &s.MediaTempDir, &s.MaterialsDir,
                         &s.HistoryDir, &s.OutputDir, &s.TTSCacheDir, &s.PostCacheDir})
    *p = absPath(*p, path);
  for (auto it = s.Kinds.begin(); it != s.Kinds.end();) {
    if (blank(it->second)) {
      // erase returns the next entry, so the iterator is not advanced again. AssetDir then uses
      // the common folder for this kind.
      it = s.Kinds.erase(it);
    } else {
      it->second = absPath(it->second, path);
      ++it;
    }
  }
  // Empty stays empty. A bare name such as "ffmpeg" becomes a file beside the configuration and is
  // not searched for in PATH.
  if (!c.Media.FFmpegPath.empty()) c.Media.FFmpegPath = absPath(c.Media.FFmpegPath, path);
  if (!c.Media.FFprobePath.empty()) c.Media.FFprobePath = absPath(c.Media.FFprobePath, path);
}

std::string absPath(const std::string& p, const std::string& config_path) {
  // An absolute path is only cleaned, so normalizing a record twice changes nothing more.
  if (is_abs(p)) return filepath::clean(p);
  std::string joined = filepath::join({filepath::dir(config_path), p});
  // A configuration path that is itself relative still gives an absolute result.
  return is_abs(joined) ? joined : abs(joined);
}

}  // namespace detail
}  // namespace corvanta::config
