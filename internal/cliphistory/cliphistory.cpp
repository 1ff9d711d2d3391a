/*
 * Stores named presets, with one JSON file for each kind in the history folder. Each operation
 * checks the kind first, since it becomes the file name, and then reads that file afresh. Save and
 * Delete alter the entries in memory and write the whole file back under a lock shared by the
 * process. The new file is synced under a temporary name and renamed over the old one, so List can
 * read without the lock and still see a complete file.
 */
#include "internal/cliphistory/cliphistory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/syserr.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "internal/config/config.h"

namespace corvanta::cliphistory {

namespace {

// Counted in characters, not bytes, so 40 Chinese characters fit although they take 120 bytes in
// UTF-8.
constexpr size_t kMaxName = 40;

// One lock for every store and kind: a save or delete holds it from its read of the file
// to the end of its write, so no two of them interleave. Listing does not take it.
std::mutex& write_mu() {
  static std::mutex mu;
  return mu;
}

// The file's form. Its own `kind` and `updated_at` are written, never read back.
struct File {
  std::string kind;
  std::string updated_at;
  // Optional, so a null in the list is read as an empty slot that read_kind can skip.
  std::vector<std::optional<Entry>> items;
};
inline auto json_fields(const File*) {
  return json::fields(json::field(&File::kind, "kind"), json::field(&File::updated_at, "updated_at"),
                      json::field(&File::items, "items"));
}

// No slash or dot gets through, so a kind cannot lead out of the history folder. "voice-2" passes;
// "2voice", "Voice" and "../x" do not.
bool valid_kind(std::string_view k) {
  if (k.empty() || k.size() > 32 || k[0] < 'a' || k[0] > 'z') return false;
  return std::all_of(k.begin(), k.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; });
}

Result<void> check_kind(const std::string& kind) {
  if (!valid_kind(kind)) return fail(errorf("非法配置类型: %q", kind));
  return {};
}

bool blank(std::string_view s) { return utf8::trim_space(s).empty(); }

// os.ReadFile; nullopt (no error) when the file does not exist.
Result<std::optional<std::string>> read_whole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A kind that was never saved has no file, and the callers treat that as an empty history.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(syserr::path_error("open", path, errno));
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(syserr::path_error("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

Result<std::vector<Entry>> read_kind(const std::string& path, const std::string& kind) {
  auto data = read_whole(path);
  if (!data) return fail(errorf("读取历史配置失败: %w", data.error()));
  std::vector<Entry> out;
  if (!*data) return out;
  File f;
  auto parsed = json::unmarshal(**data, f);
  if (!parsed) return fail(errorf("解析历史配置失败 %s: %w", path, parsed.error()));
  for (auto& item : f.items) {
    // Skipped entries are not an error, but they are missing from the next write, so a save or an
    // effective delete removes them from the file for good.
    if (!item || blank(item->id) || blank(item->name)) continue;
    if (item->form.is_null()) item->form = json::Value::object();
    // One form of the wrong type fails the whole read, which also stops Save and Delete before
    // they replace the file.
    if (!item->form.is_object())
      return fail(errorf("解析历史配置失败 %s: %w", path, Error("json: form of a preset is not an object")));
    // The kind that was asked for wins over the one stored in the entry.
    item->kind = kind;
    out.push_back(std::move(*item));
  }
  return out;
}

// Newest first; equal times by name, byte by byte; stable.
void sort_entries(std::vector<Entry>& v) {
  std::stable_sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) {
    // The stamps are compared as text, which matches time order as long as they share one UTC
    // offset.
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.name < b.name;
  });
}

// Writes the bytes to `tmp` and makes them durable before the rename puts them in place, so
// a crash leaves either the old file or the new one whole.
Result<void> write_synced(const std::string& tmp, std::string_view data) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(syserr::path_error("open", tmp, errno));
  auto w = filepath::write_all(fd, data, tmp);
  // The first error is the one kept: a failed write skips the sync, and a close error counts only
  // if nothing failed earlier. The descriptor is closed in every case.
  if (w && ::fsync(fd) != 0) w = fail(syserr::path_error("sync", tmp, errno));
  if (::close(fd) != 0 && w) w = fail(syserr::path_error("close", tmp, errno));
  return w;
}

// The caller must hold write_mu: the temporary name is fixed for each path, so two writers at once
// would overwrite each other's bytes.
Result<void> write_kind(const std::string& dir, const std::string& path, const std::string& kind,
                        std::vector<Entry> entries, std::chrono::system_clock::time_point now) {
  sort_entries(entries);
  File f{kind, timefmt::rfc3339(now), {}};
  for (auto& e : entries) f.items.emplace_back(std::move(e));
  auto text = json::marshal_indent(f, "", "  ");
  if (!text) return fail(errorf("序列化历史配置失败: %w", text.error()));
  if (auto r = filepath::mkdir_all(dir, 0755); !r) return fail(errorf("创建历史配置目录失败: %w", r.error()));
  std::string tmp = path + ".tmp";
  if (auto r = write_synced(tmp, *text); !r) {
    ::unlink(tmp.c_str());
    return fail(errorf("写入历史配置失败: %w", r.error()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(errorf("替换历史配置失败: %w", syserr::link_error("rename", tmp, path, err)));
  }
  return {};
}

std::string new_id(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The added second keeps the result from going negative for times before the epoch: -1 ns
  // becomes 999999999.
  int64_t within_second = ((ns % 1000000000) + 1000000000) % 1000000000;
  // The id is the milliseconds, a dash and the last three nanosecond digits, without padding:
  // 5.123456789 s after the epoch gives "5123-789".
  return sprintf("%d-%d", timefmt::unix_millis(t), within_second % 1000);
}

}  // namespace

// Without a fixed folder the configuration is asked on every call, so a changed setting applies
// from the next operation. With no configuration the result is empty.
std::string Service::dir() const {
  if (!dir_.empty()) return dir_;
  auto cfg = config::Get();
  return cfg ? cfg->Storage.HistoryDir : std::string();
}

Result<std::vector<Entry>> Service::List(const std::string& kind) {
  if (auto r = check_kind(kind); !r) return fail(r.error());
  auto entries = read_kind(filepath::join({dir(), kind + ".json"}), kind);
  if (!entries) return entries;
  // Sorted again on reading, so the order in the file does not matter.
  sort_entries(*entries);
  return entries;
}

Result<Entry> Service::Save(const std::string& kind, const std::string& name_in, const json::Value& form) {
  if (auto r = check_kind(kind); !r) return fail(r.error());
  std::string name(utf8::trim_space(name_in));
  // The cut can leave a space at the end, hence the second trim. It comes before the lookup so
  // that an overlong name matches the shortened one stored earlier.
  if (utf8::count(name) > kMaxName) name = std::string(utf8::trim_space(utf8::cut(name, kMaxName)));
  if (name.empty()) return fail(Error("配置名称不能为空"));
  if (form.is_null()) return fail(Error("配置内容不能为空"));
  if (!form.is_object()) return fail(Error("配置内容必须是对象"));

  std::lock_guard lk(write_mu());
  // Taken once, so the read and the write use the same folder even if the setting changes between
  // them.
  std::string folder = dir();
  std::string path = filepath::join({folder, kind + ".json"});
  auto entries = read_kind(path, kind);
  if (!entries) return fail(entries.error());
  auto saved_at = now_();
  std::string stamp = timefmt::rfc3339(saved_at);
  // Letter case is ignored: saving "Intro" when "intro" exists updates that entry and keeps its
  // id, but takes over the new spelling.
  auto it =
      std::find_if(entries->begin(), entries->end(), [&](const Entry& e) { return utf8::equal_fold(e.name, name); });
  if (it == entries->end()) {
    entries->push_back(Entry{new_id(now_()), name, kind, stamp, stamp, json::Value()});
    // Adding an entry may move the vector's storage, so the iterator is taken anew.
    it = entries->end() - 1;
  }
  it->name = name;
  it->form = form;
  it->updated_at = stamp;
  // Copied before the entries are moved into the write, after which `it` must not be used.
  Entry result = *it;
  if (auto r = write_kind(folder, path, kind, std::move(*entries), saved_at); !r) return fail(r.error());
  return result;
}

Result<bool> Service::Delete(const std::string& kind, const std::string& id_in) {
  if (auto r = check_kind(kind); !r) return fail(r.error());
  std::string id(utf8::trim_space(id_in));
  if (id.empty()) return fail(Error("配置 ID 不能为空"));

  std::lock_guard lk(write_mu());
  std::string folder = dir();
  std::string path = filepath::join({folder, kind + ".json"});
  auto entries = read_kind(path, kind);
  if (!entries) return fail(entries.error());
  size_t before = entries->size();
  // Ids are compared exactly, unlike names in Save.
  std::erase_if(*entries, [&](const Entry& e) { return e.id == id; });
  // An unknown id, or a kind without a file, gives false and leaves the disk untouched.
  if (entries->size() == before) return false;
  if (auto r = write_kind(folder, path, kind, std::move(*entries), now_()); !r) return fail(r.error());
  return true;
}

std::shared_ptr<Service> NewService() {
  // Stamps and new ids both come from this clock. Instances keep no entries between calls, and
  // write_mu orders the saves of all of them.
  return std::make_shared<Service>([] { return std::chrono::system_clock::now(); }, "");
}

}  // namespace corvanta::cliphistory
