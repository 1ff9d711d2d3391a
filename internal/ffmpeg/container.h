// Reading a media file's container in this process (libavformat), for the toolchain's checks
// of its own outputs: the same record an ffprobe run gives, without starting a process.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "internal/ffmpeg/probe.h"

namespace corvanta::ffmpeg {

// The file's record, field for field as parseProbeOutput reads ffprobe's reply.
Result<MediaInfo> readContainer(const std::string& path);

// How many samples a decoder gives for the file's first audio stream: the codec's length of
// every packet, less the priming and padding the container marks for dropping. Reads the
// packets' headers only (no decoding); meant for files this toolchain wrote.
Result<int64_t> decodedAudioSamples(const std::string& path);

}  // namespace corvanta::ffmpeg
