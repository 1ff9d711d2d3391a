// Backup of one downloaded result as a zip archive: the file, its metadata, its reference
// images and its generation rule. The archive is built under a temporary name beside the
// destination and takes the destination's name only when it is complete.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <list>
#include <random>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "internal/localasset/fsutil.h"
#include "internal/localasset/manager.h"
#include "platform/http/http.h"

namespace corvanta::localasset {

namespace {

// Exports a ready asset by looking up its row, gathering the entries into a libzip handle, closing
// that handle and renaming the result. Adding an entry only registers its source: libzip reads
// files and buffers during zip_close, so both must outlive that call and are released afterwards.
// The reference images' URLs come out of the rule's JSON together with the entry names that
// replace them, and both lists share one index. A reference image that fails is skipped, while a
// failure of the asset, the metadata or the rule ends the export.
struct BackupMetadata {
  std::string Checksum;
  int64_t CreatedAt = 0;
  int64_t ExportedAt = 0;
  int64_t ID = 0;
  std::string Kind;
  std::string RemoteURL;
  int Seq = 0;
  int64_t SizeBytes = 0;
  int64_t TaskID = 0;
  int64_t UpdatedAt = 0;
};
inline auto json_fields(const BackupMetadata*) {
  return json::fields(
      json::field(&BackupMetadata::Checksum, "checksum"), json::field(&BackupMetadata::CreatedAt, "created_at"),
      json::field(&BackupMetadata::ExportedAt, "exported_at"), json::field(&BackupMetadata::ID, "id"),
      json::field(&BackupMetadata::Kind, "kind"), json::field(&BackupMetadata::RemoteURL, "remote_url"),
      json::field(&BackupMetadata::Seq, "seq"), json::field(&BackupMetadata::SizeBytes, "size_bytes"),
      json::field(&BackupMetadata::TaskID, "task_id"), json::field(&BackupMetadata::UpdatedAt, "updated_at"));
}

template <class T>
corvanta::Result<std::string> jsonMarshal(const T& v, bool indent) {
  if (indent) return json::marshal_indent(v, "", "  ");
  return json::marshal(v);
}

// Reads the message held in the archive handle, so call it before zip_discard frees the handle.
Error zip_err(zip_t* za) { return Error(zip_strerror(za)); }

// Adds a file with its size, mode and modification time, compressed with Deflate. libzip
// reads the content when the archive is closed, from the handle opened here.
corvanta::Result<void> addFileToZip(zip_t* za, const std::string& path, const std::string& name) {
  FILE* fp = std::fopen(path.c_str(), "rb");
  if (!fp) return fail(syserr::path_error("open", path, errno));
  struct stat st {};
  if (::fstat(fileno(fp), &st) != 0) {
    // fclose may overwrite errno, so the stat failure is saved first.
    int err = errno;
    std::fclose(fp);
    return fail(syserr::path_error("stat", path, err));
  }
  // On Linux fopen can open a directory for reading, and the failure would then show only at
  // zip_close, without naming this path. The check reports it here.
  if (!S_ISREG(st.st_mode)) {
    std::fclose(fp);
    return fail(syserr::path_error("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  zip_source_t* src = zip_source_filep(za, fp, 0, -1);  // owns fp from here
  if (!src) {
    std::fclose(fp);
    return fail(zip_err(za));
  }
  zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    // A successful zip_file_add hands the source to the archive. After a failed one it is still
    // ours, and freeing it also closes fp.
    zip_source_free(src);
    return fail(zip_err(za));
  }
  // Unix modes sit in the upper 16 bits of the external attributes: a regular file with mode 0644
  // is 0100644, or 0x81A4, stored as 0x81A40000.
  if (zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_mtime(za, idx, st.st_mtim.tv_sec, 0) != 0 ||
      zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(st.st_mode) << 16) != 0)
    return fail(zip_err(za));
  return {};
}

// Adds bytes as a Deflate entry without a timestamp of its own. The bytes must live until
// the archive is closed.
corvanta::Result<void> addBytesToZip(zip_t* za, const std::string& data, const std::string& name) {
  // The final 0 tells libzip not to free the data, which stays the caller's.
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  if (!src) return fail(zip_err(za));
  zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(src);
    return fail(zip_err(za));
  }
  if (zip_set_file_compression(za, idx, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_dostime(za, idx, 0, 0, 0) != 0 ||
      zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, (0100644u) << 16) != 0)
    return fail(zip_err(za));
  return {};
}

// Ten base-36 characters from a generator that each thread owns, so no lock is needed. Uniqueness
// isn't guaranteed here; the caller's O_EXCL open detects a clash.
std::string random_suffix() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string s;
  for (int i = 0; i < 10; ++i) s += digits[rng() % 36];
  return s;
}

// A reference image's entry extension: the URL's path without its query, or the text
// taken as a path; ".jpg" when it has none.
std::string refImageExt(const std::string& ref) {
  std::string_view p = ref;
  if (p.find("://") != std::string_view::npos) {
    if (size_t h = p.find('#'); h != std::string_view::npos) p = p.substr(0, h);
    if (size_t q = p.find('?'); q != std::string_view::npos) p = p.substr(0, q);
    size_t scheme = p.find("://");
    size_t slash = p.find('/', scheme + 3);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
  }
  std::string ext = fsutil::ext_any_sep(p);
  return ext.empty() ? ".jpg" : ext;
}

}  // namespace

// Returns the rule text unchanged, with empty lists, when it isn't a JSON object or has no string
// in a ref_images array. Otherwise urls[i] and names[i] belong together and the rule lists the
// names in place of the URLs.
RefImages extractRefImages(const std::string& rule) {
  RefImages out;
  out.rule = rule;
  auto v = json::parse(rule);
  if (!v || !v->is_object()) return out;
  const json::Value* refs = v->find("ref_images");
  if (!refs || !refs->is_array()) return out;
  json::Value names = json::Value::array();
  int n = 0;
  for (const auto& item : refs->as_array()) {
    // Items that aren't strings take no number and vanish from the rewritten array: ["a.png", 5,
    // "b"] becomes ["ref_image_1.png", "ref_image_2.jpg"].
    if (!item.is_string()) continue;
    ++n;
    std::string name = sprintf("ref_image_%d%s", n, refImageExt(item.as_string()));
    out.urls.push_back(item.as_string());
    out.names.push_back(name);
    names.push_back(name);
  }
  if (out.urls.empty()) return out;
  v->set("ref_images", std::move(names));
  if (auto text = jsonMarshal(*v, true)) out.rule = std::move(*text);
  return out;
}

// Streams one URL into a new temporary file and returns its path. On success the caller owns the
// file and must delete it; on failure none is left behind.
Expected<std::string> Manager::downloadToTempFile(const std::string& url) {
  std::error_code ec;
  std::string dir = std::filesystem::temp_directory_path(ec).string();
  if (ec) dir = "/tmp";
  std::string path = filepath::join({dir, "ref_image_XXXXXX.tmp"});
  int fd = -1;
  int64_t got = 0;
  int status = 0;
  std::optional<Error> own;
  http::Request req;
  req.url = url;
  auto on_head = [&](const http::Response& resp) -> corvanta::Result<void> {
    status = resp.status;
    if (resp.status != 200) return fail(sprintf("下载失败: HTTP %d", resp.status));
    // The 4 is the length of ".tmp", which mkstemps keeps while it replaces the X's in path
    // itself. The file is created only after a 200 answer, so a refused request leaves fd at -1.
    fd = ::mkstemps(path.data(), 4);
    if (fd < 0) {
      own = syserr::path_error("open", path, errno);
      return fail(*own);
    }
    return {};
  };
  auto on_data = [&](std::string_view chunk) -> corvanta::Result<void> {
    // The chunk is counted before it is written, so the file never grows past the limit. A total
    // equal to the limit is still accepted.
    got += static_cast<int64_t>(chunk.size());
    if (got > opts_.refImageLimit) {
      own = Error(sprintf("参考图超过 %d 字节", opts_.refImageLimit));
      return fail(*own);
    }
    if (auto r = filepath::write_all(fd, chunk, path); !r) {
      own = r.error();
      return fail(*own);
    }
    return {};
  };
  auto resp = opts_.refHttp->Stream(req, on_head, on_data);
  std::optional<Error> err;
  // The HTTP status comes first, then a failure recorded by the callbacks, then the transport's
  // own error.
  if (status != 0 && status != 200)
    err = Error(sprintf("下载失败: HTTP %d", status));
  else if (own)
    err = own;
  else if (!resp)
    err = resp.error();
  // An opened file is closed even after an error, but a close failure is reported only when
  // nothing failed earlier.
  if (fd >= 0 && ::close(fd) != 0 && !err) err = syserr::path_error("close", path, errno);
  if (err) {
    if (fd >= 0) ::unlink(path.c_str());
    return fail(*err);
  }
  return path;
}

Expected<void> Manager::ExportAssetBackup(int64_t id, const std::string& dest) {
  // The destination comes from the page's answer to the save dialog.
  if (auto r = filepath::check_path_text(dest); !r) return fail(r.error());
  auto row = db_->GetByID(id);
  if (!row) return fail(errorf("查询资产失败: %w", row.error()));
  if (!*row) return fail(Error("资产不存在"));
  const Entry& e = **row;
  if (e.LocalPath.empty() || e.Status != store::kStatusReady) return fail(Error("资产文件尚未下载到本地"));
  // Only a missing file gets its own message here. Other stat errors fall through to addFileToZip,
  // which opens the file and reports what goes wrong.
  if (auto fi = fsutil::stat(e.LocalPath); !fi && syserr::error_errno(fi.error()) == ENOENT)
    return fail(sprintf("本地资产文件不存在: %s", e.LocalPath));

  // The archive is written under a temporary name beside the destination, so a failed
  // export leaves no partial archive (and an earlier file of that name untouched).
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = filepath::join({filepath::dir(dest), "." + filepath::base(dest) + "." + random_suffix() + ".tmp"});
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a name clash is worth another suffix; a missing folder or a denied permission would
    // fail the same way each time.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(errorf("创建备份文件失败: %w", syserr::path_error("open", tmp, errno)));
  ::close(fd);

  std::vector<std::string> temp_files;  // read by libzip at close; removed afterwards
  // A list keeps its strings in place as it grows. In a vector, reallocation would move them, and
  // the pointers libzip holds into short strings would dangle.
  std::list<std::string> buffers;       // likewise
  int zerr = 0;
  zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  auto cleanup = [&](bool keep_archive) {
    for (const auto& f : temp_files) ::unlink(f.c_str());
    if (!keep_archive) ::unlink(tmp.c_str());
  };
  if (!za) {
    // Without a handle zip_strerror can't be used, so the text is built from the code that
    // zip_open stored.
    zip_error_t ze;
    zip_error_init_with_code(&ze, zerr);
    Error err(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    cleanup(false);
    return fail(errorf("创建备份文件失败: %w", err));
  }
  auto abandon = [&](Error err) -> Expected<void> {
    zip_discard(za);
    cleanup(false);
    return fail(err);
  };

  if (auto r = addFileToZip(za, e.LocalPath, "asset" + fsutil::ext_any_sep(e.LocalPath)); !r)
    return abandon(errorf("添加资产文件失败: %w", r.error()));

  // The values are matched to the struct by position, and many are int64_t, so a change of field
  // order on one side would compile and mislabel the data.
  BackupMetadata meta{
      e.Checksum, e.CreatedAt, static_cast<int64_t>(std::time(nullptr)), e.ID, e.Kind, e.RemoteURL, e.Seq, e.SizeBytes,
      e.TaskID,   e.UpdatedAt};
  auto meta_json = jsonMarshal(meta, true);
  if (!meta_json) return abandon(errorf("生成元数据失败: %w", meta_json.error()));
  buffers.push_back(std::move(*meta_json));
  if (auto r = addBytesToZip(za, buffers.back(), "metadata.json"); !r)
    return abandon(errorf("添加元数据失败: %w", r.error()));

  if (!utf8::trim_space(e.Rule).empty()) {
    RefImages refs = extractRefImages(e.Rule);
    for (size_t i = 0; i < refs.urls.size(); ++i) {
      // An empty URL is skipped but has already used up its number, so later names still match
      // rule.json.
      if (refs.urls[i].empty()) continue;
      auto file = downloadToTempFile(refs.urls[i]);
      if (!file) continue;  // an image that cannot be fetched is left out; its name stays in rule.json
      // Recorded before it is added, so cleanup removes the file even if adding it fails.
      temp_files.push_back(*file);
      (void)addFileToZip(za, *file, refs.names[i]);
    }
    // Copied because refs ends with this block, before zip_close reads the text.
    buffers.push_back(refs.rule);
    if (auto r = addBytesToZip(za, buffers.back(), "rule.json"); !r)
      return abandon(errorf("添加生成规则失败: %w", r.error()));
  }

  // A failed zip_close leaves the handle open, so abandon must still discard it. The error text is
  // taken before that happens.
  if (zip_close(za) != 0) return abandon(errorf("保存备份文件失败: %w", zip_err(za)));
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    Error err = syserr::link_error("rename", tmp, dest, errno);
    cleanup(false);
    return fail(errorf("保存备份文件失败: %w", err));
  }
  cleanup(true);
  return {};
}

}  // namespace corvanta::localasset
