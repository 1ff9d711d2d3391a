#include "internal/post/template/package.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <deque>
#include <filesystem>
#include <set>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "internal/post/template/staging.h"
#include "internal/post/template/store.h"

namespace corvanta::post::tpl {

namespace fs = std::filesystem;

namespace {

Error wrapped(std::string_view text, const Error& cause) {
  return Error::wrap(std::string(text) + ": " + cause.message(), {cause});
}
Error zip_error(zip_t* za) { return Error(za ? zip_strerror(za) : "zip"); }
// A JSON member that cannot be read, in the user's words: the parser's own syntax errors
// are English (and quote the package's bytes); a member of the wrong kind is already named.
Error json_failure(std::string_view text, const Error& cause) {
  if (!is(cause, json::ErrSyntax())) return wrapped(text, cause);
  const char* why = cause.message() == "exceeded max depth" ? "嵌套层数过多" : "内容不是有效的 JSON";
  return Error::wrap(std::string(text) + ": " + why, {cause});
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}
bool is_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

std::string slashes(std::string s) {
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

// Keeps every member's bytes alive until the archive is written.
class Writer {
 public:
  explicit Writer(zip_t* za) : za_(za) {}
  Result<void> add_bytes(const std::string& name, std::string bytes) {
    buffers_.push_back(std::move(bytes));
    const std::string& b = buffers_.back();
    zip_source_t* src = zip_source_buffer(za_, b.data(), b.size(), 0);
    if (!src) return fail(wrapped("写入模板包失败", zip_error(za_)));
    zip_int64_t idx = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      zip_source_free(src);
      return fail(wrapped("写入模板包失败", zip_error(za_)));
    }
    zip_set_file_compression(za_, zip_uint64_t(idx), ZIP_CM_DEFLATE, 0);
    return {};
  }
  Result<void> add_file(const std::string& name, const std::string& path) {
    auto data = readWhole(path);
    if (!data) return fail(wrapped("读取待打包文件失败", data.error()));
    return add_bytes(name, std::move(*data));
  }

 private:
  zip_t* za_;
  std::deque<std::string> buffers_;
};

const Error& too_big() {
  static const Error e("模板包解压后体积过大");
  return e;
}

// One member whole, when it unpacks to at most `limit` bytes. Its headers' sizes are not
// trusted: a member that still has bytes at the limit is too big, never cut off there.
Result<std::string> read_member(zip_t* za, zip_uint64_t i, uint64_t limit) {
  zip_file_t* f = zip_fopen_index(za, i, 0);
  if (!f) return fail(wrapped("读取模板包条目失败", zip_error(za)));
  std::string out;
  char buf[65536];
  // One byte past the limit tells a member that goes on.
  while (out.size() <= limit) {
    zip_int64_t n = zip_fread(f, buf, std::min<uint64_t>(sizeof buf, limit + 1 - out.size()));
    if (n < 0) {
      // The error lives in the member's handle: read it before the handle is freed.
      Error cause(zip_file_strerror(f));
      zip_fclose(f);
      return fail(wrapped("读取模板包条目失败", cause));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  zip_fclose(f);
  if (out.size() > limit) return fail(too_big());
  return out;
}

// Makes `path` with its missing parents and takes back, unless kept, the folders it made.
class MadeFolders {
 public:
  MadeFolders() = default;
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders() {
    if (kept_) return;
    // Innermost first; a folder something else has put a file in stays.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) ::rmdir(it->c_str());
  }
  Result<void> make(const std::string& path) {
    std::vector<std::string> missing;
    for (std::string p = path; !exists(p);) {
      missing.push_back(p);
      std::string parent = filepath::dir(p);
      if (parent == p) break;
      p = parent;
    }
    auto r = filepath::mkdir_all(path, 0755);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
      if (exists(*it)) made_.push_back(*it);
    return r;
  }
  void keep() { kept_ = true; }

 private:
  std::vector<std::string> made_;  // outermost first
  bool kept_ = false;
};

bool accepted_ext(const std::string& ext) {
  for (std::string_view e : {".html", ".htm", ".json", ".webp", ".png", ".jpg", ".jpeg", ".gif", ".svg", ".css", ".js",
                             ".woff", ".woff2", ".ttf", ".otf", ".mp4", ".webm"})
    if (ext == e) return true;
  return false;
}

}  // namespace

bool safeArchivePath(std::string_view name) {
  // A control character would become part of a file name (a line break in a resource's name).
  if (filepath::has_control_char(name)) return false;
  std::string s(name);
  if (s.starts_with("./")) s = s.substr(2);
  if (s.starts_with("/")) return false;
  if (s.substr(0, 3).find(':') != std::string::npos) return false;
  if (s.find("..") != std::string::npos) return false;
  std::string c = filepath::clean(s);
  return !(c == "." || c == ".." || c.starts_with("../") || c.starts_with("/"));
}

namespace {

// The ids of the templates in the canvas folders of `root`, as the registry's scan finds them
// (a ".html" file in any letter case).
std::set<std::string> userIDs(const std::string& root) {
  std::set<std::string> ids;
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!ParseCanvasDirName(it->path().filename().string()) || !it->is_directory(ec)) continue;
    std::error_code inner;
    for (auto f = fs::directory_iterator(it->path(), inner); !inner && f != fs::directory_iterator();
         f.increment(inner)) {
      std::string name = f->path().filename().string();
      if (lowerExt(name) == ".html") ids.insert(name.substr(0, name.size() - 5));
    }
  }
  return ids;
}

}  // namespace

std::string UniqueID(const std::string& root, const std::string& dir, const std::string& id) {
  const std::set<std::string> ids = userIDs(root);
  auto taken = [&](const std::string& cand) {
    return ids.contains(cand) || exists(filepath::join({dir, cand + ".html"}));
  };
  if (!taken(id)) return id;
  std::string base(utf8::cut(id, 56));
  for (int n = 2; n <= 999; ++n) {
    std::string cand = base + "-" + std::to_string(n);
    if (!taken(cand)) return cand;
  }
  return base + "-" + std::to_string(::getpid());
}

Result<void> ExportTemplate(const Descriptor* d, const std::string& target, const std::string& user_root) {
  if (!d) return fail(Error("模板不存在"));
  if (utf8::trim_space(target).empty()) return fail(Error("导出路径为空"));
  if (auto r = filepath::mkdir_all(filepath::dir(target), 0755); !r)
    return fail(wrapped("创建导出目录失败", r.error()));
  // libzip writes the archive to a temporary beside the target and renames it when done;
  // the note lets the next start remove that temporary if this run is killed first.
  struct Note {
    std::string path;
    ~Note() { detail::endExport(path); }
  } note{detail::beginExport(user_root, target)};
  int err = 0;
  zip_t* za = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    Error cause(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return fail(wrapped("创建导出文件失败", cause));
  }
  Writer w(za);
  auto body = [&]() -> Result<void> {
    auto manifest = json::marshal_indent(Manifest{d->ID, d->Name, d->Canvas.Width, d->Canvas.Height, 1}, "", "  ");
    if (!manifest) return fail(wrapped("序列化清单失败", manifest.error()));
    if (auto r = w.add_bytes("manifest.json", *manifest); !r) return r;
    if (auto r = w.add_file(d->ID + ".html", d->Entry); !r) return r;
    std::string dir = filepath::dir(d->Entry);
    std::string meta = filepath::join({dir, d->ID + ".meta.json"});
    if (is_file(meta))
      if (auto r = w.add_file(d->ID + ".meta.json", meta); !r) return r;
    if (!d->Preview.empty() && is_file(d->Preview))
      if (auto r = w.add_file(d->ID + ".preview" + lowerExt(d->Preview), d->Preview); !r) return r;
    std::string assets = AssetDir(dir, d->ID);
    std::error_code ec;
    if (fs::is_directory(assets, ec)) {
      for (auto it = fs::recursive_directory_iterator(assets, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->is_directory()) continue;
        std::string rel = slashes(fs::relative(it->path(), assets).string());
        if (auto r = w.add_file("assets/" + d->ID + "/" + rel, it->path().string()); !r) return r;
      }
      if (ec) return fail(wrapped("打包模板资源失败", Error(ec.message())));
    }
    return {};
  };
  auto r = body();
  if (!r) {
    zip_discard(za);
    return r;
  }
  if (zip_close(za) != 0) {
    Error cause = zip_error(za);
    zip_discard(za);
    return fail(wrapped("写入模板包失败", cause));
  }
  return {};
}

namespace {

Result<ImportedTemplate> unpack(const std::string& package, const std::string& user_root) {
  int err = 0;
  zip_t* za = zip_open(package.c_str(), ZIP_RDONLY, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    Error cause(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return fail(wrapped("打开模板包失败", cause));
  }
  struct Closer {
    zip_t* za;
    ~Closer() { zip_discard(za); }
  } closer{za};

  zip_int64_t count = zip_get_num_entries(za, 0);
  struct Member {
    std::string name;  // slash-converted
    uint64_t size = 0;
    bool dir = false;
  };
  std::vector<Member> members;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, zip_uint64_t(i), 0, &st) != 0 || !st.name) {
      members.push_back({"", 0, true});
      continue;
    }
    std::string n = slashes(st.name);
    members.push_back({n, (st.valid & ZIP_STAT_SIZE) ? uint64_t(st.size) : 0, n.ends_with("/")});
  }

  Manifest m;
  bool have_manifest = false;
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].name != "manifest.json") continue;
    auto text = read_member(za, i, kPackageLimit);
    if (!text) return fail(text.error());
    if (auto r = json::unmarshal(*text, m); !r) return fail(json_failure("模板清单解析失败", r.error()));
    have_manifest = true;
    break;
  }
  if (!have_manifest) return fail(Error("模板包缺少 manifest.json"));
  // The id is checked as it is used: the trimmed text names the files.
  m.ID = std::string(utf8::trim_space(m.ID));
  if (auto r = ValidateID(m.ID); !r) return fail(r.error());
  // The canvas folder's name must read back as this size (2 to 5 digits each), or the
  // template would be written where no scan finds it.
  if (!ParseCanvasDirName(std::to_string(m.Width) + "x" + std::to_string(m.Height)))
    return fail(Error("模板包缺少有效的画布尺寸"));

  std::string dir = CanvasDir(user_root, m.Width, m.Height);
  std::string id = UniqueID(user_root, dir, m.ID);
  // The folders this import makes (the user root, a new size's canvas folder) go again when
  // it fails. The canvas folder is made only when the template moves in, so that a killed
  // import does not leave it empty either.
  MadeFolders made;
  if (auto r = made.make(user_root); !r) return fail(wrapped("创建模板目录失败", r.error()));

  std::optional<size_t> entry;
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& mem = members[i];
    if (mem.dir || mem.name.find('/') != std::string::npos) continue;
    std::string ext = lowerExt(mem.name);
    if (ext != ".html" && ext != ".htm") continue;
    if (mem.name == m.ID + ".html") {
      entry = i;
      break;
    }
    if (!entry) entry = i;
  }
  if (!entry) return fail(Error("模板包缺少入口 HTML"));

  // Everything is unpacked into a staging folder beside the canvas folders and moved into
  // place only when every member passed: a refused, broken or interrupted import leaves
  // nothing under a template's names (the staging folder goes now, or at the next start).
  auto stage = detail::makeImportStage(user_root);
  if (!stage) return fail(wrapped("创建模板暂存目录失败", stage.error()));
  struct StageCleanup {
    std::string path;
    ~StageCleanup() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
  } cleanup{*stage};

  auto html = read_member(za, *entry, kPackageLimit);
  if (!html) return fail(html.error());
  replace_all(*html, "assets/" + m.ID + "/", "assets/" + id + "/");
  if (auto r = filepath::write_file(filepath::join({*stage, id + ".html"}), *html, 0644); !r)
    return fail(wrapped("写入模板 HTML 失败", r.error()));

  // Declared sizes are checked before anything is read; the bytes actually written are
  // counted too, since a member's declared size may understate what it unpacks to.
  uint64_t declared = 0, written = html->size();
  for (size_t i = 0; i < members.size(); ++i) {
    const Member& mem = members[i];
    if (mem.name == "manifest.json" || mem.dir) continue;
    // Quoted with its control characters escaped: the name may hold a line break.
    if (!safeArchivePath(mem.name)) return fail(Error("模板包含非法路径: " + quote(mem.name)));
    if (!accepted_ext(lowerExt(mem.name))) continue;
    declared += mem.size;
    if (declared > kPackageLimit) return fail(too_big());
    bool top = mem.name.find('/') == std::string::npos;
    std::string target;
    std::string data;
    if (top && mem.name.ends_with(".meta.json")) {
      auto raw = read_member(za, i, kPackageLimit);
      if (!raw) return fail(raw.error());
      auto v = json::parse(*raw);
      if (!v || !v->is_object())
        return fail(json_failure("模板 meta 解析失败", v ? Error("不是 JSON 对象") : v.error()));
      v->set("id", id);
      if (const json::Value* p = v->find("preview"); p && p->is_string())
        v->set("preview", id + ".preview" + lowerExt(p->as_string()));
      auto enc = json::marshal_indent(*v, "", "  ");
      if (!enc) return fail(wrapped("序列化模板 meta 失败", enc.error()));
      written += enc->size() + 1;
      if (written > kPackageLimit) return fail(too_big());
      if (auto r = filepath::write_file(filepath::join({*stage, id + ".meta.json"}), *enc + "\n", 0644); !r)
        return fail(wrapped("写入模板 meta 失败", r.error()));
      continue;
    }
    if (top && mem.name.find(".preview.") != std::string::npos) {
      target = filepath::join({*stage, id + ".preview" + lowerExt(mem.name)});
    } else if (mem.name.starts_with("assets/")) {
      std::string rest = mem.name.substr(7);
      if (rest.starts_with(m.ID + "/")) rest = rest.substr(m.ID.size() + 1);
      target = filepath::join({AssetDir(*stage, id), rest});
    } else {
      continue;
    }
    uint64_t allowance = kPackageLimit - std::min(written, kPackageLimit);
    auto bytes = read_member(za, i, allowance);
    if (!bytes) return fail(bytes.error());
    written += bytes->size();
    if (auto r = filepath::mkdir_all(filepath::dir(target), 0755); !r)
      return fail(wrapped("创建模板资源目录失败", r.error()));
    if (auto r = filepath::write_file(target, *bytes, 0644); !r) return fail(wrapped("写入模板资源失败", r.error()));
  }
  if (auto r = made.make(dir); !r) return fail(wrapped("创建模板目录失败", r.error()));
  if (auto r = detail::commitImportStage(*stage, dir, id); !r) return fail(wrapped("安装模板失败", r.error()));
  made.keep();
  return ImportedTemplate{id, m.Name, m.Width, m.Height};
}

}  // namespace

Result<ImportedTemplate> ImportTemplate(const std::string& package, const std::string& user_root) {
  auto imported = unpack(package, user_root);
  // A full disk is told in the user's terms: which folder could not be written.
  if (!imported) return fail(syserr::reword_disk_full(imported.error(), user_root));
  return imported;
}

}  // namespace corvanta::post::tpl
