#include "internal/post/render/previewer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/testing.h"

namespace corvanta::post::render {
namespace {

TEST(PostPreviewer, CachesByContentAndRendersAgainWhenTheTemplateChanges) {
  testkit::TempDir dir;
  std::string entry = dir.write("1080x1920/t.html",
                                "<html><body style='margin:0;background:#123456'>"
                                "<img data-slot=video src='{{image}}' style='width:10px'>"
                                "<p>{{title=x}}</p></body></html>");
  tpl::Descriptor d;
  d.ID = "t";
  d.Entry = entry;
  d.Canvas = {108, 192, 0};
  d.Params = tpl::FieldsFromPlaceholders("{{title=x}}");
  d.Video = {"slot", "[data-slot=\"video\"]", ""};
  Previewer p;
  PreviewInput in;
  in.Template = &d;
  in.TimeSec = 5;
  in.Duration = 3;
  in.CacheDir = dir.str() + "/cache";
  auto first = p.Preview({}, in);
  ASSERT_TRUE(first) << first.error().message();
  std::string cache = Previewer::CachePath(in);
  ASSERT_TRUE(std::filesystem::exists(cache));
  // A planted cache file answers without the browser.
  testkit::write_file(cache, "cached");
  EXPECT_EQ(*p.Preview({}, in), "cached");
  // A new modification time of the template makes a new key.
  std::filesystem::last_write_time(entry, std::filesystem::last_write_time(entry) + std::chrono::seconds(2));
  EXPECT_NE(Previewer::CachePath(in), cache);
  EXPECT_EQ(p.Preview({}, in)->substr(1, 3), "PNG");
  // An empty cache file is ignored.
  testkit::write_file(Previewer::CachePath(in), "");
  EXPECT_EQ(p.Preview({}, in)->substr(1, 3), "PNG");

  d.Canvas = {0, 0, 0};
  in.CacheDir = "";
  auto bad = p.Preview({}, in);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "预览画布无效");
}

}  // namespace
}  // namespace corvanta::post::render
