#include "internal/assetref/assetref.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/testing/testing.h"
#include "internal/mediaserver/mediaserver.h"

namespace corvanta::assetref {
namespace {

namespace fs = std::filesystem;

using testkit::write_file;

TEST(AssetRefReferences, RecognisedForms) {
  struct Case {
    std::string text;
    bool remote, local;
  };
  std::vector<Case> cases = {
      {"http://h/a.png", true, false},
      {" https://h/a ", true, false},
      {"HTTP://h/a", false, false},
      {"C:/Users/a.png", false, true},
      {"d:\\x\\y.mp4", false, true},
      {"\\\\server\\share\\a", false, true},
      {"/home/u/a b.png", false, true},
      {"a.png", false, false},
      {"", false, false},
      {"   ", false, false},
      {"ftp://h/a", false, false},
      {"1:/x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsRemoteURL(c.text), c.remote) << c.text;
    EXPECT_EQ(IsLocalPath(c.text), c.local) << c.text;
  }
  EXPECT_EQ(KindOf("/a/b.PNG"), "image");
  EXPECT_EQ(KindOf("C:\\x.y\\clip.webm"), "video");
  EXPECT_EQ(KindOf("/a.b/voice.opus"), "audio");
  EXPECT_EQ(KindOf("/a.png/noext"), "");
  EXPECT_EQ(KindOf("/a/b.txt"), "");

  mediaserver::SetAssetChannelURL("http://127.0.0.1:5");
  EXPECT_EQ(StripAssetURL(" http://127.0.0.1:5/localassets?file=%2Fhome%2Fa+b.mp4&x=1 "), "/home/a b.mp4");
  EXPECT_EQ(StripAssetURL("http://127.0.0.1:5/localassets?file=C%3A%5CUsers%5Ca.png"), "C:\\Users\\a.png");
  EXPECT_EQ(StripAssetURL("/localassets?x=1&file=%2Fa.png&file=%2Fb.png"), "/a.png");
  EXPECT_EQ(StripAssetURL("/localassets?file=%2Fa.png&token=abc"), "/a.png");
  // The route on another host, or on another port of 127.0.0.1, names no file of ours.
  for (std::string other :
       {"https://other.example/localassets?file=%2Fetc%2Fhosts", "http://other.example/localassets?file=%2Fetc%2Fhosts",
        "http://127.0.0.1:6/localassets?file=%2Fetc%2Fhosts", "http://127.0.0.1:50/localassets?file=%2Fetc%2Fhosts",
        "http://127.0.0.1:5.evil.example/localassets?file=%2Fetc%2Fhosts",
        "http://x/y/localassets?file=%2Fetc%2Fhosts"})
    EXPECT_EQ(StripAssetURL(other), other);
  EXPECT_EQ(StripAssetURL("http://h/localassets?other=1"), "http://h/localassets?other=1");
  EXPECT_EQ(StripAssetURL("http://h/localassets?file=%zz"), "http://h/localassets?file=%zz");
  EXPECT_EQ(StripAssetURL("http://h/localassets?file="), "http://h/localassets?file=");
  EXPECT_EQ(StripAssetURL("  /home/a.png "), "/home/a.png");
}

// Counts uploads and hands out URLs on a port where nothing listens: a probe there cannot
// be completed, so the URL counts as alive.
struct CountingUploader : Uploader {
  std::atomic<int> calls{0};
  std::string fail_with;
  Result<std::string> Upload(const std::string& path) override {
    ++calls;
    if (!fail_with.empty()) return fail(Error(fail_with));
    return "http://127.0.0.1:9/files/" + std::to_string(calls.load()) + "/" + fs::path(path).filename().string();
  }
};

class AssetRefResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = store::DB::Open((dir.path() / "local.db").string());
    ASSERT_TRUE(d) << d.error().what();
    db = *d;
    ASSERT_TRUE(EnsureSchema(db));
    ASSERT_TRUE(EnsureSchema(db));  // a second run changes nothing
    uploader = std::make_shared<CountingUploader>();
    resolver = std::make_shared<Resolver>(Repo(db), uploader);
  }
  testkit::TempDir dir{"assetref_test"};
  std::shared_ptr<store::DB> db;
  std::shared_ptr<CountingUploader> uploader;
  std::shared_ptr<Resolver> resolver;
};

TEST_F(AssetRefResolver, EachContentIsUploadedOnce) {
  fs::path a = dir.path() / "a.png";
  write_file(a, "same bytes");
  auto u1 = resolver->EnsureRemote(a.string(), "");
  ASSERT_TRUE(u1) << u1.error().what();
  auto u2 = resolver->EnsureRemote(" " + a.string() + " ", "");
  ASSERT_TRUE(u2);
  EXPECT_EQ(*u1, *u2);
  EXPECT_EQ(uploader->calls.load(), 1);
  auto row = *resolver->repo().FindByPath(a.string());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Kind, "image");
  EXPECT_EQ(row->SizeBytes, 10);
  EXPECT_EQ(row->Checksum.size(), 64u);
  EXPECT_GT(row->VerifiedAt, 0);

  // A copy under another path reuses the upload and adds no row.
  fs::path b = dir.path() / "copy.png";
  write_file(b, "same bytes");
  EXPECT_EQ(*resolver->EnsureRemote(b.string(), ""), *u1);
  EXPECT_FALSE(*resolver->repo().FindByPath(b.string()));
  // Touching the file reuses it through the checksum too.
  fs::last_write_time(a, fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_EQ(*resolver->EnsureRemote(a.string(), ""), *u1);
  // A local-file URL of this run stands for its file.
  mediaserver::SetAssetChannelURL("http://127.0.0.1:1");
  EXPECT_EQ(*resolver->EnsureRemote("", "http://127.0.0.1:1/localassets?file=" + a.string() + "&token=t"), *u1);
  EXPECT_EQ(*resolver->EnsureRemote("", "/localassets?file=" + a.string()), *u1);
  EXPECT_EQ(uploader->calls.load(), 1);
  // The route on another port is a remote URL like any other (here one that cannot be
  // probed, so it counts as alive): nothing is uploaded for it.
  const std::string foreign = "http://127.0.0.1:9/localassets?file=" + a.string();
  EXPECT_EQ(*resolver->EnsureRemote("", foreign), foreign);
  EXPECT_EQ(resolver->EnsureRemote(foreign, "").error().what(), "无法识别的资源地址: " + foreign);
  EXPECT_EQ(uploader->calls.load(), 1);

  // New content is uploaded again.
  write_file(a, "other bytes");
  auto u3 = resolver->EnsureRemote(a.string(), "");
  ASSERT_TRUE(u3);
  EXPECT_NE(*u3, *u1);
  EXPECT_EQ(uploader->calls.load(), 2);
}

TEST_F(AssetRefResolver, FailuresAndTheirTexts) {
  EXPECT_EQ(resolver->EnsureRemote("", "").error().what(), "资源地址为空");
  EXPECT_EQ(resolver->EnsureRemote("HTTP://h/x.png", "").error().what(), "无法识别的资源地址: HTTP://h/x.png");
  EXPECT_EQ(resolver->EnsureRemote("", "a.png").error().what(), "无法识别的资源地址: a.png");
  EXPECT_EQ(resolver->EnsureRemote(dir.path().string(), "").error().what(), "选中的是目录，不是文件");
  EXPECT_TRUE(resolver->EnsureRemote((dir.path() / "none.png").string(), "")
                  .error()
                  .what()
                  .starts_with("读取本地文件信息失败: stat "));
  // A path from the page that the kernel would read only up to its NUL (here: a real file
  // named before it) is refused before any system call, and nothing is uploaded.
  write_file(dir.path() / "real.png", "x");
  for (std::string hostile :
       {(dir.path() / "real.png").string() + std::string("\0.mp4", 5), (dir.path() / "re\nal.png").string()}) {
    auto r = resolver->EnsureRemote(hostile, "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().what().starts_with("读取本地文件信息失败: 路径包含非法控制字符: ")) << r.error().what();
  }
  EXPECT_EQ(uploader->calls.load(), 0);
  // A remote URL that cannot be probed counts as alive and is returned as it is.
  EXPECT_EQ(*resolver->EnsureRemote("", " http://127.0.0.1:9/x.png "), "http://127.0.0.1:9/x.png");

  fs::path a = dir.path() / "v.mp4";
  write_file(a, "video");
  uploader->fail_with = "上传服务未就绪";
  EXPECT_EQ(resolver->EnsureRemote(a.string(), "").error().what(), "上传服务未就绪");

  uploader->fail_with.clear();
  auto batch = resolver->EnsureRemoteBatch({a.string(), "nonsense", a.string()});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().what(), "第 2 个资源处理失败: 无法识别的资源地址: nonsense");
  auto ok = resolver->EnsureRemoteBatch({a.string(), "http://127.0.0.1:9/y.mp4"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1], "http://127.0.0.1:9/y.mp4");
  EXPECT_EQ(EnsureSchema(nullptr).error().what(), "数据库未初始化");
}

}  // namespace
}  // namespace corvanta::assetref
