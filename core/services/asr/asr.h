// The bound speech-recognition service: recognition models and tasks on the
// backend, preparing a local audio or video file inside the working folder for
// recognition, and saving a finished task's sentences as an SRT subtitle file.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/apiclient/client.h"
#include "platform/shell/binding.h"
#include "platform/shell/frontend.h"

namespace corvanta::services::asr {

// What PrepareAudioForRecognition made of its input.
struct ExtractAudioInfo {
  std::string AudioPath;
  bool IsVideo = false;
};
inline auto json_fields(const ExtractAudioInfo *) {
  return json::fields(json::field(&ExtractAudioInfo::AudioPath, "audio_path"),
                      json::field(&ExtractAudioInfo::IsVideo, "is_video"));
}

// Every method blocks (on the backend, ffmpeg or the save dialog) and may be
// called from any thread; the service keeps no state besides the dialogs set at
// start-up.
class Service {
 public:
  // The application's save dialog; set when the application starts.
  struct Dialogs {
    std::function<Result<std::optional<std::string>>(const shell::DialogOptions &)> save_file;
  };

  explicit Service(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  Result<std::vector<apiclient::ASRModel>> ListModels();
  Result<apiclient::ASRRecognizeResult> Recognize(const std::optional<apiclient::ASRRecognizeRequest> &req);
  // A remote address comes back unchanged; a local file must lie inside the
  // working folder. A video is turned into 16 kHz mono WAV in today's temporary
  // folder.
  Result<ExtractAudioInfo> PrepareAudioForRecognition(const std::string &input);
  Result<apiclient::ASRTask> GetTask(int64_t id);
  Result<apiclient::ASRTaskListResult> ListTasks(int64_t cursor, int64_t size);
  // Asks where to save and returns the path written.
  Result<std::string> ExportSubtitle(int64_t id);

  void setDialogs(Dialogs d) { dialogs_ = std::move(d); }

 private:
  std::shared_ptr<apiclient::Client> client_;
  std::optional<Dialogs> dialogs_;
};

// "HH:MM:SS,mmm" of a time in seconds, rounded once to the nearest millisecond.
std::string formatTimeToSRT(double seconds);
// The SRT text of the sentences, numbered from 1, LF line breaks.
std::string buildSRT(const std::vector<apiclient::ASRSegment> &sentences);

shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::asr
