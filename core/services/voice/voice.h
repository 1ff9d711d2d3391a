// The bound voice service: the catalogue of system voices and its categories,
// the user's cloned voices, and cloning from a reference recording that is cut
// locally to a small MP3 in the sample folder and checked for length on the
// requested span and on the cut file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/apiclient/client.h"
#include "platform/shell/binding.h"

namespace corvanta::services::voice {

// The argument of ListVoices; the page sends these field names as its keys.
struct VoiceQuery {
  int64_t CategoryID = 0;
  int64_t ModelID = 0;
  std::string Gender;
  std::string Keyword;
  int64_t Page = 0;
  int64_t Size = 0;
};
inline auto json_fields(const VoiceQuery *) {
  using T = VoiceQuery;
  return json::fields(json::field(&T::CategoryID, "CategoryID"), json::field(&T::ModelID, "ModelID"),
                      json::field(&T::Gender, "Gender"), json::field(&T::Keyword, "Keyword"),
                      json::field(&T::Page, "Page"), json::field(&T::Size, "Size"));
}

// The argument of ListMyVoices, keys as the field names.
struct MyVoiceQuery {
  int64_t ModelID = 0;
  int64_t Page = 0;
  int64_t Size = 0;
};
inline auto json_fields(const MyVoiceQuery *) {
  using T = MyVoiceQuery;
  return json::fields(json::field(&T::ModelID, "ModelID"), json::field(&T::Page, "Page"),
                      json::field(&T::Size, "Size"));
}

// A prepared reference recording.
struct VoiceSample {
  std::string Path;
  double Duration = 0;
};
inline auto json_fields(const VoiceSample *) {
  return json::fields(json::field(&VoiceSample::Path, "path"), json::field(&VoiceSample::Duration, "duration"));
}

// No state: every method blocks (on the backend or ffmpeg) and may run on any
// thread, several preparations at once (their files differ by a nanosecond time
// stamp).
class Service {
 public:
  explicit Service(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  Result<std::vector<apiclient::VoiceCategory>> ListCategories();
  Result<apiclient::VoiceListResult> ListVoices(const VoiceQuery &q);
  Result<apiclient::Voice> GetVoice(int64_t id);
  Result<apiclient::UserVoiceListResult> ListMyVoices(const MyVoiceQuery &q);
  Result<apiclient::UserVoice> GetMyVoice(int64_t id);
  Result<void> DeleteMyVoice(int64_t id);
  Result<std::vector<apiclient::CloneModel>> ListCloneModels();
  Result<apiclient::CloneMaterialListResult> ListCloneMaterials(const std::string &keyword, int64_t page, int64_t size);
  Result<apiclient::CloneMaterialSegments> GetCloneMaterialSegments(int64_t material_id);
  // Sends a sample this service prepared (a "voice-sample-<digits>.mp3" file of
  // the sample folder); any other file is refused.
  Result<apiclient::UserVoice> CloneVoice(const std::string &name, const std::string &gender,
                                          const std::string &sample_path);
  // Cuts [start, end) of the file (end 0: to the end of the file) into the
  // sample folder.
  Result<VoiceSample> PrepareVoiceSample(const std::string &path, double start, double end);
  // The whole file as a sample.
  Result<VoiceSample> ProbeVoiceSample(const std::string &path);

 private:
  std::shared_ptr<apiclient::Client> client_;
};

// The length rule: 8.0 to 31.0 seconds, both included; the message names 8~30.
Result<void> checkSampleDuration(double seconds);
// The folder samples are cut into: the configured media temporary folder, else
// the system's temporary folder.
std::string sampleDir();

shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::voice
