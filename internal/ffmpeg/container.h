// Reading a media file's container in this process (libavformat), for the toolchain's checks
// of its own outputs: the same record an ffprobe run gives, without starting a process.
#pragma once

#include <string>

#include "base/error.h"
#include "internal/ffmpeg/probe.h"

namespace corvanta::ffmpeg {

// The file's record, field for field as parseProbeOutput reads ffprobe's reply.
Result<MediaInfo> readContainer(const std::string& path);

}  // namespace corvanta::ffmpeg
