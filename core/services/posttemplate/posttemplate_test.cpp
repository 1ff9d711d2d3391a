/*
 * Runs the service against the real built-in templates and motion presets, with temporary folders
 * for user files, cache and output. Fake dialogs answer with whatever path a test puts in the
 * fixture and record the options they were given. The file tests follow templates through save,
 * create, export, import and delete. The rendering tests need a working browser, and the caption
 * test also uses ffmpeg to make clips and to read the captured frames back as pixels. Two helper
 * functions do that ffmpeg work.
 */
#include "core/services/posttemplate/posttemplate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "base/testing/testing.h"
#include "internal/ffmpeg/runner.h"
#include "internal/post/render/engine.h"

namespace corvanta::services::posttemplate {
namespace {

// Members are destroyed in reverse order, so the temporary folders, declared first, outlive the
// service that works in them.
class PostTemplateService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client is null, so tests here must leave taskId at 0; a task preview would answer that
    // the service is not ready.
    svc = std::make_shared<Service>(nullptr, post::tpl::NewRegistryWithRoots({CORVANTA_TEMPLATES_SRC}, user.str()),
                                    cache.str(),
                                    post::motionpreset::NewRegistryWithRoots({CORVANTA_MOTION_SRC, presets.str()}, ""));
    // The fakes capture the fixture and read the answers when called, so a test can change
    // open_answer or save_answer between two calls. The word "cancel" produces an error, while an
    // empty save_answer is a success without a path.
    svc->setApp({[this](const shell::DialogOptions& o) -> Result<std::optional<std::string>> {
                   opened.push_back(o);
                   if (open_answer == "cancel") return fail(Error("dialog cancelled"));
                   return std::optional<std::string>(open_answer);
                 },
                 [this](const shell::DialogOptions& o) -> Result<std::optional<std::string>> {
                   saved.push_back(o);
                   if (save_answer.empty()) return std::optional<std::string>();
                   return std::optional<std::string>(save_answer);
                 }});
  }
  testkit::TempDir user, cache, out, presets;
  testkit::ScopedEnv env{"CORVANTA_TEMPLATES_DIR", std::string(CORVANTA_TEMPLATES_SRC)};
  std::shared_ptr<Service> svc;
  std::string open_answer, save_answer;
  std::vector<shell::DialogOptions> opened, saved;
};

TEST_F(PostTemplateService, SavingABuiltinMakesAUserCopyThatDeletingRemoves) {
  auto src = svc->GetPostTemplateSource("title-card");
  ASSERT_TRUE(src) << src.error().message();
  EXPECT_TRUE(src->builtin && !src->hasUserCopy);
  SaveTemplateRequest req;
  req.id = "title-card";
  req.width = 1080;
  req.height = 1920;
  req.html = src->html;
  auto saved_detail = svc->SavePostTemplate(req);
  ASSERT_TRUE(saved_detail) << saved_detail.error().message();
  EXPECT_TRUE(saved_detail->builtin && saved_detail->hasUserCopy);
  // A user copy lives in a folder named after its canvas, under its template id.
  EXPECT_TRUE(std::filesystem::exists(user / "1080x1920/title-card.html"));
  ASSERT_TRUE(svc->DeletePostTemplate("title-card"));
  // The lookup still succeeds after the delete, because the built-in template shows again once its
  // copy is gone.
  EXPECT_FALSE(svc->GetPostTemplate("title-card")->hasUserCopy);
  EXPECT_EQ(svc->DeletePostTemplate("title-card").error().message(), "该模板没有可删除的用户副本");
  // Whitespace alone counts as empty HTML.
  req.html = "  ";
  EXPECT_EQ(svc->SavePostTemplate(req).error().message(), "模板 HTML 不能为空");
}

TEST_F(PostTemplateService, CreatesBlankTemplatesExportsAndImportsThem) {
  CreateTemplateRequest c;
  c.name = "新";
  c.width = 1080;
  c.height = 1920;
  auto a = svc->CreatePostTemplate(c);
  auto b = svc->CreatePostTemplate(c);
  ASSERT_TRUE(a && b) << (a ? b.error().message() : a.error().message());
  EXPECT_TRUE(std::regex_match(a->id, std::regex("tpl-[0-9]{14}")));
  // Two creates in a row may get the same digits, in which case the second takes the suffix "-2",
  // or different ones. Both outcomes are right, so the test does not depend on timing.
  EXPECT_TRUE(b->id == a->id + "-2" || std::regex_match(b->id, std::regex("tpl-[0-9]{14}")));
  EXPECT_EQ(a->params.size(), 2u);

  c.id = "t";
  c.name = "a/b:c";
  ASSERT_TRUE(svc->CreatePostTemplate(c));
  // No extension is given here, and the export is expected to add ".zip".
  save_answer = out.str() + "/pkg";
  auto exported = svc->ExportPostTemplate("t");
  ASSERT_TRUE(exported) << exported.error().message();
  EXPECT_EQ(*exported, out.str() + "/pkg.zip");
  // The suggested name comes from the template's name, not its id, with the slash and the colon
  // replaced by underscores.
  EXPECT_EQ(saved.back().default_path, "a_b_c.zip");
  save_answer = "";
  EXPECT_EQ(*svc->ExportPostTemplate("t"), "");  // no path chosen

  open_answer = *exported;
  // "t" still exists, so the same package is imported under a new id each time: first "t-2", then
  // "t-3".
  EXPECT_EQ((*svc->ImportPostTemplate())->id, "t-2");
  EXPECT_EQ((*svc->ImportPostTemplate())->id, "t-3");
  open_answer = "cancel";
  // The star unwraps the Result, so this checks that a cancelled dialog is a success with no
  // template, not an error.
  EXPECT_FALSE(*svc->ImportPostTemplate());

  // The built-in has no user copy at this point, so there is no user template to attach an image
  // to.
  EXPECT_EQ(svc->PickPostTemplateImage("title-card").error().message(), "请先保存模板，再添加背景图片");
  open_answer = out.write("bg.bmp", "x");
  EXPECT_EQ(svc->PickPostTemplateImage("t").error().message(), "仅支持 png/jpg/webp/gif/svg 图片");
  // The content is not a real image, so the extension decides; upper case is accepted, and the
  // stored name ends in lower-case ".png".
  open_answer = out.write("bg.PNG", "png");
  auto rel = svc->PickPostTemplateImage("t");
  ASSERT_TRUE(rel);
  EXPECT_TRUE(std::regex_match(*rel, std::regex("assets/t/bg-[0-9]+\\.png")));
}

TEST_F(PostTemplateService, TemplatesOfOneIDOnTwoCanvasesStayApartAndDeleteRemovesTheListedOne) {
  // Packages of one id for two canvases, as two people might send them.
  struct Package {
    const char* name;
    int width, height;
    const char* file;
  };
  CreateTemplateRequest c;
  c.id = "t1";
  // Each round deletes its template after exporting it. That frees the id, so both packages carry
  // "t1" although their canvases differ.
  for (const Package& p : {Package{"小", 1234, 567, "/small.zip"}, Package{"大", 1920, 1080, "/large.zip"}}) {
    c.name = p.name;
    c.width = p.width;
    c.height = p.height;
    ASSERT_TRUE(svc->CreatePostTemplate(c));
    save_answer = out.str() + p.file;
    ASSERT_TRUE(svc->ExportPostTemplate("t1"));
    ASSERT_TRUE(svc->DeletePostTemplate("t1"));
  }
  // Deleting removes the files but leaves the empty canvas folders behind.
  ASSERT_TRUE(std::filesystem::is_empty(user / "1234x567") && std::filesystem::is_empty(user / "1920x1080"));

  open_answer = out.str() + "/small.zip";
  auto small = svc->ImportPostTemplate();
  ASSERT_TRUE(small && *small) << (small ? "no template" : small.error().message());
  open_answer = out.str() + "/large.zip";
  auto large = svc->ImportPostTemplate();
  ASSERT_TRUE(large && *large) << (large ? "no template" : large.error().message());
  EXPECT_EQ((*small)->id, "t1");
  // The files would not clash, being in different canvas folders, yet the id is changed: ids are
  // unique across all canvases, since calls such as delete name a template by id alone.
  EXPECT_EQ((*large)->id, "t1-2");
  EXPECT_EQ((*large)->width, 1920);

  // A template created for a third canvas does not take a listed id either.
  c.name = "竖";
  c.width = 1080;
  c.height = 1920;
  auto created = svc->CreatePostTemplate(c);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->id, "t1-3");

  // Built-ins are left out, as the registry lists them along with the user's templates.
  auto listed = [&] {
    std::vector<std::string> out;
    for (const auto& b : svc->ListPostTemplates())
      if (!b.builtin)
        out.push_back(b.id + " " + b.name + " " + std::to_string(b.width) + "x" + std::to_string(b.height));
    return out;
  };
  // Comparing whole vectors pins the order too: "t1-3" was created last but is listed first.
  EXPECT_EQ(listed(), (std::vector<std::string>{"t1-3 竖 1080x1920", "t1 小 1234x567", "t1-2 大 1920x1080"}));
  ASSERT_TRUE(svc->DeletePostTemplate("t1"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"t1-3 竖 1080x1920", "t1-2 大 1920x1080"}));
  EXPECT_FALSE(std::filesystem::exists(user / "1234x567/t1.html"));
  EXPECT_TRUE(std::filesystem::is_regular_file(user / "1920x1080/t1-2.html"));
}

TEST_F(PostTemplateService, RendersPreviewsAndPreviewPictures) {
  PreviewRequest req;
  // The empty request exercises the fallbacks: no task, no template, a 1080x1920 canvas and a
  // frame at 1 s.
  auto url = svc->RenderPostTemplatePreview(req);
  ASSERT_TRUE(url) << url.error().message();
  // "iVBOR" is how the fixed PNG signature begins in base64, so this proves that an image came
  // back and not just a prefix.
  EXPECT_TRUE(url->starts_with("data:image/png;base64,iVBOR"));
  EXPECT_EQ(svc->GeneratePostTemplatePreviewImage("title-card").error().message(),
            "内置模板不可写：请先保存为模板副本再生成预览图");
  CreateTemplateRequest c;
  c.sourceId = "title-card";
  c.name = "副本";
  c.id = "copy";
  // No size is given, and the path checked below shows that the copy took the 1080x1920 canvas of
  // its source.
  ASSERT_TRUE(svc->CreatePostTemplate(c));
  auto pic = svc->GeneratePostTemplatePreviewImage("copy");
  ASSERT_TRUE(pic) << pic.error().message();
  EXPECT_EQ(pic->preview, (user / "1080x1920/copy.preview.webp").string());
  EXPECT_GT(pic->version, 0);
  EXPECT_TRUE(svc->CheckPostBrowser().available);
}

// A solid red clip of w × h made by ffmpeg: nothing in it looks like the light grey caption.
std::string RedClip(const std::string& dir, int w, int h) {
  std::string path = dir + "/clip-" + std::to_string(w) + "x" + std::to_string(h) + ".mp4";
  // The clip lasts 2 s, so the frame captured later at 1 s lies well inside it.
  auto r = ffmpeg::Exec({}, ffmpeg::Default(), "ffmpeg",
                        {"-v", "error", "-y", "-f", "lavfi", "-i",
                         "color=c=0xd01010:s=" + std::to_string(w) + "x" + std::to_string(h) + ":r=30:d=2", "-c:v",
                         "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path});
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns one.
  EXPECT_TRUE(r.ok()) << (r.error ? r.error->message() : "");
  return path;
}

// First and last rows of a frame, within [from, to), that hold light neutral pixels (the
// white title, the light grey caption); -1 when none.
std::pair<int, int> TextRows(const std::string& png_path, int w, int h, int from, int to) {
  std::string raw = png_path + ".rgb";
  auto r = ffmpeg::Exec({}, ffmpeg::Default(), "ffmpeg",
                        {"-v", "error", "-y", "-i", png_path, "-f", "rawvideo", "-pix_fmt", "rgb24", raw});
  EXPECT_TRUE(r.ok());
  std::string px = testkit::read_file(raw);
  // Raw rgb24 has no header and takes three bytes a pixel, so a 1080x1920 frame must be exactly
  // 6,220,800 bytes. Another size would make the indexing below read wrong pixels or run past the
  // end.
  if (px.size() != size_t(w) * size_t(h) * 3) return {-1, -1};
  int first = -1, last = -1;
  for (int y = from; y < to; ++y)
    for (int x = 0; x < w; ++x) {
      const auto* p = reinterpret_cast<const uint8_t*>(px.data()) + (size_t(y) * w + x) * 3;
      // Every channel must exceed 150. White passes, while the clip's red, about (208, 16, 16),
      // fails on its green and blue.
      if (std::min({p[0], p[1], p[2]}) > 150) {
        if (first < 0) first = y;
        last = y;
        // One matching pixel settles the row; the break leaves only the inner loop, and later rows
        // can still move last down.
        break;
      }
    }
  return {first, last};
}

TEST_F(PostTemplateService, CaptionsAndTitlesKeepTheirBoxesWhateverTheVideoSize) {
  // A landscape and a portrait clip, drawn into every built-in template and into a new
  // template of each orientation: the title stays centred in the top 16 %, the caption in
  // the bottom 14 %, wholly inside the frame.
  const std::vector<std::pair<int, int>> clips = {{640, 360}, {1080, 1920}};
  std::vector<std::string> ids;
  for (const auto& d : post::tpl::NewRegistryWithRoots({CORVANTA_TEMPLATES_SRC}, "")->List()) ids.push_back(d->ID);
  for (auto [w, h] : std::vector<std::pair<int, int>>{{1920, 1080}, {1080, 1920}}) {
    CreateTemplateRequest c;
    c.name = "新模板";
    c.id = "new-" + std::to_string(w);
    c.width = w;
    c.height = h;
    ASSERT_TRUE(svc->CreatePostTemplate(c));
    ids.push_back(c.id);
  }
  // Opened after the new templates were written, over the same user folder, so that it finds them
  // beside the built-ins.
  auto reg = post::tpl::NewRegistryWithRoots({CORVANTA_TEMPLATES_SRC}, user.str());
  auto pool = post::render::NewBrowserPool(1);
  ASSERT_TRUE(pool) << pool.error().message();
  // The engine borrows the pool through a raw pointer; being declared later, it is destroyed
  // first.
  auto owned = post::render::NewEngine(pool->get());
  post::render::Engine& engine = *owned;
  for (auto [vw, vh] : clips) {
    std::string clip = RedClip(out.str(), vw, vh);
    for (const std::string& id : ids) {
      SCOPED_TRACE(id + " with a " + std::to_string(vw) + "x" + std::to_string(vh) + " clip");
      auto d = reg->Get(id);
      ASSERT_TRUE(d) << d.error().message();
      int cw = (*d)->Canvas.Width, ch = (*d)->Canvas.Height;
      post::render::SceneInput in;
      in.Template = d->get();
      in.Params = post::tpl::MergeParams(d->get(), nullptr).values;
      in.VideoPath = clip;
      in.VideoWidth = vw;
      in.VideoHeight = vh;
      in.FPS = 30;
      in.Duration = 2;
      // One folder for each template and clip width, such as "new-1920-640", so scenes do not
      // overwrite each other's files.
      in.WorkDir = out.str() + "/" + id + "-" + std::to_string(vw);
      std::filesystem::create_directories(in.WorkDir);
      auto scene = post::render::PrepareScene(in);
      ASSERT_TRUE(scene) << scene.error().message();
      auto png = engine.CaptureFrame({}, *scene, cw, ch, 1.0);
      ASSERT_TRUE(png) << png.error().message();
      std::string grab = in.WorkDir + "/grab.png";
      testkit::write_file(grab, *png);
      // Splitting the frame at half height keeps the two texts apart: light rows above count as
      // title, those below as caption.
      auto [title_top, title_bottom] = TextRows(grab, cw, ch, 0, ch / 2);
      auto [caption_top, caption_bottom] = TextRows(grab, cw, ch, ch / 2, ch);
      ASSERT_GE(title_top, 0) << "no title drawn";
      ASSERT_GE(caption_top, 0) << "no caption drawn";
      // The middle of the top 16 % is 8 % and that of the bottom 14 % is 93 %. On a
      // 1920-pixel-high canvas the title's centre must be within 38.4 rows of 153.6 and the
      // caption's within 38.4 rows of 1785.6.
      EXPECT_NEAR((title_top + title_bottom) / 2.0, ch * 0.08, ch * 0.02);
      EXPECT_NEAR((caption_top + caption_bottom) / 2.0, ch * 0.93, ch * 0.02);
      // At a height of 1920 the caption may not start above row 1651.2, and its last row must stay
      // above row 1916, so text cut off at the bottom edge fails.
      EXPECT_GE(caption_top, ch * 0.86);
      EXPECT_LT(caption_bottom, ch - 4);
    }
  }
}

TEST_F(PostTemplateService, ListsMotionPresetsInTheRegistrysOrder) {
  // The manifest has no id, name or defaults: the folder name stands in for the first two, and the
  // defaults are gathered from the parameters.
  presets.write("b-drop/manifest.json",
                R"({"description":"落下","params":[)"
                R"({"key":"speed","label":"速度","type":"number","default":0.5,"min":0,"max":2},)"
                R"({"key":"mode","label":"模式","type":"select","default":"fast","options":["fast","slow"]},)"
                R"({"key":"glow","label":"光晕","type":"bool"}]})");
  presets.write("b-drop/preset.js", "");
  presets.write("b-drop/preview.png", "png");
  presets.write("a-broken/manifest.json", R"({"id":"broken"})");  // no preset.js: not listed

  auto list = svc->ListMotionPresets();
  // Only "spring-rise" and "b-drop" remain. "spring-rise" comes first although "b-drop" sorts
  // before it by name, so the program's root precedes the second one.
  ASSERT_EQ(list.size(), 2u);
  auto first = json::to_value(list[0]);
  EXPECT_EQ(first.get_string("id"), "spring-rise");
  EXPECT_EQ(first.get_string("name"), "弹簧上浮");
  EXPECT_TRUE(first.find("requiresUnitTiming")->as_bool());
  EXPECT_EQ(first.find("preview"), nullptr);  // left out when the preset has none
  EXPECT_EQ(first.find("defaults")->dump(), R"({"damping":14,"highlight":true,"rise":0.6,"stiffness":170})");
  // Defaults come out in key order, mode before speed, while params keep the manifest's order.
  // "glow" declares no default and is therefore missing from defaults.
  EXPECT_EQ(*json::marshal(list[1]),
            R"({"id":"b-drop","name":"b-drop","description":"落下","preview":")" +
                (presets / "b-drop/preview.png").string() +
                R"(","requiresUnitTiming":false,"defaults":{"mode":"fast","speed":0.5},"params":[)"
                R"({"key":"speed","label":"速度","type":"number","default":0.5,"min":0,"max":2},)"
                R"({"key":"mode","label":"模式","type":"select","default":"fast","options":["fast","slow"]},)"
                R"({"key":"glow","label":"光晕","type":"bool"}]})");
}

TEST_F(PostTemplateService, PreviewsDrawTheChosenMotionPreset) {
  PreviewRequest req;
  req.templateId = "title-card";
  req.sampleText = "弹簧上浮的字幕";
  req.timeSec = 1;
  auto plain = svc->RenderPostTemplatePreview(req);
  ASSERT_TRUE(plain) << plain.error().message();
  req.subtitle = json::Value::object({{"size", 72}, {"color", "#ffffff"}});  // no preset: spring-rise
  auto moving = svc->RenderPostTemplatePreview(req);
  ASSERT_TRUE(moving) << moving.error().message();
  // The two requests differ only in the subtitle, so different images mean that the caption was
  // drawn.
  EXPECT_NE(*moving, *plain);
  req.subtitle.set("presetId", " nope ");
  EXPECT_EQ(svc->RenderPostTemplatePreview(req).error().message(), "动效字幕预设不存在: nope");

  // Calls the helper directly to inspect the spec without rendering. The blank sample text brings
  // in the placeholder, and false for the template gives the "canvas" layout.
  auto spec =
      detail::previewSubtitle(*post::motionpreset::NewRegistryWithRoots({CORVANTA_MOTION_SRC}, ""),
                              json::Value::object({{"params", json::Value::object({{"rise", 1}})}}), " ", false);
  ASSERT_TRUE(spec && *spec);
  EXPECT_EQ((*spec)->presetId, "spring-rise");
  EXPECT_EQ((*spec)->layout, "canvas");
  // Only rise was set, so it changes from 0.6 to 1 and the other three keep the preset's defaults.
  EXPECT_EQ((*spec)->params.dump(), R"({"damping":14,"highlight":true,"rise":1,"stiffness":170})");
  EXPECT_EQ((*spec)->cues.as_array()[0].get_string("text"), "字幕动效预览");
  EXPECT_NE((*spec)->presetJs.find("__MOTION_SUBTITLES__"), std::string::npos);
}

TEST(PostTemplateReply, ExtractsTheJSONObject) {
  // Covers both layers at once: the code fence is cut off, then the lone "params" wrapper is
  // removed, leaving title at the top level.
  auto v = detail::extractJSON("```json\n{\"params\":{\"title\":\"好\"}}\n```");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get_string("title"), "好");
  EXPECT_EQ(detail::extractJSON("没有").error().message(), "输出中没有 JSON 对象");
  // A second member beside "params" keeps the object as it is, with both members.
  EXPECT_EQ(detail::extractJSON("{\"a\":1,\"params\":{}}")->size(), 2u);
}

}  // namespace
}  // namespace corvanta::services::posttemplate
