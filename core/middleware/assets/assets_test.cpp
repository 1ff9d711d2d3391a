#include "core/middleware/assets/assets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/testing/testing.h"
#include "internal/mediaserver/mediaserver.h"
#include "platform/httpserver/testing.h"

namespace as = corvanta::middleware::assets;
namespace hs = corvanta::httpserver;
namespace ht = corvanta::httptest;
namespace ms = corvanta::mediaserver;
namespace fs = std::filesystem;

namespace {

TEST(LocalAssetsExtensions, TableAndRule) {
  EXPECT_EQ(as::BuiltinExtensions().size(), 27u);
  struct Case {
    const char* path;
    bool allowed;
  } cases[] = {
      {"/a/clip.mp4", true},   {"/a/clip.MP4", true},   {"/a/font.ttf", true}, {"/a/x.otf", true},
      {"/a/setup.exe", false}, {"/a/notes.txt", false}, {"/a/c.json", false},  {"/a/a.mp4.part", false},
      {"/a/noext", false},     {"/a.mp4/noext", false}, {"/a/.mp4", true},     {"/a/x.jpeg", true},
  };
  for (const Case& c : cases) EXPECT_EQ(as::IsExtensionAllowed(c.path), c.allowed) << c.path;
  EXPECT_EQ(as::Extension("/a/b.Tar.GZ"), ".gz");
}

TEST(LocalAssetsExtensions, PathRule) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/home/u/a b.mp4", "/home/u/a b.mp4"},  // an absolute POSIX path keeps its "/"
      {"/home/u/../v/./c.mp4", "/home/v/c.mp4"},
      {"//home//u/c.mp4", "/home/u/c.mp4"},
      {"/../../etc/x.png", "/etc/x.png"},
      {"rel/c.mp4", here + "/rel/c.mp4"},
      {"/C:/Users/a/b.mp4", here + "/C:/Users/a/b.mp4"},  // only the drive form loses its "/"
  };
  for (const Case& c : cases) {
    auto r = as::ResolvePath(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

class LocalAssets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<corvanta::testkit::TempDir>("assets-test");
    dir_ = tmp_->path();
    // A real (small) video.
    video_ = (dir_ / "视频 片段.mp4").string();
    std::string cmd =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=10 -t 1 "
        "-pix_fmt yuv420p '" +
        video_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    ASSERT_GT(fs::file_size(video_), 1024u);
  }
  static void TearDownTestSuite() { tmp_.reset(); }
  void SetUp() override {
    as::Middleware mw(as::Access::cookie(kUiOrigin, "corvanta_session", "s3cret", kToken));
    auto started = ms::Start(mw.Handler(ms::NotFound));
    ASSERT_TRUE(started.has_value());
    server_ = std::move(*started);
    // The UI's asset channel: the same route behind a server that has checked the session.
    as::Middleware channel(as::Access::checked_by_channel(kUiOrigin, kToken));
    ui_ = std::make_unique<hs::Server>(
        hs::chain({ms::MediaBaseURLRoute(kToken), channel.AsMiddleware()},
                  [](hs::Request&) { return hs::Response::text(200, "<html>ui</html>"); }));
    ASSERT_TRUE(ui_->start().has_value());
  }
  std::string url_for(const std::string& file, const std::string& base = "") {
    return (base.empty() ? server_->base_url() : base) + "/localassets?file=" + hs::query_escape(file) +
           "&token=" + kToken;
  }
  static std::string write(const std::string& name, const std::string& data) { return tmp_->write(name, data); }

  static constexpr const char* kUiOrigin = "http://127.0.0.1:34115";
  static constexpr const char* kToken = "0123456789abcdef";
  static inline std::unique_ptr<corvanta::testkit::TempDir> tmp_;
  static inline fs::path dir_;
  static inline std::string video_;
  std::unique_ptr<ms::Server> server_;
  std::unique_ptr<hs::Server> ui_;
};

TEST_F(LocalAssets, RangeOfVideoWithCookieOrUiOrigin) {
  for (std::string access : {std::string("Cookie: corvanta_session=s3cret"), std::string("Origin: ") + kUiOrigin}) {
    SCOPED_TRACE(access);
    ht::Reply r = ht::get(url_for(video_), {access, "Range: bytes=0-1023"});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body.size(), 1024u);
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kUiOrigin);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  // An extension in capitals, and a HEAD request.
  std::string upper = write("CLIP.MP4", "0123456789");
  ht::Reply head = ht::fetch({"HEAD", url_for(upper), {"Cookie: corvanta_session=s3cret"}, {}, {}, 5000});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "10");
}

TEST_F(LocalAssets, Refusals) {
  fs::create_directories(dir_ / "folder.mp4");
  std::string exe = write("setup.exe", "MZ");
  std::string txt = write("notes.txt", "text");
  std::string json = write("c.json", "{}");
  std::string part = write("a.mp4.part", "partial");
  const std::string cookie = "Cookie: corvanta_session=s3cret";
  const std::string base = server_->base_url();
  struct Case {
    std::string name, url;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"exe", url_for(exe), {cookie}, 403},
      {"txt", url_for(txt), {cookie}, 403},
      {"json", url_for(json), {cookie}, 403},
      {"part", url_for(part), {cookie}, 403},
      {"folder", url_for((dir_ / "folder.mp4").string()), {cookie}, 403},
      {"missing", url_for((dir_ / "missing.mp4").string()), {cookie}, 404},
      {"no file parameter", base + "/localassets?token=" + kToken, {cookie}, 400},
      {"foreign origin", url_for(video_), {"Origin: https://evil.example"}, 403},
      {"foreign origin with cookie", url_for(video_), {cookie, "Origin: http://127.0.0.1:1"}, 403},
      {"no cookie, no origin", url_for(video_), {}, 403},
      {"wrong cookie", url_for(video_), {"Cookie: corvanta_session=guess"}, 403},
      {"cookie without the token", base + "/localassets?file=" + hs::query_escape(video_), {cookie}, 403},
      {"origin with a wrong token",
       base + "/localassets?file=" + hs::query_escape(video_) + "&token=0123",
       {std::string("Origin: ") + kUiOrigin},
       403},
      {"other path", base + "/localassets/x?file=" + hs::query_escape(video_) + "&token=" + kToken, {cookie}, 404},
  };
  for (const Case& c : cases) {
    ht::Reply r = ht::get(c.url, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.name;
    if (c.status == 403) {
      EXPECT_EQ(r.body, "") << c.name;
    }
  }
  EXPECT_EQ(ht::get(base + "/localassets?token=" + std::string(kToken), {cookie}).body, "缺少文件路径参数");
}

// A page script holding the cookie tries to read a file that is no media file, by every
// spelling of its path it can think of; the same on the media server and the UI's channel.
TEST_F(LocalAssets, NonMediaFileUnreadableByAnySpelling) {
  const std::string secret = write("credentials.json", "{\"token\":\"secret\"}");
  const std::string text = write("notes.txt", "private text");
  std::error_code ec;
  fs::create_symlink(text, dir_ / "clip.mp4", ec);
  fs::create_symlink(text, dir_ / "LINK.Mp4", ec);
  fs::create_symlink(video_, dir_ / "played.mp4", ec);
  // A named pipe named like media: opening it must neither block nor serve.
  ::mkfifo((dir_ / "pipe.mp4").c_str(), 0600);
  const std::string escaped_secret = hs::query_escape(secret);
  const std::string cookie = "Cookie: corvanta_session=s3cret";
  for (const std::string& base : {server_->base_url(), ui_->base_url()}) {
    SCOPED_TRACE(base);
    const std::string route = base + "/localassets?token=" + std::string(kToken) + "&file=";
    struct Case {
      std::string name, query;
      int status;
    } cases[] = {
        {"NUL before a media extension", escaped_secret + "%00.mp4", 403},
        {"line feed before a media extension", escaped_secret + "%0a.mp4", 403},
        {"other control character", escaped_secret + "%01.mp4", 403},
        {"escaped percent sign", escaped_secret + "%2500.mp4", 404},
        {"trailing dot", escaped_secret + ".", 403},
        {"link named clip.mp4 to a text file", hs::query_escape((dir_ / "clip.mp4").string()), 403},
        {"link with a mixed-case extension", hs::query_escape((dir_ / "LINK.Mp4").string()), 403},
        {"named pipe", hs::query_escape((dir_ / "pipe.mp4").string()), 403},
        {"link to a real video still plays", hs::query_escape((dir_ / "played.mp4").string()), 200},
    };
    for (const Case& c : cases) {
      ht::Reply r = ht::get(route + c.query, {cookie});
      EXPECT_EQ(r.status, c.status) << c.name;
      EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.name;
      EXPECT_EQ(r.body.find("private"), std::string::npos) << c.name;
      if (c.status == 200) {
        EXPECT_EQ(r.header("Content-Type"), "video/mp4");
        EXPECT_EQ(r.body.size(), fs::file_size(video_));
      }
    }
  }
}

TEST_F(LocalAssets, FontTypesAndLoggingSwitch) {
  // "OTTO" would sniff as an OpenType font; the extension decides.
  std::string ttf = write("f.ttf", "OTTO....");
  ht::Reply r = ht::get(url_for(ttf), {std::string("Origin: ") + kUiOrigin});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "font/ttf");

  corvanta::testkit::LogCapture logs;
  std::string exe = write("x.exe", "MZ");
  for (bool enabled : {true, false}) {
    logs.clear();
    as::Middleware mw(as::BuiltinExtensions(), enabled, as::Access::checked_by_channel(kUiOrigin, kToken));
    hs::Request req;
    req.method = "GET";
    req.path = "/localassets";
    req.raw_query = "file=" + hs::query_escape(exe) + "&token=" + kToken;
    EXPECT_EQ(mw.Handler(hs::not_found)(req).status, 403);
    std::vector<std::string> lines = logs.lines();
    if (enabled) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("[资源服务器] 不支持的文件格式: " + exe), std::string::npos);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(LocalAssets, UiChannelChainTellsTheMediaServerAndToken) {
  // The UI's own asset channel: /media-base-url, then the route (the channel has checked the
  // session), then the UI's files.
  ht::Reply base = ht::get(ui_->base_url() + "/media-base-url");
  EXPECT_EQ(base.status, 200);
  EXPECT_EQ(base.body, server_->base_url());
  EXPECT_EQ(base.header("Cache-Control"), "no-store");
  EXPECT_EQ(base.header(std::string(ms::kMediaTokenHeader)), kToken);
  ht::Reply file = ht::get(url_for(video_, ui_->base_url()), {"Range: bytes=0-99"});
  EXPECT_EQ(file.status, 206);
  EXPECT_EQ(file.body.size(), 100u);
  EXPECT_EQ(ht::get(ui_->base_url() + "/localassets?file=" + hs::query_escape(video_)).status, 403);
  EXPECT_EQ(ht::get(ui_->base_url() + "/").body, "<html>ui</html>");
}

}  // namespace
