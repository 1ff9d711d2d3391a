/*
 * Decides which local files may be uploaded and remembers which file each placed path named. Paths
 * are first brought to a cleaned absolute form, which serves as the key of the placement map.
 * Entries come from direct placements, from user patches and from the callback about earlier runs,
 * which is asked when the map has no entry. Check judges the resolved file by type, extension,
 * folder and placement, while Placement hands out the recorded identity. The mutex covers the map
 * alone and is released during file access.
 */
#include "internal/canvasref/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "base/ascii.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "internal/assetref/assetref.h"

namespace corvanta::canvasref {

namespace fs = std::filesystem;

namespace {

// Bytes are read as unsigned because a signed char would make UTF-8 bytes from 0x80 up negative,
// and so below 0x20.
bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The absolute, lexically cleaned form of a local path; empty when it is not one.
std::string cleanLocal(std::string_view raw) {
  // Stripping comes first so that an asset URL is judged as the file it names.
  std::string s = assetref::StripAssetURL(utf8::trim_space(raw));
  if (s.empty() || hasControl(s) || !assetref::IsLocalPath(s)) return {};
  auto a = filepath::abs(s);
  return a ? *a : std::string();
}

// The path with every link resolved; empty when it cannot be resolved.
std::string resolved(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  return ec ? std::string() : p.string();
}

bool within(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (path == folder) return true;
  // The closing slash keeps "/media" from matching "/media2/a.png".
  std::string prefix = folder.back() == '/' ? folder : folder + "/";
  return path.compare(0, prefix.size(), prefix) == 0;
}

// Gathers the text values at any depth; object keys, numbers, booleans and nulls add nothing.
void collect(const json::Value& v, std::vector<std::string>& out) {
  if (v.is_string())
    out.push_back(v.as_string());
  else if (v.is_array())
    for (const auto& item : v.as_array()) collect(item, out);
  else if (v.is_object())
    for (const auto& m : v.as_object()) collect(m.value, out);
}

}  // namespace

std::string LocalMediaKind(std::string_view path) {
  std::string_view base = path;
  // The folder part is cut off before the dot is sought, so "/a.b/noext" has no extension.
  if (auto slash = base.find_last_of("/\\"); slash != std::string_view::npos) base = base.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = ascii::to_lower(base.substr(dot));
  static const std::vector<std::pair<std::string, std::vector<std::string>>> sets = {
      {"image", {".jpg", ".jpeg", ".png", ".webp", ".gif", ".bmp", ".avif"}},
      {"video", {".mp4", ".mov", ".webm", ".mkv", ".avi", ".m4v"}},
      {"audio", {".mp3", ".wav", ".m4a", ".aac", ".ogg", ".flac"}},
  };
  for (const auto& [kind, exts] : sets)
    for (const auto& e : exts)
      if (e == ext) return kind;
  return {};
}

LocalFiles::LocalFiles(std::vector<std::string> allowed_folders, PlacedEarlier placed_earlier)
    : placedEarlier_(std::move(placed_earlier)) {
  for (const auto& f : allowed_folders) {
    if (utf8::trim_space(f).empty()) continue;
    auto a = filepath::abs(f);
    if (!a) continue;
    // Check compares resolved paths, so folders are resolved as well; one that cannot be resolved
    // keeps its absolute form.
    std::string r = resolved(*a);
    allowed_.push_back(r.empty() ? *a : r);
  }
}

void LocalFiles::Place(std::string_view path) {
  std::string clean = cleanLocal(path);
  if (!clean.empty()) record(clean);
}

void LocalFiles::record(const std::string& clean) const {
  // The file is opened once, so that the path it resolved to and what it is belong together.
  std::optional<Placed> what;
  // O_PATH gives a handle on the file without opening it for reading, so a file without read
  // permission can be recorded too.
  if (int fd = ::open(clean.c_str(), O_PATH | O_CLOEXEC); fd >= 0) {
    struct stat st {};
    char buf[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    // readlink writes no closing zero, so the text is built from the returned length.
    if (::fstat(fd, &st) == 0 && n > 0) what = Placed{std::string(buf, size_t(n)), st.st_dev, st.st_ino};
    ::close(fd);
  }
  std::lock_guard lk(mu_);
  // An existing entry is overwritten, which is how placing a file again renews its identity. An
  // entry without an identity still counts as placed in Check.
  placed_[clean] = what;
  if (what) placed_[what->resolved] = what;
}

std::optional<LocalFiles::Placed> LocalFiles::Placement(std::string_view path) const {
  std::string clean = cleanLocal(path);
  if (clean.empty()) return std::nullopt;
  bool known = false;
  {
    std::lock_guard lk(mu_);
    auto it = placed_.find(clean);
    // A recorded identity is returned without looking at the disk, so a later replacement of the
    // file does not change it.
    if (it != placed_.end() && it->second) return it->second;
    known = it != placed_.end();
  }
  if (!known) {
    std::string as_given(utf8::trim_space(path));
    if (!placedEarlier_ || !(placedEarlier_(as_given) || (clean != as_given && placedEarlier_(clean))))
      return std::nullopt;
  }
  // record takes the mutex itself, and a std::mutex must not be locked twice by one thread, so the
  // lock above has already ended.
  record(clean);
  std::lock_guard lk(mu_);
  return placed_[clean];
}

void LocalFiles::PlacePatch(const canvas::Patch& p) {
  if (p.Source.Origin != canvas::kOriginUser) return;
  std::vector<std::string> texts;
  for (const auto& op : p.Ops) {
    if (op.Node) collect(op.Node->Data, texts);
    collect(op.Fields, texts);
  }
  for (const auto& t : texts)
    if (assetref::IsLocalPath(assetref::StripAssetURL(t))) Place(t);
}

Result<std::string> LocalFiles::Check(std::string_view path) const {
  auto refuse = [&] { return fail(sprintf("不允许上传该本地文件：%s", path)); };
  std::string clean = cleanLocal(path);
  if (clean.empty()) return refuse();
  // The rules apply to the file that would be read, so links are resolved first.
  std::string real = resolved(clean);
  if (real.empty()) return refuse();
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse();
  // Both names need a media extension: "link.png" leading to "secret.key" fails on the resolved
  // name, and "notes.txt" leading to "a.png" fails on the given one.
  if (LocalMediaKind(real).empty() || LocalMediaKind(clean).empty()) return refuse();
  for (const auto& folder : allowed_)
    if (within(real, folder)) return real;
  {
    std::lock_guard lk(mu_);
    if (placed_.count(real) || placed_.count(clean)) return real;
  }
  std::string as_given(utf8::trim_space(path));
  if (placedEarlier_ && (placedEarlier_(as_given) || (clean != as_given && placedEarlier_(clean)))) {
    // Recording the answer lets the next call find the path in the map without asking about
    // earlier runs.
    record(clean);
    return real;
  }
  return refuse();
}

}  // namespace corvanta::canvasref
