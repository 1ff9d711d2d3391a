// The clip pipeline's error values. Failures wrap them (their text, ": " and the detail), and
// callers test for them through the wrapping with is(); the failure report turns them into
// the sentences the user sees.
#pragma once

#include <string>

#include "base/error.h"

namespace corvanta::clip {

const Error& ErrProjectMissing();  // "工程文件不存在"
const Error& ErrProjectInvalid();  // "工程文件格式无效"
const Error& ErrNoMainTrack();     // "工程缺少主视频轨"
const Error& ErrNoSegments();      // "脚本没有可执行的片段"

// Raised by the run data, narration and TTS code of the clip road.
const Error& errConfigInvalid();    // "剪辑配置无效"
const Error& errMaterialMissing();  // "素材文件不存在"
const Error& errMaterialName();     // "素材文件名无法处理"
const Error& errTTSFailed();        // "语音合成失败"
const Error& errTTSTimeout();       // "语音合成超时"
const Error& errTTSAborted();       // "语音合成已中止"

// A material's file as the media tools can take it. A path with a control or line-breaking
// character, or a file whose name the tools would read as an option ("-i.mp4"), fails with
// errMaterialName; a path that names no file, with errMaterialMissing.
Result<void> checkMaterialFile(const std::string& path);

// The payload of a failure caused by a full disk: the folder that could not be written.
struct DiskFull {
  std::string dir;
};
// `err` with a DiskFull payload for `dir` when it comes from a full disk (ENOSPC anywhere in
// it, or ffmpeg's "No space left on device"); else `err` itself.
Error markDiskFull(const Error& err, const std::string& dir);

}  // namespace corvanta::clip
