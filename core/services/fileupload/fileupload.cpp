/*
 * Lets the page pick local media files, turn them into remote URLs and keep copies in a dated
 * folder under temp. Building a Service registers a rawUploader with assetref, and the upload
 * methods then go through assetref rather than calling the uploader themselves. PickFiles fails
 * until the startup hook in bind has set the dialogs. CopyToCache and DeleteCachedFile both find
 * temp from the current working directory, so a copy can be deleted only while that directory
 * stays the same.
 */
#include "core/services/fileupload/fileupload.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "internal/apiclient/shared.h"
#include "internal/apiclient/upload.h"
#include "internal/localasset/fsutil.h"
#include "platform/shell/application.h"

namespace corvanta::services::fileupload {

namespace fsutil = localasset::fsutil;

namespace {

// The label is the filter's name in the dialog; the patterns are joined with ";" into one filter.
struct KindInfo {
  std::string label;
  std::vector<std::string> patterns;
};

// Built once and kept for the life of the process, so pickerFilters may hold pointers to its
// entries. Keys are lower-case because lookups go through normalizeKind, which turns " Video "
// into "video".
const std::map<std::string, KindInfo>& kindTable() {
  static const std::map<std::string, KindInfo> t = {
      {"image", {"图片", {"*.jpg", "*.jpeg", "*.png", "*.webp"}}},
      {"video", {"视频", {"*.mp4", "*.avi", "*.mov", "*.wmv"}}},
      {"audio", {"音频", {"*.mp3", "*.wav", "*.flac", "*.aac", "*.ogg", "*.m4a", "*.opus"}}},
  };
  return t;
}

std::string normalizeKind(std::string_view k) { return utf8::to_lower(utf8::trim_space(k)); }

// Goes by the error's text: "cancel" anywhere in it, in either case, counts as the user closing
// the dialog.
bool isCancelErr(const Error& e) { return utf8::to_lower(e.what()).find("cancel") != std::string::npos; }

// Splits at both separators, so "C:\a\b.mp4" gives "b.mp4" on Linux too.
std::string base_any_sep(std::string_view p) {
  size_t s = p.find_last_of("/\\");
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

Expected<std::string> working_dir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return fail(syserr::syscall_error("getwd", errno));
  return std::string(buf);
}

}  // namespace

// Kinds missing from the table are skipped, and if none is known the list is empty. For "image"
// and "audio" the result is a combined filter of 11 patterns, followed by one filter for each kind
// in the order asked.
std::vector<shell::FileFilter> pickerFilters(const std::vector<std::string>& kinds) {
  std::vector<shell::FileFilter> filters;
  std::vector<std::string> all;
  std::vector<const KindInfo*> known;
  for (const auto& k : kinds) {
    auto it = kindTable().find(normalizeKind(k));
    if (it == kindTable().end()) continue;
    known.push_back(&it->second);
    all.insert(all.end(), it->second.patterns.begin(), it->second.patterns.end());
  }
  if (kinds.size() > 1 && !all.empty()) filters.push_back({"媒体文件", strings::join(all, ";")});
  for (const auto* k : known) filters.push_back({k->label, strings::join(k->patterns, ";")});
  return filters;
}

// "clip.MP4" gives "video", and an unknown extension gives an empty text. These extensions match
// the patterns in kindTable; a change to one belongs in the other, or a file could be picked
// without getting a kind.
std::string kindOf(const std::string& name) {
  std::string ext = utf8::to_lower(fsutil::ext_any_sep(name));
  static const std::map<std::string, std::string> exts = {
      {".jpg", "image"},  {".jpeg", "image"}, {".png", "image"}, {".webp", "image"}, {".mp4", "video"},
      {".avi", "video"},  {".mov", "video"},  {".wmv", "video"}, {".mp3", "audio"},  {".wav", "audio"},
      {".flac", "audio"}, {".aac", "audio"},  {".ogg", "audio"}, {".m4a", "audio"},  {".opus", "audio"}};
  auto it = exts.find(ext);
  return it == exts.end() ? std::string() : it->second;
}

// Looks at the local file first, so a missing file or a directory costs no backend request. The
// token is asked for with the file's base name and size, and the upload then uses the server and
// token from that answer.
Expected<std::string> rawUploader::Upload(const std::string& path) {
  auto fi = fsutil::stat(path);
  if (!fi) return fail(errorf("读取本地文件信息失败: %w", fi.error()));
  if (fi->is_dir) return fail(Error("选中的是目录，不是文件"));
  if (!client_) return fail(Error("上传服务未就绪"));
  auto token = client_->RequestUploadToken(filepath::base(path), fi->size);
  if (!token) return fail(errorf("获取上传凭证失败: %w", token.error()));
  return apiclient::UploadFileToCDN(token->ServerURL, token->Token, path);
}

Service::Service(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {
  // Uses the member, since the parameter of nearly the same name has already been moved from.
  assetref::SetUploader(std::make_shared<rawUploader>(client_));
}

std::shared_ptr<Service> NewService() { return std::make_shared<Service>(apiclient::SharedClient()); }

// Closing the dialog is not an error: it gives an empty list. A single choice comes back as a list
// of one, so callers handle both modes alike.
Expected<std::vector<std::string>> Service::PickFiles(const std::vector<std::string>& kinds, bool multiple) {
  if (!dialogs_) return fail(Error("应用尚未就绪"));
  shell::DialogOptions opts;
  opts.title = "选择本地文件";
  opts.filters = pickerFilters(kinds);
  opts.multiple = multiple;
  if (multiple) {
    auto files = dialogs_->open_files(opts);
    if (!files) {
      if (isCancelErr(files.error())) return std::vector<std::string>{};
      return fail(errorf("选择文件失败: %w", files.error()));
    }
    return *files;
  }
  auto file = dialogs_->open_file(opts);
  if (!file) {
    if (isCancelErr(file.error())) return std::vector<std::string>{};
    return fail(errorf("选择文件失败: %w", file.error()));
  }
  // A dialog can also succeed without a file or with an empty path; both count as no choice.
  if (!*file || (*file)->empty()) return std::vector<std::string>{};
  return std::vector<std::string>{**file};
}

Expected<Result> Service::Upload(const std::string& path_in) {
  std::string path = assetref::StripAssetURL(utf8::trim_space(path_in));
  if (path.empty()) return fail(Error("文件路径为空"));
  auto url = assetref::EnsureRemote(path, "");
  if (!url) return fail(url.error());
  // Name and kind come from the local path, not from the remote URL.
  std::string name = base_any_sep(path);
  return Result{name, *url, path, kindOf(name)};
}

Expected<std::string> Service::EnsureRemote(const std::string& local_path, const std::string& remote_url) {
  return assetref::EnsureRemote(local_path, remote_url);
}

Expected<std::vector<std::string>> Service::EnsureRemoteBatch(const std::vector<std::string>& refs) {
  return assetref::EnsureRemoteBatch(refs);
}

Expected<std::string> Service::CopyToCache(const std::string& path_in) {
  std::string path = assetref::StripAssetURL(utf8::trim_space(path_in));
  if (path.empty()) return fail(Error("文件路径为空"));
  // The copy is named after a link's target, because the base name is taken from the resolved
  // path. If resolving fails the path stays as it was, and the check below reports the problem.
  if (auto real = fsutil::eval_symlinks(path)) path = *real;
  auto fi = fsutil::stat(path);
  if (!fi) return fail(errorf("读取文件信息失败: %w", fi.error()));
  if (fi->is_dir) return fail(Error("选中的是目录，不是文件"));

  auto wd = working_dir();
  if (!wd) return fail(errorf("获取工作目录失败: %w", wd.error()));
  // One reading of the clock serves both the folder and the file name, so a copy made around
  // midnight cannot mix two days.
  auto now = timefmt::local_civil(std::chrono::system_clock::now());
  std::string dir = filepath::join({*wd, sprintf("temp/%04d/%02d/%02d", now.year, now.month, now.day)});
  if (auto r = filepath::mkdir_all(dir, 0755); !r) return fail(errorf("创建缓存目录失败: %w", r.error()));

  std::string base = filepath::base(path);
  // The extension starts at the last dot, so "a.b.mp4" splits into "a.b" and ".mp4". Without a dot
  // it is empty and the stem is the whole name.
  std::string ext;
  if (size_t dot = base.rfind('.'); dot != std::string::npos) ext = base.substr(dot);
  std::string stem = base.substr(0, base.size() - ext.size());
  // At 14:05:09 "clip.mp4" becomes "clip_140509.mp4"; if that is taken, the loop below tries
  // "clip_140509_1.mp4".
  std::string name = sprintf("%s_%s%s", stem, sprintf("%02d%02d%02d", now.hour, now.minute, now.second), ext);

  int src = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return fail(errorf("打开源文件失败: %w", syserr::path_error("open", path, errno)));
  // The target is claimed by creating it exclusively: two files of one name copied in the
  // same second get "_1", "_2", ... before the extension instead of sharing a target.
  std::string target;
  int dst = -1;
  for (int n = 0; n <= 10000; ++n) {
    std::string candidate = n == 0 ? name : sprintf("%s_%d%s", name.substr(0, name.size() - ext.size()), n, ext);
    target = filepath::join({dir, candidate});
    dst = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a taken name is worth another number. Any other error ends the loop at once, with errno
    // still telling why.
    if (dst >= 0 || errno != EEXIST) break;
  }
  if (dst < 0) {
    // Saved before the close, which may overwrite errno.
    int err = errno;
    ::close(src);
    return fail(errorf("创建缓存文件失败: %w", syserr::path_error("open", target, err)));
  }
  std::optional<Error> copy_err;
  if (auto c = filepath::copy_all(src, path, dst, target); !c) copy_err = c.error();
  ::close(src);
  // Closing can still report a failed write, so it counts as a copy error, but it does not replace
  // an earlier one.
  if (::close(dst) != 0 && !copy_err) copy_err = syserr::path_error("close", target, errno);
  if (copy_err) {
    ::unlink(target.c_str());  // no partial copy is left behind
    return fail(errorf("复制文件内容失败: %w", *copy_err));
  }
  return target;
}

Expected<void> Service::DeleteCachedFile(const std::string& path_in) {
  std::string path(utf8::trim_space(path_in));
  if (path.empty()) return {};
  auto wd = working_dir();
  if (!wd) return fail(errorf("获取工作目录失败: %w", wd.error()));
  // The file's path is resolved below, so temp has to be resolved as well; otherwise a link on the
  // way to temp would keep the two from matching.
  auto temp = fsutil::eval_symlinks(filepath::join({*wd, "temp"}));
  if (!temp) return fail(errorf("解析temp目录失败: %w", temp.error()));
  auto real = fsutil::eval_symlinks(path);
  // A path that cannot be resolved is treated as already gone, which is a success.
  if (!real) return {};
  // Canonical paths, compared element by element: only files inside temp are removed.
  std::string prefix = filepath::clean(*temp);
  // The slash keeps "/w/temp2/a" from matching "/w/temp". The root already ends in one, and a
  // second would match nothing.
  if (prefix != "/") prefix += "/";
  // A file outside temp is left alone, and the caller gets success, not an error.
  if (!filepath::clean(*real).starts_with(prefix)) return {};
  if (::unlink(real->c_str()) != 0 && errno != ENOENT)
    return fail(errorf("删除缓存文件失败: %w", syserr::path_error("remove", *real, errno)));
  return {};
}

shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("fileupload"), "Service")
      .method("PickFiles", &Service::PickFiles)
      .method("Upload", &Service::Upload)
      .method("EnsureRemote", &Service::EnsureRemote)
      .method("EnsureRemoteBatch", &Service::EnsureRemoteBatch)
      .method("CopyToCache", &Service::CopyToCache)
      .method("DeleteCachedFile", &Service::DeleteCachedFile)
      .on_startup([](Service& s, shell::Application& app) {
        // Both dialogs hold the application by reference, so it must outlive the service's use of
        // them.
        s.setDialogs({[&app](const shell::DialogOptions& o) { return app.open_file(o); },
                      [&app](const shell::DialogOptions& o) { return app.open_files(o); }});
      })
      .build();
}

}  // namespace corvanta::services::fileupload
