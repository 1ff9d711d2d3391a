#include "internal/clip/errors.h"

#include <cerrno>

#include "base/syserr.h"

namespace corvanta::clip {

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
CLIP_SENTINEL(errTTSFailed, "语音合成失败")
CLIP_SENTINEL(errTTSTimeout, "语音合成超时")
CLIP_SENTINEL(errTTSAborted, "语音合成已中止")

#undef CLIP_SENTINEL

Error markDiskFull(const Error& err, const std::string& dir) {
  if (err.as<DiskFull>()) return err;
  if (!syserr::disk_full(err)) return err;
  return Error::wrap(err.message(), {err, Error::with_payload(err.message(), DiskFull{dir})});
}

}  // namespace corvanta::clip
