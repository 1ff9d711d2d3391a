// The editing methods of the frame-template service: source, save, create, delete, pick a
// background picture, make a preview picture, export and import. All writes go to the user
// root; a built-in template is never changed (saving it makes the user's copy).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/ascii.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "core/services/posttemplate/posttemplate.h"
#include "internal/ffmpeg/runner.h"
#include "internal/post/template/package.h"
#include "internal/post/template/store.h"

namespace corvanta::services::posttemplate {

namespace tpl = post::tpl;
namespace fs = std::filesystem;

namespace {

// Puts the cause's message into the text and also attaches the cause itself, so callers can still
// examine the original error.
Error wrapped(std::string_view text, const Error& cause) {
  return Error::wrap(std::string(text) + ": " + cause.message(), {cause});
}
// stat follows symbolic links, so a link to a file counts. Anything that exists and is not a
// directory passes.
bool is_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}
const Error& noUserRoot() {
  static const Error e("用户模板目录不可用");
  return e;
}
const Error& appNotReady() {
  static const Error e("应用尚未就绪");
  return e;
}

// Fourteen digits of local time, down to the second. Two calls within one second give the same
// stamp, so callers must settle collisions themselves, as CreatePostTemplate does through
// UniqueID.
std::string localStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// The selector matches the data-slot attribute on the image in SkeletonHTML, so the two have to
// change together.
tpl::Meta blankMeta(const std::string& id, const std::string& name) {
  tpl::Meta m;
  m.ID = id;
  m.Name = name;
  m.Background = "#0b0d12";
  m.Video.mode = "slot";
  m.Video.selector = "[data-slot=\"video\"]";
  return m;
}

// Gives blank text fields something to show in a preview picture. Well-known keys get fitting
// samples, and others get a prefix plus their label.
void fillSampleParams(const tpl::Descriptor& d, tpl::Params& p) {
  for (const auto& f : d.Params) {
    if (f.Type != "text" && f.Type != "textarea") continue;
    auto it = p.find(f.Key);
    // A string with visible text is kept. A missing value, a blank string or a value of another
    // type is replaced by the sample.
    if (it != p.end() && it->second.is_string() && !utf8::trim_space(it->second.as_string()).empty()) continue;
    std::string v;
    if (f.Key == "text")
      v = "这是正文示例，用于展示模板排版效果。";
    else if (f.Key == "brand")
      v = "品牌名称";
    else if (f.Key == "title")
      v = "标题示例";
    else if (f.Key == "author")
      v = "@创作者";
    else if (f.Key == "describe")
      v = "内容说明";
    else
      v = "示例" + f.Label;
    p[f.Key] = json::Value(v);
  }
}

}  // namespace

std::string Service::SkeletonHTML(int w, int h) {
  // The text is a printf format, so each literal percent sign in the CSS is doubled. The four
  // numbers fill the viewport and then the body size, each as width, height.
  return sprintf(R"(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=%d, height=%d">
<title>新模板</title>
<style>
*{box-sizing:border-box;margin:0;padding:0;}
html,body{width:%dpx;height:%dpx;overflow:hidden;}
body{display:flex;flex-direction:column;background:#0b0d12;color:#fff;font-family:"阿里巴巴普惠体 3.0 55 Regular",sans-serif;}
.header{flex:none;height:16%%;display:flex;align-items:center;justify-content:center;padding:0 80px;}
.title{font-size:64px;font-weight:bold;letter-spacing:2px;text-align:center;}
.stage{flex:1 1 0;min-height:0;min-width:0;padding:0 100px 24px;}
.stage img{width:100%%;height:100%%;object-fit:cover;border-radius:16px;display:block;}
.caption{flex:none;height:14%%;display:flex;align-items:center;justify-content:center;padding:0 80px;font-size:36px;color:#d8dbe2;text-align:center;}
</style>
</head>
<body>
<div class="header"><div class="title">{{title=模板标题}}</div></div>
<div class="stage"><img data-slot="video" src="{{image}}" alt="视频画面"></div>
<div class="caption">{{text=在此输入正文内容}}</div>
</body>
</html>
)",
                 w, h, w, h);
}

Result<TemplateSource> Service::GetPostTemplateSource(std::string id) {
  auto d = templates_->Get(id);
  if (!d) return fail(d.error());
  auto html = tpl::ReadEntry((*d)->Entry);
  if (!html) return fail(html.error());
  TemplateSource s;
  // Assigns only the base part of the result; html and entryDir are set separately below.
  static_cast<TemplateDetail&>(s) = detail::detailOf(**d);
  s.html = std::move(*html);
  s.entryDir = filepath::dir((*d)->Entry);
  return s;
}

// Writes the template under the user root in the folder for its canvas size, then reads it back
// through the registry. The id is validated before it becomes part of any file name.
Result<TemplateDetail> Service::SavePostTemplate(SaveTemplateRequest req) {
  std::string id(utf8::trim_space(req.id));
  if (auto r = tpl::ValidateID(id); !r) return fail(r.error());
  if (req.width <= 0 || req.height <= 0) return fail(Error("画布尺寸无效"));
  if (utf8::trim_space(req.html).empty()) return fail(Error("模板 HTML 不能为空"));
  std::string root = userRoot();
  if (root.empty()) return fail(noUserRoot());
  std::string dir = tpl::CanvasDir(root, req.width, req.height);
  if (auto r = filepath::mkdir_all(dir, 0755); !r) return fail(wrapped("创建模板目录失败", r.error()));
  std::optional<tpl::Meta> old;
  // A sidecar that is missing and one that fails to load are treated alike: old stays empty and
  // the save goes on.
  if (auto m = tpl::LoadSidecar(dir, id); m && *m) old = **m;
  std::string preview;
  // Looks for a preview in three steps: a picture already in the folder, with webp first, then the
  // name in the old sidecar, then a copy of the known template's picture. The last step gives the
  // user's first copy of a built-in its preview.
  for (const char* ext : {".webp", ".png", ".jpg", ".jpeg"})
    if (is_file(filepath::join({dir, id + ".preview" + ext}))) {
      preview = id + ".preview" + ext;
      break;
    }
  if (preview.empty() && old) preview = old->Preview;
  if (preview.empty())
    if (auto known = templates_->Get(id)) preview = tpl::CopyPreview((*known)->Preview, dir, id);
  tpl::Meta m;
  m.ID = id;
  m.Name = utf8::trim_space(req.name).empty() ? id : std::string(utf8::trim_space(req.name));
  m.Description = std::string(utf8::trim_space(req.description));
  m.Background = std::string(utf8::trim_space(req.background));
  m.Preview = preview;
  m.Tags = req.tags;
  // The request has no frame rate, so the old sidecar's value is carried over; without one it is
  // 0.
  m.FPS = old ? old->FPS : 0;
  m.Video = {std::string(utf8::trim_space(req.video.mode)), std::string(utf8::trim_space(req.video.selector)),
             std::string(utf8::trim_space(req.video.fit))};
  m.Fields = req.fields;
  if (auto r = tpl::WriteEntry(dir, id, req.html, &m); !r) return fail(r.error());
  // The registry has to rescan the folders before the lookup below can return what was just
  // written.
  templates_->Refresh();
  return GetPostTemplate(id);
}

// Starts from the skeleton, or from a copy of the source template when sourceId is not blank. A
// copy takes its page, settings, assets and preview from the source, but gets its own id and name.
Result<TemplateDetail> Service::CreatePostTemplate(CreateTemplateRequest req) {
  std::string root = userRoot();
  if (root.empty()) return fail(noUserRoot());
  std::string name(utf8::trim_space(req.name));
  if (name.empty()) return fail(Error("请输入模板名称"));
  tpl::DescriptorPtr src;
  int w = req.width, h = req.height;
  if (!utf8::trim_space(req.sourceId).empty()) {
    auto s = templates_->Get(req.sourceId);
    if (!s) return fail(s.error());
    src = *s;
    // A copy keeps the source's canvas size, and the requested width and height are ignored.
    w = src->Canvas.Width, h = src->Canvas.Height;
  }
  if (w <= 0 || h <= 0) return fail(Error("画布尺寸无效"));
  std::string wished = utf8::trim_space(req.id).empty() ? "tpl-" + localStamp() : std::string(utf8::trim_space(req.id));
  if (auto r = tpl::ValidateID(wished); !r) return fail(r.error());
  std::string dir = tpl::CanvasDir(root, w, h);
  // The wished id is only a proposal; from here on files, asset paths and settings use the id that
  // UniqueID returns.
  std::string id = tpl::UniqueID(root, dir, wished);
  std::string html;
  tpl::Meta meta;
  if (!src) {
    html = SkeletonHTML(w, h);
    meta = blankMeta(id, name);
  } else {
    auto text = tpl::ReadEntry(src->Entry);
    if (!text) return fail(text.error());
    html = std::move(*text);
    std::string srcDir = filepath::dir(src->Entry);
    auto old = tpl::LoadSidecar(srcDir, src->ID);
    // A source without a readable sidecar can still be copied: it gets the same default settings
    // as a new template.
    if (old && *old) {
      meta = **old;
      meta.ID = id;
      meta.Name = name;
    } else {
      meta = blankMeta(id, name);
    }
    if (auto r = tpl::CopyAssetDir(srcDir, dir, src->ID, id); !r) return fail(wrapped("复制模板资源失败", r.error()));
    // Points the copied page at its own assets: assets/card/bg.png becomes assets/card-2/bg.png.
    // The closing slash keeps the id card from matching inside card-old, and the search goes on
    // after the inserted text.
    std::string from = "assets/" + src->ID + "/", to = "assets/" + id + "/";
    for (size_t at = 0; (at = html.find(from, at)) != std::string::npos; at += to.size())
      html.replace(at, from.size(), to);
    // Replaces the name taken over from the old sidecar, which belongs to the source's picture.
    meta.Preview = tpl::CopyPreview(src->Preview, dir, id);
  }
  // A copied sidecar may leave the video slot undefined, so the defaults are filled in for both
  // paths before writing.
  if (meta.Video.mode.empty()) meta.Video.mode = "slot";
  if (meta.Video.selector.empty()) meta.Video.selector = "[data-slot=\"video\"]";
  if (auto r = tpl::WriteEntry(dir, id, html, &meta); !r) return fail(r.error());
  templates_->Refresh();
  return GetPostTemplate(id);
}

// Works only on an entry found under the user root, so a template without a user copy gives an
// error and nothing is removed.
Result<void> Service::DeletePostTemplate(std::string id) {
  std::string root = userRoot();
  if (root.empty()) return fail(noUserRoot());
  auto entry = tpl::FindUserEntry(root, id);
  if (!entry) return fail(Error("该模板没有可删除的用户副本"));
  std::string dir = filepath::dir(entry->path);
  // The overloads that take an error code do not throw, so a template without a sidecar, preview
  // or asset folder goes through the same steps.
  std::error_code ec;
  fs::remove(entry->path, ec);
  fs::remove(filepath::join({dir, id + ".meta.json"}), ec);
  for (const char* ext : {".webp", ".png", ".jpg", ".jpeg"})
    fs::remove(filepath::join({dir, id + ".preview" + ext}), ec);
  fs::remove_all(tpl::AssetDir(dir, id), ec);
  templates_->Refresh();
  return {};
}

// Copies a chosen picture into the template's asset folder and returns its path relative to the
// page. An empty string means the user cancelled.
Result<std::string> Service::PickPostTemplateImage(std::string id) {
  auto d = templates_->Get(id);
  if (!d) return fail(d.error());
  // The picture is stored beside the template's entry, so there has to be a user copy to hold it.
  if (!(*d)->HasUserCopy) return fail(Error("请先保存模板，再添加背景图片"));
  auto a = app();
  if (!a || !a->open_file) return fail(appNotReady());
  shell::DialogOptions o;
  o.title = "选择背景图片";
  o.filters = {{"图片", "*.png;*.jpg;*.jpeg;*.webp;*.gif;*.svg"}};
  auto picked = a->open_file(o);
  if (!picked) {
    if (detail::isCancel(picked.error())) return std::string();
    return fail(wrapped("打开图片选择失败", picked.error()));
  }
  // Cancelling can arrive in two ways, as a cancel error above or as an empty choice here, and
  // both give the same answer.
  if (!*picked || (*picked)->empty()) return std::string();
  const std::string& src = **picked;
  if (auto c = filepath::check_path_text(src); !c) return fail(c.error());
  // The ending is checked again in lower case because the dialog's filter alone does not decide
  // what path comes back.
  std::string ext = tpl::lowerExt(src);
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".webp" && ext != ".gif" && ext != ".svg")
    return fail(Error("仅支持 png/jpg/webp/gif/svg 图片"));
  std::string assets = tpl::AssetDir(filepath::dir((*d)->Entry), (*d)->ID);
  if (auto r = filepath::mkdir_all(assets, 0755); !r) return fail(wrapped("创建资源目录失败", r.error()));
  auto data = tpl::readWhole(src);
  if (!data) return fail(wrapped("读取图片失败", data.error()));
  int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The nanosecond clock in the name keeps a new picture from replacing an earlier one that the
  // page may still use.
  std::string name = "bg-" + std::to_string(ns) + ext;
  if (auto r = filepath::write_file(filepath::join({assets, name}), *data, 0644); !r)
    return fail(wrapped("保存图片失败", r.error()));
  // Has the same assets/id/ prefix that CreatePostTemplate rewrites when a template is copied.
  return "assets/" + (*d)->ID + "/" + name;
}

// Renders one frame as PNG, converts it to webp with ffmpeg beside the template's entry, and
// records the name in the sidecar if there is one.
Result<PreviewImageResult> Service::GeneratePostTemplatePreviewImage(std::string id) {
  auto got = templates_->Get(id);
  if (!got) return fail(got.error());
  const tpl::Descriptor& d = **got;
  if (d.Builtin && !d.HasUserCopy) return fail(Error("内置模板不可写：请先保存为模板副本再生成预览图"));
  const auto& tc = ffmpeg::Default();
  if (tc.FFmpeg.empty()) return fail(Error("未探测到 ffmpeg，无法生成 webp 预览图"));
  // Merging with no user values gives the template's defaults; the samples then fill the text
  // fields that are still blank.
  auto params = tpl::MergeParams(&d, nullptr).values;
  fillSampleParams(d, params);
  post::render::PreviewInput in;
  in.Template = &d;
  in.Params = params;
  in.CanvasWidth = d.Canvas.Width;
  in.CanvasHeight = d.Canvas.Height;
  in.FPS = 30;
  in.Duration = 2;
  // The picture is taken at second 1 of a 2 second clip, its middle, which at 30 frames per second
  // is 30 frames in.
  in.TimeSec = 1;
  in.CacheDir = cacheDir_;
  auto png = previewer_.Preview(Context::background(), in);
  if (!png) return fail(wrapped("渲染模板预览失败", png.error()));
  std::string tmp = (fs::temp_directory_path() / "template-preview-XXXXXX.png").string();
  // The 4 is the length of the .png ending that mkstemps must leave alone. It writes the final
  // name into tmp, so the remover below has to be created after it.
  int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) return fail(wrapped("创建预览临时文件失败", Error(std::strerror(errno))));
  // Deletes the temporary picture on every return from here on, including the error paths.
  struct Remover {
    std::string p;
    ~Remover() { ::unlink(p.c_str()); }
  } remover{tmp};
  auto w = filepath::write_all(fd, *png, tmp);
  ::close(fd);
  // Checked only after the descriptor is closed, so a failed write does not leave it open.
  if (!w) return fail(wrapped("写入预览临时文件失败", w.error()));
  std::string dir = filepath::dir(d.Entry);
  std::string out = filepath::join({dir, id + ".preview.webp"});
  auto run =
      ffmpeg::Exec(Context::background(), tc, "ffmpeg",
                   {"-hide_banner", "-y", "-i", tmp, "-c:v", "libwebp", "-quality", "90", "-frames:v", "1", out});
  if (!run.ok()) return fail(wrapped("转换 webp 预览图失败", *run.error));
  // A template without a sidecar keeps its new picture, and no sidecar is created for it.
  if (auto m = tpl::LoadSidecar(dir, id); m && *m) {
    (*m)->Preview = id + ".preview.webp";
    (void)tpl::WriteSidecar(dir, id, &**m);
  }
  templates_->Refresh();
  struct stat st {};
  // Confirms that ffmpeg really left a file, and supplies the modification time in whole seconds
  // for the result.
  if (::stat(out.c_str(), &st) != 0) return fail(wrapped("预览图未生成", Error(std::strerror(errno))));
  return PreviewImageResult{out, int64_t(st.st_mtim.tv_sec)};
}

// Asks for a target and writes the template package there. It returns the path actually written,
// or an empty string when the user cancels.
Result<std::string> Service::ExportPostTemplate(std::string id) {
  auto d = templates_->Get(id);
  if (!d) return fail(d.error());
  auto a = app();
  if (!a || !a->save_file) return fail(appNotReady());
  shell::DialogOptions o;
  o.default_path = detail::safeFilename((*d)->Name) + ".zip";
  o.filters = {{"模板包", "*.zip"}};
  auto picked = a->save_file(o);
  if (!picked) {
    if (detail::isCancel(picked.error())) return std::string();
    return fail(wrapped("打开保存对话框失败", picked.error()));
  }
  if (!*picked || (*picked)->empty()) return std::string();
  std::string path = **picked;
  if (auto c = filepath::check_path_text(path); !c) return fail(c.error());
  // Compared in lower case, so Card.ZIP stays as it is, while card becomes card.zip and card.tar
  // becomes card.tar.zip.
  if (!ascii::to_lower(path).ends_with(".zip")) path += ".zip";
  if (auto r = tpl::ExportTemplate(d->get(), path, userRoot()); !r) return fail(r.error());
  return path;
}

// Unpacks a chosen package into the user root and returns the new template's details. Cancelling
// is a success with an empty optional, which callers must tell apart from an error.
Result<std::optional<TemplateDetail>> Service::ImportPostTemplate() {
  std::string root = userRoot();
  if (root.empty()) return fail(noUserRoot());
  auto a = app();
  if (!a || !a->open_file) return fail(appNotReady());
  shell::DialogOptions o;
  o.title = "选择模板包";
  o.filters = {{"模板包", "*.zip"}};
  auto picked = a->open_file(o);
  if (!picked) {
    if (detail::isCancel(picked.error())) return std::optional<TemplateDetail>();
    return fail(wrapped("打开模板包失败", picked.error()));
  }
  if (!*picked || (*picked)->empty()) return std::optional<TemplateDetail>();
  if (auto c = filepath::check_path_text(**picked); !c) return fail(c.error());
  auto imported = tpl::ImportTemplate(**picked, root);
  if (!imported) return fail(imported.error());
  templates_->Refresh();
  // Looks up the id reported by the import, since the name of the chosen zip file need not match
  // it.
  auto d = GetPostTemplate(imported->ID);
  if (!d) return fail(d.error());
  return std::optional<TemplateDetail>(std::move(*d));
}

}  // namespace corvanta::services::posttemplate
