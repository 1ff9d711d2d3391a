// The bound file upload service: native file picking by media kind, upload of a local file
// to a remote URL, resolution of references to live URLs, and a scratch cache of copied
// files under the working folder. Building it installs the uploader of the upload mapping.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/apiclient/client.h"
#include "internal/assetref/assetref.h"
#include "platform/shell/binding.h"
#include "platform/shell/frontend.h"

namespace corvanta::services::fileupload {

// This package's `Result` is a record, so the error-or-value type is named here.
template <class T = void>
using Expected = corvanta::Result<T>;

// The answer of Upload.
struct Result {
  std::string Name;
  std::string URL;
  std::string LocalPath;
  std::string Kind;
};
inline auto json_fields(const Result*) {
  return json::fields(json::field(&Result::Name, "name"), json::field(&Result::URL, "url"),
                      json::field(&Result::LocalPath, "local_path"), json::field(&Result::Kind, "kind"));
}

// Moves bytes to the maker's file server: an upload token, then the file itself.
class rawUploader : public assetref::Uploader {
 public:
  explicit rawUploader(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}
  Expected<std::string> Upload(const std::string& path) override;

 private:
  std::shared_ptr<apiclient::Client> client_;
};

class Service {
 public:
  // The application's open dialogs; set when the application starts.
  struct Dialogs {
    std::function<Expected<std::optional<std::string>>(const shell::DialogOptions&)> open_file;
    std::function<Expected<std::vector<std::string>>(const shell::DialogOptions&)> open_files;
  };

  // Takes the client and installs a rawUploader over it for every upload of the mapping.
  explicit Service(std::shared_ptr<apiclient::Client> client);

  Expected<std::vector<std::string>> PickFiles(const std::vector<std::string>& kinds, bool multiple);
  Expected<Result> Upload(const std::string& path);
  Expected<std::string> EnsureRemote(const std::string& local_path, const std::string& remote_url);
  Expected<std::vector<std::string>> EnsureRemoteBatch(const std::vector<std::string>& refs);
  Expected<std::string> CopyToCache(const std::string& path);
  Expected<void> DeleteCachedFile(const std::string& path);

  void setDialogs(Dialogs d) { dialogs_ = std::move(d); }

 private:
  std::shared_ptr<apiclient::Client> client_;
  std::optional<Dialogs> dialogs_;
};

// The service over the process-wide client.
std::shared_ptr<Service> NewService();

// The filters of the file dialog for the passed kinds.
std::vector<shell::FileFilter> pickerFilters(const std::vector<std::string>& kinds);
// "image", "video", "audio" or empty, by the narrower extension table of this service.
std::string kindOf(const std::string& name);

shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::fileupload
