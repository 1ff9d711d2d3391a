// The bound frame-template service: the UI browses, previews, edits, creates, deletes,
// illustrates, exports and imports frame templates through it, and checks that a browser
// for rendering is installed. Calls block (file work, a browser render or a dialog) and may
// come from any thread at once; previews are serialised by the service's previewer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/post/motionpreset/registry.h"
#include "internal/post/render/previewer.h"
#include "internal/post/template/registry.h"
#include "platform/shell/binding.h"
#include "platform/shell/frontend.h"

namespace corvanta::apiclient {
class Client;
}

namespace corvanta::services::posttemplate {

using post::tpl::ParamField;

struct VideoSlotOut {
  std::string mode, selector, fit;
};
inline auto json_fields(const VideoSlotOut*) {
  return json::fields(json::field(&VideoSlotOut::mode, "mode"), json::field(&VideoSlotOut::selector, "selector"),
                      json::field(&VideoSlotOut::fit, "fit"));
}

struct TemplateDetail {
  std::string id, name, description;
  int width = 0, height = 0;
  std::string preview;
  std::vector<std::string> tags;
  bool builtin = false, hasUserCopy = false;
  std::vector<ParamField> params;
  json::Value defaults;
  VideoSlotOut video;
  std::string background;
};
#define PT_DETAIL_FIELDS(T)                                                                                      \
  json::field(&T::id, "id"), json::field(&T::name, "name"), json::field(&T::description, "description"),         \
      json::field(&T::width, "width"), json::field(&T::height, "height"),                                        \
      json::field(&T::preview, "preview").omitempty(), json::field(&T::tags, "tags").omitempty(),                \
      json::field(&T::builtin, "builtin"), json::field(&T::hasUserCopy, "hasUserCopy"),                          \
      json::field(&T::params, "params"), json::field(&T::defaults, "defaults"), json::field(&T::video, "video"), \
      json::field(&T::background, "background").omitempty()
inline auto json_fields(const TemplateDetail*) { return json::fields(PT_DETAIL_FIELDS(TemplateDetail)); }

struct TemplateBrief {
  std::string id, name, description;
  int width = 0, height = 0;
  std::string preview;
  std::vector<std::string> tags;
  bool builtin = false, hasUserCopy = false;
};
inline auto json_fields(const TemplateBrief*) {
  using T = TemplateBrief;
  return json::fields(json::field(&T::id, "id"), json::field(&T::name, "name"),
                      json::field(&T::description, "description"), json::field(&T::width, "width"),
                      json::field(&T::height, "height"), json::field(&T::preview, "preview").omitempty(),
                      json::field(&T::tags, "tags").omitempty(), json::field(&T::builtin, "builtin"),
                      json::field(&T::hasUserCopy, "hasUserCopy"));
}

struct TemplateSource : TemplateDetail {
  std::string html, entryDir;
};
inline auto json_fields(const TemplateSource*) {
  return json::fields(PT_DETAIL_FIELDS(TemplateSource), json::field(&TemplateSource::html, "html"),
                      json::field(&TemplateSource::entryDir, "entryDir"));
}

struct MotionPresetBrief {
  std::string id, name, description, preview;
  bool requiresUnitTiming = false;
  json::Value defaults;
  std::vector<post::motionpreset::ParamDef> params;
};
inline auto json_fields(const MotionPresetBrief*) {
  using T = MotionPresetBrief;
  return json::fields(json::field(&T::id, "id"), json::field(&T::name, "name"),
                      json::field(&T::description, "description"), json::field(&T::preview, "preview").omitempty(),
                      json::field(&T::requiresUnitTiming, "requiresUnitTiming"), json::field(&T::defaults, "defaults"),
                      json::field(&T::params, "params"));
}

struct PreviewRequest {
  int64_t taskId = 0;
  std::string templateId;
  json::Value params;
  json::Value subtitle;
  std::string sampleText;
  double timeSec = 0;
  int width = 0, height = 0;
};
inline auto json_fields(const PreviewRequest*) {
  using T = PreviewRequest;
  return json::fields(json::field(&T::taskId, "taskId"), json::field(&T::templateId, "templateId"),
                      json::field(&T::params, "params"), json::field(&T::subtitle, "subtitle"),
                      json::field(&T::sampleText, "sampleText"), json::field(&T::timeSec, "timeSec"),
                      json::field(&T::width, "width").omitempty(), json::field(&T::height, "height").omitempty());
}

struct GenerateResult {
  json::Value params;
  std::string modelName;
};
inline auto json_fields(const GenerateResult*) {
  return json::fields(json::field(&GenerateResult::params, "params"),
                      json::field(&GenerateResult::modelName, "modelName"));
}

struct BrowserCheck {
  bool available = false;
  std::string name, path;
};
inline auto json_fields(const BrowserCheck*) {
  return json::fields(json::field(&BrowserCheck::available, "available"), json::field(&BrowserCheck::name, "name"),
                      json::field(&BrowserCheck::path, "path"));
}

struct SaveTemplateRequest {
  std::string id, name, description;
  int width = 0, height = 0;
  std::string html;
  std::vector<std::string> tags;
  std::string background;
  VideoSlotOut video;
  std::map<std::string, post::tpl::FieldMeta> fields;
};
inline auto json_fields(const SaveTemplateRequest*) {
  using T = SaveTemplateRequest;
  return json::fields(json::field(&T::id, "id"), json::field(&T::name, "name"),
                      json::field(&T::description, "description"), json::field(&T::width, "width"),
                      json::field(&T::height, "height"), json::field(&T::html, "html"), json::field(&T::tags, "tags"),
                      json::field(&T::background, "background"), json::field(&T::video, "video"),
                      json::field(&T::fields, "fields"));
}

struct CreateTemplateRequest {
  std::string sourceId, name;
  int width = 0, height = 0;
  std::string id;
};
inline auto json_fields(const CreateTemplateRequest*) {
  using T = CreateTemplateRequest;
  return json::fields(json::field(&T::sourceId, "sourceId"), json::field(&T::name, "name"),
                      json::field(&T::width, "width"), json::field(&T::height, "height"), json::field(&T::id, "id"));
}

struct PreviewImageResult {
  std::string preview;
  int64_t version = 0;
};
inline auto json_fields(const PreviewImageResult*) {
  return json::fields(json::field(&PreviewImageResult::preview, "preview"),
                      json::field(&PreviewImageResult::version, "version"));
}

// Every method may be called from any thread at once; each blocks for its work: template
// files, the backend (a task's preview, the AI fill), a browser render (previews, one at a
// time across the service) or a dialog (the image pick, export and import). setApp returns
// at once; the dialogs are called on the caller's thread, never under the lock.
class Service {
 public:
  // The application's dialogs, set when it starts (tests set fakes). Unset: "应用尚未就绪".
  struct App {
    std::function<Result<std::optional<std::string>>(const shell::DialogOptions&)> open_file;
    std::function<Result<std::optional<std::string>>(const shell::DialogOptions&)> save_file;
  };

  // `client` may be null (previews of a task and the AI fill then answer "服务未就绪").
  explicit Service(std::shared_ptr<apiclient::Client> client);
  // For tests: explicit template roots and cache folder, and explicit motion-preset roots
  // (null: the program's own).
  Service(std::shared_ptr<apiclient::Client> client, std::unique_ptr<post::tpl::Registry> templates,
          std::string cacheDir, std::shared_ptr<post::motionpreset::Registry> presets = nullptr);

  std::vector<TemplateBrief> ListPostTemplates();
  Result<TemplateDetail> GetPostTemplate(std::string id);
  std::vector<MotionPresetBrief> ListMotionPresets();
  BrowserCheck CheckPostBrowser();
  Result<std::string> RenderPostTemplatePreview(PreviewRequest req);
  Result<GenerateResult> GeneratePostTemplateContent(int64_t taskId, std::string templateId, std::string hint);

  Result<TemplateSource> GetPostTemplateSource(std::string id);
  Result<TemplateDetail> SavePostTemplate(SaveTemplateRequest req);
  Result<TemplateDetail> CreatePostTemplate(CreateTemplateRequest req);
  Result<void> DeletePostTemplate(std::string id);
  Result<std::string> PickPostTemplateImage(std::string id);
  Result<PreviewImageResult> GeneratePostTemplatePreviewImage(std::string id);
  Result<std::string> ExportPostTemplate(std::string id);
  Result<std::optional<TemplateDetail>> ImportPostTemplate();

  void setApp(App app);
  // Settles what a killed template import or export left in the user root (start-up hook,
  // before any call); a template whose import had passed every check is listed afterwards.
  void recoverInterrupted();

  // The blank template's HTML for a canvas.
  static std::string SkeletonHTML(int width, int height);

 private:
  std::string userRoot() const;
  std::optional<App> app() const;

  std::shared_ptr<apiclient::Client> client_;
  std::unique_ptr<post::tpl::Registry> templates_;
  std::shared_ptr<post::motionpreset::Registry> presets_;
  post::render::Previewer previewer_;
  std::string cacheDir_;
  std::string userRootOverride_;
  mutable std::mutex appMu_;  // guards app_
  std::optional<App> app_;
};

std::shared_ptr<Service> NewService(std::shared_ptr<apiclient::Client> client);

shell::BoundService bind(std::shared_ptr<Service> svc);

namespace detail {
// The reply's JSON object (inside a code fence, or wrapped in {"params": {...}}).
Result<json::Value> extractJSON(std::string_view reply);
std::string safeFilename(std::string_view name);
bool isCancel(const Error& e);
TemplateDetail detailOf(const post::tpl::Descriptor& d);
MotionPresetBrief presetBriefOf(const post::motionpreset::Manifest& m);
// The animated subtitles of a preview: one sample cue over the preview's three seconds;
// none when the sample text leaves no cue.
Result<std::optional<post::render::SubtitleSpec>> previewSubtitle(post::motionpreset::Registry& presets,
                                                                  const json::Value& style, std::string_view sampleText,
                                                                  bool withTemplate);
}  // namespace detail

}  // namespace corvanta::services::posttemplate
