/*
 * Turns the registries' template and motion-preset records into the flat structs the UI receives,
 * and renders one preview frame as a PNG data URL. A preview request flows from the optional clip
 * task, through the template with its merged parameters, to the video size and duration, then the
 * sample subtitle, and ends in the shared previewer. The dialogs are the state that changes after
 * construction under a mutex; they arrive through the start-up hook, which first settles
 * interrupted imports. The detail helpers tidy model replies, file names and dialog errors.
 */
#include "core/services/posttemplate/posttemplate.h"

#include <filesystem>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/filepath.h"
#include "base/utf8.h"
#include "internal/apiclient/client.h"
#include "internal/clipmanifest/manifest.h"
#include "internal/config/config.h"
#include "internal/post/motionstyle/motionstyle.h"
#include "internal/post/subtitle/cues.h"
#include "internal/post/template/staging.h"
#include "internal/post/template/store.h"
#include "platform/shell/application.h"

namespace corvanta::services::posttemplate {

namespace tpl = post::tpl;
namespace render = post::render;
namespace motionpreset = post::motionpreset;

namespace {

const Error& notReady() {
  static const Error e("服务未就绪");
  return e;
}

json::Value paramsValue(const tpl::Params& p) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : p) v.set(k, val);
  return v;
}

// Inverse of paramsValue; a key that occurs twice keeps its last value, because each member is
// assigned over the earlier one.
tpl::Params paramsOf(const json::Value& v) {
  tpl::Params out;
  for (const auto& m : v.as_object()) out[m.key] = m.value;
  return out;
}

// Positional initialisation: the values must follow TemplateBrief's declaration order. Swapping
// two fields of the same type there, such as width and height, would still compile and mix them up
// here.
TemplateBrief briefOf(const tpl::Descriptor& d) {
  return {d.ID, d.Name, d.Description, d.Canvas.Width, d.Canvas.Height, d.Preview, d.Tags, d.Builtin, d.HasUserCopy};
}

}  // namespace

TemplateDetail detail::detailOf(const tpl::Descriptor& d) {
  TemplateDetail t;
  t.id = d.ID;
  t.name = d.Name;
  t.description = d.Description;
  t.width = d.Canvas.Width;
  t.height = d.Canvas.Height;
  t.preview = d.Preview;
  t.tags = d.Tags;
  t.builtin = d.Builtin;
  t.hasUserCopy = d.HasUserCopy;
  t.params = d.Params;
  t.defaults = paramsValue(d.Defaults);
  // Also positional, in VideoSlotOut's order of mode, selector, fit; all three are strings, so the
  // compiler cannot catch a mix-up.
  t.video = {d.Video.Mode, d.Video.Selector, d.Video.Fit};
  t.background = d.Background;
  return t;
}

MotionPresetBrief detail::presetBriefOf(const motionpreset::Manifest& m) {
  MotionPresetBrief b;
  b.id = m.ID;
  b.name = m.Name;
  b.description = m.Description;
  b.preview = m.PreviewPath;
  b.requiresUnitTiming = m.RequiresUnitTiming;
  // Starts as an empty object so that a preset without defaults still sends {} to the UI.
  b.defaults = json::Value::object();
  if (m.Defaults)
    for (const auto& [k, v] : *m.Defaults) b.defaults.set(k, v);
  b.params = m.Params;
  return b;
}

// Builds the subtitle spec in steps that can each end it: an unknown preset or an unreadable
// script is an error, while text that yields no cue is a success holding an empty optional.
Result<std::optional<render::SubtitleSpec>> detail::previewSubtitle(motionpreset::Registry& presets,
                                                                    const json::Value& style,
                                                                    std::string_view sampleText, bool withTemplate) {
  // Trimmed before the lookup, so " nope " is looked up, and reported, as "nope"; blank or missing
  // picks the default preset.
  std::string id(utf8::trim_space(style.get_string("presetId")));
  if (id.empty()) id = motionpreset::kDefaultPresetID;
  auto preset = presets.Get(id);
  if (!preset) return fail(preset.error());
  // The preset's own defaults go in beside the user's style, so a style that sets only one
  // parameter still ends up with the others.
  auto settings = post::motionstyle::Parse(style, (*preset)->Defaults.value_or(std::map<std::string, json::Value>{}));
  std::string text(utf8::trim_space(sampleText));
  if (text.empty()) text = "字幕动效预览";
  // The cue runs from 0.2 s to 2.8 s, so a preview at the default time of 1 s falls inside it.
  auto cues = post::subtitle::BuildMotionCues({{0.2, 2.8, text}});
  if (cues.empty()) return std::optional<render::SubtitleSpec>();
  auto script = (*preset)->Script();
  if (!script) return fail(script.error());
  render::SubtitleSpec spec;
  spec.presetId = (*preset)->ID;
  spec.cues = json::to_value(cues);
  spec.style = json::to_value(settings.Style);
  spec.params = json::Value::object();
  for (const auto& [k, v] : settings.Params) spec.params.set(k, v);
  spec.layout = withTemplate ? "slot" : "canvas";
  spec.position = settings.Style.Position;
  spec.positionY = settings.Style.PositionY;
  // A font path that cannot become a URL is not an error: fontUrl stays unset and the preview goes
  // on.
  if (!settings.FontPath.empty())
    if (auto url = render::FileURL(settings.FontPath)) spec.fontUrl = *url;
  spec.presetJs = std::move(*script);
  return std::optional(std::move(spec));
}

Service::Service(std::shared_ptr<apiclient::Client> client)
    : client_(std::move(client)), templates_(tpl::NewRegistry()), presets_(motionpreset::NewRegistry()) {
  if (auto cfg = config::Get()) cacheDir_ = cfg->PostCacheDir();
}

Service::Service(std::shared_ptr<apiclient::Client> client, std::unique_ptr<tpl::Registry> templates,
                 std::string cacheDir, std::shared_ptr<motionpreset::Registry> presets)
    : client_(std::move(client)),
      templates_(std::move(templates)),
      presets_(presets ? std::move(presets) : motionpreset::NewRegistry()),
      cacheDir_(std::move(cacheDir)) {
  // Read from the member, since the parameter has already been moved from. An empty directory here
  // makes userRoot() fall back to the program's own folder.
  userRootOverride_ = templates_->UserDir();
}

std::shared_ptr<Service> NewService(std::shared_ptr<apiclient::Client> client) {
  return std::make_shared<Service>(std::move(client));
}

// The registry is re-read only when recovery reports a change, so that a template it put back
// shows up in the lists.
void Service::recoverInterrupted() {
  if (tpl::RecoverInterrupted(userRoot())) templates_->Refresh();
}

std::string Service::userRoot() const { return userRootOverride_.empty() ? tpl::UserRootDir() : userRootOverride_; }

void Service::setApp(App app) {
  std::lock_guard lock(appMu_);
  app_ = std::move(app);
}

// Returns a copy taken under the lock, so the caller can run a blocking dialog after the lock is
// released. Empty until setApp has run.
std::optional<Service::App> Service::app() const {
  std::lock_guard lock(appMu_);
  return app_;
}

std::vector<TemplateBrief> Service::ListPostTemplates() {
  std::vector<TemplateBrief> out;
  for (const auto& d : templates_->List()) out.push_back(briefOf(*d));
  return out;
}

Result<TemplateDetail> Service::GetPostTemplate(std::string id) {
  auto d = templates_->Get(id);
  if (!d) return fail(d.error());
  return detail::detailOf(**d);
}

std::vector<MotionPresetBrief> Service::ListMotionPresets() {
  std::vector<MotionPresetBrief> out;
  for (const auto& m : presets_->List()) out.push_back(detail::presetBriefOf(*m));
  return out;
}

// No browser gives the default result, with available false and empty strings. A known browser
// gets its product name, matched on the lower-cased file name; another one keeps its file name as
// found.
BrowserCheck Service::CheckPostBrowser() {
  auto path = render::FindBrowser();
  if (!path) return {};
  std::string file = ascii::to_lower(filepath::base(*path));
  std::string name = filepath::base(*path);
  if (file.find("msedge") != std::string::npos || file.find("microsoft-edge") != std::string::npos)
    name = "Microsoft Edge";
  else if (file.find("chromium") != std::string::npos)
    name = "Chromium";
  else if (file.find("chrome") != std::string::npos)
    name = "Chrome";
  return {true, name, *path};
}

Result<std::string> Service::RenderPostTemplatePreview(PreviewRequest req) {
  std::optional<apiclient::ClipTaskDetail> task;
  if (req.taskId > 0) {
    // Only a request that names a task needs the client, so previews without one work with a null
    // client.
    if (!client_) return fail(notReady());
    auto t = client_->GetClipTask(req.taskId);
    if (!t) return fail(t.error());
    task = std::move(*t);
  }
  tpl::DescriptorPtr d;
  tpl::Params params = paramsOf(req.params);
  if (!utf8::trim_space(req.templateId).empty()) {
    auto got = templates_->Get(req.templateId);
    if (!got) return fail(got.error());
    d = *got;
    // With a template, the request's values are merged against that template's parameters; without
    // one they go on unchanged.
    params = tpl::MergeParams(d.get(), &params).values;
  }
  int vw = req.width, vh = req.height;
  // One bad side replaces both: a request of 1280x0 becomes 1080x1920, not 1280x1920.
  if (vw <= 0 || vh <= 0) vw = 1080, vh = 1920;
  double duration = 3;
  std::string video;
  if (task && !utf8::trim_space(task->path).empty()) {
    std::error_code ec;
    // The error_code overload keeps a file system error from throwing. When the file is not found,
    // video stays empty and the preview is still rendered.
    if (std::filesystem::exists(task->path, ec)) video = task->path;
    // The manifest's canvas overrides the requested size only when both sides are positive, and
    // its duration only when positive; other schemas and versions below 2 are ignored.
    if (auto m = clipmanifest::Read(task->path); m && m->schema == "corvanta.clip.timeline" && m->version >= 2) {
      if (m->canvas.width > 0 && m->canvas.height > 0) vw = int(m->canvas.width), vh = int(m->canvas.height);
      if (m->duration > 0) duration = m->duration;
    }
  }
  // A template fixes the canvas size; without one the canvas takes the video's size.
  int cw = d ? d->Canvas.Width : vw, ch = d ? d->Canvas.Height : vh;
  std::optional<render::SubtitleSpec> subtitle;
  if (req.subtitle.is_object() && req.subtitle.size() > 0) {
    auto s = detail::previewSubtitle(*presets_, req.subtitle, req.sampleText, d != nullptr);
    if (!s) return fail(s.error());
    subtitle = std::move(*s);
  }
  // Zero or negative time means 1 s, then the clip's length caps it. With the default 3 s duration
  // a request for 5 s renders at 3 s; with a 0.5 s clip the default becomes 0.5 s.
  double t = req.timeSec > 0 ? req.timeSec : 1;
  t = std::min(t, duration);
  render::PreviewInput in;
  // A raw pointer: d holds the descriptor and must stay in scope until Preview returns.
  in.Template = d.get();
  in.Params = params;
  in.CanvasWidth = cw;
  in.CanvasHeight = ch;
  in.VideoWidth = vw;
  in.VideoHeight = vh;
  in.FPS = 30;
  in.Duration = duration;
  in.VideoPath = video;
  in.Subtitle = std::move(subtitle);
  in.TimeSec = t;
  in.CacheDir = cacheDir_;
  auto png = previewer_.Preview(Context::background(), in);
  if (!png) return fail(png.error());
  return "data:image/png;base64," + base64_encode(*png);
}

namespace detail {

Result<json::Value> extractJSON(std::string_view reply) {
  std::string s(utf8::trim_space(reply));
  if (s.starts_with("```json")) s = s.substr(7);
  if (s.starts_with("```")) s = s.substr(3);
  if (s.ends_with("```")) s = s.substr(0, s.size() - 3);
  // Cutting from the first brace to the last drops any prose around the object. The a >= b test
  // also rejects a reply such as "} {", where the last closing brace comes before the first
  // opening one.
  size_t a = s.find('{'), b = s.rfind('}');
  if (a == std::string::npos || b == std::string::npos || a >= b) return fail(Error("输出中没有 JSON 对象"));
  auto v = json::parse(std::string_view(s).substr(a, b - a + 1));
  if (!v) return fail(Error::wrap("JSON 解析失败: " + v.error().message(), {v.error()}));
  if (!v->is_object()) return fail(Error("JSON 解析失败: 不是对象"));
  // Unwraps only when "params" is the sole member and an object; {"a":1,"params":{}} is returned
  // whole, since dropping "a" would lose data.
  if (v->size() == 1) {
    if (const json::Value* inner = v->find("params"); inner && inner->is_object() && v->as_object()[0].key == "params")
      return *inner;
  }
  return v;
}

std::string safeFilename(std::string_view name) {
  std::string s(utf8::trim_space(name));
  if (s.empty()) return "template";
  // Working byte by byte does not harm UTF-8 names, as the bytes of a multi-byte character are all
  // above the ASCII range. "a/b:c" becomes "a_b_c".
  for (char& c : s)
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  return s;
}

// Recognises a cancelled dialog by its message alone, in any letter case, so "dialog cancelled"
// matches; rewording such errors would change the outcome.
bool isCancel(const Error& e) { return ascii::to_lower(e.message()).find("cancel") != std::string::npos; }

}  // namespace detail

shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("posttemplate"), "Service")
      .method("ListPostTemplates", &Service::ListPostTemplates)
      .method("GetPostTemplate", &Service::GetPostTemplate)
      .method("ListMotionPresets", &Service::ListMotionPresets)
      .method("CheckPostBrowser", &Service::CheckPostBrowser)
      .method("RenderPostTemplatePreview", &Service::RenderPostTemplatePreview)
      .method("GeneratePostTemplateContent", &Service::GeneratePostTemplateContent)
      .method("GetPostTemplateSource", &Service::GetPostTemplateSource)
      .method("SavePostTemplate", &Service::SavePostTemplate)
      .method("CreatePostTemplate", &Service::CreatePostTemplate)
      .method("DeletePostTemplate", &Service::DeletePostTemplate)
      .method("PickPostTemplateImage", &Service::PickPostTemplateImage)
      .method("GeneratePostTemplatePreviewImage", &Service::GeneratePostTemplatePreviewImage)
      .method("ExportPostTemplate", &Service::ExportPostTemplate)
      .method("ImportPostTemplate", &Service::ImportPostTemplate)
      .on_startup([](Service& s, shell::Application& app) {
        // Recovery comes before the dialogs are set, so leftovers are settled before an import or
        // export can open one.
        s.recoverInterrupted();
        // Both callbacks hold the application by reference, so it must outlive every call made
        // through them.
        s.setApp({[&app](const shell::DialogOptions& o) { return app.open_file(o); },
                  [&app](const shell::DialogOptions& o) { return app.save_file(o); }});
      })
      .build();
}

}  // namespace corvanta::services::posttemplate
