/*
 * Turns a downloaded zip into an installed skill folder. Install makes a hidden scratch folder
 * inside the skills folder and works there through download, unpacking, finding the document and
 * parsing it; only then does the swap touch the installed version. Skill ids and zip entry names
 * go through the same text-only Windows path cleaning, whatever system the code runs on. The swap
 * parks the old folder under a backup name, and recovery finds backups and scratch folders by name
 * alone, so the code that builds those names and the code that recognises them must change
 * together.
 */
#include "internal/skillmgr/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/random.h"
#include "base/utf8.h"
#include "platform/http/http.h"

namespace corvanta::skillmgr {

namespace fs = std::filesystem;

namespace {

// Runs `fn` when the scope ends.
template <class F>
struct OnExit {
  F fn;
  ~OnExit() { fn(); }
};
template <class F>
OnExit<F> guard(F fn) {
  // The result has to be kept in a named variable: an unnamed one would run `fn` at the end of the
  // same statement. Returning it makes no copy, so `fn` runs once.
  return OnExit<F>{std::move(fn)};
}

constexpr auto kDownloadTimeout = std::chrono::seconds(600);
// The document may sit in the stage or up to three single folders below it.
constexpr int kLocatePasses = 4;

Error sysErr(const std::string& op, const std::string& path, int err) {
  return Error(sprintf("%s %s: %s", op, path, std::strerror(err)));
}
Error fsErr(const std::error_code& ec) { return Error(ec.message()); }

bool isSep(char c) { return c == '\\' || c == '/'; }
// No separator is needed after the colon, so "c:x" counts as having a drive too.
bool hasDrive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

// A name cleaned by Windows rules (both separators, "." dropped, ".." resolved, doubled
// separators collapsed) with "\" between elements. The volume prefix (a drive or a
// network share) is returned apart.
struct Cleaned {
  std::string volume;
  bool rooted = false;
  std::string rest;  // "." when nothing is left
};
// Keeps the elements as a stack: a plain name is pushed and ".." pops the one before it.
// "a/../b\c" pushes a, pops it, then pushes b and c, giving "b\c"; "a/../../x" has nothing left to
// pop at the second "..", keeps it, and gives "..\x".
Cleaned cleanWindows(std::string_view name) {
  Cleaned c;
  if (hasDrive(name)) {
    c.volume = std::string(name.substr(0, 2));
    name.remove_prefix(2);
  } else if (name.size() >= 2 && isSep(name[0]) && isSep(name[1])) {
    // Only a mark that the name is a network path. The separators are not cut off, so such a name
    // is also rooted, and its host and share stay in `rest`.
    c.volume = "\\\\";  // a network path
  }
  // Looked at after the drive is cut off, so "C:\x" is rooted and "C:x" is not.
  c.rooted = !name.empty() && isSep(name[0]);
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound is inclusive so that an empty name, or the end after a trailing separator, passes
  // through as an empty element; `i` then moves past the size and the loop ends.
  while (i <= name.size()) {
    size_t j = i;
    while (j < name.size() && !isSep(name[j])) ++j;
    std::string_view el = name.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      // A kept ".." is not popped by the next one, so "../.." stays two levels up. In a rooted
      // name a ".." at the top is dropped, as there is nothing above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!c.rooted) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(el);
    }
    i = j + 1;
  }
  for (size_t k = 0; k < parts.size(); ++k) c.rest += (k ? "\\" : "") + parts[k];
  if (c.rest.empty()) c.rest = ".";
  return c;
}

bool hasControl(std::string_view s) {
  // The unsigned type matters: as signed chars, the bytes of Chinese text would be negative and
  // count as below 0x20.
  return std::any_of(s.begin(), s.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7F; });
}

// Writes the body to `path` chunk by chunk and returns its size once it is synced to disk. A
// failure leaves the partial file behind; Install removes it with the scratch folder.
Result<int64_t> downloadPackage(const Context& ctx, const std::string& url, const std::string& path) {
  if (auto bad = http::check_url(url)) return fail(errorf("创建下载请求失败: %w", *bad));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errorf("创建技能包文件失败: %w", sysErr("open", path, errno)));
  auto closer = guard([fd] { ::close(fd); });
  http::Client client({.timeout = kDownloadTimeout});
  http::Request req;
  req.url = url;
  req.ctx = ctx;
  int64_t written = 0;
  // The handlers run inside Stream and note their reason here, so the code after it can tell a
  // size or write failure from a network one.
  bool too_big = false;
  std::optional<Error> write_err;
  auto head = [](const http::Response& r) -> Result<void> {
    if (r.status < 200 || r.status > 299) return fail(sprintf("下载技能包失败: HTTP %d", r.status));
    return {};
  };
  auto data = [&](std::string_view chunk) -> Result<void> {
    // Checked before writing, on the bytes really received, so the file never grows past the
    // limit. A package of exactly kMaxPackageBytes still passes.
    if (written + static_cast<int64_t>(chunk.size()) > kMaxPackageBytes) {
      too_big = true;
      return fail("too big");
    }
    for (size_t off = 0; off < chunk.size();) {
      ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
      if (n < 0) {
        // An interrupted write stored nothing and is repeated from the same offset; a short write
        // goes on from where it stopped.
        if (errno == EINTR) continue;
        write_err = sysErr("write", path, errno);
        return fail(*write_err);
      }
      off += static_cast<size_t>(n);
    }
    written += static_cast<int64_t>(chunk.size());
    return {};
  };
  auto r = client.Stream(req, head, data);
  if (too_big) return fail(sprintf("技能包超过 %d MB 上限", kMaxPackageBytes / (1024 * 1024)));
  if (!r) {
    // The status failure from `head` is recognised by its text, so this prefix must stay equal to
    // the one there. It is passed on as it is, because the wrapping below would repeat the prefix.
    if (r.error().message().starts_with("下载技能包失败: HTTP ")) return fail(r.error().message());
    if (write_err || r.error().as<http::BodyReadError>()) return fail(errorf("写入技能包失败: %w", r.error()));
    return fail(errorf("下载技能包失败: %w", r.error()));
  }
  if (written == 0) return fail("技能包内容为空");
  if (::fsync(fd) != 0) return fail(errorf("技能包落盘失败: %w", sysErr("sync", path, errno)));
  return written;
}

// Unpacks one file and returns the bytes written, which unzipTo takes off the shared budget. The
// count comes from the data as it is unpacked, not from the size the zip declares.
Result<int64_t> writeEntry(zip_t* za, zip_uint64_t index, const std::string& target, int64_t budget) {
  const int64_t limit_mb = kMaxUnpackedBytes / (1024 * 1024);
  // Once earlier entries have used the budget up exactly, a further file is refused even if it is
  // empty.
  if (budget <= 0) return fail(sprintf("技能包解压后超过 %d MB 上限", limit_mb));
  std::error_code ec;
  fs::create_directories(fs::path(target).parent_path(), ec);
  if (ec) return fail(errorf("创建目录失败: %w", fsErr(ec)));
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (!zf) return fail(errorf("读取技能包内文件失败: %w", Error(zip_strerror(za))));
  auto zclose = guard([zf] { zip_fclose(zf); });
  // No-follow: the stage is fresh and link entries are never written, so nothing here may
  // lead out of it.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errorf("创建文件失败: %w", sysErr("open", target, errno)));
  auto fclose = guard([fd] { ::close(fd); });
  int64_t total = 0;
  char buf[64 * 1024];
  while (true) {
    zip_int64_t n = zip_fread(zf, buf, sizeof buf);
    if (n < 0) return fail(errorf("解压文件失败: %w", Error(zip_file_strerror(zf))));
    if (n == 0) break;
    // Lets at most one byte past the budget through, just enough to detect the excess. With a
    // budget of 10, 8 bytes written and 64 read, 3 are kept, the total becomes 11 and the entry
    // fails; an entry of exactly 10 bytes passes.
    int64_t keep = std::min<int64_t>(n, budget + 1 - total);
    for (int64_t off = 0; off < keep;) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(keep - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errorf("解压文件失败: %w", sysErr("write", target, errno)));
      }
      off += w;
    }
    total += keep;
    if (total > budget) return fail(sprintf("技能包解压后超过 %d MB 上限", limit_mb));
  }
  return total;
}

}  // namespace

// The id becomes a folder name directly under the skills folder, so it must be a single plain path
// element. The order of the checks decides which message a bad id gets.
Result<void> validateSkillID(const std::string& id) {
  if (utf8::trim_space(id).empty()) return fail("技能标识为空");
  if (hasControl(id)) return fail(sprintf("技能标识含非法字符: %s", id));
  // Its own last element and its own cleaned form, by Windows rules.
  Cleaned c = cleanWindows(id);
  std::string_view rest = id;
  if (hasDrive(rest)) rest.remove_prefix(2);
  size_t cut = rest.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  // "a/b" fails because its last element is "b", and "c:x" because cutting the drive leaves "x".
  // "ab:c" has no drive and passes here, to be refused for its colon below.
  if (last != id || c.volume + (c.rooted ? "\\" : "") + c.rest != id)
    return fail(sprintf("技能标识含非法路径字符: %s", id));
  if (id.find_first_of("/\\:*?\"<>|") != std::string::npos) return fail(sprintf("技能标识含非法字符: %s", id));
  // Refusing hidden names also keeps ids apart from the backup and scratch folders, whose names
  // start with a dot.
  if (id == "." || id == ".." || isHidden(id)) return fail(sprintf("技能标识不可用作目录名: %s", id));
  return {};
}

Result<std::string> safeJoin(const std::string& base, const std::string& name) {
  if (hasControl(name)) return fail(sprintf("技能包含越界路径: %s", name));
  Cleaned c = cleanWindows(name);
  if (!c.volume.empty() || c.rooted) return fail(sprintf("技能包含非法绝对路径: %s", name));
  // An empty name, "./" and "a/.." all end up here.
  if (c.rest == ".") return base;
  // Once cleaned, a relative name can have ".." only at its front, so looking at the first element
  // is enough. The separator in the test keeps an ordinary name such as "..x" allowed.
  if (c.rest == ".." || c.rest.starts_with("..\\")) return fail(sprintf("技能包含越界路径: %s", name));
  std::string rel = c.rest;
  // The cleaned form joins with "\", which a POSIX file system would take as part of a file name.
  std::replace(rel.begin(), rel.end(), '\\', '/');
  return (fs::path(base) / rel).string();
}

// Stops at the first bad entry and leaves what was already unpacked, so after a failure the caller
// has to throw the stage away.
Result<void> unzipTo(const std::string& package, const std::string& stage) {
  int zerr = 0;
  zip_t* za = zip_open(package.c_str(), ZIP_RDONLY, &zerr);
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    Error cause(zip_error_strerror(&e));
    zip_error_fini(&e);
    return fail(errorf("技能包不是有效的 ZIP: %w", cause));
  }
  auto zclose = guard([za] { zip_discard(za); });
  zip_int64_t n = zip_get_num_entries(za, 0);
  // The entry count is settled before the stage is created, so a package refused for it leaves no
  // folder.
  if (n <= 0) return fail("技能包内没有文件");
  if (n > kMaxEntries) return fail(sprintf("技能包内文件数超过 %d 上限", kMaxEntries));
  std::error_code ec;
  fs::create_directories(stage, ec);
  if (ec) return fail(errorf("创建解压目录失败: %w", fsErr(ec)));
  int64_t budget = kMaxUnpackedBytes;
  for (zip_int64_t i = 0; i < n; ++i) {
    // Asks for the name bytes as stored, without libzip's character set conversion, so the checks
    // and the path use exactly what the archive holds.
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    std::string name = raw ? raw : "";
    auto target = safeJoin(stage, name);
    if (!target) return fail(target.error());
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attr);
    // Unix archives keep the file mode in the upper 16 bits: 0xA1FF0000 gives 0xA1FF, octal
    // 120777, a symbolic link. For other systems the mode is 0, which is neither a directory nor a
    // link.
    mode_t mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attr >> 16) : 0;
    bool dir = (!name.empty() && (name.back() == '/' || name.back() == '\\')) || S_ISDIR(mode) ||
               (opsys != ZIP_OPSYS_UNIX && (attr & 0x10));
    if (dir) {
      fs::create_directories(*target, ec);
      if (ec) return fail(errorf("创建目录失败: %w", fsErr(ec)));
      continue;
    }
    if (S_ISLNK(mode)) continue;  // links are never unpacked
    auto w = writeEntry(za, static_cast<zip_uint64_t>(i), *target, budget);
    if (!w) return fail(w.error());
    budget -= *w;
  }
  return {};
}

// Returns the folder that holds the document, not the document's own path. Each pass looks at one
// folder and goes down only if it has exactly one visible subfolder, so a/b/c/skill.md is found on
// the fourth pass and anything deeper is not.
Result<std::string> locateSkillRoot(const std::string& stage) {
  std::string dir = stage;
  for (int pass = 0; pass < kLocatePasses; ++pass) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) return fail(errorf("读取解压结果失败: %w", fsErr(ec)));
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    std::vector<std::string> folders;
    for (const auto& e : entries) {
      std::string name = e.path().filename().string();
      // Does not follow links, so a link counts neither as the document nor as a folder to enter.
      auto st = e.symlink_status(ec);
      // Letter case is ignored, so SKILL.md matches. A document here wins however many folders lie
      // beside it.
      if (fs::is_regular_file(st) && utf8::equal_fold(name, kSkillDocument)) return dir;
      if (fs::is_directory(st) && !isHidden(name)) folders.push_back(e.path().string());
    }
    if (folders.size() != 1) break;
    dir = folders.front();
  }
  return fail(sprintf("技能包内缺少 %s，不是有效的技能包", kSkillDocument));
}

namespace {

// "skills/good" gives "skills/.good.bak". Staying in the same parent folder lets a plain rename
// move the skill there and back.
std::string backupOf(const std::string& target) {
  fs::path t(target);
  return (t.parent_path() / ("." + t.filename().string() + ".bak")).string();
}

// A backup whose skill folder is missing is the only copy left of that skill: it goes back
// under its name. Beside an installed folder it is no longer needed.
void settleBackup(const std::string& target) {
  std::string backup = backupOf(target);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(backup, ec))) return;
  if (!fs::exists(fs::symlink_status(target, ec))) {
    fs::rename(backup, target, ec);
    if (ec)
      log::record(log::Level::Warn, "恢复旧版本技能失败", {{"path", backup}, {"error", ec.message()}});
    else
      log::record(log::Level::Info, "已恢复中断安装前的技能", {{"path", target}});
    return;
  }
  fs::remove_all(backup, ec);
}

// Reads the name from its end, so an id may itself contain ".install-".
// ".good.install-0123456789abcdef" has 30 characters; taking off 1, 9 and 16 leaves the 4 of
// "good". kHex must match the number of digits Install appends.
bool isScratchName(std::string_view name, std::string& id) {
  constexpr std::string_view kMark = ".install-";
  constexpr size_t kHex = 16;
  if (!name.starts_with('.') || name.size() < 1 + kMark.size() + kHex) return false;
  std::string_view hex = name.substr(name.size() - kHex);
  if (name.substr(name.size() - kHex - kMark.size(), kMark.size()) != kMark) return false;
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return false;
  id = std::string(name.substr(1, name.size() - 1 - kMark.size() - kHex));
  return true;
}

}  // namespace

void RecoverInterrupted(const std::string& dir) {
  std::error_code ec;
  // Names are gathered first and acted on afterwards, because renaming or deleting during the walk
  // could change which entries it still returns.
  std::vector<std::string> backups, scratches;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string(), id;
    // The 5 counts the leading dot and ".bak", so a longer name always leaves a non-empty id.
    if (name.size() > 5 && name.starts_with('.') && name.ends_with(".bak")) {
      id = name.substr(1, name.size() - 5);
      // A name whose inner part is no valid id, such as "..x.bak", cannot come from Install and is
      // left alone.
      if (validateSkillID(id)) backups.push_back((fs::path(dir) / id).string());
    } else if (isScratchName(name, id) && validateSkillID(id)) {
      scratches.push_back(it->path().string());
    }
  }
  for (const auto& target : backups) settleBackup(target);
  for (const auto& s : scratches) {
    std::error_code ignored;
    fs::remove_all(s, ignored);
  }
}

// Both moves are renames, so `src` must be on the same file system as `target`. The old folder has
// to go aside first, since a rename cannot replace a folder that has files in it. Between the two
// renames the backup is the only copy; if the process dies there, the next swap or
// RecoverInterrupted puts it back.
Result<void> swapIn(const std::string& src, const std::string& target) {
  // A backup an earlier, interrupted swap left is settled first, so it is never deleted
  // while it is the only copy.
  settleBackup(target);
  std::error_code ec;
  auto st = fs::symlink_status(target, ec);
  // A missing target is the normal case of a first install, even when it is reported through `ec`.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(errorf("检查技能目录失败: %w", fsErr(ec)));
  std::string backup;
  if (fs::exists(st)) {
    backup = backupOf(target);
    fs::rename(target, backup, ec);
    if (ec) return fail(errorf("备份旧版本技能失败: %w", fsErr(ec)));
  }
  fs::rename(src, target, ec);
  if (!ec) {
    // The new version is already in place, so a failed delete is not reported; a later
    // settleBackup tries again.
    if (!backup.empty()) fs::remove_all(backup, ec);
    return {};
  }
  Error moved = fsErr(ec);
  if (!backup.empty()) {
    std::error_code back;
    fs::rename(backup, target, back);
    if (back)
      return fail(errorf("安装技能失败: %w（旧版本回滚也失败: %v，可在 %s 找回）", moved, back.message(), backup));
  }
  return fail(errorf("安装技能失败: %w", moved));
}

Result<Skill> Install(const Context& ctx, const std::string& dir, const std::string& id, const std::string& url) {
  if (auto r = validateSkillID(id); !r) return fail(r.error());
  if (utf8::trim_space(url).empty()) return fail("技能包下载地址为空");
  if (utf8::trim_space(dir).empty()) return fail("技能目录未配置");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(errorf("创建技能目录失败: %w", fsErr(ec)));
  // Lying inside `dir` keeps the final rename on one file system, and the random part keeps two
  // installs of one id from sharing a folder.
  std::string scratch = (fs::path(dir) / ("." + id + ".install-" + random_hex(8))).string();
  // Plain mkdir fails on an existing name, where create_directories would accept it, so the
  // scratch folder is sure to be new and empty.
  if (::mkdir(scratch.c_str(), 0755) != 0)
    return fail(errorf("创建安装临时目录失败: %w", sysErr("mkdir", scratch, errno)));
  // Needed after success too: the swap takes only the located folder, while the zip and any
  // wrapping folders stay here.
  auto cleanup = guard([scratch] {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
  });
  std::string package = (fs::path(scratch) / "package.zip").string();
  auto bytes = downloadPackage(ctx, url, package);
  if (!bytes) return fail(bytes.error());
  std::string stage = (fs::path(scratch) / "stage").string();
  if (auto r = unzipTo(package, stage); !r) return fail(r.error());
  auto root = locateSkillRoot(stage);
  if (!root) return fail(root.error());
  std::string target = (fs::path(dir) / id).string();
  // The new document is read before the installed version is touched, so a broken package
  // leaves the earlier version in place.
  auto rec = ParseSkillFile(id, *root);
  if (!rec) return fail(errorf("技能已解压但解析失败: %w", rec.error()));
  if (auto r = swapIn(*root, target); !r) return fail(r.error());
  // The skill was parsed in the stage, so its path still points into the scratch folder until it
  // is replaced here.
  rec->Path = target;
  rec->LoadedAt.t = std::chrono::system_clock::now();
  log::record(log::Level::Info, "技能安装完成",
              {{"id", id}, {"version", rec->Version}, {"package_bytes", *bytes}, {"path", target}});
  return std::move(*rec);
}

}  // namespace corvanta::skillmgr
