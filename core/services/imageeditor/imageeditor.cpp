/*
 * Turns a data URL from the page into a picture file in the user's Pictures folder.
 * `SaveEditedImage` checks its arguments, decodes the payload, creates the folder, builds a name
 * from node id and local time, and writes the bytes. Arguments are checked and decoded before the
 * disk is touched, so bad input leaves no folder behind.
 */
#include "core/services/imageeditor/imageeditor.h"

#include <chrono>

#include "base/base64.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/timefmt.h"
#include "platform/os/folders.h"

namespace corvanta::services::imageeditor {

namespace {

// The node id becomes part of a file name, so only a plain token is accepted.
bool validNodeID(std::string_view id) {
  // The loop below would accept an empty id, so it is refused here.
  if (id.empty()) return false;
  for (char c : id) {
    // Leaving out "/" and "." keeps an id such as "../x" from changing the target folder.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<std::string> editedDir() {
  auto pictures = os::user_dir(os::UserDir::Pictures);
  if (!pictures) return fail(pictures.error());
  return filepath::join({*pictures, "Tarnbridge", "Edited"});
}

Result<SaveEditedImageResult> Service::SaveEditedImage(const std::string &data_url, const std::string &node_id) {
  if (data_url.empty()) return fail(Error("图片数据为空"));
  if (node_id.empty()) return fail(Error("节点ID为空"));
  if (!validNodeID(node_id)) return fail(Error("无效的节点ID格式"));
  // The first comma ends the data URL's header; what follows is the base64 payload.
  size_t comma = data_url.find(',');
  if (comma == std::string::npos) return fail(Error("无效的图片数据格式"));
  auto bytes = base64_decode(std::string_view(data_url).substr(comma + 1));
  if (!bytes) return fail(errorf("解码图片数据失败: %w", bytes.error()));
  // Types other than JPEG get ".png", and the bytes are written as decoded, without conversion. A
  // WebP picture is therefore stored under a ".png" name.
  std::string ext = data_url.substr(0, comma).find("image/jpeg") != std::string::npos ? ".jpg" : ".png";

  auto dir = editedDir();
  if (!dir) return fail(errorf("获取用户目录失败: %w", dir.error()));
  if (auto r = filepath::mkdir_all(*dir, 0755); !r) return fail(errorf("创建保存目录失败: %w", r.error()));
  auto now = timefmt::local_civil(std::chrono::system_clock::now());
  // Node "n1" saved at 03:04:05 on 2 January 2025 gives edited_n1_20250102_030405.png.
  std::string name = sprintf("edited_%s_%04d%02d%02d_%02d%02d%02d%s", node_id, now.year, now.month, now.day, now.hour,
                             now.minute, now.second, ext);
  auto absDir = filepath::abs(*dir);
  auto absFile = filepath::abs(filepath::join({*dir, name}));
  if (!absDir || !absFile) return fail(errorf("路径解析失败: %w", absDir ? absFile.error() : absDir.error()));
  // The added "/" matters: without it a sibling such as "Edited2" would also match the prefix.
  if (!absFile->starts_with(*absDir + "/")) return fail(Error("路径验证失败"));
  if (auto w = filepath::write_file(*absFile, *bytes, 0644); !w) return fail(errorf("保存图片失败: %w", w.error()));
  return SaveEditedImageResult{*absFile};
}

shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("imageeditor"), "Service")
      .method("SaveEditedImage", &Service::SaveEditedImage)
      .build();
}

}  // namespace corvanta::services::imageeditor
