/*
 * Checks the manifest's name, its exact text on disk and how it reads back. Records are written
 * into a temporary folder and compared with literal JSON, while hand-written files stand for the
 * broken, older and foreign cases.
 */
#include "internal/clipmanifest/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/syserr.h"
#include "base/testing/testing.h"

namespace corvanta::clipmanifest {
namespace {

// Covers dots in the file name, in a folder name and with both kinds of separator; a dot in a
// folder must not count as an extension.
TEST(ClipManifest, IsNamedAfterTheVideo) {
  struct Case {
    const char* video;
    const char* manifest;
  } cases[] = {
      {"/out/a.b.mp4", "/out/a.b.timeline.json"},     {"/out/video", "/out/video.timeline.json"},
      {"/out.d/video", "/out.d/video.timeline.json"}, {"C:\\out.d\\v.mp4", "C:\\out.d\\v.timeline.json"},
      {"C:\\out.d\\v", "C:\\out.d\\v.timeline.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathForVideo(c.video), c.manifest) << c.video;
}

TEST(ClipManifest, WritesRoundedTimesInKeyOrderAndKeepsTheCallersRecord) {
  testkit::TempDir dir;
  std::string video = (dir / "a.b.mp4").string();
  Manifest m;
  m.task_id = 7;
  m.title = "标题<&>";
  m.video_path = video;
  m.width = 1080;
  m.height = 1920;
  m.fps = "30/1";
  m.duration = 3.14159;
  // The zero sample rate and the empty channel layout must be absent from the text below.
  m.canvas = {1080, 1920, "30/1", 0, ""};
  // 0.006 is written as 0.01 and the speed stays 0.6666; source_in is 0 and is left out.
  m.clips.push_back({1, 9, 0, 0.006, "旁白", false, 0, 2.5, 0.6666});
  // 3.135 is 313.5 hundredths and rounds away from zero to 3.14. Index 0 is written as it stands,
  // while the zero speed is left out.
  m.clips.push_back({0, 0, 0.006, 3.135, "", true, 1.004, 4, 0});

  auto path = Write(video, &m);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, (dir / "a.b.timeline.json").string());
  EXPECT_EQ(m.schema, "corvanta.clip.timeline");
  EXPECT_EQ(m.version, 2);
  EXPECT_EQ(m.duration, 3.14159);  // unrounded in the caller's record

  // The whole text is compared, so key order, indentation and the escaped "<", "&" and ">" all
  // count.
  const char* want = R"({
  "schema": "corvanta.clip.timeline",
  "version": 2,
  "task_id": 7,
  "title": "标题\u003c\u0026\u003e",
  "video_path": "VIDEO",
  "width": 1080,
  "height": 1920,
  "fps": "30/1",
  "duration": 3.14,
  "canvas": {
    "width": 1080,
    "height": 1920,
    "fps": "30/1"
  },
  "clips": [
    {
      "index": 1,
      "material_id": 9,
      "start_in_final": 0,
      "duration": 0.01,
      "text": "旁白",
      "ost": false,
      "source_out": 2.5,
      "speed": 0.6666
    },
    {
      "index": 0,
      "material_id": 0,
      "start_in_final": 0.01,
      "duration": 3.14,
      "text": "",
      "ost": true,
      "source_in": 1,
      "source_out": 4
    }
  ]
})";
  std::string expected = want;
  // The video's path differs from run to run and is put in here.
  expected.replace(expected.find("VIDEO"), 5, video);
  EXPECT_EQ(testkit::read_file(*path), expected);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The mode is 0644 less the process's umask. The umask can only be read by setting it, so it is
  // set to 0 and put back at once.
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t u = ::umask(0);
        ::umask(u);
        return u;
      }());
  // Only the manifest is left in the folder: no temporary beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  auto back = Read(video);
  ASSERT_TRUE(back);
  EXPECT_TRUE(IsV2(&*back));
  EXPECT_EQ(back->clips.size(), 2u);
  EXPECT_EQ(back->clips[0].source_out, 2.5);
  // The empty list was not written, and its missing key reads back as empty.
  EXPECT_TRUE(back->subtitles.empty());
}

TEST(ClipManifest, ReadTellsMissingFromBrokenAndOlderFormats) {
  testkit::TempDir dir;
  auto missing = Read((dir / "none.mp4").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(syserr::error_errno(missing.error()), ENOENT);
  // The parse prefix would make a missing file look like a broken one.
  EXPECT_EQ(missing.error().message().find("解析清单失败"), std::string::npos);

  dir.write("broken.timeline.json", "{");
  auto broken = Read((dir / "broken.mp4").string());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("解析清单失败: ", 0), 0u);

  // The right schema without a version reads as version 1, which is not enough for IsV2.
  dir.write("old.timeline.json", R"({"schema":"corvanta.clip.timeline","clips":[]})");
  auto old = Read((dir / "old.mp4").string());
  ASSERT_TRUE(old);
  EXPECT_EQ(old->version, 1);
  EXPECT_FALSE(IsV2(&*old));

  // The version alone does not qualify either: the schema must match.
  dir.write("other.timeline.json", R"({"schema":"other","version":2})");
  auto other = Read((dir / "other.mp4").string());
  ASSERT_TRUE(other);
  EXPECT_FALSE(IsV2(&*other));
  EXPECT_FALSE(IsV2(nullptr));
}

TEST(ClipManifest, SubtitlesAreWrittenWithTheirStyle) {
  testkit::TempDir dir;
  Manifest m;
  // The style keys come out sorted, "color" before "fontSize", because the map orders them.
  m.subtitles.push_back({1, "字幕", 0.333, 1.0, {{"fontSize", 36}, {"color", "#FFFFFF"}}});
  auto path = Write((dir / "v.mp4").string(), &m);
  ASSERT_TRUE(path);
  std::string text = testkit::read_file(*path);
  EXPECT_NE(text.find(R"("start_in_final": 0.33,)"), std::string::npos) << text;
  EXPECT_NE(text.find("\"style\": {\n        \"color\": \"#FFFFFF\",\n        \"fontSize\": 36\n      }"),
            std::string::npos)
      << text;
  EXPECT_FALSE(Write((dir / "v.mp4").string(), nullptr));
}

}  // namespace
}  // namespace corvanta::clipmanifest
