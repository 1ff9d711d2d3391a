// ffprobe's JSON as the probe reads it (a file's own metadata, which anyone can write, shapes
// it): whatever it says, the media facts are finite, durations and rates never negative, and
// the record encodes for the page (NaN or infinity would not).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/ffmpeg/probe.h"

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  auto info = ffmpeg::parseProbeOutput("/media/in.mp4", std::string_view(reinterpret_cast<const char*>(data), size));
  if (!info) return 0;
  for (double v : {info->Duration, info->FrameRate})
    if (!std::isfinite(v) || v < 0) std::abort();
  if (!json::marshal(*info)) std::abort();
  return 0;
}
