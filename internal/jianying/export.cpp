// Export, DraftName, DetectRoot and Install.
#include "internal/jianying/export.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "internal/jianying/render.h"

namespace corvanta::jianying {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTrashDir = ".corvanta-trash";
constexpr const char* kStagingDir = ".corvanta-staging";
constexpr std::string_view kReplaced = ".replaced-";
constexpr std::string_view kStagingPrefix = "corvanta-draft-";

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Expected<void> checkAssets(const clip::Project* p) {
  if (!p) return fail("工程为空");
  for (const auto& a : p->assets) {
    if (a.path.empty()) continue;
    if (auto r = filepath::check_path_text(a.path); !r) return r;
    struct stat st {};
    if (::stat(a.path.c_str(), &st) != 0) return fail(sprintf("素材文件不存在: %s", a.path));
  }
  return {};
}

Expected<void> copyFile(const std::string& source, const std::string& target) {
  if (auto r = filepath::check_path_text(source); !r) return r;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(syserr::path_error("open", source, errno));
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return fail(syserr::path_error("open", target, err));
  }
  auto copied = filepath::copy_all(in, source, out, target);
  ::close(in);
  int closed = ::close(out);
  if (!copied) return copied;
  if (closed != 0) return fail(syserr::path_error("close", target, errno));
  return {};
}

std::string sanitizeTitle(const std::string& title) {
  std::string_view s = utf8::trim_space(title);
  std::string out;
  bool pending = false;  // a run of other characters waits to become one "-"
  while (!s.empty()) {
    auto d = utf8::decode(s);
    char32_t r = d.rune;
    bool keep =
        (d.size == 1 && r < 0x80 && std::isalnum(static_cast<int>(r))) || (d.size > 1 && r >= 0x4E00 && r <= 0x9FFF);
    if (keep) {
      if (pending && !out.empty()) out += '-';
      pending = false;
      out.append(s.substr(0, static_cast<size_t>(d.size)));
    } else {
      pending = true;
    }
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Moves an existing draft into the library's backup folder; an empty path when there was none.
Expected<std::string> moveAside(const std::string& target, const std::string& stem) {
  if (!exists(target)) return std::string();
  std::string trash = filepath::join({filepath::dir(target), kTrashDir});
  for (int vanished = 0;; ++vanished) {
    if (auto r = filepath::mkdir_all(trash, 0755); !r) return fail(errorf("创建回收目录失败: %w", r.error()));
    std::string backup = filepath::join({trash, sprintf("%s-%d", stem, nowMillis())});
    if (::rename(target.c_str(), backup.c_str()) == 0) return backup;
    int err = errno;
    // Another export that just ended may have removed the emptied backup folder in between.
    if (err != ENOENT || vanished == 2 || !exists(target))
      return fail(errorf("移走旧草稿失败: %w", syserr::link_error("rename", target, backup, err)));
  }
}

// Removes the library's backup folder when it holds no earlier draft any more: the user's
// library keeps no empty folder of ours.
void removeTrashIfEmpty(const std::string& library) { ::rmdir(filepath::join({library, kTrashDir}).c_str()); }

Expected<std::string> safeTarget(const std::string& library, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos ||
      name.front() == '/')
    return fail(sprintf("非法草稿名 %q", name));
  if (!utf8::valid(name) || filepath::has_control_char(name)) return fail("草稿名含非法字符");
  std::string target = filepath::join({library, name});
  if (filepath::dir(filepath::clean(target)) != filepath::clean(library))
    return fail(sprintf("草稿名 %q 会写出草稿库", name));
  return target;
}

}  // namespace

namespace detail {

// A new staging folder inside the library (see the header for why not the temporary folder),
// named "corvanta-draft-" and a random number.
Expected<std::string> makeStaging(const std::string& library) {
  std::string parent = filepath::join({library, kStagingDir});
  thread_local std::mt19937 rng{std::random_device{}()};
  int vanished = 0;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    if (auto r = filepath::mkdir_all(parent, 0755); !r) return fail(r.error());
    std::string path = filepath::join({parent, std::string(kStagingPrefix) + std::to_string(rng())});
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    // A name taken is tried again with another number; another export that just ended may
    // have removed the emptied parent in between.
    if (errno == EEXIST) continue;
    if (errno != ENOENT || ++vanished == 3) return fail(syserr::path_error("mkdir", path, errno));
  }
  return fail(sprintf("%s 中没有可用的暂存目录名", parent));
}

}  // namespace detail

namespace {

// Removes the library's staging parent when no export holds a folder in it any more.
void removeStagingParentIfEmpty(const std::string& staging) { ::rmdir(filepath::dir(staging).c_str()); }

// The folder of a draft that holds its own copies of the narration.
constexpr const char* kNarrationDir = "narration";

// Narration the program synthesised lives in its processing cache, which the user may clear
// at any time; the draft gets copies in its own folder and names those (`folder` is where the
// staging folder will be installed). Other media (the user's footage and music) stay named
// where they are.
Expected<clip::Project> withOwnNarration(const clip::Project& p, const std::string& staging,
                                         const std::string& folder) {
  clip::Project out = p;
  int n = 0;
  for (auto& a : out.assets) {
    if (a.source != "tts" || a.path.empty()) continue;
    if (n == 0) {
      if (auto r = filepath::mkdir_all(filepath::join({staging, kNarrationDir}), 0755); !r)
        return fail(errorf("创建草稿配音目录失败: %w", r.error()));
    }
    std::string ext(fs::path(a.path).extension().string());
    if (ext.size() > 8 || filepath::has_control_char(ext)) ext.clear();
    std::string name = sprintf("voice-%d%s", ++n, ext);
    if (auto r = copyFile(a.path, filepath::join({staging, kNarrationDir, name})); !r)
      return fail(errorf("复制配音到草稿失败: %w", r.error()));
    a.path = filepath::join({folder, kNarrationDir, name});
  }
  return out;
}

// The draft name and time of a backup "<name>.replaced-<millis>"; nullopt for another name.
std::optional<std::pair<std::string, int64_t>> parseBackup(const std::string& entry) {
  size_t at = entry.rfind(kReplaced);
  if (at == std::string::npos || at == 0) return std::nullopt;
  std::string_view digits = std::string_view(entry).substr(at + kReplaced.size());
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::make_pair(entry.substr(0, at), std::stoll(std::string(digits)));
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) std::fprintf(stderr, "[jianying] 清理残留失败 %s: %s\n", path.c_str(), ec.message().c_str());
}

}  // namespace

void RecoverInterrupted(const std::string& library) {
  if (library.empty() || filepath::has_control_char(library) || !isDir(library)) return;
  const std::string trash = filepath::join({library, kTrashDir});
  std::map<std::string, std::vector<std::pair<int64_t, std::string>>> backups;  // by draft name
  for (const auto& e : entries(trash))
    if (auto b = parseBackup(e)) backups[b->first].push_back({b->second, filepath::join({trash, e})});
  for (auto& [name, list] : backups) {
    std::sort(list.begin(), list.end());
    auto target = safeTarget(library, name);
    if (target && !exists(*target)) {
      // The program was killed between moving the draft aside and moving the new one in.
      if (::rename(list.back().second.c_str(), target->c_str()) == 0) {
        std::fprintf(stderr, "[jianying] 已恢复中断安装前的草稿 %s\n", target->c_str());
        list.pop_back();
      } else {
        std::fprintf(stderr, "[jianying] 恢复旧草稿失败，请从 %s 手动找回: %s\n", list.back().second.c_str(),
                     syserr::errno_text(errno).c_str());
        continue;
      }
    }
    for (const auto& [at, path] : list) removeTree(path);
  }
  removeTrashIfEmpty(library);
  const std::string staging = filepath::join({library, kStagingDir});
  for (const auto& e : entries(staging))
    if (e.starts_with(kStagingPrefix)) removeTree(filepath::join({staging, e}));
  ::rmdir(staging.c_str());
}

void RecoverOnce(const std::string& library) {
  static std::mutex mu;  // guards done; held while a library is settled
  static std::set<std::string> done;
  std::lock_guard lock(mu);
  if (!done.insert(filepath::clean(library)).second) return;
  RecoverInterrupted(library);
}

const Error& ErrRootNotFound() {
  static const Error e = Error::sentinel("未检测到剪映草稿目录，请在设置中指定草稿库位置");
  return e;
}

std::string DraftName(const std::string& title, int64_t taskID) {
  std::string t = sanitizeTitle(title);
  if (t.empty()) t = "剪辑";
  t = std::string(utf8::cut(t, 48));
  return sprintf("%s-%d", t, taskID);
}

Expected<std::string> DetectRoot(const std::string& localAppData) {
  if (localAppData.empty()) return fail(ErrRootNotFound());
  std::vector<std::string> candidates{
      filepath::join({localAppData, "JianyingPro", "User Data", "Projects", "com.lveditor.draft"})};
  if (const char* home = std::getenv("HOME"); home && *home)
    candidates.push_back(filepath::join({home, "JianyingPro Drafts"}));
  for (const auto& c : candidates)
    if (!filepath::has_control_char(c) && isDir(c)) return c;
  return fail(ErrRootNotFound());
}

Expected<std::string> Install(const std::string& staging, const std::string& library, const std::string& name) {
  auto target = safeTarget(library, name);
  if (!target) return fail(target.error());
  if (!isDir(staging)) return fail(sprintf("草稿暂存目录不存在: %s", staging));
  auto backup = moveAside(*target, name + ".replaced");
  if (!backup) return fail(backup.error());

  if (::rename(staging.c_str(), target->c_str()) == 0) {
    if (!backup->empty()) {
      std::error_code ec;
      fs::remove_all(*backup, ec);
      if (ec) std::fprintf(stderr, "[jianying] 旧草稿残留，请手动清理 %s: %s\n", backup->c_str(), ec.message().c_str());
      removeTrashIfEmpty(library);
    }
    return target;
  }
  Error cause = syserr::link_error("rename", staging, *target, errno);
  if (!backup->empty() && ::rename(backup->c_str(), target->c_str()) != 0) {
    // The earlier draft stays in the backup folder; say where, so the user can get it back.
    std::fprintf(stderr, "[jianying] 恢复旧草稿失败，请从 %s 手动找回: %s\n", backup->c_str(),
                 syserr::errno_text(errno).c_str());
  }
  removeTrashIfEmpty(library);
  return fail(errorf("安装草稿失败: %w", cause));
}

namespace {

Expected<Result> exportDraft(const clip::Project* project, const std::string& library, const std::string& cover) {
  if (library.empty()) return fail(ErrRootNotFound());
  if (auto r = filepath::check_path_text(library); !r) return fail(r.error());
  if (!isDir(library)) return fail(sprintf("剪映草稿目录不存在: %s", library));
  if (auto r = checkAssets(project); !r) return fail(r.error());
  // A project that cannot become a draft fails before anything is written into the library.
  if (auto r = BuildDraft(project); !r) return fail(r.error());

  const std::string name = DraftName(project->task.title, project->task.id);
  const std::string draftID = draftUUID();
  const std::string folder = filepath::join({library, name});
  RecoverOnce(library);

  auto staging = detail::makeStaging(library);
  if (!staging) return fail(errorf("创建草稿暂存目录失败: %w", staging.error()));
  // Whatever the outcome, the staging folder does not outlive the export (after an install
  // it no longer exists under this name).
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
      removeStagingParentIfEmpty(path);
    }
  } cleanup{*staging};

  auto own = withOwnNarration(*project, *staging, folder);
  if (!own) return fail(own.error());
  auto draft = BuildDraft(&*own);
  if (!draft) return fail(draft.error());
  auto content = draft->Render();
  if (!content) return fail(content.error());
  if (auto r = filepath::write_file(filepath::join({*staging, "draft_content.json"}), *content, 0644); !r)
    return fail(errorf("写入草稿内容失败: %w", r.error()));

  if (!cover.empty()) {
    if (auto r = copyFile(cover, filepath::join({*staging, "draft_cover.jpg"})); !r)
      std::fprintf(stderr, "[jianying] 写入封面失败: %s\n", r.error().message().c_str());
  }

  auto meta = RenderMeta(name, folder, draftID, draft->Duration);
  if (!meta) return fail(meta.error());
  if (auto r = filepath::write_file(filepath::join({*staging, "draft_meta_info.json"}), *meta, 0644); !r)
    return fail(errorf("写入草稿元信息失败: %w", r.error()));

  auto installed = Install(*staging, library, name);
  if (!installed) return fail(installed.error());
  return Result{name, *installed, draftID, draft->Duration};
}

}  // namespace

Expected<Result> Export(const clip::Project* project, const std::string& library, const std::string& cover) {
  auto r = exportDraft(project, library, cover);
  // A full disk is told in the user's terms: the library the draft was going into, not the
  // staging folder inside it where the write failed.
  if (!r) return fail(syserr::reword_disk_full(r.error(), library));
  return r;
}

}  // namespace corvanta::jianying
