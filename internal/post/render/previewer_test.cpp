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

// A template that opens a window or reads a file synchronously is answered "refused" at
// once: its preview finishes instead of waiting out the render's deadline.
TEST(PostPreviewer, ATemplateOpeningWindowsOrReadingFilesStillPreviews) {
  struct Case {
    const char* name;
    std::string script;
  };
  const Case cases[] = {
      {"window.open of a private file", "window.open('file:///etc/hostname');"},
      {"window.open of a page beside it", "window.open('t.html');"},
      {"window.open of an address", "window.open('http://127.0.0.1:9/x');"},
      {"synchronous read of a private file",
       "try{const x=new XMLHttpRequest();x.open('GET','file:///etc/hostname',false);x.send();}catch(e){}"},
      {"synchronous read beside it",
       "try{const x=new XMLHttpRequest();x.open('GET','t.html',false);x.send();}catch(e){}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    std::string entry = dir.write(
        "1080x1920/t.html",
        "<html><body style='margin:0;background:#123456'><img data-slot=video style='width:10px'><p>x</p><script>" +
            c.script + "</script></body></html>");
    tpl::Descriptor d;
    d.ID = "t";
    d.Entry = entry;
    d.Canvas = {108, 192, 0};
    d.Video = {"slot", "[data-slot=\"video\"]", ""};
    Previewer p;
    PreviewInput in;
    in.Template = &d;
    in.Duration = 1;
    // A template left waiting gets no picture before the render's own deadline fails it.
    auto png = p.Preview(Context::background(), in);
    ASSERT_TRUE(png) << png.error().message();
    EXPECT_EQ(png->substr(1, 3), "PNG");
  }
}

}  // namespace
}  // namespace corvanta::post::render
