/*
 * Chooses ffmpeg's H.264 encoder arguments and runs encodes with them, going back to libx264 when
 * a hardware encode fails. The choice rests on one process-wide encoder name, which
 * ConfigureGPUAcceleration sets and videoEncodeArgs reads at the start of each encode. Detection
 * tries the table's encoders on a short test video but only reports what it found; it does not
 * change the active encoder.
 */
#include "internal/ffmpeg/encoder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <shared_mutex>

#include "base/gofmt.h"
#include "base/log.h"
#include "internal/runtime/runtime.h"

namespace corvanta::ffmpeg {

namespace fs = std::filesystem;

namespace {

std::shared_mutex activeMu;
std::string activeEncoder;  // guarded by activeMu; empty = processor

// The pointer outlives the lock because it points into the static table of hwEncoders, not at
// activeEncoder. A later change of the setting therefore cannot invalidate it.
const HWEncoder* activeGPUEncoder() {
  std::shared_lock lock(activeMu);
  return activeEncoder.empty() ? nullptr : hwEncoderByID(activeEncoder);
}

}  // namespace

// `attempt` may run twice with different arguments, so it must be repeatable and able to replace
// what the first run left. Any error of a hardware attempt leads to the second run, whose result
// is the one returned.
Result<void> encodeWithFallback(EncodeMode mode,
                                const std::function<Result<void>(const std::vector<std::string>&)>& attempt) {
  EncodeArgs enc = videoEncodeArgs(mode);
  Result<void> first = attempt(enc.args);
  if (first || !enc.hardware) return first;
  log::warn("[ffmpeg] 硬件编码失败，回退 CPU 重试: %v", first.error());
  return attempt(cpuVideoEncodeArgs(mode));
}

const std::vector<HWEncoder>& hwEncoders() {
  // Built once and never changed, so pointers to its entries stay valid. For NVENC, "-b:v 0" lifts
  // the bitrate target so that the "-cq" value governs quality.
  static const std::vector<HWEncoder> table = {
      {"h264_nvenc",
       "NVIDIA",
       {"-preset", "p3"},
       {"-preset", "p7", "-tune", "hq", "-rc", "vbr", "-cq", "19", "-b:v", "0"}},
      {"h264_amf",
       "AMD",
       {"-quality", "speed", "-rc", "cbr"},
       {"-quality", "quality", "-rc", "cqp", "-qp_i", "18", "-qp_p", "20"}},
      {"h264_qsv", "Intel", {"-preset", "fast"}, {"-preset", "veryslow", "-global_quality", "18"}},
  };
  return table;
}

const HWEncoder* hwEncoderByID(const std::string& name) {
  for (const auto& e : hwEncoders())
    if (e.Encoder == name) return &e;
  return nullptr;
}

void ConfigureGPUAcceleration(bool enabled, const std::string& encoder) {
  std::unique_lock lock(activeMu);
  // Clearing first means an unknown name ends up on the processor instead of keeping the previous
  // encoder.
  activeEncoder.clear();
  if (enabled && hwEncoderByID(encoder)) activeEncoder = encoder;
}

std::vector<std::string> cpuVideoEncodeArgs(EncodeMode mode) {
  if (mode == EncodeMode::Quality) return {"-c:v", "libx264", "-preset", "slow", "-crf", "18"};
  return {"-c:v", "libx264", "-preset", "fast"};
}

EncodeArgs videoEncodeArgs(EncodeMode mode) {
  const HWEncoder* hw = activeGPUEncoder();
  if (!hw) return {cpuVideoEncodeArgs(mode), false};
  std::vector<std::string> args{"-c:v", hw->Encoder};
  const auto& extra = mode == EncodeMode::Quality ? hw->QualityArgs : hw->FastArgs;
  args.insert(args.end(), extra.begin(), extra.end());
  return {std::move(args), true};
}

EncodeArgs VideoEncodeArgs(EncodeMode mode) { return videoEncodeArgs(mode); }

Result<void> EncodeVideoInDir(const Context& ctx, const Toolchain& tc, const std::string& dir, EncodeMode mode,
                              const ArgBuilder& build) {
  // The argument list is built anew for each attempt, since the encoder arguments sit in the
  // middle of it.
  return encodeWithFallback(mode, [&](const std::vector<std::string>& enc) -> Result<void> {
    ExecOutcome run = ExecInDir(ctx, tc, BinaryFFmpeg, dir, build(enc));
    if (!run.ok()) return fail(*run.error);
    return {};
  });
}

Result<void> execVideoEncode(const Context& ctx, const Toolchain& tc, EncodeMode mode, const ArgBuilder& build) {
  return EncodeVideoInDir(ctx, tc, "", mode, build);
}

Result<std::string> testVideoPath() {
  std::vector<std::string> candidates;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) candidates.push_back((cwd / "assets" / "test.mp4").string());
  if (auto layout = runtime::ResolveLayout())
    candidates.push_back((fs::path(layout->ExecDir) / "assets" / "test.mp4").string());
  // The first candidate that exists and is not a folder wins; an unreadable working folder merely
  // drops its candidate.
  for (const auto& c : candidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return c;
  }
  return fail("未找到 GPU 检测测试视频 assets/test.mp4");
}

GPUInfo detectHWAccel(const Context& ctx, const Toolchain& tc, const std::string& testVideo) {
  for (const auto& hw : hwEncoders()) {
    // "-t 2" stands before "-i", so only two seconds of the test video are read. The null output
    // encodes in full without writing a file.
    std::vector<std::string> args{"-hide_banner", "-v",      "error", "-nostdin", "-y", "-t", "2",
                                  "-i",           testVideo, "-c:v",  hw.Encoder};
    args.insert(args.end(), hw.QualityArgs.begin(), hw.QualityArgs.end());
    for (const char* a : {"-pix_fmt", "yuv420p", "-an", "-f", "null", "-"}) args.emplace_back(a);
    // A real encode is needed because ffmpeg can list an encoder whose graphics card or driver is
    // absent. The first success ends the search, so table order decides on a machine with several.
    if (Exec(ctx, tc, BinaryFFmpeg, args).ok()) return GPUInfo{true, hw.Vendor, hw.Encoder, ""};
  }
  return GPUInfo{false, "", "", "未检测到可用的显卡编码器（NVIDIA/AMD/Intel）"};
}

GPUInfo DetectGPUAcceleration(const Context& ctx) {
  auto video = testVideoPath();
  if (!video) return GPUInfo{false, "", "", video.error().message()};
  return detectHWAccel(ctx, Default(), *video);
}

}  // namespace corvanta::ffmpeg
