/*
 * Checks the path rules for finished videos and draft folders on real files, folders, links and a
 * pipe in a temporary directory. Most rules are tested through the detail functions, which return
 * the verified path without opening anything on the desktop. Refusals are mostly compared with
 * their full text, which repeats the path as given. The copy test points HOME at an isolated
 * folder, so the copies land there.
 */
#include "core/services/cliptask/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/testing/testing.h"

namespace corvanta::services::cliptask {
namespace {

namespace fs = std::filesystem;

class ClipTaskFiles : public ::testing::Test {
 protected:
  testkit::TempDir dir{"cliptask_files"};
  testkit::IsolatedHome isolated{"cliptask-home"};
};

TEST_F(ClipTaskFiles, OutputNamesAndKindsAreCheckedWithoutFollowingLinks) {
  std::string video = dir.write("out/成片.MP4", "video");
  // A folder with a video extension passes the name check, so it is the kind check that has to
  // refuse it.
  fs::create_directories(dir / "out" / "folder.mp4");
  fs::create_directories(dir / "dotted.dir");
  // The only dot is in the parent folder's name. Just the last path element counts, so this file
  // has no extension.
  dir.write("dotted.dir/noext", "x");
  // The link points to a video that passes by itself, so a refusal can only come from the link.
  fs::create_symlink(video, dir / "out" / "link.mp4");
  ::mkfifo((dir / "out" / "pipe.mkv").c_str(), 0600);
  const std::string d = dir.str();

  EXPECT_TRUE(detail::CheckOutput("  " + video + "\n")) << "upper-case extension and spaces around pass";
  // Names are checked before the file system is asked, so a.ts and a.mpg get the extension error
  // though neither exists.
  struct Case {
    std::string path, error;
  } cases[] = {
      {"   ", "成片路径为空"},
      {d + "/out/a.ts", "成片路径不是可识别的视频文件: " + d + "/out/a.ts"},
      {d + "/out/a.mpg", "成片路径不是可识别的视频文件: " + d + "/out/a.mpg"},
      {d + "/dotted.dir/noext", "成片路径不是可识别的视频文件: " + d + "/dotted.dir/noext"},
      {d + "/out/folder.mp4", "成片路径是目录: " + d + "/out/folder.mp4"},
      {d + "/out/link.mp4", "成片路径不能是符号链接: " + d + "/out/link.mp4"},
      {d + "/out/pipe.mkv", "成片路径不是普通文件: " + d + "/out/pipe.mkv"},
  };
  for (const auto& c : cases) {
    auto r = detail::CheckOutput(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().what(), c.error);
  }
  auto missing = detail::CheckOutput(d + "/out/gone.mp4");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().what().starts_with("检查成片文件失败: ")) << missing.error().what();
  EXPECT_NE(missing.error().what().find("no such file or directory"), std::string::npos) << missing.error().what();

  // Control characters are refused before anything touches the file system.
  for (std::string bad : {d + "/out/a\n.mp4", d + "/out/a\x01.mp4", d + std::string("/out/a\0.mp4", 11)}) {
    // The third text is built with its length, 11 bytes, because a plain literal would end at the
    // zero byte and lose ".mp4".
    auto r = detail::CheckOutput(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().what().starts_with("路径包含非法控制字符")) << r.error().what();
  }
  // Open and copy refuse the same way (the pipe is never opened for reading).
  EXPECT_EQ(OpenOutput(d + "/out/pipe.mkv").error().what(), "成片路径不是普通文件: " + d + "/out/pipe.mkv");
  EXPECT_EQ(CopyOutputToDesktop(d + "/out/link.mp4").error().what(), "成片路径不能是符号链接: " + d + "/out/link.mp4");
}

// A folder counts as a draft when it holds draft_content.json; the file's content is not looked
// at.
TEST_F(ClipTaskFiles, DraftFoldersMustHoldADraftAndNotBeARoot) {
  dir.write("draft/draft_content.json", "{}");
  fs::create_directories(dir / "empty");
  dir.write("file.json", "{}");
  fs::create_directory_symlink(dir / "draft", dir / "linked");
  const std::string d = dir.str();

  // Cleaning works on the text alone: "x/.." drops out although x does not exist, and the trailing
  // slash goes too.
  auto ok = detail::CheckDraftDir(" " + d + "/x/../draft/ ");
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_EQ(*ok, d + "/draft");
  // "/tmp/../" cleans to "/" and is refused as a root, while the message still shows the text as
  // given. The linked folder holds a real draft, so the link alone causes its refusal.
  struct Case {
    std::string path, error;
  } cases[] = {
      {"  ", "草稿目录为空"},
      {"/", "草稿目录非法: /"},
      {"/tmp/../", "草稿目录非法: /tmp/../"},
      {d + "/empty", "目录内没有剪映草稿: " + d + "/empty"},
      {d + "/file.json", "草稿路径不是目录: " + d + "/file.json"},
      {d + "/gone", "草稿目录不存在: " + d + "/gone"},
      {d + "/linked", "草稿目录不能是符号链接: " + d + "/linked"},
  };
  for (const auto& c : cases) {
    auto r = detail::CheckDraftDir(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().what(), c.error);
  }
  EXPECT_FALSE(detail::CheckDraftDir(d + "/dr\taft"));
}

TEST_F(ClipTaskFiles, CopiesToTheDesktopGetNumberedNames) {
  testkit::ScopedEnv home{"HOME", isolated.home().string()};
  std::string video = dir.write("out/clip.mp4", "frames");
  // No Desktop yet: the message names both the folder looked for and where the video is.
  auto none = CopyOutputToDesktop(video);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "未找到桌面目录 " + (isolated.home() / "Desktop").string() + "，成片仍在：" +
                                     fs::path(video).parent_path().string());
  fs::create_directories(isolated.home() / "Desktop");
  auto first = CopyOutputToDesktop(video);
  ASSERT_TRUE(first) << first.error().what();
  // The spaces around the path are trimmed before the copy is named, so this asks for clip.mp4
  // again and gets the numbered name.
  auto second = CopyOutputToDesktop(" " + video + " ");
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_EQ(fs::path(*first).filename(), "clip.mp4");
  EXPECT_EQ(fs::path(*second).filename(), "clip (1).mp4");
  EXPECT_EQ(testkit::read_file(*second), "frames");
}

}  // namespace
}  // namespace corvanta::services::cliptask
