#include "internal/ffmpeg/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "internal/ffmpeg/testing.h"

namespace corvanta::ffmpeg {
namespace {

namespace fs = std::filesystem;
using testing::WorkDir;

TEST(FFmpegPaths, InputCheckRefusesWhatCouldMisleadTheTools) {
  WorkDir wd;
  fs::create_directory(wd / "folder");
  testing::writeText(wd / "-i.mp4", "x");
  testing::writeText(wd / "folder/-vn.mp4", "x");
  fs::create_symlink("-i.mp4", wd / "plain.mp4");
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"", "文件路径为空"},
      {"  \t", "文件路径为空"},
      {"missing.mp4", "无法解析路径 missing.mp4: lstat missing.mp4: no such file or directory"},
      {"folder", "路径不是普通文件: " + fs::canonical(wd / "folder").string()},
      {"/dev/null", "路径不是普通文件: /dev/null"},
      // Decoded text from the page: the kernel would stop at the NUL and open "-i.mp4"'s
      // neighbour, or a name with a line break no user picked.
      {std::string("in.mp4\0.txt", 11), "路径包含非法控制字符: \"in.mp4\\x00.txt\""},
      {"in\n.mp4", "路径包含非法控制字符: \"in\\n.mp4\""},
      // A name that begins with a dash reads as an option to the tools, however the path
      // leads to it; the name that counts is the resolved file's.
      {"-i.mp4", "无效的文件名 \"-i.mp4\": 不能以短横线开头"},
      {"./-i.mp4", "无效的文件名 \"-i.mp4\": 不能以短横线开头"},
      {"folder/-vn.mp4", "无效的文件名 \"-vn.mp4\": 不能以短横线开头"},
      {"plain.mp4", "无效的文件名 \"-i.mp4\": 不能以短横线开头"},
      // A missing file is told as missing, whatever its name.
      {"-gone.mp4", "无法解析路径 -gone.mp4: lstat -gone.mp4: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = resolveInput(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Inputs reach the tools absolute and with links resolved, so a relative name that reads
// like a protocol ("concat:a|b") or an option is always a plain file.
TEST(FFmpegPaths, InputCheckReturnsTheCanonicalAbsolutePath) {
  WorkDir wd;
  const std::string real = fs::canonical(wd.path()).string();
  testing::writeText(wd / "concat:a.mp4|b.mp4", "x");
  testing::writeText(wd / "clip.mp4", "x");
  fs::create_symlink("clip.mp4", wd / "link.mp4");
  fs::create_symlink("clip.mp4", wd / "-link.mp4");
  EXPECT_EQ(resolveInput("concat:a.mp4|b.mp4").value(), real + "/concat:a.mp4|b.mp4");
  EXPECT_TRUE(resolveInput("./sub/../clip.mp4").error().message().starts_with("无法解析路径 ./sub/../clip.mp4: "));
  fs::create_directory(wd / "sub");
  EXPECT_EQ(resolveInput("./sub/../clip.mp4").value(), real + "/clip.mp4");
  EXPECT_EQ(resolveInput("link.mp4").value(), real + "/clip.mp4");
  // The name that counts is the resolved file's: a link named with a dash to a plain name
  // is that plain file.
  EXPECT_EQ(resolveInput("-link.mp4").value(), real + "/clip.mp4");
  // A dash inside a name is no option.
  testing::writeText(wd / "clip-01.mp4", "x");
  EXPECT_EQ(resolveInput("clip-01.mp4").value(), real + "/clip-01.mp4");
}

// A file still to be made is checked by its folder and name: the folder's links resolved,
// the same refusals as for an existing input.
TEST(FFmpegPaths, LaterInputCheckResolvesTheFolder) {
  WorkDir wd;
  const std::string real = fs::canonical(wd.path()).string();
  fs::create_directory(wd / "work");
  fs::create_directory_symlink("work", wd / "alias");
  EXPECT_EQ(resolveLaterInput("alias/voice_bed.m4a").value(), real + "/work/voice_bed.m4a");
  EXPECT_EQ(resolveLaterInput(real + "/work/voice_bed.m4a").value(), real + "/work/voice_bed.m4a");
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"", "文件路径为空"},
      {"missing/bed.m4a", "无法解析路径 missing/bed.m4a: lstat " + real + "/missing: no such file or directory"},
      {"/", "路径不是普通文件: /"},
      {"work/bed\n.m4a", "路径包含非法控制字符: \"work/bed\\n.m4a\""},
      {"work/-i.m4a", "无效的文件名 \"-i.m4a\": 不能以短横线开头"},
  };
  for (const auto& c : cases) {
    auto r = resolveLaterInput(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(FFmpegPaths, OutputPreparation) {
  WorkDir wd;
  const std::string cwd = fs::current_path().string();
  testing::writeText(wd / "in.mp4", "x");
  fs::create_symlink("in.mp4", wd / "alias.mp4");
  const std::string in = resolveInput("in.mp4").value();
  struct Case {
    std::string path, ext, want;
  };
  const Case ok[] = {
      {"a", ".wav", cwd + "/a.wav"},
      {"a.WAV", ".wav", cwd + "/a.WAV"},
      {"out.MP3", ".mp3", cwd + "/out.MP3"},
      {"out.wav", ".mp3", cwd + "/out.mp3"},
      {" deep/er/x.mov ", ".mp4", cwd + "/deep/er/x.mp4"},
      {"v1.2/name", ".mp4", cwd + "/v1.2/name.mp4"},
      {"keep.mkv", "", cwd + "/keep.mkv"},
      // Linux file names are case-sensitive: a differently cased name is another file.
      {"IN.mp4", ".mp4", cwd + "/IN.mp4"},
  };
  for (const auto& c : ok) {
    auto r = prepareOutput(c.path, c.ext, {in});
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_TRUE(fs::is_directory(wd / "deep/er"));

  struct Bad {
    std::string path, ext, want;
  };
  const Bad bad[] = {
      {"  ", ".mp4", "输出路径为空"},
      {"in.mp4", ".mp4", "输出路径不能与输入相同: " + cwd + "/in.mp4"},
      {"./x/../in.mov", ".mp4", "输出路径不能与输入相同: " + cwd + "/in.mp4"},
      // A link to the input is the same file.
      {"alias.mp4", ".mp4", "输出路径不能与输入相同: " + cwd + "/alias.mp4"},
      {std::string("out\0.mp4", 8), ".mp4", "路径包含非法控制字符: \"out\\x00.mp4\""},
  };
  for (const auto& c : bad) {
    auto r = prepareOutput(c.path, c.ext, {in});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
  }
  testing::writeText(wd / "file", "x");
  auto r = prepareOutput("file/out.mp4", ".mp4", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "创建输出目录失败: mkdir " + cwd + "/file: not a directory");
}

TEST(FFmpegPaths, SamePathByFileIdentity) {
  WorkDir wd;
  testing::writeText(wd / "a.mp4", "x");
  testing::writeText(wd / "A.mp4", "y");
  fs::create_hard_link(wd / "a.mp4", wd / "hard.mp4");
  EXPECT_TRUE(samePath("a.mp4", wd / "a.mp4"));
  EXPECT_TRUE(samePath("hard.mp4", "a.mp4"));
  EXPECT_FALSE(samePath("A.mp4", "a.mp4"));
  EXPECT_FALSE(samePath("new.mp4", "a.mp4"));
  EXPECT_TRUE(samePath("new.mp4", "./x/../new.mp4"));
}

TEST(FFmpegPaths, OutputCheck) {
  WorkDir wd;
  testing::writeText(wd / "empty.mp4", "");
  testing::writeText(wd / "full.mp4", "x");
  EXPECT_EQ(checkOutput("none.mp4").error().message(), "输出文件未生成: stat none.mp4: no such file or directory");
  EXPECT_EQ(checkOutput("empty.mp4").error().message(), "输出文件为空: empty.mp4");
  EXPECT_TRUE(checkOutput("full.mp4"));
}

TEST(FFmpegPaths, SafeNamesAndExtensions) {
  struct Case {
    std::string in, safe, stem;
  };
  const Case cases[] = {
      {"", "_", "_"},
      {"第1集 (正片).mov", "第1集__正片__mov", "第1集__正片_"},
      {"/a/b/clip-01_v2.MP4", "_a_b_clip-01_v2_MP4", "clip-01_v2"},
      {"emoji😀name.txt", "emoji_name_txt", "emoji_name"},
      {"٣digits", "٣digits", "٣digits"},
      {"dir.d/noext", "dir_d_noext", "noext"},
      {"a\\b.c", "a_b_c", "a_b"},
      {"trail/", "trail_", "trail"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safeName(c.in), c.safe) << c.in;
    EXPECT_EQ(nameWithoutExt(c.in), c.stem) << c.in;
  }
  EXPECT_EQ(extOf("a/b.c/d"), "");
  EXPECT_EQ(extOf("a/b.c\\d"), "");
  EXPECT_EQ(extOf("x.tar.gz"), ".gz");
  EXPECT_EQ(extOf(".hidden"), ".hidden");
}

TEST(FFmpegPaths, UniqueNames) {
  WorkDir wd;
  const std::string cwd = fs::current_path().string();
  testing::writeText(wd / "clip.jpg", "x");
  testing::writeText(wd / "clip_1.jpg", "x");
  EXPECT_EQ(UniqueOutput("clip.jpg").value(), cwd + "/clip_2.jpg");
  EXPECT_EQ(UniqueOutput("free.jpg").value(), cwd + "/free.jpg");
  EXPECT_EQ(UniqueOutput("noext").value(), cwd + "/noext");
  EXPECT_FALSE(fs::exists(wd / "clip_2.jpg"));
}

TEST(FFmpegPaths, DatedTemporaryFolder) {
  WorkDir wd;
  auto today = [] {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char day[32];
    std::strftime(day, sizeof day, "temp/%Y/%m/%d", &tm);
    return fs::current_path().string() + "/" + day;
  };
  // The folders are named when they are asked for; the test reads the date before and after.
  const std::string want = today();
  std::string dir = tempDir().value();
  std::string p = tempOutputPath("/x/第1集 (正片).mov", "frame_1.50s", ".jpg").value();
  testing::writeText(p, "x");
  std::string again = tempOutputPath("/x/第1集 (正片).mov", "frame_1.50s", ".jpg").value();
  std::string list = tempFilePath("concat", ".txt").value();
  if (today() != want) GTEST_SKIP() << "the date changed during the test";

  EXPECT_EQ(dir, want);
  EXPECT_TRUE(fs::is_directory(want));
  EXPECT_TRUE(std::regex_match(p, std::regex(want + "/第1集__正片__frame_1\\.50s_\\d{6}\\.jpg"))) << p;
  const std::string stem = p.substr(0, p.size() - 4);
  if (again.starts_with(stem)) {  // unless the clock ticked over to the next second
    EXPECT_EQ(again, stem + "_1.jpg");
  }
  EXPECT_TRUE(std::regex_match(list, std::regex(want + "/concat_\\d{6}_\\d{6}\\.txt"))) << list;
}

}  // namespace
}  // namespace corvanta::ffmpeg
