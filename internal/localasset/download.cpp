// Downloads of generation results into the kinds' folders: streamed to a ".part" file with
// the digest computed on the way, flushed to disk, then moved to the fixed name.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "base/ascii.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/guard.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "internal/localasset/fsutil.h"
#include "internal/localasset/manager.h"
#include "internal/mediaserver/extensions.h"
#include "platform/http/http.h"
#include "platform/httpcommon/httpcommon.h"

namespace corvanta::localasset {

namespace {

// The decoded path of a URL, or nullopt when the URL does not parse.
std::optional<std::string> url_path(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  if (size_t h = url.find('#'); h != std::string_view::npos) url = url.substr(0, h);
  if (size_t q = url.find('?'); q != std::string_view::npos) url = url.substr(0, q);
  size_t colon = url.find(':');
  size_t slash = url.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    if (colon == 0) return std::nullopt;  // "missing protocol scheme"
    url = url.substr(colon + 1);
    if (url.starts_with("//")) {
      size_t p = url.find('/', 2);
      url = p == std::string_view::npos ? std::string_view() : url.substr(p);
    }
  }
  return httpcommon::percent_decode(url, false);  // nullopt: "invalid URL escape"
}

bool token_char(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// The media type of a Content-Type value (lower case, no parameters), or empty when it
// does not parse.
std::string media_type(std::string_view ct) {
  size_t semi = ct.find(';');
  std::string_view mt = utf8::trim_space(ct.substr(0, semi));
  size_t slash = mt.find('/');
  if (mt.empty() || slash == std::string_view::npos || slash == 0 || slash + 1 == mt.size()) return {};
  for (size_t i = 0; i < mt.size(); ++i)
    if (i != slash && !token_char(mt[i])) return {};
  return ascii::to_lower(mt);
}

// A temporary file that is closed and removed on every way out unless it was moved; either
// way its owner forgets it.
struct PartFile {
  int fd = -1;
  std::string path;
  bool moved = false;
  std::function<void(const std::string&)> release;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty() && !moved) ::unlink(path.c_str());
    if (!path.empty() && release) release(path);
  }
};

}  // namespace

std::string resolveExt(const std::string& url, const std::string& content_type, const std::string& kind) {
  if (auto path = url_path(url)) {
    std::string ext;
    for (size_t i = path->size(); i-- > 0;) {
      if ((*path)[i] == '/') break;
      if ((*path)[i] == '.') {
        ext = ascii::to_lower(path->substr(i));
        break;
      }
    }
    const auto& served = mediaserver::RouteExtensions();
    if (!ext.empty() && std::ranges::find(served, ext) != served.end()) return ext;
  }
  static const std::map<std::string, std::string> by_mime = {
      {"image/jpeg", ".jpg"},      {"image/png", ".png"},     {"image/webp", ".webp"}, {"image/gif", ".gif"},
      {"image/bmp", ".bmp"},       {"image/svg+xml", ".svg"}, {"video/mp4", ".mp4"},   {"video/webm", ".webm"},
      {"video/quicktime", ".mov"}, {"audio/mpeg", ".mp3"},    {"audio/wav", ".wav"},   {"audio/x-wav", ".wav"},
      {"audio/mp4", ".m4a"},       {"audio/aac", ".aac"},     {"audio/ogg", ".ogg"},   {"audio/flac", ".flac"}};
  if (std::string mt = media_type(content_type); !mt.empty()) {
    if (auto it = by_mime.find(mt); it != by_mime.end()) return it->second;
  }
  static const std::map<std::string, std::string> by_kind = {
      {"image", ".png"}, {"video", ".mp4"}, {"audio", ".mp3"}, {"music", ".mp3"}};
  if (auto it = by_kind.find(kind); it != by_kind.end()) return it->second;
  return ".bin";
}

Expected<downloadResult> Manager::download(const Context& ctx, const std::string& url, const std::string& folder,
                                           const std::string& base, const std::string& kind) {
  if (auto r = filepath::mkdir_all(folder, 0755); !r) return fail(errorf("创建落盘目录失败: %w", r.error()));
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return fail(
          errorf("创建下载请求失败: %w", Error(sprintf("parse %q: net/url: invalid control character in URL", url))));

  http::Request req;
  req.method = "GET";
  req.url = url;
  req.ctx = ctx;

  PartFile part;
  std::string final_path;
  fsutil::Sha256 digest;
  int64_t written = 0;
  int bad_status = 0;
  bool head_seen = false;
  std::optional<Error> own;  // a failure of ours, worded already

  auto on_head = [&](const http::Response& resp) -> corvanta::Result<void> {
    head_seen = true;
    if (resp.status < 200 || resp.status > 299) {
      bad_status = resp.status;
      return fail(sprintf("下载失败: HTTP %d", resp.status));
    }
    std::string ext = resolveExt(url, resp.headers.get("Content-Type"), kind);
    final_path = filepath::join({folder, base + ext});
    std::string tmpl;
    int fd = createPart(folder, base, tmpl);
    if (fd < 0) {
      own = errorf("创建临时文件失败: %w", syserr::path_error("open", tmpl, errno));
      return fail(*own);
    }
    part.fd = fd;
    part.path = tmpl;
    part.release = [this](const std::string& p) { releasePart(p); };
    return {};
  };
  auto on_data = [&](std::string_view chunk) -> corvanta::Result<void> {
    if (auto r = filepath::write_all(part.fd, chunk, part.path); !r) {
      own = errorf("写入本地文件失败: %w", r.error());
      return fail(*own);
    }
    digest.update(chunk);
    written += static_cast<int64_t>(chunk.size());
    return {};
  };

  auto resp = opts_.http->Stream(req, on_head, on_data);
  if (bad_status) return fail(sprintf("下载失败: HTTP %d", bad_status));
  if (own) return fail(*own);
  if (!resp) {
    // Before the answer arrived the request failed; after it, reading the body did.
    if (head_seen) return fail(errorf("写入本地文件失败: %w", resp.error()));
    return fail(errorf("下载失败: %w", resp.error()));
  }
  if (written == 0) return fail(Error("下载内容为空"));
  if (::fsync(part.fd) != 0) return fail(errorf("落盘失败: %w", syserr::path_error("sync", part.path, errno)));
  int fd = part.fd;
  part.fd = -1;
  if (::close(fd) != 0) return fail(errorf("关闭临时文件失败: %w", syserr::path_error("close", part.path, errno)));
  // rename(2) replaces an earlier copy atomically: readers see the old file or the new one.
  if (::rename(part.path.c_str(), final_path.c_str()) != 0)
    return fail(errorf("重命名文件失败: %w", syserr::link_error("rename", part.path, final_path, errno)));
  part.moved = true;
  // The new name itself survives a crash only once the folder is flushed too.
  if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return downloadResult{final_path, digest.hex(), written};
}

int Manager::createPart(const std::string& folder, const std::string& base, std::string& path) {
  path = filepath::join({folder, base + ".XXXXXX.part"});
  // Created and recorded under one lock: the self-check never sees it unowned.
  std::lock_guard lk(partsMu_);
  int fd = ::mkstemps(path.data(), 5);
  if (fd >= 0) parts_.insert(path);
  return fd;
}

void Manager::releasePart(const std::string& path) {
  std::lock_guard lk(partsMu_);
  parts_.erase(path);
}

Expected<void> Manager::fetch(const Context& ctx, const Entry& entry) {
  std::string url(utf8::trim_space(entry.RemoteURL));
  if (url.empty()) return fail(Error("远程地址为空"));
  auto claimed = db_->ClaimDownload(entry.key());
  if (!claimed) return fail(claimed.error());
  if (!*claimed) return {};
  auto res = download(ctx, url, opts_.dirFor(entry.Kind), sprintf("%d_%d", entry.TaskID, entry.Seq), entry.Kind);
  if (!res) {
    (void)db_->MarkFailed(entry.key(), res.error().what());
    return fail(res.error());
  }
  if (auto r = db_->MarkReady(entry.key(), res->Path, res->Checksum, res->Size); !r) return fail(r.error());
  Entry done = entry;
  done.Status = store::kStatusReady;
  done.LocalPath = res->Path;
  done.Checksum = res->Checksum;
  done.SizeBytes = res->Size;
  // The rest (the earlier error text included) is the row as it was read before the download.
  notifyReady(done);
  return {};
}

// A fixed pool of workers takes queued rows; a large sync queues rows instead of starting
// a thread for each.
void Manager::Prefetch(const std::vector<Entry>& entries) {
  if (entries.empty()) return;
  std::lock_guard lk(qmu_);
  if (stopping_) return;
  for (const auto& e : entries) queue_.push_back(e);
  while (static_cast<int>(workers_.size()) < opts_.workers)
    workers_.push_back(guard::thread("localasset.prefetch", [this](std::stop_token st) { worker(st); }));
  qcv_.notify_all();
}

void Manager::worker(std::stop_token st) {
  for (;;) {
    Entry e;
    {
      std::unique_lock lk(qmu_);
      qcv_.wait(lk, [&] { return stopping_ || st.stop_requested() || !queue_.empty(); });
      if (stopping_ || st.stop_requested()) return;
      e = std::move(queue_.front());
      queue_.pop_front();
    }
    // A fault in one download ends that download only; the worker goes on.
    guard::run("localasset.prefetch", [&] { (void)fetch(life_.ctx, e); });
  }
}

void Manager::Shutdown() {
  std::vector<std::jthread> workers;
  {
    std::lock_guard lk(qmu_);
    stopping_ = true;
    queue_.clear();
    workers.swap(workers_);
  }
  life_.cancel();
  qcv_.notify_all();
  for (auto& t : workers) {
    t.request_stop();
    if (t.joinable() && t.get_id() != std::this_thread::get_id())
      t.join();
    else if (t.joinable())
      t.detach();
  }
}

}  // namespace corvanta::localasset
