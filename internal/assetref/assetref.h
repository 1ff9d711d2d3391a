// The upload mapping: turns whatever reference a caller holds (a local path, a loopback
// media URL naming a local file, or a remote URL that may have expired) into a remote URL
// that answers now, uploading each distinct content at most once. Uploads are remembered
// in the table upload_cache of the shared database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/store/db.h"

namespace corvanta::http {
class Client;
}

namespace corvanta::assetref {

// One upload_cache row.
struct Entry {
  std::string Checksum;
  std::string RemoteURL;
  std::string LocalPath;
  int64_t SizeBytes = 0;
  int64_t ModTime = 0;
  std::string Kind;
  int64_t UploadedAt = 0;
  int64_t VerifiedAt = 0;
};

// Moves a local file to the file server and returns its remote URL.
class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual Result<std::string> Upload(const std::string& path) = 0;
};

// Creates upload_cache and its indexes ("数据库未初始化" without a database).
Result<void> EnsureSchema(const std::shared_ptr<store::DB>& db);

class Repo {
 public:
  explicit Repo(std::shared_ptr<store::DB> db) : db_(std::move(db)) {}
  Result<std::optional<Entry>> FindByPath(const std::string& path);
  Result<std::optional<Entry>> FindByChecksum(const std::string& checksum);
  Result<std::optional<Entry>> FindByURL(const std::string& url);
  Result<void> Save(Entry e);
  Result<void> MarkVerified(const std::string& url, int64_t at);
  Result<void> Invalidate(const std::string& url);

 private:
  Result<std::optional<Entry>> findOne(const char* column, const std::string& value);
  std::shared_ptr<store::DB> db_;
};

class Resolver {
 public:
  // `probe` is the client of liveness probes (5 s for the whole exchange when empty).
  Resolver(Repo repo, std::shared_ptr<Uploader> uploader, std::shared_ptr<http::Client> probe = {});

  Result<std::string> EnsureRemote(const std::string& local_path, const std::string& remote_url);
  Result<std::vector<std::string>> EnsureRemoteBatch(const std::vector<std::string>& refs);

  Repo& repo() { return repo_; }

 private:
  Result<std::string> uploadCached(const std::string& path);
  bool remoteAlive(const std::string& url);
  // The probe's verdict, or an error when the probe could not be completed.
  Result<bool> probe(const std::string& url);

  Repo repo_;
  std::shared_ptr<Uploader> uploader_;
  std::shared_ptr<http::Client> http_;
};

// The process-wide resolver, built on first use over the shared database; the outcome of
// that first attempt is kept for the run.
Result<std::shared_ptr<Resolver>> Shared();
// Installs (or replaces) the uploader every resolution uploads through.
void SetUploader(std::shared_ptr<Uploader> uploader);

Result<std::string> EnsureRemote(const std::string& local_path, const std::string& remote_url);
Result<std::vector<std::string>> EnsureRemoteBatch(const std::vector<std::string>& refs);

// A client of liveness probes that connects to public addresses only (after name resolution
// and on redirects), for remote URLs that outside input such as a model's node data may name.
// A probe it refuses counts as inconclusive, so the URL is handed on unprobed.
std::shared_ptr<http::Client> PublicProbe();
// EnsureRemote of the process-wide mapping with its liveness probes through PublicProbe.
Result<std::string> EnsureRemotePublic(const std::string& local_path, const std::string& remote_url);

bool IsRemoteURL(std::string_view s);
bool IsLocalPath(std::string_view s);
// "image", "video", "audio" or empty, by the path's extension.
std::string KindOf(std::string_view path);
// The file named by a local-file URL of this run ("/localassets?file=…", or that route on
// 127.0.0.1 at the media server's or the UI's port; other query members such as the media
// token are ignored), else the trimmed text.
std::string StripAssetURL(std::string_view s);

}  // namespace corvanta::assetref
