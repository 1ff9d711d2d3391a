// The bound image-editor service: saves an edited picture, sent by the page as
// a data URL, as a file in the user's Pictures folder under Tarnbridge/Edited.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "platform/shell/binding.h"

namespace corvanta::services::imageeditor {

struct SaveEditedImageResult {
  std::string FilePath;
};
inline auto json_fields(const SaveEditedImageResult *) {
  return json::fields(json::field(&SaveEditedImageResult::FilePath, "file_path"));
}

// No state; callable from any thread.
class Service {
 public:
  // `node_id` names the canvas node the picture belongs to (letters, digits,
  // "_", "-"). Two saves for one node within the same second write the same
  // file.
  Result<SaveEditedImageResult> SaveEditedImage(const std::string &data_url, const std::string &node_id);
};

// The folder edited pictures are saved in.
Result<std::string> editedDir();

shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::imageeditor
