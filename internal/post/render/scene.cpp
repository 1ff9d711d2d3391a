/*
 * Builds the HTML page that the browser draws for a frame template, or for a neutral base page
 * when there is none. The source text has its fields marked and filled, then font rules, a base
 * address and the parameters are added to the head, and the scene description with the scripts
 * that read it to the end of the body. The page is written to the caller's work folder and
 * returned with the list of files and folders it draws on. Insertion order matters, since later
 * style rules override earlier ones and scripts run in document order.
 */
#include "internal/post/render/scene.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/ascii.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "internal/fonts/catalog.h"
#include "internal/post/template/store.h"
#include "internal/runtime/runtime.h"
#include "platform/cdp/cdp.h"

namespace corvanta::post::render {

namespace {

// Puts the context in front of the cause's message and keeps the cause itself attached for callers
// that test for it.
Error wrapped(std::string_view text, const Error& cause) {
  return Error::wrap(std::string(text) + ": " + cause.message(), {cause});
}

// True for anything that exists and is not a directory; symbolic links are followed.
bool is_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Repeated calls with one marker keep their order: A and then B before "</head>" gives
// "AB</head>". The match is case-sensitive, and without the marker the text goes on a new line at
// the end.
void insert_before_last(std::string& doc, std::string_view marker, std::string_view text) {
  size_t at = doc.rfind(marker);
  if (at == std::string::npos) {
    doc += "\n";
    doc += text;
    return;
  }
  doc.insert(at, text);
}

// Keeps JSON inside a script element: "</" cannot end it and the two line separators that
// older script parsers reject are escaped.
std::string script_safe(const std::string& s) {
  // "</script>" becomes "<\/script>", which JSON and JavaScript read back as the same string, so
  // the data does not change.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<' && i + 1 < s.size() && s[i + 1] == '/') {
      out += "<\\/";
      ++i;
    } else if (s.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      // Together with the loop's own step this passes the whole three-byte sequence.
      i += 2;
    } else if (s.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Escapes backslashes and double quotes, so a"b becomes a\"b; the surrounding quotes are left to
// the caller.
std::string css_string(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

struct Canvas {
  int width = 0;
  int height = 0;
};
inline auto json_fields(const Canvas*) {
  return json::fields(json::field(&Canvas::width, "width"), json::field(&Canvas::height, "height"));
}
struct SlotSpec {
  std::string mode;
  std::string selector;
  std::string fit;
  std::string background;
};
inline auto json_fields(const SlotSpec*) {
  return json::fields(json::field(&SlotSpec::mode, "mode"), json::field(&SlotSpec::selector, "selector"),
                      json::field(&SlotSpec::fit, "fit"), json::field(&SlotSpec::background, "background").omitempty());
}
// The description handed to the page as window.__POST_SCENE__. The JSON names listed below are
// what the page's scripts see, so renaming one means changing the scripts too.
struct SceneSpec {
  Canvas canvas;
  int fps = 30;
  double duration = 0;
  std::string video;
  std::optional<Canvas> videoSize;
  SlotSpec slot;
  std::optional<json::Value> templateInputs;
  std::optional<SubtitleSpec> subtitle;
};
inline auto json_fields(const SceneSpec*) {
  return json::fields(
      json::field(&SceneSpec::canvas, "canvas"), json::field(&SceneSpec::fps, "fps"),
      json::field(&SceneSpec::duration, "duration"), json::field(&SceneSpec::video, "video").omitempty(),
      json::field(&SceneSpec::videoSize, "videoSize").omitempty(), json::field(&SceneSpec::slot, "slot"),
      json::field(&SceneSpec::templateInputs, "templateInputs").omitempty(),
      json::field(&SceneSpec::subtitle, "subtitle").omitempty());
}

json::Value params_value(const tpl::Params& p) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : p) v.set(k, val);
  return v;
}

}  // namespace

Result<std::string> FileURL(const std::string& path) {
  auto a = filepath::abs(path);
  if (!a) return fail(a.error());
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  if (a->empty() || (*a)[0] != '/') out += '/';
  // Unsigned on purpose: a negative char would be invalid for isalnum and would give a wrong index
  // into the hex digits.
  for (unsigned char c : *a) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The first existing file wins: the folder from the environment, then the one beside the
// executable, then the one under the current directory. A place that cannot be determined is
// skipped, and an empty result means none was found.
std::string FindBaseScene() {
  std::vector<std::string> cands;
  if (const char* env = std::getenv("CORVANTA_TEMPLATES_DIR")) {
    std::string v(utf8::trim_space(env));
    if (!v.empty()) cands.push_back(filepath::join({v, "scene", "base.html"}));
  }
  if (auto l = runtime::ResolveLayout(); l && !l->ExecDir.empty())
    cands.push_back(filepath::join({l->ExecDir, "assets", "templates", "html", "scene", "base.html"}));
  std::error_code ec;
  if (auto cwd = std::filesystem::current_path(ec); !ec)
    cands.push_back(filepath::join({cwd.string(), "assets", "templates", "html", "scene", "base.html"}));
  for (const std::string& c : cands)
    if (is_file(c)) return c;
  return "";
}

// Builds the style block that forces the template's fonts and colours, and appends each font file
// used to `files` when that is given. A null template gives an empty string.
std::string templateFontCSS(const tpl::Descriptor* d, std::vector<std::string>* files) {
  if (!d) return "";
  struct Face {
    std::string family, url;
  };
  std::vector<Face> faces;
  std::map<std::string, bool> seen;
  // Keyed by the resolved family, so two names that lead to the same family share one @font-face
  // and one file entry. An unknown name gives an empty string and adds nothing.
  auto resolve = [&](std::string_view name) -> std::string {
    auto f = fonts::Resolve(name);
    if (!f) return "";
    if (!seen[f->Family]) {
      seen[f->Family] = true;
      if (auto url = FileURL(f->Path)) faces.push_back({f->Family, *url});
      if (files) files->push_back(f->Path);
    }
    return f->Family;
  };
  // The default font is looked up first with an empty name; if there is none, the general rules
  // fall back to sans-serif.
  std::string def = resolve("");
  std::vector<std::pair<std::string, std::string>> per_field;  // key → declarations
  for (const tpl::ParamField& p : d->Params) {
    std::string fam;
    // A blank or unknown font adds no declaration, so the field keeps the general font. A field
    // "title" with only the colour #fff yields [data-tpl-field="title"]{color:#fff !important;}.
    if (!utf8::trim_space(p.Font).empty()) fam = resolve(p.Font);
    std::vector<std::string> decl;
    if (!fam.empty()) decl.push_back("font-family:\"" + css_string(fam) + "\", sans-serif !important");
    if (!p.Color.empty()) decl.push_back("color:" + css_string(p.Color) + " !important");
    if (decl.empty()) continue;
    per_field.emplace_back(p.Key, strings::join(decl, ";"));
  }
  std::string family = def.empty() ? "sans-serif" : "\"" + css_string(def) + "\", sans-serif";
  std::string css = "<style data-tpl-fonts>\n";
  for (const Face& f : faces)
    css += "@font-face{font-family:\"" + css_string(f.family) + "\";src:url(\"" + css_string(f.url) +
           "\");font-display:block;}\n";
  css += "html,body,body *{font-family:" + family + " !important;}\n";
  css += "[data-tpl-field]{font-family:" + family + " !important;}\n";
  // These must follow the general [data-tpl-field] rule: both have the same specificity and are
  // !important, so the later one wins.
  for (const auto& [k, decl] : per_field) css += "[data-tpl-field=\"" + k + "\"]{" + decl + ";}\n";
  css += "</style>\n";
  return css;
}

// Writes scene.html into WorkDir, which has to exist already or be creatable by the write, and
// returns its path. Any failing step ends the call with that step's message in front of the cause.
Result<Scene> PrepareScene(const SceneInput& in) {
  if (in.WorkDir.empty()) return fail(Error("场景工作目录为空"));
  std::string source;
  if (in.Template) {
    auto html = tpl::readWhole(in.Template->Entry);
    if (!html) return fail(wrapped("读取模板 HTML 失败", html.error()));
    source = std::move(*html);
  } else {
    std::string base = in.BaseScenePath.empty() ? FindBaseScene() : in.BaseScenePath;
    if (base.empty()) return fail(Error("未找到中性场景壳 assets/templates/html/scene/base.html"));
    auto html = tpl::readWhole(base);
    if (!html) return fail(wrapped("读取中性场景失败", html.error()));
    source = std::move(*html);
  }
  // Marking works on the source while its placeholders are still there; filling replaces them
  // afterwards.
  auto filled = tpl::RenderHTML(tpl::MarkTextFields(source), &in.Params);
  if (!filled) return fail(wrapped("模板参数注入失败", filled.error()));
  std::string doc = std::move(*filled);
  Scene scene;
  scene.Readable.push_back(in.WorkDir);
  if (in.Template) {
    scene.Readable.push_back(filepath::dir(in.Template->Entry));
    insert_before_last(doc, "</head>", templateFontCSS(in.Template, &scene.Readable));
  }
  if (!in.VideoPath.empty()) scene.Readable.push_back(in.VideoPath);
  if (in.Subtitle && !in.Subtitle->fontUrl.empty()) {
    std::string font = cdp::file_url_path(in.Subtitle->fontUrl);
    if (!font.empty()) scene.Readable.push_back(font);
  }

  SceneSpec spec;
  int vw = in.VideoWidth, vh = in.VideoHeight;
  // One missing dimension discards both. The request's canvas is tried first and the scene's own
  // further down, so a video of 0x1080 with no requested canvas in a 1080x1920 template counts as
  // 1080x1920.
  if (vw <= 0 || vh <= 0) vw = in.CanvasWidth, vh = in.CanvasHeight;
  if (in.Template) {
    // The template's canvas takes precedence over the one in the request.
    spec.canvas = {in.Template->Canvas.Width, in.Template->Canvas.Height};
    spec.slot = {in.Template->Video.Mode, in.Template->Video.Selector, in.Template->Video.Fit, in.Template->Background};
  } else {
    spec.canvas = {in.CanvasWidth, in.CanvasHeight};
    spec.slot = {"slot", "[data-slot=\"video\"]", "cover", "#0b0d12"};
  }
  if (spec.canvas.width <= 0 || spec.canvas.height <= 0) return fail(Error("场景画布无效"));
  if (vw <= 0 || vh <= 0) vw = spec.canvas.width, vh = spec.canvas.height;
  spec.fps = in.FPS > 0 ? in.FPS : 30;
  spec.duration = in.Duration;
  if (!in.VideoPath.empty()) {
    auto url = FileURL(in.VideoPath);
    if (!url) return fail(wrapped("解析视频路径失败", url.error()));
    spec.video = *url;
  }
  spec.videoSize = Canvas{vw, vh};
  // Without parameters templateInputs is left out, while window.__VARS__ is still set, to an empty
  // object.
  if (!in.Params.empty()) spec.templateInputs = params_value(in.Params);
  spec.subtitle = in.Subtitle;

  auto scene_json = json::marshal(spec, false);
  if (!scene_json) return fail(wrapped("序列化场景配置失败", scene_json.error()));
  auto params_json = json::marshal(params_value(in.Params), false);
  if (!params_json) return fail(wrapped("序列化模板参数失败", params_json.error()));

  // The page lives in the work folder, so the template's relative links would resolve there; this
  // points them back at the template's folder. The closing slash keeps the last folder name from
  // being dropped. A template with its own base element keeps it.
  if (in.Template && ascii::to_lower(doc).find("<base") == std::string::npos) {
    if (auto url = FileURL(filepath::dir(in.Template->Entry)))
      insert_before_last(doc, "</head>", "<base href=\"" + *url + "/\">\n");
  }
  // Placed at the end of the head, so that scripts in the body find the parameters already set.
  insert_before_last(doc, "</head>",
                     "<script>window.__VARS__=" + script_safe(*params_json) +
                         ";window.__TEMPLATE_INPUTS__=window.__VARS__;</script>\n");
  // The scene data comes before the scripts that use it, and all of it sits at the end of the
  // body, when the elements above have been parsed.
  std::string tail = "<script>window.__POST_SCENE__=" + script_safe(*scene_json) + ";</script>\n";
  for (const char* js : {kSceneLayoutJS, kSceneSubtitleJS, kSceneRuntimeJS})
    tail += "<script>" + std::string(js) + "</script>\n";
  insert_before_last(doc, "</body>", tail);

  scene.Path = filepath::join({in.WorkDir, "scene.html"});
  if (auto w = filepath::write_file(scene.Path, doc, 0644); !w) return fail(wrapped("写入场景 HTML 失败", w.error()));
  // Entries may have come in as relative paths; one that cannot be made absolute stays as it is.
  for (std::string& r : scene.Readable)
    if (auto a = filepath::abs(r)) r = *a;
  return scene;
}

}  // namespace corvanta::post::render
