/*
 * Defines the pipeline's sentinel errors and two helpers that use the same wrapping: one refuses
 * material files with a matching sentinel, the other attaches the affected folder to disk-full
 * failures.
 */
#include "internal/clip/errors.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/syserr.h"
#include "internal/ffmpeg/paths.h"

namespace corvanta::clip {

// The function-local static is built on the first call, so a sentinel can be used during static
// initialization too.
#define CLIP_SENTINEL(name, text)                 \
  const Error& name() {                           \
    static const Error e = Error::sentinel(text); \
    return e;                                     \
  }

CLIP_SENTINEL(ErrProjectMissing, "工程文件不存在")
CLIP_SENTINEL(ErrProjectInvalid, "工程文件格式无效")
CLIP_SENTINEL(ErrNoMainTrack, "工程缺少主视频轨")
CLIP_SENTINEL(ErrNoSegments, "脚本没有可执行的片段")
CLIP_SENTINEL(errConfigInvalid, "剪辑配置无效")
CLIP_SENTINEL(errMaterialMissing, "素材文件不存在")
CLIP_SENTINEL(errMaterialName, "素材文件名无法处理")
CLIP_SENTINEL(errTTSFailed, "语音合成失败")
CLIP_SENTINEL(errTTSTimeout, "语音合成超时")
CLIP_SENTINEL(errTTSAborted, "语音合成已中止")

#undef CLIP_SENTINEL

Result<void> checkMaterialFile(const std::string& path) {
  // Comes first because the missing-file error below prints the path unquoted.
  if (filepath::has_control_char(path)) return fail(errorf("%w: %q", errMaterialName(), path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(errorf("%w: %s", errMaterialMissing(), path));
  if (!ffmpeg::checkToolName(path)) return fail(errorf("%w: %q", errMaterialName(), path));
  return {};
}

Error markDiskFull(const Error& err, const std::string& dir) {
  // An error already marked keeps its first folder, even when an outer caller passes another.
  if (err.as<DiskFull>()) return err;
  if (!syserr::disk_full(err)) return err;
  // Wraps both the original error and the payload, so tests for either succeed while the message
  // stays the same.
  return Error::wrap(err.message(), {err, Error::with_payload(err.message(), DiskFull{dir})});
}

}  // namespace corvanta::clip
