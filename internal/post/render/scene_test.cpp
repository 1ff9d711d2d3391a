/*
 * Checks the file URLs and the written scene page as plain text, without opening a browser. The
 * page test builds a small template in a temporary folder, lets PrepareScene write the page and
 * searches the result for the expected fragments. It then changes the same input step by step to
 * reach the error answers, so the order of those steps matters.
 */
#include "internal/post/render/scene.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"

namespace corvanta::post::render {
namespace {

// Escaping works on bytes, not characters: 中 is three bytes in UTF-8 and becomes the three escapes
// %E4%B8%AD. The last case holds the unreserved marks "-", "_", "." and "~", which must come
// through unchanged.
TEST(PostScene, FileURLsArePercentEncoded) {
  struct Case {
    std::string path, url;
  } cases[] = {
      {"/a #?%b/v.mp4", "file:///a%20%23%3F%25b/v.mp4"},
      {"/x\\y/中.mp4", "file:///x%5Cy/%E4%B8%AD.mp4"},
      {"/plain/dir-1_2.~", "file:///plain/dir-1_2.~"},
  };
  // The result is dereferenced without a check, so a case added here must be a path that FileURL
  // accepts.
  for (const auto& c : cases) EXPECT_EQ(*FileURL(c.path), c.url) << c.path;
}

// The parameter value holds a closing script tag because it lands in two places with different
// escaping. In the markup it becomes entities; in the data script "</" is written as "<\/", since
// a literal closing tag would end the script in the middle of the string.
TEST(PostScene, WritesTheSceneAroundTheTemplate) {
  testkit::TempDir dir;
  // The template's BASE tag is in capitals, so the lower-case search further down can match only
  // an element that was added to the page.
  std::string entry =
      dir.write("1080x1920/t.html", "<html><BASE href=x><p>{{title=x}}</p><img src=\"{{image}}\"></html>");
  tpl::Descriptor d;
  d.ID = "t";
  d.Entry = entry;
  d.Canvas = {1080, 1920, 0};
  // The field list comes from the same placeholder text as the page, so the name title matches in
  // the descriptor, the markup and the parameters.
  d.Params = tpl::FieldsFromPlaceholders("{{title=x}}");
  d.Video = {"slot", "[data-slot=\"video\"]", ""};
  SceneInput in;
  in.Template = &d;
  in.Params = {{"title", json::Value("</script><b>")}};
  in.WorkDir = dir.str() + "/work";
  std::filesystem::create_directories(in.WorkDir);
  auto scene = PrepareScene(in);
  ASSERT_TRUE(scene) << scene.error().message();
  std::string page = testkit::read_file(scene->Path);
  EXPECT_NE(page.find("<span data-tpl-field=\"title\">&lt;/script&gt;&lt;b&gt;</span>"), std::string::npos);
  EXPECT_NE(page.find("window.__VARS__={\"title\":\"<\\/script><b>\"}"), std::string::npos);
  EXPECT_EQ(page.find("<base href"), std::string::npos);  // the template has its own
  EXPECT_NE(page.find("data-slot=\"video\""), std::string::npos);
  // The input leaves both video and canvas sizes at 0, so the expected 1080x1920 agrees with the
  // descriptor's canvas.
  EXPECT_NE(page.find("\"videoSize\":{\"width\":1080,\"height\":1920}"), std::string::npos);
  EXPECT_NE(page.find("window.__POST_SEEK__"), std::string::npos);

  in.Template = nullptr;
  in.BaseScenePath = dir.str() + "/none.html";
  // rfind with position 0 is a prefix test; whatever follows the prefix, such as a system error
  // text, is left open.
  EXPECT_EQ(PrepareScene(in).error().message().rfind("读取中性场景失败", 0), 0u);
  in.BaseScenePath = "";
  in.CanvasWidth = 0;
  testkit::ScopedEnv env("CORVANTA_TEMPLATES_DIR", CORVANTA_TEMPLATES_SRC);
  EXPECT_EQ(PrepareScene(in).error().message(), "场景画布无效");
  // A default input lacks both a work folder and a canvas, so this also fixes which of the two
  // errors is reported first.
  EXPECT_EQ(PrepareScene(SceneInput{}).error().message(), "场景工作目录为空");
}

}  // namespace
}  // namespace corvanta::post::render
