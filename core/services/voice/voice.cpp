/*
 * Passes voice queries and voice cloning to the backend client, and cuts the reference audio that
 * cloning needs. Preparing a sample checks the requested range, writes an MP3 into the sample
 * folder and measures the result. CloneVoice later takes that path back, accepts it only if it
 * resolves to such a file directly in that folder, and sends the content as base64. Both steps ask
 * for the sample folder anew, so a sample is refused once the configured folder has moved
 * elsewhere.
 */
#include "core/services/voice/voice.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/base64.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "internal/config/config.h"
#include "internal/ffmpeg/extract.h"
#include "internal/ffmpeg/paths.h"
#include "internal/ffmpeg/probe.h"

namespace corvanta::services::voice {

namespace {

constexpr double kMinSample = 8.0, kMaxSample = 31.0;
constexpr int kShownMax = 30;  // the range users are told; a second of slack is allowed beyond it

// "voice-sample-" followed by digits and ".mp3": the names PrepareVoiceSample
// gives.
bool isSampleName(std::string_view name) {
  constexpr std::string_view head = "voice-sample-", tail = ".mp3";
  // The fixed parts take 13 + 4 = 17 characters, so the length test refuses "voice-sample-.mp3",
  // which has no digits.
  if (!name.starts_with(head) || !name.ends_with(tail) || name.size() <= head.size() + tail.size()) return false;
  for (char c : name.substr(head.size(), name.size() - head.size() - tail.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

Result<std::string> realPath(const std::string &path) {
  // Resolves symbolic links and "..", and fails when the file does not exist.
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return fail(syserr::path_error("lstat", path, errno));
  return std::string(buf);
}

// The whole of a regular file, read through the descriptor that was checked.
Result<std::string> readRegular(const std::string &path) {
  // O_NOFOLLOW refuses a link as the last part of the path, so a file replaced by a link after its
  // path was resolved is not followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(syserr::path_error("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error("不是普通文件"));
  }
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal has failed at nothing; it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(syserr::path_error("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<VoiceSample> prepareSample(const std::string &path_in, double start, double end) {
  std::string path(utf8::trim_space(path_in));
  if (path.empty()) return fail(Error("请选择音频文件"));
  if (filepath::has_control_char(path)) return fail(Error("音频文件路径包含非法字符"));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error("音频文件不存在"));
  // An end of 0 stands for the end of the file and is exempt from the order check: 5 to 0 passes,
  // 5 to 5 does not.
  if (start < 0 || end < 0 || (end != 0 && start >= end)) return fail(Error("截取区间无效"));

  auto info = ffmpeg::Probe(Context::background(), ffmpeg::Default(), path);
  if (!info) return fail(errorf("读取音频信息失败: %w", info.error()));
  if (!info->HasAudio) return fail(Error("该文件没有音频流"));

  // Without an end the sample runs from the start to the end of the file, so
  // that remainder is what must pass; a start at or past the end leaves nothing
  // to cut.
  double wanted = end - start;
  if (end == 0) {
    // The test for a start above 0 lets a file of length 0 through to the duration check, whose
    // message states the length found. For a 20-second file, a start of 5 leaves 15 seconds and
    // passes, while 15 leaves 5 and is too short.
    if (start > 0 && start >= info->Duration) return fail(Error("截取区间无效"));
    wanted = info->Duration - start;
  }
  // Checked before cutting, so a range of the wrong length costs no ffmpeg run and leaves no file.
  if (auto ok = checkSampleDuration(wanted); !ok) return fail(ok.error());

  std::string dir = sampleDir();
  if (auto r = filepath::mkdir_all(dir, 0755); !r) return fail(errorf("创建临时目录失败: %w", r.error()));
  // The time in nanoseconds gives a name made of digits only, as isSampleName demands; a different
  // naming scheme here would make CloneVoice refuse the sample.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string out = filepath::join({dir, sprintf("voice-sample-%d.mp3", static_cast<int64_t>(ns.count()))});
  // The last argument is a length, not an end time; 0 cuts to the end of the file.
  auto cut = ffmpeg::ExtractAudioSegmentMP3(Context::background(), path, out, start, end == 0 ? 0 : end - start);
  if (!cut) return fail(cut.error());

  // The cut is measured again because an end beyond the file is not noticed earlier: 10 to 30 of a
  // 15-second file passes as 20 seconds but yields only about 5.
  auto cutInfo = ffmpeg::Probe(Context::background(), ffmpeg::Default(), *cut);
  if (!cutInfo) return fail(errorf("读取参考音频时长失败: %w", cutInfo.error()));
  if (auto ok = checkSampleDuration(cutInfo->Duration); !ok) return fail(ok.error());
  return VoiceSample{*cut, cutInfo->Duration};
}

}  // namespace

Result<void> checkSampleDuration(double seconds) {
  // Both limits are included, so 8.0 and 31.0 pass. A NaN fails both comparisons and is refused.
  if (seconds >= kMinSample && seconds <= kMaxSample) return {};
  return fail(Error(sprintf("参考音频需为 %d~%d 秒，当前 %.1f 秒", static_cast<int64_t>(kMinSample),
                            static_cast<int64_t>(kShownMax), seconds)));
}

std::string sampleDir() {
  auto cfg = config::Get();
  // A blank setting counts as none; TMPDIR comes next, then /tmp.
  if (cfg && !utf8::trim_space(cfg->Storage.MediaTempDir).empty()) return cfg->Storage.MediaTempDir;
  const char *tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? std::string(tmp) : std::string("/tmp");
}

Result<std::vector<apiclient::VoiceCategory>> Service::ListCategories() { return client_->ListVoiceCategories(); }

Result<apiclient::VoiceListResult> Service::ListVoices(const VoiceQuery &q) {
  return client_->ListVoices(q.CategoryID, q.ModelID, q.Gender, q.Keyword, q.Page, q.Size);
}

Result<apiclient::Voice> Service::GetVoice(int64_t id) { return client_->GetVoice(id); }

Result<apiclient::UserVoiceListResult> Service::ListMyVoices(const MyVoiceQuery &q) {
  return client_->ListMyVoices(q.ModelID, q.Page, q.Size);
}

Result<apiclient::UserVoice> Service::GetMyVoice(int64_t id) {
  if (id <= 0) return fail(Error("音色 ID 无效"));
  return client_->GetMyVoice(id);
}

Result<void> Service::DeleteMyVoice(int64_t id) {
  if (id <= 0) return fail(Error("音色 ID 无效"));
  return client_->DeleteMyVoice(id);
}

Result<std::vector<apiclient::CloneModel>> Service::ListCloneModels() { return client_->ListCloneModels(); }

Result<apiclient::CloneMaterialListResult> Service::ListCloneMaterials(const std::string &keyword, int64_t page,
                                                                       int64_t size) {
  return client_->ListCloneMaterials(std::string(utf8::trim_space(keyword)), page, size);
}

Result<apiclient::CloneMaterialSegments> Service::GetCloneMaterialSegments(int64_t material_id) {
  if (material_id <= 0) return fail(Error("素材 ID 无效"));
  return client_->GetCloneMaterialSegments(material_id);
}

Result<apiclient::UserVoice> Service::CloneVoice(const std::string &name_in, const std::string &gender_in,
                                                 const std::string &sample_in) {
  std::string name(utf8::trim_space(name_in));
  if (name.empty()) return fail(Error("请输入音色名称"));
  // " Male " is accepted as "male"; the backend receives the lowercase form.
  std::string gender = utf8::to_lower(utf8::trim_space(gender_in));
  if (gender != "male" && gender != "female") return fail(Error("请选择声音类型"));
  std::string sample(utf8::trim_space(sample_in));
  if (sample.empty()) return fail(Error("请先准备参考音频"));

  // The page names the file to send; only a sample cut by this service is sent,
  // so no other file of the user's can leave the machine through this call. The
  // rule is checked on the resolved file, not on the name given.
  if (filepath::has_control_char(sample)) return fail(Error("请先准备参考音频"));
  // The folder is resolved as well as the file, or a sample folder reached through a link would
  // never match. The file must lie directly in it, not in a subfolder, and a missing file fails
  // here with the same message.
  auto real = realPath(sample);
  auto dir = realPath(sampleDir());
  if (!real || !dir || filepath::dir(*real) != filepath::clean(*dir) || !isSampleName(filepath::base(*real)))
    return fail(Error("请先准备参考音频"));

  // Opens the resolved path that was just checked, not the one the page gave.
  auto data = readRegular(*real);
  if (!data) return fail(errorf("读取参考音频失败: %w", data.error()));
  if (data->empty()) return fail(Error("参考音频为空"));

  apiclient::CloneVoiceRequest req;
  req.name = name;
  req.gender = gender;
  req.audio_base64 = base64_encode(*data);
  std::string ext = utf8::to_lower(ffmpeg::extOf(*real));
  // Drops the dot: ".mp3" is sent as "mp3".
  req.format = ext.empty() ? "wav" : ext.substr(1);
  return client_->CloneVoice(req);
}

Result<VoiceSample> Service::PrepareVoiceSample(const std::string &path, double start, double end) {
  return prepareSample(path, start, end);
}

// Zero for both ends takes the whole file. This also writes an MP3 copy to the sample folder, and
// the path returned is that copy, ready for CloneVoice.
Result<VoiceSample> Service::ProbeVoiceSample(const std::string &path) { return prepareSample(path, 0, 0); }

shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("voice"), "Service")
      .method("ListCategories", &Service::ListCategories)
      .method("ListVoices", &Service::ListVoices)
      .method("GetVoice", &Service::GetVoice)
      .method("ListMyVoices", &Service::ListMyVoices)
      .method("GetMyVoice", &Service::GetMyVoice)
      .method("DeleteMyVoice", &Service::DeleteMyVoice)
      .method("ListCloneModels", &Service::ListCloneModels)
      .method("ListCloneMaterials", &Service::ListCloneMaterials)
      .method("GetCloneMaterialSegments", &Service::GetCloneMaterialSegments)
      .method("CloneVoice", &Service::CloneVoice)
      .method("PrepareVoiceSample", &Service::PrepareVoiceSample)
      .method("ProbeVoiceSample", &Service::ProbeVoiceSample)
      .build();
}

}  // namespace corvanta::services::voice
