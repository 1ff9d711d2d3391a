/*
 * Resolves a reference in two stages: a remote URL that still answers is returned as it is,
 * otherwise the local file behind the reference is looked up in upload_cache and uploaded only
 * when no live URL is known for its path or content. StripAssetURL must run before the path
 * checks, because a site-relative local-file URL also starts with a slash. Resolver holds the
 * decisions, Repo the SQL, and rows whose URL is found dead are deleted on the way. The
 * process-wide resolvers share one set of rows and fetch the uploader from a locked slot at each
 * upload.
 */
#include "internal/assetref/assetref.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "internal/localasset/fsutil.h"
#include "internal/localasset/manager.h"
#include "internal/mediaserver/mediaserver.h"
#include "platform/http/http.h"

namespace corvanta::assetref {

namespace fsutil = localasset::fsutil;

namespace {

constexpr int64_t kVerifiedFor = 6 * 3600;  // a confirmed URL is trusted this long without a probe

int64_t now_unix() { return static_cast<int64_t>(std::time(nullptr)); }

// local_path is the primary key, so a path has at most one row, and the upsert in Repo::Save
// relies on that constraint. Several paths may still share a checksum or a URL, which is why those
// two have plain indexes.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS upload_cache (
  local_path TEXT NOT NULL PRIMARY KEY,
  remote_url TEXT NOT NULL DEFAULT '',
  checksum TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  mod_time INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL DEFAULT '',
  uploaded_at INTEGER NOT NULL,
  verified_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_upload_cache_checksum ON upload_cache(checksum);
CREATE INDEX IF NOT EXISTS idx_upload_cache_url ON upload_cache(remote_url);
)sql";

// The uploader slot: the resolver reads it at every upload, so an uploader installed after
// the resolver was built takes effect at once.
struct Slot {
  // Held shared to copy the pointer and exclusively to replace it.
  std::shared_mutex mu;
  std::shared_ptr<Uploader> uploader;
};
Slot& slot() {
  // Allocated once and never deleted, so the slot stays usable even while other statics are being
  // destroyed at exit.
  static auto* s = new Slot();
  return *s;
}

class lazyUploader : public Uploader {
 public:
  Result<std::string> Upload(const std::string& path) override {
    std::shared_ptr<Uploader> u;
    {
      // The lock covers only the copy of the pointer. A long upload therefore does not block
      // SetUploader, and the copy keeps a replaced uploader alive until its upload returns.
      std::shared_lock lk(slot().mu);
      u = slot().uploader;
    }
    if (!u) return fail(Error("上传服务未就绪"));
    return u->Upload(path);
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Recognising references

bool IsRemoteURL(std::string_view s) {
  s = utf8::trim_space(s);
  return s.starts_with("http://") || s.starts_with("https://");
}

bool IsLocalPath(std::string_view s) {
  s = utf8::trim_space(s);
  if (s.empty() || IsRemoteURL(s)) return false;
  // A drive letter needs a colon and a separator after it: "C:/a" passes, while "C:a" and "1:/x"
  // do not.
  if (s.size() >= 3 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) && s[1] == ':' &&
      (s[2] == '\\' || s[2] == '/'))
    return true;
  // The first form is a UNC path (two backslashes), the second an absolute POSIX path.
  // "/localassets?file=…" passes the second test too, so callers strip such URLs first.
  return s.starts_with("\\\\") || s.starts_with("/");
}

namespace {

// The query of a local-file URL of this run: site-relative ("/localassets?file=…", the UI's
// form while the media server is down) or on 127.0.0.1 at the media server's or the UI's
// port. The same path on any other host names a file on that host, never one of ours.
std::optional<std::string_view> ownLocalAssetQuery(std::string_view s) {
  static constexpr std::string_view marker = "/localassets?";
  if (s.starts_with(marker)) return s.substr(marker.size());
  if (!s.starts_with("http://")) return std::nullopt;
  size_t slash = s.find('/', std::string_view("http://").size());
  if (slash == std::string_view::npos || !s.substr(slash).starts_with(marker)) return std::nullopt;
  if (!s.starts_with("http://127.0.0.1:") || !mediaserver::IsLocalFileOrigin(s.substr(0, slash))) return std::nullopt;
  // The result is a view into s and lives only as long as the caller's text.
  return s.substr(slash + marker.size());
}

}  // namespace

// Falls back to the trimmed input whenever the query cannot be read in full or names no file, so
// callers can detect a local-file URL by comparing the result with their trimmed text.
std::string StripAssetURL(std::string_view in) {
  std::string_view s = utf8::trim_space(in);
  std::optional<std::string_view> own = ownLocalAssetQuery(s);
  if (!own) return std::string(s);
  std::string_view query = *own;
  std::optional<std::string> file;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // Without the npos test, amp + 1 would wrap to 0 and the last part would be parsed again
    // forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) return std::string(s);  // invalid semicolon separator
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Without "=", substr(0, npos) takes the whole part as the key and the value is empty. The
    // flag makes "+" a space: "%2Fhome%2Fa+b.mp4" gives "/home/a b.mp4".
    auto key = httpcommon::percent_decode(part.substr(0, eq), true);
    auto value =
        httpcommon::percent_decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    // A broken escape in any part rejects the whole query, even when file was already found; that
    // is why the loop does not stop at the first file.
    if (!key || !value) return std::string(s);
    // The first file wins: "file=%2Fa.png&file=%2Fb.png" gives "/a.png".
    if (*key == "file" && !file) file = std::move(*value);
  }
  if (file && !file->empty()) return *file;
  return std::string(s);
}

std::string KindOf(std::string_view path) {
  std::string ext = fsutil::ext_any_sep(path);
  // The table has lower-case keys, so ".PNG" must be folded before the lookup. An extension not
  // listed, or none, gives an empty kind.
  for (auto& c : ext) c = ascii::lower(c);
  static const std::map<std::string, std::string> kinds = {
      {".png", "image"},  {".bmp", "image"},  {".jpg", "image"},  {".jpeg", "image"}, {".gif", "image"},
      {".webp", "image"}, {".mp4", "video"},  {".mov", "video"},  {".avi", "video"},  {".wmv", "video"},
      {".mkv", "video"},  {".webm", "video"}, {".mp3", "audio"},  {".wav", "audio"},  {".aac", "audio"},
      {".m4a", "audio"},  {".ogg", "audio"},  {".opus", "audio"}, {".flac", "audio"}};
  auto it = kinds.find(ext);
  return it == kinds.end() ? std::string() : it->second;
}

// ---------------------------------------------------------------------------------------
// Table access

Result<void> EnsureSchema(const std::shared_ptr<store::DB>& db) {
  if (!db || !db->SQL()) return fail(Error("数据库未初始化"));
  auto s = db->SQL()->session();
  if (!s) return fail(errorf("初始化上传映射表失败: %w", s.error()));
  // Each statement is IF NOT EXISTS, so running the script on a database that already has the
  // table changes nothing.
  if (auto r = s->exec_script(kSchema); !r) return fail(errorf("初始化上传映射表失败: %w", r.error()));
  // No column has been added to upload_cache since it was made.
  return store::ApplyColumnMigrations(*s, {});
}

// column is pasted into the SQL text and must be a fixed column name, as in the three callers;
// only value is bound. With several matches LIMIT 1 has no ORDER BY, so which row comes back is
// not defined. No match is an empty optional, not an error.
Result<std::optional<Entry>> Repo::findOne(const char* column, const std::string& value) {
  auto s = db_->SQL()->session();
  if (!s) return fail(errorf("查询上传映射失败: %w", s.error()));
  auto st = s->query(std::string("SELECT checksum, remote_url, local_path, size_bytes, mod_time, kind, uploaded_at, "
                                 "verified_at FROM upload_cache WHERE ") +
                         column + " = ? LIMIT 1",
                     value);
  if (!st) return fail(errorf("查询上传映射失败: %w", st.error()));
  auto row = st->step();
  if (!row) return fail(errorf("查询上传映射失败: %w", row.error()));
  if (!*row) return std::optional<Entry>();
  // The column numbers follow the SELECT list, which in turn follows the member order of Entry;
  // change all three together.
  return std::optional<Entry>(Entry{st->text(0), st->text(1), st->text(2), st->int64(3), st->int64(4), st->text(5),
                                    st->int64(6), st->int64(7)});
}

Result<std::optional<Entry>> Repo::FindByPath(const std::string& path) { return findOne("local_path", path); }
Result<std::optional<Entry>> Repo::FindByURL(const std::string& url) { return findOne("remote_url", url); }
Result<std::optional<Entry>> Repo::FindByChecksum(const std::string& checksum) {
  // Rows without a recorded digest would all match an empty checksum and pass for the same
  // content.
  if (checksum.empty()) return std::optional<Entry>();
  return findOne("checksum", checksum);
}

// Inserts or overwrites the row of e.LocalPath. Only UploadedAt is filled in when 0; a VerifiedAt
// of 0 is stored as it is and makes the next remoteAlive probe the URL.
Result<void> Repo::Save(Entry e) {
  if (e.UploadedAt == 0) e.UploadedAt = now_unix();
  auto n = db_->SQL()->exec(
      "INSERT INTO upload_cache (local_path, remote_url, checksum, size_bytes, mod_time, kind, uploaded_at, "
      "verified_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(local_path) DO UPDATE SET "
      "remote_url = excluded.remote_url, checksum = excluded.checksum, size_bytes = excluded.size_bytes, "
      "mod_time = excluded.mod_time, kind = excluded.kind, uploaded_at = excluded.uploaded_at, "
      "verified_at = excluded.verified_at",
      e.LocalPath, e.RemoteURL, e.Checksum, e.SizeBytes, e.ModTime, e.Kind, e.UploadedAt, e.VerifiedAt);
  if (!n) return fail(errorf("保存上传映射失败: %w", n.error()));
  return {};
}

// A URL without a row updates nothing and still succeeds, so a caller's own remote URL that was
// never uploaded here is probed at each resolution.
Result<void> Repo::MarkVerified(const std::string& url, int64_t at) {
  auto n = db_->SQL()->exec("UPDATE upload_cache SET verified_at = ? WHERE remote_url = ?", at, url);
  if (!n) return fail(errorf("更新探活时间失败: %w", n.error()));
  return {};
}

// Deletes by URL, so each path mapped to it loses its row and has to go through hashing again.
Result<void> Repo::Invalidate(const std::string& url) {
  auto n = db_->SQL()->exec("DELETE FROM upload_cache WHERE remote_url = ?", url);
  if (!n) return fail(errorf("清理失效映射失败: %w", n.error()));
  return {};
}

// ---------------------------------------------------------------------------------------
// Resolution

Resolver::Resolver(Repo repo, std::shared_ptr<Uploader> uploader, std::shared_ptr<http::Client> probe)
    : repo_(std::move(repo)), uploader_(std::move(uploader)), http_(std::move(probe)) {
  if (!http_) http_ = std::make_shared<http::Client>(http::ClientOptions{std::chrono::seconds(5), {}});
}

Result<std::string> Resolver::EnsureRemote(const std::string& local_path, const std::string& remote_url) {
  // Stripped here so that local_path may also be a local-file URL. A remote URL in this argument
  // is not accepted and ends in the unrecognised-address error below.
  std::string local = StripAssetURL(utf8::trim_space(local_path));
  std::string remote(utf8::trim_space(remote_url));
  // Not a remote URL, or a loopback media URL naming a local file (which no server outside
  // this machine can fetch): the caller passed a local reference in its place.
  if (!remote.empty() && (!IsRemoteURL(remote) || StripAssetURL(remote) != remote)) {
    // An explicit local path takes precedence. With an empty one, "/localassets?file=%2Fa.png" as
    // remote_url becomes the local path "/a.png".
    if (local.empty()) local = StripAssetURL(remote);
    remote.clear();
  }
  if (!remote.empty() && remoteAlive(remote)) return remote;
  if (!local.empty()) {
    if (IsLocalPath(local)) return uploadCached(local);
    return fail(sprintf("无法识别的资源地址: %s", local));
  }
  // remote is still set here only if the probe found it dead, which separates an expired URL from
  // an empty reference.
  if (!remote.empty()) return fail(sprintf("云端地址 %s 已失效，且没有本地文件可重新上传", remote));
  return fail(Error("资源地址为空"));
}

Result<std::vector<std::string>> Resolver::EnsureRemoteBatch(const std::vector<std::string>& refs) {
  std::vector<std::string> out;
  out.reserve(refs.size());
  for (size_t i = 0; i < refs.size(); ++i) {
    // Passing the reference as remote_url accepts local paths too, since EnsureRemote moves
    // anything that is not a remote URL to the local side.
    auto url = EnsureRemote("", refs[i]);
    // The first failure ends the batch and names a 1-based position: index 1 is reported as 2.
    // Uploads made before it keep their rows, so a retry can reuse them.
    if (!url) return fail(errorf("第 %d 个资源处理失败: %w", int(i + 1), url.error()));
    out.push_back(std::move(*url));
  }
  return out;
}

Result<std::string> Resolver::uploadCached(const std::string& path) {
  // Size and modification time are taken before the content is read and are the values saved with
  // the row.
  auto fi = fsutil::stat(path);
  if (!fi) return fail(errorf("读取本地文件信息失败: %w", fi.error()));
  if (fi->is_dir) return fail(Error("选中的是目录，不是文件"));

  // The same path, unchanged since its upload.
  if (auto row = repo_.FindByPath(path); row && *row) {
    const Entry& e = **row;
    // The cheap comparisons come first because remoteAlive may go to the network. If it finds the
    // URL dead it deletes the row, so the checksum lookup below does not meet it again.
    if (e.SizeBytes == fi->size && e.ModTime == fi->mtime && !e.RemoteURL.empty() && remoteAlive(e.RemoteURL))
      return e.RemoteURL;
  }

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errorf("打开本地文件失败: %w", syserr::path_error("open", path, errno)));
  fsutil::Sha256 digest;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read error is saved first.
      int err = errno;
      ::close(fd);
      return fail(errorf("计算文件摘要失败: %w", syserr::path_error("read", path, err)));
    }
    if (n == 0) break;
    digest.update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  std::string checksum = digest.hex();

  // The same content under another path (or this path touched) was uploaded already.
  if (auto row = repo_.FindByChecksum(checksum); row && *row) {
    if (!(*row)->RemoteURL.empty() && remoteAlive((*row)->RemoteURL)) return (*row)->RemoteURL;
  }

  auto url = uploader_->Upload(path);
  if (!url) return fail(url.error());
  // One timestamp serves as upload and verification time: a fresh upload counts as alive for six
  // hours without a probe. The result of Save is dropped because the URL is valid anyway; a lost
  // row only means the file is not remembered.
  int64_t now = now_unix();
  (void)repo_.Save(Entry{checksum, *url, path, fi->size, fi->mtime, KindOf(path), now, now});
  return *url;
}

Result<bool> Resolver::probe(const std::string& url) {
  auto head = http_->Head(Context::background(), url);
  if (!head) return fail(errorf("探活请求失败: %w", head.error()));
  // Only 405 and 501 say that the method, not the resource, was refused. Any other status is
  // final: 204 is alive, 404 is dead.
  if (head->status != 405 && head->status != 501) return head->status >= 200 && head->status < 400;
  // HEAD refused: one byte by GET. The answer's status is all that is wanted, so the body
  // is not read (a server that ignores the range would send the whole file).
  http::Request req;
  req.url = url;
  req.headers.set("Range", "bytes=0-0");
  int status = 0;
  // Returned from the header callback to end the transfer as soon as the status is known.
  static const Error stop = Error::sentinel("status seen");
  auto r = http_->Stream(
      req,
      [&](const http::Response& resp) -> Result<void> {
        status = resp.status;
        return fail(stop);
      },
      [](std::string_view) -> Result<void> { return {}; });
  // The status is tested before r, because stopping on purpose also leaves an error in r. Only a
  // status still at 0 makes that error a real failure.
  if (status == 0) {
    if (!r) return fail(errorf("探活请求失败: %w", r.error()));
    status = r->status;
  }
  return status >= 200 && status < 400;
}

// Has side effects on the table: a dead URL loses its rows and a live one gets a new verification
// time.
bool Resolver::remoteAlive(const std::string& url) {
  if (auto row = repo_.FindByURL(url); row && *row) {
    int64_t v = (*row)->VerifiedAt;
    // A check 5 hours (18000 s) old is accepted, one 21600 s old is probed again.
    if (v > 0 && now_unix() - v < kVerifiedFor) return true;
  }
  auto alive = probe(url);
  if (!alive) return true;  // an offline moment never deletes mappings
  if (!*alive) {
    (void)repo_.Invalidate(url);
    return false;
  }
  (void)repo_.MarkVerified(url, now_unix());
  return true;
}

// ---------------------------------------------------------------------------------------
// The process-wide resolver

namespace {

struct SharedState {
  std::once_flag once;
  std::shared_ptr<Resolver> resolver;
  std::optional<Error> err;
};
SharedState& shared_state() {
  static auto* s = new SharedState();
  return *s;
}

}  // namespace

Result<std::shared_ptr<Resolver>> Shared() {
  auto& s = shared_state();
  // call_once makes the writes of the first caller visible to the others, so err and resolver are
  // read below without a lock. A failure is not retried: later calls return the same error.
  std::call_once(s.once, [&] {
    auto db = localasset::SharedDB();
    if (!db) {
      s.err = db.error();
      return;
    }
    if (auto r = EnsureSchema(*db); !r) {
      s.err = r.error();
      return;
    }
    // The lazy uploader lets the resolver be built before SetUploader was called; until then an
    // upload fails, while cached URLs still resolve.
    s.resolver = std::make_shared<Resolver>(Repo(*db), std::make_shared<lazyUploader>());
  });
  if (s.err) return fail(*s.err);
  return s.resolver;
}

void SetUploader(std::shared_ptr<Uploader> uploader) {
  // Takes effect for the next upload of both process-wide resolvers, as both read this slot. A
  // null pointer uninstalls the uploader.
  std::unique_lock lk(slot().mu);
  slot().uploader = std::move(uploader);
}

Result<std::string> EnsureRemote(const std::string& local_path, const std::string& remote_url) {
  auto r = Shared();
  if (!r) return fail(r.error());
  return (*r)->EnsureRemote(local_path, remote_url);
}

Result<std::vector<std::string>> EnsureRemoteBatch(const std::vector<std::string>& refs) {
  auto r = Shared();
  if (!r) return fail(r.error());
  return (*r)->EnsureRemoteBatch(refs);
}

std::shared_ptr<http::Client> PublicProbe() {
  static const auto client = [] {
    http::TransportOptions t;
    t.allow_address = http::public_address;
    // Through a proxy the connection would go to the proxy's address, and the address filter would
    // not see the target's.
    t.proxy = http::ProxyMode::None;
    return std::make_shared<http::Client>(
        http::ClientOptions{std::chrono::seconds(5), std::make_shared<http::Transport>(t)});
  }();
  return client;
}

Result<std::string> EnsureRemotePublic(const std::string& local_path, const std::string& remote_url) {
  static std::once_flag once;
  static std::shared_ptr<Resolver> resolver;
  static std::optional<Error> err;
  // Built once, like Shared(), and an error from there is kept as well. The copied Repo points at
  // the same database, so a verification recorded through either resolver spares the other its
  // probe for six hours.
  std::call_once(once, [] {
    auto shared = Shared();
    if (!shared) {
      err = shared.error();
      return;
    }
    // The same mapping rows and uploads; only the probes differ.
    resolver = std::make_shared<Resolver>((*shared)->repo(), std::make_shared<lazyUploader>(), PublicProbe());
  });
  if (err) return fail(*err);
  return resolver->EnsureRemote(local_path, remote_url);
}

}  // namespace corvanta::assetref
