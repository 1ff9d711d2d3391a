// The H.264 encoder of every encode: the active hardware encoder when GPU acceleration is
// on, else libx264; a failed hardware encode runs once more on the processor.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/ffmpeg/runner.h"

namespace corvanta::ffmpeg {

enum class EncodeMode { Fast = 0, Quality = 1 };

struct HWEncoder {
  std::string Encoder;
  std::string Vendor;
  std::vector<std::string> FastArgs;
  std::vector<std::string> QualityArgs;
};

// The hardware encoders, in the order of detection.
const std::vector<HWEncoder>& hwEncoders();
const HWEncoder* hwEncoderByID(const std::string& name);

struct GPUInfo {
  bool Supported = false;
  std::string Vendor;
  std::string Encoder;
  std::string Reason;
};
inline auto json_fields(const GPUInfo*) {
  return json::fields(json::field(&GPUInfo::Supported, "supported"), json::field(&GPUInfo::Vendor, "vendor"),
                      json::field(&GPUInfo::Encoder, "encoder"), json::field(&GPUInfo::Reason, "reason"));
}

// Sets the process-wide active encoder (empty when off or unknown).
void ConfigureGPUAcceleration(bool enabled, const std::string& encoder);

struct EncodeArgs {
  std::vector<std::string> args;
  bool hardware = false;
};
EncodeArgs VideoEncodeArgs(EncodeMode mode);
EncodeArgs videoEncodeArgs(EncodeMode mode);
std::vector<std::string> cpuVideoEncodeArgs(EncodeMode mode);

// Builds the whole argument list around the encoder arguments.
using ArgBuilder = std::function<std::vector<std::string>(const std::vector<std::string>& encoderArgs)>;

// Calls `attempt` with the encoder arguments in use and, when a hardware encoder failed, once
// more with the processor's.
Result<void> encodeWithFallback(EncodeMode mode,
                                const std::function<Result<void>(const std::vector<std::string>&)>& attempt);

// Runs ffmpeg with the built list in `dir`, with the single processor retry.
Result<void> EncodeVideoInDir(const Context& ctx, const Toolchain& tc, const std::string& dir, EncodeMode mode,
                              const ArgBuilder& build);
Result<void> execVideoEncode(const Context& ctx, const Toolchain& tc, EncodeMode mode, const ArgBuilder& build);

// Which hardware encoder works here, by test-encoding assets/test.mp4.
GPUInfo DetectGPUAcceleration(const Context& ctx);
// The test video: beside the working folder, then beside the executable.
Result<std::string> testVideoPath();
// Detection with a given toolchain and test video.
GPUInfo detectHWAccel(const Context& ctx, const Toolchain& tc, const std::string& testVideo);

}  // namespace corvanta::ffmpeg
