#include "internal/material/import.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/random.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "internal/config/config.h"
#include "internal/ffmpeg/paths.h"
#include "internal/ffmpeg/probe.h"

namespace corvanta::material {

namespace {

constexpr std::string_view kPendingPrefix = ".import-";
constexpr std::string_view kPendingSuffix = ".part";
constexpr size_t kPendingHex = 12;

bool isPendingName(std::string_view name) {
  if (name.size() != kPendingPrefix.size() + kPendingHex + kPendingSuffix.size()) return false;
  if (!name.starts_with(kPendingPrefix) || !name.ends_with(kPendingSuffix)) return false;
  for (char c : name.substr(kPendingPrefix.size(), kPendingHex))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string lowerExt(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return utf8::to_lower(name.substr(dot));
}

// Entries of one folder in lexical order; nullopt when it cannot be read.
std::optional<std::vector<std::string>> readDirSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Depth-first in lexical order; false once the limit is reached (the whole walk stops).
bool walk(const std::string& dir, size_t limit, std::vector<std::string>& out) {
  auto names = readDirSorted(dir);
  if (!names) return true;  // an unreadable folder is skipped
  for (const auto& n : *names) {
    if (out.size() >= limit) return false;
    std::string p = filepath::join({dir, n});
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (n[0] == '.') continue;
      if (!walk(p, limit, out)) return false;
    } else if (isVideoFile(n)) {
      out.push_back(p);
    }
  }
  return true;
}

// The path with its folders resolved through links (the file itself is not followed, so a
// link is judged by where it lies); the cleaned absolute path when the folder is missing.
std::string resolvedLocation(const std::string& abs_path) {
  char buf[PATH_MAX];
  std::string parent = filepath::dir(abs_path);
  if (::realpath(parent.c_str(), buf)) return filepath::join({buf, filepath::base(abs_path)});
  return abs_path;
}

// The dated folders that managed copies made and that hold no kept copy yet, each with the
// number of copies under way that write into it. A refused copy takes back such a folder
// when it is the last one using it; a folder that was there before any copy, or that a kept
// copy lives in, stays.
class MadeFolders {
 public:
  // Makes `day` with its missing parents and counts the copy as a user of the unclaimed
  // folders on its way; `used` receives them, innermost last, also when making failed.
  Result<void> use(const std::string& day, std::vector<std::string>& used) {
    std::vector<std::string> missing;
    for (std::string p = day; !exists(p);) {
      missing.push_back(p);
      std::string parent = filepath::dir(p);
      if (parent == p) break;
      p = parent;
    }
    auto made = filepath::mkdir_all(day, 0755);
    for (const auto& f : missing)
      if (exists(f)) users_.try_emplace(f, 0);
    for (auto& [folder, n] : users_)
      if (folder == day || day.starts_with(folder + "/")) {
        ++n;
        used.push_back(folder);
      }
    return made;
  }
  // A copy was kept: its folders are the library's now.
  void claim(const std::vector<std::string>& used) {
    for (const auto& f : used) users_.erase(f);
  }
  // A copy was refused (its file already removed): the folders nobody else uses, innermost
  // first, go while empty.
  void release(const std::vector<std::string>& used) {
    for (auto it = used.rbegin(); it != used.rend(); ++it) {
      auto u = users_.find(*it);
      if (u == users_.end() || --u->second > 0) continue;
      ::rmdir(it->c_str());
      users_.erase(u);
    }
  }

 private:
  static bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
  std::map<std::string, int> users_;  // folder → copies under way in it
};

// Guards made_folders, and is held from making a copy's folders until its first file is in
// them, and while a refused copy takes them back, so no folder goes while a copy is about to
// write into it.
std::mutex made_folders_mu;
MadeFolders made_folders;

}  // namespace

const std::vector<std::string>& VideoExtensions() {
  static const std::vector<std::string> exts = {".mp4", ".mov", ".mkv", ".avi",  ".webm", ".flv", ".wmv",
                                                ".m4v", ".ts",  ".mpg", ".mpeg", ".m2ts", ".3gp"};
  return exts;
}

std::string VideoPattern() {
  std::string out;
  for (const auto& e : VideoExtensions()) {
    if (!out.empty()) out += ";";
    out += "*" + e;
  }
  return out;
}

bool isVideoFile(std::string_view path) {
  std::string ext = lowerExt(path);
  const auto& exts = VideoExtensions();
  return !ext.empty() && std::find(exts.begin(), exts.end(), ext) != exts.end();
}

Result<std::vector<std::string>> collectVideos(const std::vector<std::string>& roots, size_t limit) {
  std::vector<std::string> out;
  for (const auto& root : roots) {
    if (out.size() >= limit) break;
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0)
      return fail(errorf("读取文件夹失败: %w", syserr::path_error("lstat", root, errno)));
    if (!S_ISDIR(st.st_mode)) {
      if (isVideoFile(root)) out.push_back(root);
      continue;
    }
    if (!readDirSorted(root)) return fail(errorf("读取文件夹失败: %w", syserr::path_error("open", root, errno)));
    if (!walk(root, limit, out)) break;
  }
  return out;
}

Result<void> checkPathText(std::string_view path) {
  if (filepath::has_control_char(path)) return fail(Error("路径包含非法字符"));
  return {};
}

Result<void> checkToolName(const std::string& path) { return ffmpeg::checkToolName(path); }

std::string defaultTitle(const std::string& name, const std::string& path) {
  std::string n(utf8::trim_space(name));
  if (n.empty()) {
    size_t slash = path.find_last_of("/\\");
    n = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  std::string stem = n;
  size_t slash = n.find_last_of("/\\");
  size_t dot = n.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) stem = n.substr(0, dot);
  stem = std::string(utf8::trim_space(stem));
  return stem.empty() ? n : stem;
}

bool insideManagedRoot(const std::string& path) {
  if (!checkPathText(path)) return false;
  auto cfg = config::Get();
  const std::string& root_text = cfg->Storage.MaterialsDir;
  if (root_text.empty() || !checkPathText(root_text)) return false;
  auto root_abs = filepath::abs(root_text);
  auto target_abs = filepath::abs(path);
  if (!root_abs || !target_abs) return false;
  char buf[PATH_MAX];
  std::string root = ::realpath(root_abs->c_str(), buf) ? std::string(buf) : *root_abs;
  std::string target = resolvedLocation(*target_abs);
  if (target == root) return true;
  std::string prefix = root == "/" ? root : root + "/";
  return target.starts_with(prefix);
}

Result<std::string> StoreManaged(const std::string& path) {
  auto stored = storeManagedPending(path);
  if (!stored) return fail(stored.error());
  if (!stored->Pending.empty()) ::unlink(stored->Pending.c_str());
  return stored->Path;
}

Result<StoredCopy> storeManagedPending(const std::string& path) {
  if (auto c = checkPathText(path); !c) return fail(c.error());
  auto abs_path = filepath::abs(path);
  if (!abs_path) return fail(errorf("解析文件路径失败: %w", abs_path.error()));
  if (insideManagedRoot(*abs_path)) return StoredCopy{*abs_path, ""};
  std::string day = config::Get()->ManagedDayDir(std::chrono::system_clock::now());
  // A refused copy leaves nothing: its file goes (`part`, once made) and the folders it made.
  std::string part;
  std::vector<std::string> used;
  std::unique_lock folders(made_folders_mu);
  auto refuse = [&](Error e) -> Result<StoredCopy> {
    if (!folders.owns_lock()) folders.lock();
    if (!part.empty()) ::unlink(part.c_str());
    made_folders.release(used);
    // A full disk is told in the user's terms: which folder could not be written.
    return fail(syserr::reword_disk_full(e, day));
  };
  if (auto r = made_folders.use(day, used); !r) return refuse(errorf("创建托管目录失败: %w", r.error()));
  int src = ::open(abs_path->c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return refuse(errorf("读取源文件失败: %w", syserr::path_error("open", *abs_path, errno)));
  // The bytes go to a hidden file first; a copy cut short (a crash, a full disk) never
  // carries a material's name, and the next start removes it.
  int dst = -1;
  std::string tried;
  for (int attempt = 0; dst < 0 && attempt < 8; ++attempt) {
    tried =
        filepath::join({day, std::string(kPendingPrefix) + random_hex(kPendingHex / 2) + std::string(kPendingSuffix)});
    dst = ::open(tried.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (dst < 0 && errno != EEXIST) break;
  }
  if (dst < 0) {
    int err = errno;
    ::close(src);
    return refuse(errorf("创建副本失败: %w", syserr::path_error("open", tried, err)));
  }
  part = tried;
  folders.unlock();
  std::optional<Error> copy_err;
  if (auto c = filepath::copy_all(src, *abs_path, dst, part); !c) copy_err = c.error();
  ::close(src);
  if (::close(dst) != 0 && !copy_err) copy_err = syserr::path_error("close", part, errno);
  if (copy_err) return refuse(errorf("复制素材失败: %w", *copy_err));
  std::string base = filepath::base(*abs_path);
  size_t dot = base.rfind('.');
  std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  // A link claims a name only if it is free: two imports of one name on the same day get two
  // different names. The hidden name stays as the copy's pending note.
  auto kept = [&](std::string target, std::string note) -> Result<StoredCopy> {
    folders.lock();
    made_folders.claim(used);
    return StoredCopy{std::move(target), std::move(note)};
  };
  for (int n = 0; n <= 999; ++n) {
    std::string target = filepath::join({day, n == 0 ? base : sprintf("%s-%d%s", stem, n, ext)});
    if (::link(part.c_str(), target.c_str()) == 0) return kept(target, part);
    if (errno == EEXIST) continue;
    if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EMLINK || errno == ENOSYS) {
      // A file system without hard links: the complete copy is renamed instead, without a note.
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0) continue;
      if (::rename(part.c_str(), target.c_str()) == 0) return kept(target, "");
    }
    int err = errno;
    return refuse(errorf("创建副本失败: %w", syserr::path_error("open", target, err)));
  }
  return refuse(Error("托管目录中同名文件过多，请先整理素材目录"));
}

void SettleImport(const std::vector<Prepared>& prepared, bool registered) {
  for (const auto& p : prepared) {
    if (!registered && p.Managed && p.Path != p.Source) (void)RemoveManaged(p.Path);
    if (!p.Pending.empty()) ::unlink(p.Pending.c_str());
  }
}

int RecoverInterruptedImports(
    const std::function<Result<std::vector<std::string>>(const std::vector<std::string>&)>& known) {
  auto cfg = config::Get();
  const std::string& root_text = cfg->Storage.MaterialsDir;
  if (root_text.empty() || !checkPathText(root_text)) return 0;
  auto root = filepath::abs(root_text);
  if (!root) return 0;
  int removed = 0;
  struct Pending {
    std::string note, copy;
  };
  std::vector<Pending> pending;
  std::error_code ec;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(*root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!isPendingName(name)) continue;
    std::string note = it->path().string();
    struct stat st {};
    if (::lstat(note.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_nlink < 2) {
      // A copy cut short, or one that never got its name.
      if (::unlink(note.c_str()) == 0) ++removed;
      continue;
    }
    std::string folder = it->path().parent_path().string(), copy;
    if (auto names = readDirSorted(folder))
      for (const auto& n : *names) {
        struct stat other {};
        std::string p = filepath::join({folder, n});
        if (n != name && ::lstat(p.c_str(), &other) == 0 && other.st_ino == st.st_ino && other.st_dev == st.st_dev) {
          copy = p;
          break;
        }
      }
    pending.push_back({note, copy});
  }
  std::vector<std::string> copies;
  for (const auto& p : pending)
    if (!p.copy.empty()) copies.push_back(p.copy);
  std::set<std::string> registered;
  if (!copies.empty()) {
    auto got = known ? known(copies) : Result<std::vector<std::string>>(fail(Error("no library")));
    if (!got) {
      log::warn("[素材] 无法确认上次中断导入的副本是否已入库，留待下次启动处理: %v", got.error().what());
      return removed;
    }
    registered.insert(got->begin(), got->end());
  }
  for (const auto& p : pending) {
    if (!p.copy.empty() && !registered.contains(p.copy)) {
      if (::unlink(p.copy.c_str()) == 0) ++removed;
      log::info("[素材] 已删除上次中断导入时未入库的副本: %s", p.copy);
    }
    ::unlink(p.note.c_str());
  }
  return removed;
}

Result<void> RemoveManaged(const std::string& path_in) {
  std::string path(utf8::trim_space(path_in));
  if (path.empty()) return {};
  if (auto c = checkPathText(path); !c) return fail(c.error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return fail(errorf("检查素材文件失败: %w", syserr::path_error("lstat", path, errno)));
  }
  if (S_ISDIR(st.st_mode)) return fail(errorf("素材路径是目录，已跳过删除: %s", path));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(errorf("删除素材文件失败: %w", syserr::path_error("remove", path, errno)));
  return {};
}

Result<ProbeFacts> ProbeFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(errorf("读取文件信息失败: %w", syserr::path_error("stat", path, errno)));
  ProbeFacts f;
  f.Size = static_cast<int64_t>(st.st_size);
  auto info = ffmpeg::Probe(Context::background(), ffmpeg::Default(), path);
  if (info) {
    f.Duration = static_cast<int64_t>(std::floor(info->Duration + 0.5));
    f.Width = info->Width;
    f.Height = info->Height;
  }
  return f;
}

std::set<std::string> DuplicateRules(
    const std::vector<ImportItem>& items,
    const std::function<Result<std::vector<std::string>>(const std::vector<std::string>&)>& known) {
  std::vector<std::string> paths;
  for (const auto& it : items) {
    std::string p(utf8::trim_space(it.Path));
    if (!p.empty()) paths.push_back(std::move(p));
  }
  std::set<std::string> out;
  if (paths.empty() || !known) return out;
  auto got = known(paths);
  if (!got) {
    log::warn("[素材] 判重查询失败，按未重复继续导入: %v", got.error().what());
    return out;
  }
  out.insert(got->begin(), got->end());
  return out;
}

namespace detail {

Result<Prepared> prepareOne(const ImportItem& item, bool managed) {
  std::string path(utf8::trim_space(item.Path));
  if (path.empty()) return fail(Error("文件路径为空"));
  if (auto c = checkPathText(path); !c) return fail(c.error());
  // Refused now, with the reason, rather than imported to wait for a parse that cannot start.
  if (auto c = checkToolName(path); !c) return fail(c.error());
  std::string stored = path, pending;
  // A file already in the materials folder (a merge result) belongs to it whatever the mode:
  // it is used in place, counted there and removed with its material.
  managed = managed || insideManagedRoot(path);
  if (managed) {
    auto s = storeManagedPending(path);
    if (!s) return fail(s.error());
    stored = s->Path;
    pending = s->Pending;
  }
  auto facts = ProbeFile(stored);
  if (!facts) {
    if (managed && stored != path) (void)RemoveManaged(stored);
    if (!pending.empty()) ::unlink(pending.c_str());
    return fail(facts.error());
  }
  Prepared p;
  p.Pending = pending;
  p.Source = path;
  p.Path = stored;
  p.Title = defaultTitle(item.Name, stored);
  p.Managed = managed;
  p.FileSize = facts->Size;
  p.Width = facts->Width;
  p.Height = facts->Height;
  p.Duration = facts->Duration;
  return p;
}

std::pair<std::vector<Prepared>, std::vector<ImportFailure>> prepareWith(const std::vector<ImportItem>& items,
                                                                         bool managed, const PrepareOne& one) {
  std::vector<std::optional<Result<Prepared>>> slots(items.size());
  std::atomic<size_t> next{0};
  // A fixed pool: each worker takes the next item until none is left, so at most
  // kPrepareWorkers files are copied and probed at once however many were picked.
  auto worker = [&] {
    for (size_t i = next++; i < items.size(); i = next++) {
      bool done = false;
      guard::run("material.import", [&] {
        slots[i] = one(items[i], managed);
        done = true;
      });
      if (!done) slots[i] = fail(Error("处理异常"));
    }
  };
  {
    std::vector<std::jthread> pool;
    size_t n = std::min<size_t>(kPrepareWorkers, items.size());
    for (size_t w = 0; w < n; ++w) pool.emplace_back(worker);
  }
  std::vector<Prepared> ok;
  std::vector<ImportFailure> failed;
  for (size_t i = 0; i < items.size(); ++i) {
    if (slots[i] && slots[i]->has_value())
      ok.push_back(std::move(**slots[i]));
    else
      failed.push_back({items[i].Path, slots[i] ? slots[i]->error().what() : std::string("处理异常")});
  }
  return {std::move(ok), std::move(failed)};
}

}  // namespace detail

std::pair<std::vector<Prepared>, std::vector<ImportFailure>> Prepare(const std::vector<ImportItem>& items) {
  if (items.empty()) return {};
  bool managed = config::Get()->Storage.StorageMode == "managed";
  return detail::prepareWith(items, managed, detail::prepareOne);
}

}  // namespace corvanta::material
