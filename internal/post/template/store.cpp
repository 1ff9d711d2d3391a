/*
 * Maps template ids and canvas sizes to paths and does the file work on them. An id names
 * "<id>.html", "<id>.meta.json", "<id>.preview.<ext>" and "assets/<id>" within a canvas folder,
 * and the functions here build on that layout. Ids are joined into paths unchecked, so callers run
 * ValidateID first. Failures come back as Result values, except in CopyPreview, where an empty
 * name means there is no preview.
 */
#include "internal/post/template/store.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/ascii.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "internal/config/config.h"

namespace corvanta::post::tpl {

namespace fs = std::filesystem;

namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keeps the cause inside the new error, so is() can still find it.
Error wrapped(std::string_view text, const Error& cause) {
  return Error::wrap(std::string(text) + ": " + cause.message(), {cause});
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

const Error& ErrInvalidTemplateID() {
  static const Error e = Error::sentinel("模板 ID 不合法");
  return e;
}

// Empty without a configuration or data root; the registry then skips the user scan.
std::string UserRootDir() {
  auto cfg = config::Get();
  if (!cfg) return "";
  std::string root = cfg->DataRoot();
  if (root.empty()) return "";
  return filepath::join({root, "templates", "html"});
}

// Counts code points, not bytes: "中文_id-1" is 7 long though it takes 11 bytes. Outer white space
// is ignored, so an accepted id may still carry it and has to be trimmed before it goes into a
// path.
Result<void> ValidateID(std::string_view id) {
  std::string_view s = utf8::trim_space(id);
  size_t n = 0;
  bool ok = !s.empty();
  for (std::string_view rest = s; ok && !rest.empty();) {
    auto d = utf8::decode(rest);
    rest.remove_prefix(size_t(d.size));
    ++n;
    ok = utf8::is_letter(d.rune) || utf8::is_number(d.rune) || d.rune == '_' || d.rune == '-';
  }
  if (!ok || n > 64)
    return fail(Error::wrap(ErrInvalidTemplateID().message() + "：只允许中英文、数字、下划线与连字符，长度 1-64",
                            {ErrInvalidTemplateID()}));
  return {};
}

// The sides must lie between 10 and 99999 for ParseCanvasDirName to read the name back; "5x1920"
// would be refused.
std::string CanvasDir(const std::string& root, int width, int height) {
  return filepath::join({root, std::to_string(width) + "x" + std::to_string(height)});
}

// Splits at the first "x"; a second one lands in the height and fails the digit test. Five digits
// at most keep the value within an int. Zero isn't refused: "00x1920" gives 0 and 1920.
std::optional<std::pair<int, int>> ParseCanvasDirName(std::string_view name) {
  size_t x = name.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  auto digits = [](std::string_view s) -> std::optional<int> {
    if (s.size() < 2 || s.size() > 5) return std::nullopt;
    int v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    return v;
  };
  auto w = digits(name.substr(0, x)), h = digits(name.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return std::make_pair(*w, *h);
}

Result<void> writeFileAtomic(const std::string& path, std::string_view bytes) {
  // The temporary lies beside the target so that the rename stays on one file system. Its name
  // ends in digits, not ".html", so a registry scan running meanwhile doesn't take it for a
  // template.
  std::string tmp = path + ".tmp-" + std::to_string(now_ns());
  if (auto w = filepath::write_file(tmp, bytes, 0644); !w) return w;
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail(Error("rename " + tmp + " " + path + ": " + ec.message()));
  }
  return {};
}

// The HTML and the sidecar are replaced one after the other, each atomically. An error at the
// sidecar leaves the new HTML in place, and a null `meta` leaves an existing sidecar untouched.
Result<void> WriteEntry(const std::string& dir, const std::string& id, std::string_view html, const Meta* meta) {
  if (auto r = filepath::mkdir_all(dir, 0755); !r) return fail(wrapped("创建模板目录失败", r.error()));
  if (auto r = writeFileAtomic(filepath::join({dir, id + ".html"}), html); !r)
    return fail(wrapped("写入模板 HTML 失败", r.error()));
  if (!meta) return {};
  auto text = encodeMeta(*meta);
  if (!text) return fail(wrapped("序列化模板 meta 失败", text.error()));
  if (auto r = writeFileAtomic(filepath::join({dir, id + ".meta.json"}), *text); !r)
    return fail(wrapped("写入模板 meta 失败", r.error()));
  return {};
}

// A null `meta` is a success that writes nothing.
Result<void> WriteSidecar(const std::string& dir, const std::string& id, const Meta* meta) {
  if (!meta) return {};
  auto text = encodeMeta(*meta);
  if (!text) return fail(wrapped("序列化模板 meta 失败", text.error()));
  return writeFileAtomic(filepath::join({dir, id + ".meta.json"}), *text);
}

// The outcome has three forms: an error, an empty optional, or the sidecar. Callers must test both
// levels before they use it.
Result<std::optional<Meta>> LoadSidecar(const std::string& dir, const std::string& id) {
  return loadMeta(filepath::join({dir, id + ".meta.json"}));
}

Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error("open " + path + ": " + std::string(std::strerror(errno))));
  std::stringstream ss;
  // An empty file sets the fail bit of `ss`, not of `in`, so it comes back as an empty string and
  // not as an error.
  ss << in.rdbuf();
  if (in.bad()) return fail(Error("read " + path));
  return ss.str();
}

Result<std::string> ReadEntry(const std::string& path) {
  auto r = readWhole(path);
  if (!r) return fail(wrapped("读取模板 HTML 失败", r.error()));
  return r;
}

std::optional<UserEntry> FindUserEntry(const std::string& root, const std::string& id) {
  std::error_code ec;
  std::vector<fs::path> dirs;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    dirs.push_back(it->path());
  // Makes the choice repeatable when an id exists for several canvases. The order is that of text:
  // "1080x1920" comes before "720x1280", so the first is returned.
  std::sort(dirs.begin(), dirs.end());
  for (const fs::path& d : dirs) {
    auto size = ParseCanvasDirName(d.filename().string());
    if (!size || !is_dir(d.string())) continue;
    std::string html = (d / (id + ".html")).string();
    struct stat st {};
    if (::stat(html.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return UserEntry{html, size->first, size->second};
  }
  return std::nullopt;
}

std::string AssetDir(const std::string& dir, const std::string& id) { return filepath::join({dir, "assets", id}); }
std::string AssetRelDir(const std::string& id) { return "assets/" + id; }

Result<void> CopyAssetDir(const std::string& src_dir, const std::string& dst_dir, const std::string& src_id,
                          const std::string& dst_id) {
  std::string src = AssetDir(src_dir, src_id);
  // A template without resources is a success with nothing copied.
  if (!is_dir(src)) return {};
  std::string dst = AssetDir(dst_dir, dst_id);
  if (auto r = filepath::mkdir_all(dst, 0755); !r) return r;
  std::error_code ec;
  // A folder is visited before its contents, so it exists by the time its files are written. Files
  // already in the target stay unless a copied one has the same path, and a failure keeps what was
  // copied so far.
  for (auto it = fs::recursive_directory_iterator(src, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // With "a" copied to "b", "assets/a/img/x.png" has the relative path "img/x.png" and lands in
    // "assets/b/img/x.png".
    std::string rel = fs::relative(it->path(), src).string();
    std::string target = filepath::join({dst, rel});
    if (it->is_directory()) {
      if (auto r = filepath::mkdir_all(target, 0755); !r) return r;
      continue;
    }
    auto data = readWhole(it->path().string());
    if (!data) return fail(data.error());
    if (auto r = filepath::write_file(target, *data, 0644); !r) return r;
  }
  // The loop ends in the same way at the last entry and on an error; only `ec` tells them apart.
  if (ec) return fail(Error("walk " + src + ": " + ec.message()));
  return {};
}

// "P.PNG" gives ".png" and "a.tar.gz" gives ".gz". Taking the base first keeps a dot in a folder
// name from counting.
std::string lowerExt(std::string_view path) {
  std::string base = filepath::base(path);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  return ascii::to_lower(std::string_view(base).substr(dot));
}

std::string CopyPreview(const std::string& src, const std::string& dst_dir, const std::string& dst_id) {
  if (utf8::trim_space(src).empty()) return "";
  std::string name = dst_id + ".preview" + lowerExt(src);
  std::string target = filepath::join({dst_dir, name});
  struct stat st {};
  // Tested before the source is read, so an existing preview is kept even if the source has gone.
  // Only a file with the same extension counts.
  if (::stat(target.c_str(), &st) == 0) return name;
  auto data = readWhole(src);
  if (!data) return "";
  if (!filepath::mkdir_all(dst_dir, 0755)) return "";
  if (!filepath::write_file(target, *data, 0644)) return "";
  return name;
}

}  // namespace corvanta::post::tpl
