/*
 * Exercises the local-file route from its pure rules up to real HTTP requests. The plain tests
 * check the extension table, path resolution and the first-bytes rule as direct calls. The
 * LocalAssets fixture makes one real video for the whole suite, then starts two servers for each
 * test: a media server that checks a cookie or the UI's origin, and a UI channel whose session
 * counts as already checked. Both expect the same token, so several tests send identical requests
 * to both and demand the same answer. Making the video and a picture needs ffmpeg on the command
 * path.
 */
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
  // ContentMatchesExtension knows the same number: 7 pictures, .svg, 17 audio or video extensions
  // and 2 fonts. It returns false for an extension it doesn't know, so a new table entry needs a
  // branch there too.
  EXPECT_EQ(as::BuiltinExtensions().size(), 27u);
  struct Case {
    const char* path;
    bool allowed;
  } cases[] = {
      {"/a/clip.mp4", true},   {"/a/clip.MP4", true},   {"/a/font.ttf", true}, {"/a/x.otf", true},
      {"/a/setup.exe", false}, {"/a/notes.txt", false}, {"/a/c.json", false},  {"/a/a.mp4.part", false},
      {"/a/noext", false},     {"/a.mp4/noext", false}, {"/a/.mp4", true},     {"/a/x.jpeg", true},
  };
  // Just the last suffix of the last path component counts: "a.mp4.part" is a .part file, and the
  // dot in the folder name "/a.mp4/" gives "noext" no extension. A bare ".mp4" does count as one.
  for (const Case& c : cases) EXPECT_EQ(as::IsExtensionAllowed(c.path), c.allowed) << c.path;
  // The result is lower-cased and holds the last suffix alone, so comparisons with the table need
  // no further folding.
  EXPECT_EQ(as::Extension("/a/b.Tar.GZ"), ".gz");
}

// ResolvePath must yield an absolute path without ".", ".." or doubled slashes. A ".." at the root
// stays at the root, so "/../../etc/x.png" becomes "/etc/x.png", and a relative path is joined to
// the working directory.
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
    // Fatal on purpose: the next line dereferences the result, which holds no value after a
    // failure.
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

// The folder and the video are static and shared by the suite, while the servers are rebuilt for
// each test. Files one test writes therefore stay visible to the tests after it, so a reused name
// such as notes.txt must not depend on its earlier content.
class LocalAssets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<corvanta::testkit::TempDir>("assets-test");
    dir_ = tmp_->path();
    // A real (small) video.
    video_ = (dir_ / "视频 片段.mp4").string();
    // The path is in single quotes for the shell because the file name contains a space; that name
    // also makes requests prove the query escaping of blanks and non-ASCII text.
    std::string cmd =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=10 -t 1 "
        "-pix_fmt yuv420p '" +
        video_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The range test asks for the first 1024 bytes and expects all of them, so a smaller file
    // would break it for the wrong reason.
    ASSERT_GT(fs::file_size(video_), 1024u);
  }
  // Releases the folder when the suite ends; a static pointer would otherwise hold it until the
  // program exits.
  static void TearDownTestSuite() { tmp_.reset(); }
  void SetUp() override {
    as::Middleware mw(as::Access::cookie(kUiOrigin, "corvanta_session", "s3cret", kToken));
    // NotFound is the handler behind the route, so a path the route doesn't claim ends there as a
    // 404.
    auto started = ms::Start(mw.Handler(ms::NotFound));
    ASSERT_TRUE(started.has_value());
    server_ = std::move(*started);
    // The UI's asset channel: the same route behind a server that has checked the session.
    as::Middleware channel(as::Access::checked_by_channel(kUiOrigin, kToken));
    // The order matters: the base-URL route and the asset route each get the request before the
    // final lambda, which answers whatever they pass on with the UI page.
    ui_ = std::make_unique<hs::Server>(
        hs::chain({ms::MediaBaseURLRoute(kToken), channel.AsMiddleware()},
                  [](hs::Request&) { return hs::Response::text(200, "<html>ui</html>"); }));
    ASSERT_TRUE(ui_->start().has_value());
  }
  // An empty base means the media server. The right token is always added, so cases with a missing
  // or wrong token build their URL by hand.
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
  // Each credential is sent alone, which shows that the cookie or the UI's origin is enough by
  // itself once the URL carries the token.
  for (std::string access : {std::string("Cookie: corvanta_session=s3cret"), std::string("Origin: ") + kUiOrigin}) {
    SCOPED_TRACE(access);
    // Both ends of a byte range are inclusive, so 0-1023 is 1024 bytes.
    ht::Reply r = ht::get(url_for(video_), {access, "Range: bytes=0-1023"});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body.size(), 1024u);
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    // Expected in the cookie round as well, where the request names no origin: the header comes
    // from the configured UI origin, not from an echo of the request.
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kUiOrigin);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  // An extension in capitals, and a HEAD request.
  std::string upper = write("CLIP.MP4", std::string("\0\0\0\x10"
                                                    "ftypisom\0\0\0\0",
                                                    16));
  // The file is 4 size bytes, "ftypisom" (8) and 4 zeros, 16 in all. That header is enough for the
  // content rule, which looks for "ftyp" at offset 4.
  ht::Reply head = ht::fetch({"HEAD", url_for(upper), {"Cookie: corvanta_session=s3cret"}, {}, {}, 5000});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "16");
}

TEST_F(LocalAssets, Refusals) {
  // A folder with an allowed extension passes the extension rule, so this case reaches the check
  // on the kind of file and expects 403, not 404.
  fs::create_directories(dir_ / "folder.mp4");
  std::string exe = write("setup.exe", "MZ");
  std::string txt = write("notes.txt", "text");
  std::string json = write("c.json", "{}");
  std::string part = write("a.mp4.part", "partial");
  const std::string cookie = "Cookie: corvanta_session=s3cret";
  const std::string base = server_->base_url();
  // The statuses separate three outcomes: 400 when no file is named, 404 when an allowed name
  // doesn't exist, and 403 for a refusal. A foreign origin is refused even beside a valid cookie,
  // and neither the cookie nor the UI's origin replaces the token.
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
      // A 403 carries no text, so the caller can't learn from the body which rule refused it.
      EXPECT_EQ(r.body, "") << c.name;
    }
    // A refusal of the route names the UI's origin like a success does, so the UI's fetch
    // sees the status instead of a blocked cross-origin request.
    if (c.name != "other path") {
      // "/localassets/x" is left out because the route matches its path exactly and hands this one
      // to the NotFound handler, which isn't held to the header here.
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kUiOrigin) << c.name;
    }
  }
  // Unlike a 403, the 400 explains itself, as it reveals nothing about a file.
  EXPECT_EQ(ht::get(base + "/localassets?token=" + std::string(kToken), {cookie}).body, "缺少文件路径参数");
}

// A page script holding the cookie tries to read a file that is no media file, by every
// spelling of its path it can think of; the same on the media server and the UI's channel.
TEST_F(LocalAssets, NonMediaFileUnreadableByAnySpelling) {
  const std::string secret = write("credentials.json", "{\"token\":\"secret\"}");
  const std::string text = write("notes.txt", "private text");
  // With an error code, a failed link doesn't throw. It still shows up below: the name would be
  // missing and the request would answer 404 in place of the expected 403 or 200.
  std::error_code ec;
  fs::create_symlink(text, dir_ / "clip.mp4", ec);
  fs::create_symlink(text, dir_ / "LINK.Mp4", ec);
  fs::create_symlink(video_, dir_ / "played.mp4", ec);
  // A named pipe named like media: opening it must neither block nor serve.
  ::mkfifo((dir_ / "pipe.mp4").c_str(), 0600);
  // The suffixes are appended after escaping so that "%00" reaches the server as an escape.
  // "%2500" decodes once to the literal text "%00.mp4", a name no file has, hence 404; decoding
  // twice would turn it into a NUL byte.
  const std::string escaped_secret = hs::query_escape(secret);
  const std::string cookie = "Cookie: corvanta_session=s3cret";
  for (const std::string& base : {server_->base_url(), ui_->base_url()}) {
    SCOPED_TRACE(base);
    // The file parameter comes last so that each case can append its own already escaped spelling.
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
      // Checked apart from the status, so an error page that quoted the file's content would fail
      // too.
      EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.name;
      EXPECT_EQ(r.body.find("private"), std::string::npos) << c.name;
      if (c.status == 200) {
        EXPECT_EQ(r.header("Content-Type"), "video/mp4");
        // Without a Range header the whole target of the link is sent, not the size of the link
        // itself.
        EXPECT_EQ(r.body.size(), fs::file_size(video_));
      }
    }
  }
}

// A hard link has no target to unmask: its path is its own. A file is served only when its
// first bytes are of the kind its extension names; a hard link or a renamed file named like
// media that holds anything else is refused on both routes.
TEST_F(LocalAssets, HardLinkOrRenamedFileNamedLikeMediaIsRefused) {
  const std::string secret = write("secret.txt", "token=very-secret\n");
  // Both names must lie on one filesystem for link() to work, which the shared folder ensures.
  ASSERT_EQ(::link(secret.c_str(), (dir_ / "hard.mp4").c_str()), 0);
  const std::string renamed = write("renamed.png", "{\"token\":\"very-secret\"}");
  const std::string font = write("font.ttf", "#!/bin/sh\necho very-secret\n");
  // A picture saved under another picture's extension is still a picture.
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=red:size=8x8 -frames:v 1 '" +
                         (dir_ / "picture.jpg").string() + "'")
                            .c_str()),
            0);
  std::error_code ec;
  // The copy keeps its JPEG bytes under a .png name; picture() accepts any known picture format
  // for any picture extension except .svg. A failed copy would surface as a 404 in the loop below.
  fs::copy_file(dir_ / "picture.jpg", dir_ / "picture-as.png", fs::copy_options::overwrite_existing, ec);
  const std::string cookie = "Cookie: corvanta_session=s3cret";
  for (const std::string& base : {server_->base_url(), ui_->base_url()}) {
    SCOPED_TRACE(base);
    // None of these heads matches its kind: "token=" is no audio or video signature, "{" opens no
    // known picture, and "#!" opens no font.
    for (const std::string& f : {(dir_ / "hard.mp4").string(), renamed, font}) {
      ht::Reply r = ht::get(url_for(f, base), {cookie});
      EXPECT_EQ(r.status, 403) << f;
      EXPECT_EQ(r.body.find("very-secret"), std::string::npos) << f;
    }
    for (const fs::path& f : {dir_ / "picture.jpg", dir_ / "picture-as.png"})
      EXPECT_EQ(ht::get(url_for(f.string(), base), {cookie}).status, 200) << f;
  }
}

TEST(LocalAssetsContent, FirstBytesOfTheKindTheExtensionNames) {
  // Lengths are passed explicitly because the data contains NUL bytes, at which a plain literal
  // would end. The literal is split after \x18 since the "f" of "ftyp" is a hex digit and would be
  // read as part of the escape.
  const std::string ftyp(
      "\0\0\0\x18"
      "ftypisom\0\0\x02\0isomiso2",
      24);
  const std::string ebml("\x1a\x45\xdf\xa3\x9f\x42\x86\x81", 8);
  // The three share the "RIFF" start, so the four characters at offset 8 decide: "AVI " and "WAVE"
  // count as audio or video, "WEBP" as a picture.
  const std::string riff_avi("RIFF\x10\0\0\0AVI LIST", 16);
  const std::string riff_wav("RIFF\x24\0\0\0WAVEfmt ", 16);
  const std::string riff_webp("RIFF\x24\0\0\0WEBPVP8 ", 16);
  const std::string asf("\x30\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c", 16);
  // Byte 0xFB gives version 3 and layer 1, and 0x90 gives bitrate index 9 and rate index 0, all
  // values mpeg_audio_frame accepts.
  const std::string mp3_frame("\xff\xfb\x90\x64\0\0", 6);
  // 0xF1 masked with 0xF6 is 0xF0, as adts requires, and 0x50 yields frequency index 4, below the
  // limit of 13.
  const std::string adts("\xff\xf1\x50\x80\x02\x1f", 6);
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF", 10);
  const std::string sfnt("\0\x01\0\0\0\x10\x01\0", 8);
  // A head written as a plain literal ends at its first NUL: "OggS\0\x02" arrives as "OggS". That
  // is enough where the rule compares just the leading four characters; longer signatures need an
  // explicit length.
  struct Case {
    const char* ext;
    std::string head;
    bool served;
  } cases[] = {
      {".mp4", ftyp, true},
      {".mov", std::string("\0\0\0\x08wide", 8), true},
      {".m4a", ftyp, true},
      {".3gp", ftyp, true},
      {".mkv", ebml, true},
      {".webm", ebml, true},
      {".mp4", ebml, true},  // video under another video's name: the browser reads the container
      {".avi", riff_avi, true},
      {".wmv", asf, true},
      {".wma", asf, true},
      {".flv", std::string("FLV\x01\x05\0\0\0\x09", 9), true},
      {".mp3", std::string("ID3\x04\0\0\0\0\x0f\x76", 10), true},
      {".mp3", mp3_frame, true},
      {".aac", adts, true},
      {".wav", riff_wav, true},
      {".flac", "fLaC\0\0\0\x22", true},
      {".ogg", "OggS\0\x02", true},
      {".ape", "MAC \x96\x0f", true},
      {".png", png, true},
      {".jpg", jpeg, true},
      {".jpeg", jpeg, true},
      {".png", jpeg, true},  // a picture under another picture's name
      {".gif", "GIF89a\x08\0", true},
      {".bmp", std::string("BM\x46\0\0\0\0\0\0\0\x36\0", 14), true},
      {".webp", riff_webp, true},
      {".ico", std::string("\0\0\x01\0\x01\0\x10\x10", 8), true},
      {".svg",
       "\xef\xbb\xbf<?xml version=\"1.0\"?>\n<!-- drawn by hand -->\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>",
       true},
      {".ttf", sfnt, true},
      {".otf", "OTTO\0\x0a\0\x80", true},
      {".ttf", "ttcf\0\x01\0\0", true},
      // Anything else named like media.
      {".mp4", "token=very-secret", false},
      {".mp4", "", false},
      {".mp4", png, false},  // a picture is no video
      {".png", ftyp, false},
      {".ttf", jpeg, false},
      {".mp3", "{\"token\":1}", false},
      {".mp3", std::string("\xff\xff\xff\xff", 4), false},  // no MPEG audio frame
      {".wav", riff_avi, true},                             // both containers of audio or video
      {".webp", riff_avi, false},
      {".svg", "<html><body>not a drawing</body></html>", false},
      {".svg", "secret <svg>", false},
      {".bmp", "BM but words", false},
      {".aac", std::string("\xff\xff\xff", 3), false},
      {".exe", "MZ", false},
  };
  // Four 0xFF bytes pass the sync test but give bitrate index 15, which is refused, and adts sees
  // 0xF6 where it needs 0xF0. "secret <svg>" fails because text precedes the first element, and
  // "BM but words" because its 12 bytes are fewer than the 14 required.
  for (const Case& c : cases) EXPECT_EQ(as::ContentMatchesExtension(c.ext, c.head), c.served) << c.ext << " " << c.head;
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
    // This constructor takes the extension table and the logging switch explicitly. The handler is
    // called directly, without a server, so the request is built by hand with an escaped query.
    as::Middleware mw(as::BuiltinExtensions(), enabled, as::Access::checked_by_channel(kUiOrigin, kToken));
    hs::Request req;
    req.method = "GET";
    req.path = "/localassets";
    req.raw_query = "file=" + hs::query_escape(exe) + "&token=" + kToken;
    // The switch affects the log alone; the refusal is the same in both rounds.
    EXPECT_EQ(mw.Handler(hs::not_found)(req).status, 403);
    std::vector<std::string> lines = logs.lines();
    if (enabled) {
      // Fatal, because the next line reads the first entry.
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
  // The route was given just the token, so the address it reports must be that of the media server
  // started in SetUp.
  EXPECT_EQ(base.body, server_->base_url());
  EXPECT_EQ(base.header("Cache-Control"), "no-store");
  EXPECT_EQ(base.header(std::string(ms::kMediaTokenHeader)), kToken);
  // Neither cookie nor origin is sent: on this channel the session counts as checked and the token
  // suffices. Bytes 0-99 inclusive are 100.
  ht::Reply file = ht::get(url_for(video_, ui_->base_url()), {"Range: bytes=0-99"});
  EXPECT_EQ(file.status, 206);
  EXPECT_EQ(file.body.size(), 100u);
  // Even behind the checked channel a request without the token is refused.
  EXPECT_EQ(ht::get(ui_->base_url() + "/localassets?file=" + hs::query_escape(video_)).status, 403);
  EXPECT_EQ(ht::get(ui_->base_url() + "/").body, "<html>ui</html>");
}

}  // namespace
