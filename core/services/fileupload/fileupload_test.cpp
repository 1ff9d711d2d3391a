/*
 * Checks the file picker, the filter builder and the scratch cache against real files in a
 * temporary working folder. The picker cases feed scripted dialog callbacks to the service and
 * look at both the answer and the options the dialog received. The cache case copies one file from
 * several threads, checks names and contents, then tries deletions inside and outside the temp
 * folder. No backend is involved: the services here are built over a null client.
 */
#include "core/services/fileupload/fileupload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/testing/testing.h"
#include "internal/mediaserver/mediaserver.h"

namespace corvanta::services::fileupload {
namespace {

namespace fs = std::filesystem;

// A fresh working folder for one test.
struct TempCwd {
  // The order of these members matters. `cwd` and `path` are built from `dir`, and destruction
  // runs in reverse, so `cwd` ends while `dir` still exists.
  testkit::TempDir dir{"fileupload_test"};
  testkit::ScopedCwd cwd{dir.path()};
  const fs::path& path = dir.path();
};

using testkit::read_file;
using testkit::write_file;

TEST(FileUploadPicker, FiltersFollowThePassedKinds) {
  auto audio = pickerFilters({"audio"});
  // A single kind gives one filter, with no combined entry in front.
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].name, "音频");
  EXPECT_EQ(audio[0].pattern, "*.mp3;*.wav;*.flac;*.aac;*.ogg;*.m4a;*.opus");

  auto two = pickerFilters({" IMAGE ", "video"});
  // Kinds are trimmed and matched without regard to case. Two known kinds give three filters: the
  // combined one first, then one per kind in the order passed.
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0].name, "媒体文件");
  EXPECT_EQ(two[0].pattern, "*.jpg;*.jpeg;*.png;*.webp;*.mp4;*.avi;*.mov;*.wmv");
  EXPECT_EQ(two[1].name, "图片");
  EXPECT_EQ(two[2].name, "视频");
  // Unknown kinds add nothing, so the result is empty and has no combined entry either.
  EXPECT_TRUE(pickerFilters({"font"}).empty());
  EXPECT_TRUE(pickerFilters({"font", "doc"}).empty());

  EXPECT_EQ(kindOf("/a/b.GIF"), "");  // narrower than the upload mapping's table
  // The extension starts at the last dot, so the dot in the folder name `a.b` does not count, and
  // upper case is accepted.
  EXPECT_EQ(kindOf("C:\\a.b\\c.Opus"), "audio");
  EXPECT_EQ(kindOf("clip.mov"), "video");
}

TEST(FileUploadPicker, DialogAnswers) {
  Service svc(nullptr);
  // Until `setDialogs` is called, picking is refused with an error rather than answered with an
  // empty list.
  EXPECT_EQ(svc.PickFiles({"audio"}, false).error().what(), "应用尚未就绪");
  shell::DialogOptions seen;
  int mode = 0;  // 0 cancel error, 1 nothing chosen, 2 one file, 3 failure
  svc.setDialogs({[&](const shell::DialogOptions& o) -> Expected<std::optional<std::string>> {
                    seen = o;
                    // A dialog error that reports a cancel is turned into an empty, successful
                    // answer, while "no display" below comes back as a failure with a prefix.
                    if (mode == 0) return fail(Error("dialog Cancelled by user"));
                    if (mode == 1) return std::optional<std::string>();
                    if (mode == 3) return fail(Error("no display"));
                    return std::optional<std::string>("/x/a.mp3");
                  },
                  [&](const shell::DialogOptions& o) -> Expected<std::vector<std::string>> {
                    seen = o;
                    return std::vector<std::string>{"/x/a.mp3", "/x/b.wav"};
                  }});
  EXPECT_TRUE(svc.PickFiles({"audio"}, false)->empty());
  EXPECT_EQ(seen.title, "选择本地文件");
  ASSERT_EQ(seen.filters.size(), 1u);
  EXPECT_FALSE(seen.multiple);
  mode = 1;
  EXPECT_TRUE(svc.PickFiles({"audio"}, false)->empty());
  mode = 2;
  EXPECT_EQ(*svc.PickFiles({"audio"}, false), (std::vector<std::string>{"/x/a.mp3"}));
  mode = 3;
  EXPECT_EQ(svc.PickFiles({}, false).error().what(), "选择文件失败: no display");
  // With `multiple` set the second callback answers, so `mode` being 3 has no effect here. The
  // three filters are the combined one plus audio and image.
  EXPECT_EQ(svc.PickFiles({"audio", "image"}, true)->size(), 2u);
  EXPECT_TRUE(seen.multiple);
  EXPECT_EQ(seen.filters.size(), 3u);
}

TEST(FileUploadCache, CopiesGetUniqueNamesAndOnlyCacheFilesAreDeleted) {
  TempCwd cwd;
  Service svc(nullptr);
  fs::path src = cwd.path / "in" / "my.clip.v2.mp4";
  write_file(src, "video-bytes");
  EXPECT_EQ(svc.CopyToCache("  ").error().what(), "文件路径为空");
  EXPECT_EQ(svc.CopyToCache((cwd.path / "in").string()).error().what(), "选中的是目录，不是文件");
  EXPECT_TRUE(svc.CopyToCache((cwd.path / "none.mp4").string()).error().what().starts_with("读取文件信息失败: "));

  // Several copies of one name within one second never share a target.
  std::vector<std::string> copies(4);
  {
    // The threads join when `ts` goes out of scope at the end of this block, so `copies` is read
    // after they have finished. Each thread writes its own element, which needs no lock.
    std::vector<std::jthread> ts;
    for (auto& c : copies)
      ts.emplace_back([&svc, &c, &src] {
        auto r = svc.CopyToCache(src.string());
        // A failure is stored as text in place of the path, so the existence check below fails and
        // prints the reason.
        c = r ? *r : "error: " + r.error().what();
      });
  }
  std::set<std::string> distinct(copies.begin(), copies.end());
  EXPECT_EQ(distinct.size(), 4u);
  for (const auto& c : copies) {
    ASSERT_TRUE(fs::exists(c)) << c;
    EXPECT_EQ(read_file(c), "video-bytes");
    fs::path p(c);
    // Just the last extension is split off: "my.clip.v2.mp4" keeps the stem "my.clip.v2", and the
    // unique part goes between the stem and ".mp4".
    EXPECT_TRUE(p.filename().string().starts_with("my.clip.v2_")) << c;
    EXPECT_EQ(p.extension(), ".mp4");
    // <cwd>/temp/<yyyy>/<mm>/<dd>/
    EXPECT_EQ(p.parent_path().parent_path().parent_path().parent_path(), cwd.path / "temp");
  }
  // A local-file URL of this run names its file.
  mediaserver::SetAssetChannelURL("http://127.0.0.1:1");
  auto via_url = svc.CopyToCache("http://127.0.0.1:1/localassets?file=" + src.string());
  ASSERT_TRUE(via_url);

  // Deletion: outside temp, or in a sibling "temp2", nothing happens.
  write_file(cwd.path / "temp2" / "x.mp4", "x");
  write_file(cwd.path / "keep.mp4", "k");
  // A refused deletion also reports success, so the existence checks below are what show that the
  // files were left alone.
  EXPECT_TRUE(svc.DeleteCachedFile((cwd.path / "temp2" / "x.mp4").string()));
  EXPECT_TRUE(svc.DeleteCachedFile((cwd.path / "keep.mp4").string()));
  // This path begins with the temp folder but resolves to keep.mp4 beside it, so comparing the raw
  // text would not be enough.
  EXPECT_TRUE(svc.DeleteCachedFile((cwd.path / "temp" / ".." / "keep.mp4").string()));
  EXPECT_TRUE(fs::exists(cwd.path / "temp2" / "x.mp4"));
  EXPECT_TRUE(fs::exists(cwd.path / "keep.mp4"));
  // A link inside temp that points outside it is not followed out.
  fs::create_symlink(cwd.path / "keep.mp4", cwd.path / "temp" / "link.mp4");
  EXPECT_TRUE(svc.DeleteCachedFile((cwd.path / "temp" / "link.mp4").string()));
  EXPECT_TRUE(fs::exists(cwd.path / "keep.mp4"));
  // Case matters on this file system: TEMP is another folder.
  write_file(cwd.path / "TEMP" / "y.mp4", "y");
  EXPECT_TRUE(svc.DeleteCachedFile((cwd.path / "TEMP" / "y.mp4").string()));
  EXPECT_TRUE(fs::exists(cwd.path / "TEMP" / "y.mp4"));

  // Surrounding spaces are trimmed before the path is used.
  EXPECT_TRUE(svc.DeleteCachedFile(" " + copies[0] + " "));
  EXPECT_FALSE(fs::exists(copies[0]));
  EXPECT_TRUE(svc.DeleteCachedFile(copies[0]));  // already gone
  EXPECT_TRUE(svc.DeleteCachedFile(""));
}

}  // namespace
}  // namespace corvanta::services::fileupload
