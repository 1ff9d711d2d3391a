/*
 * Drives the HTTP server from outside, mostly over real sockets: a test hands a handler to
 * Fixture::start, sends requests through the httptest client or as hand-written bytes, and
 * compares the replies with values worked out beside them. Handlers run outside the test's own
 * thread, so what they share with the test body is kept behind a mutex or an atomic, or is read
 * after the reply has come back. The server must be started before url() is used. The checks of
 * range sending, content types and dates call those functions directly, with no server.
 */
#include "platform/httpserver/httpserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/testing/testing.h"
#include "platform/httpserver/send_file.h"
#include "platform/httpserver/testing.h"

namespace hs = corvanta::httpserver;
namespace ht = corvanta::httptest;
namespace fs = std::filesystem;

namespace {

// 0..255 repeated: every byte tells its own offset.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The value wraps at 256, so byte 4900 is 36 (19 * 256 + 36). A slice taken one byte too early
  // or too late therefore differs in all its bytes.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i & 0xFF);
  return s;
}

// Access and modification time both get a whole second, the finest step an HTTP date has, so
// Last-Modified can be compared exactly.
void set_mtime(const std::string& path, time_t t) {
  utimbuf u{t, t};
  ::utime(path.c_str(), &u);
}

// Members are destroyed in reverse order, so the server goes before the directory it serves from.
// Both outlive the locals of the test body, which many handlers hold by reference: no request may
// still be running when the body returns.
struct Fixture : ::testing::Test {
  corvanta::testkit::TempDir dir{"httpserver-test"};
  std::unique_ptr<hs::Server> server;
  void start(hs::Handler h, hs::Options opts = {}) {
    server = std::make_unique<hs::Server>(std::move(h), std::move(opts));
    ASSERT_TRUE(server->start().has_value());
  }
  // Needs start() first, since the server pointer is null until then.
  std::string url(const std::string& path) { return server->base_url() + path; }
};

using HttpServerFileServing = Fixture;

// The handler ignores the path, so "/f" stands for the one file, and the .mp4 name decides the
// content type checked below.
TEST_F(HttpServerFileServing, RangesConditionalsAndHead) {
  const std::string data = pattern(5000);
  std::string file = dir.write("clip.mp4", data);
  set_mtime(file, 1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
  start([&](hs::Request& r) { return hs::serve_file(r, file); });

  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
    std::string body;  // expected body, or "*" to skip the comparison
    // Empty for the replies that name no range, the malformed 416s among them.
    std::string content_range;
  };
  // The file's modification time as a header value. Equality counts as unchanged: this date gives
  // 304 for If-Modified-Since and lets If-Unmodified-Since pass with 200.
  const std::string lm = "Tue, 14 Nov 2023 22:13:20 GMT";
  // Sums for 5000 bytes: the last 100 start at 5000 - 100 = 4900, and an end of 999999 is cut to
  // 4999. Position 5000 is one past the last byte, so that range is well formed but unsatisfiable,
  // and its 416 names the size; a malformed range or another unit gets a 416 without it. The
  // handler supplies no ETag, so If-Range with a tag cannot match and the whole file is sent.
  std::vector<Case> cases = {
      {"whole", {}, 200, data, ""},
      {"first 1024", {"Range: bytes=0-1023"}, 206, data.substr(0, 1024), "bytes 0-1023/5000"},
      {"suffix", {"Range: bytes=-100"}, 206, data.substr(4900), "bytes 4900-4999/5000"},
      {"open end", {"Range: bytes=4990-"}, 206, data.substr(4990), "bytes 4990-4999/5000"},
      {"end clamped", {"Range: bytes=10-999999"}, 206, data.substr(10), "bytes 10-4999/5000"},
      {"unsatisfiable", {"Range: bytes=5000-6000"}, 416, "*", "bytes */5000"},
      {"malformed", {"Range: bytes=9-3"}, 416, "*", ""},
      {"not bytes", {"Range: items=0-1"}, 416, "*", ""},
      {"not modified", {"If-Modified-Since: " + lm}, 304, "", ""},
      {"modified since", {"If-Modified-Since: Mon, 13 Nov 2023 00:00:00 GMT"}, 200, data, ""},
      {"unmodified fails", {"If-Unmodified-Since: Mon, 13 Nov 2023 00:00:00 GMT"}, 412, "", ""},
      {"unmodified holds", {"If-Unmodified-Since: " + lm}, 200, data, ""},
      {"if-none-match star", {"If-None-Match: *"}, 304, "", ""},
      {"if-match other", {"If-Match: \"abc\""}, 412, "", ""},
      {"if-range date matches", {"Range: bytes=0-9", "If-Range: " + lm}, 206, data.substr(0, 10), "bytes 0-9/5000"},
      {"if-range date stale", {"Range: bytes=0-9", "If-Range: Mon, 13 Nov 2023 00:00:00 GMT"}, 200, data, ""},
      {"if-range etag without etag", {"Range: bytes=0-9", "If-Range: \"x\""}, 200, data, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ht::Reply r = ht::get(url("/f"), c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
    // Error and 304 replies are left out. For a 206 the length is that of the slice, 1024 for the
    // first one, not of the file.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(r.header("Last-Modified"), lm);
      EXPECT_EQ(r.header("Content-Type"), "video/mp4");
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    }
  }

  // HEAD must report the length a GET would have, while sending no body.
  ht::Reply head = ht::fetch({"HEAD", url("/f"), {}, {}, {}, 5000});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "5000");
  EXPECT_TRUE(head.body.empty());
}

// Dates a client may send outside the years a nanosecond clock holds (1678–2262), and ranges
// that select nothing: none may overflow or produce an inverted Content-Range.
TEST_F(HttpServerFileServing, FarDatesAndEmptyRanges) {
  const std::string data = pattern(10);
  std::string file = dir.write("clip.mp4", data);
  std::string empty = dir.write("empty.mp4", "");
  set_mtime(file, 1700000000);
  set_mtime(empty, 1700000000);
  start([&](hs::Request& r) { return hs::serve_file(r, r.path == "/empty" ? empty : file); });

  // "-0" asks for the last zero bytes; worked out as start 10 and end 10 + 0 - 1 it would read
  // 10-9, so it counts as unsatisfiable. Beside 2-3 it is dropped, and the one range left is
  // answered as a plain 206, not as multipart. In an empty file even position 0 lies past the end.
  // If-Range wants the exact date: a later one does not match, and the whole file follows.
  struct Case {
    std::string name, path;
    std::vector<std::string> headers;
    int status;
    std::string content_range;
  } cases[] = {
      {"modified since year 1", "/f", {"If-Modified-Since: Mon, 01 Jan 0001 00:00:00 GMT"}, 200, ""},
      {"modified since 1600", "/f", {"If-Modified-Since: Sat, 01 Jan 1600 00:00:00 GMT"}, 200, ""},
      {"not modified since 2300", "/f", {"If-Modified-Since: Fri, 01 Jan 2300 00:00:00 GMT"}, 304, ""},
      {"not modified since 9999", "/f", {"If-Modified-Since: Fri, 31 Dec 9999 23:59:59 GMT"}, 304, ""},
      {"unmodified since 1600 fails", "/f", {"If-Unmodified-Since: Sat, 01 Jan 1600 00:00:00 GMT"}, 412, ""},
      {"unmodified since 3000 holds", "/f", {"If-Unmodified-Since: Wed, 01 Jan 3000 00:00:00 GMT"}, 200, ""},
      {"if-range in 2500 is stale", "/f", {"Range: bytes=0-1", "If-Range: Sun, 01 Jan 2500 00:00:00 GMT"}, 200, ""},
      {"suffix of an empty file", "/empty", {"Range: bytes=-5"}, 416, "bytes */0"},
      {"zero-length suffix", "/f", {"Range: bytes=-0"}, 416, "bytes */10"},
      {"zero-length suffix of an empty file", "/empty", {"Range: bytes=-0"}, 416, "bytes */0"},
      {"start of an empty file", "/empty", {"Range: bytes=0-"}, 416, "bytes */0"},
      {"zero-length suffix beside a real range", "/f", {"Range: bytes=-0,2-3"}, 206, "bytes 2-3/10"},
      {"empty file whole", "/empty", {}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ht::Reply r = ht::get(url(c.path), c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
  }
  // A file stamped far in the future still gets a valid Last-Modified and answers 304 to it.
  set_mtime(file, 13569465600);  // 2400-01-01, past the nanosecond clock, within what ext4 keeps
  ht::Reply far = ht::get(url("/f"));
  // The same server is still running, so the new time shows that the file's stamp is read again
  // for a later request.
  EXPECT_EQ(far.header("Last-Modified"), "Sat, 01 Jan 2400 00:00:00 GMT");
  EXPECT_EQ(ht::get(url("/f"), {"If-Modified-Since: " + far.header("Last-Modified")}).status, 304);
}

TEST_F(HttpServerFileServing, MultipleRangesAsMultipart) {
  const std::string data = pattern(3000);
  std::string file = dir.write("a.bin", data);
  // The explicit type takes the place of one found from the name, and has to reappear in the head
  // of each part.
  start([&](hs::Request& r) { return hs::serve_file(r, file, "application/x-test"); });
  // Blanks after the commas are accepted. The suffix -5 of 3000 bytes becomes 2995-2999, and the
  // parts come back in the order asked.
  ht::Reply r = ht::get(url("/f"), {"Range: bytes=0-9, 100-109, -5"});
  ASSERT_EQ(r.status, 206);
  std::string ctype = r.header("Content-Type");
  ASSERT_TRUE(ctype.starts_with("multipart/byteranges; boundary=")) << ctype;
  // The server picks the boundary, so it is taken from the reply before the expected body can be
  // built.
  std::string boundary = ctype.substr(ctype.find('=') + 1);
  // The length covers delimiters and part heads too, not just the 10 + 10 + 5 = 25 bytes of data.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  std::string expected;
  // The line break before a delimiter belongs to the delimiter, not to the data ahead of it, so
  // the first part goes without one. part(100, 10, false) writes "bytes 100-109/3000", the end
  // being inclusive.
  auto part = [&](size_t start, size_t len, bool first) {
    if (!first) expected += "\r\n";
    expected += "--" + boundary + "\r\nContent-Range: bytes " + std::to_string(start) + "-" +
                std::to_string(start + len - 1) + "/3000\r\nContent-Type: application/x-test\r\n\r\n" +
                data.substr(start, len);
  };
  part(0, 10, true);
  part(100, 10, false);
  part(2995, 5, false);
  expected += "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(r.body, expected);

  // Ranges that ask for more bytes than the file has: the whole file.
  ht::Reply whole = ht::get(url("/f"), {"Range: bytes=0-2999,0-2999"});
  // Two full ranges add up to 6000 bytes against 3000, so a short request cannot multiply the size
  // of its reply.
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, data);
}

TEST_F(HttpServerFileServing, LargeFileStreamedAndMissingOrFolderRefused) {
  // 40 MiB: far more than one write; the whole file must arrive intact.
  std::string big(40u << 20, 'x');
  // Marks the start of each 4096-byte block with a letter that moves on by one and wraps after 26,
  // so a dropped or swapped block shows up among the 'x' bytes.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  std::string file = dir.write("big.mp4", big);
  // The folder carries a media extension, so its refusal has to come from what it is, not from its
  // name.
  std::string folder = (dir.path() / "sub.mp4").string();
  fs::create_directory(folder);
  start([&](hs::Request& r) {
    if (r.path == "/big") return hs::serve_file(r, file);
    if (r.path == "/dir") return hs::serve_file(r, folder);
    return hs::serve_file(r, (dir.path() / "missing.mp4").string());
  });
  ht::Reply r = ht::get(url("/big"));
  EXPECT_EQ(r.status, 200);
  // A plain comparison, since EXPECT_EQ would print both 40 MiB strings on a mismatch.
  EXPECT_TRUE(r.body == big);
  // 40 MiB is 41943040 bytes, so this open-ended range asks for the last 40.
  ht::Reply tail = ht::get(url("/big"), {"Range: bytes=41943000-"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, big.substr(41943000));
  EXPECT_EQ(ht::get(url("/dir")).status, 403);
  EXPECT_EQ(ht::get(url("/missing")).status, 404);
}

// The kernel path and the buffer path (a file system without sendfile support, such as
// /proc on many kernels) deliver the same bytes; a file shorter than promised is an error.
TEST(HttpServerFileRanges, KernelAndBufferPathsKeepBytesAndLength) {
  corvanta::testkit::TempDir dir("send-range");
  const std::string data = pattern(3 << 20);
  std::string file = dir.write("big.mp4", data);
  // The first source starts at an odd offset and stops well before the end of the file, so both
  // offset and length must be obeyed. Files in /proc report a size of 0, so for the second the
  // length has to come from the caller.
  struct Source {
    std::string path, want;
    uint64_t offset;
  } sources[] = {
      {file, data.substr(12345, 2 << 20), 12345},
      {"/proc/self/cmdline", corvanta::testkit::read_file("/proc/self/cmdline").substr(0, 8), 0},
  };
  for (const Source& src : sources) {
    SCOPED_TRACE(src.path);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::string got;
    // Must read while the range is being sent: 2 MiB is more than a socket pair usually buffers,
    // and a blocking send with no reader would hang.
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    int fd = ::open(src.path.c_str(), O_RDONLY | O_CLOEXEC);
    // EXPECT, not ASSERT: returning here with the reader still joinable would end the whole
    // process through std::terminate.
    EXPECT_TRUE(hs::detail::send_file_range(sv[0], fd, src.offset, src.want.size()));
    ::shutdown(sv[0], SHUT_WR);
    // The shutdown above gives the reader its end of file. After the join, got can be read without
    // a lock.
    reader.join();
    EXPECT_EQ(got, src.want);
    ::close(fd);
    ::close(sv[0]);
    ::close(sv[1]);
  }
  // Promised more than the file holds: false, so the connection ends.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::thread drain([&] {
    char buf[65536];
    while (::read(sv[1], buf, sizeof buf) > 0) {
    }
  });
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // Starts 10 bytes before the end and asks for 20, so the data runs out halfway.
  EXPECT_FALSE(hs::detail::send_file_range(sv[0], fd, data.size() - 10, 20));
  ::shutdown(sv[0], SHUT_WR);
  drain.join();
  ::close(fd);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(HttpServerContentType, ByExtensionThenByContent) {
  // The extension is matched without regard to case, with its leading dot.
  EXPECT_EQ(hs::mime_type_by_extension(".MP4"), "video/mp4");
  EXPECT_EQ(hs::mime_type_by_extension(".ttf"), "font/ttf");
  // An unknown extension gives an empty string, not a default type.
  EXPECT_EQ(hs::mime_type_by_extension(".nothing"), "");
  EXPECT_EQ(hs::detect_content_type("\x89PNG\r\n\x1A\nrest"), "image/png");
  // Leading blanks are skipped before the tag is looked for.
  EXPECT_EQ(hs::detect_content_type("  <html><body>"), "text/html; charset=utf-8");
  EXPECT_EQ(hs::detect_content_type("plain words"), "text/plain; charset=utf-8");
  // Control bytes that do not occur in text make the content count as binary.
  EXPECT_EQ(hs::detect_content_type(std::string("\x01\x02\x03", 3)), "application/octet-stream");
}

TEST(HttpServerDate, FormatsAndParsesTheThreeForms) {
  auto t = std::chrono::sys_seconds(std::chrono::seconds(1136214245));
  EXPECT_EQ(hs::http_date(t), "Mon, 02 Jan 2006 15:04:05 GMT");
  // The two-digit year 06 is read as 2006. The last form pads the day with a blank and names no
  // zone, yet means GMT as the others do.
  for (const char* s : {"Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06 15:04:05 GMT", "Mon Jan  2 15:04:05 2006"})
    EXPECT_EQ(hs::parse_http_date(s), t) << s;
  EXPECT_FALSE(hs::parse_http_date("02 Jan 2006"));
  // A day beyond the month is refused, not carried over into February.
  EXPECT_FALSE(hs::parse_http_date("Mon, 32 Jan 2006 15:04:05 GMT"));
  // Seconds stop at 59, as Go's parser has them: a 60th second read as the next minute took
  // the last second of 9999 into a year no date form can write.
  EXPECT_FALSE(hs::parse_http_date("Fri, 31 Dec 9999 23:59:60 GMT"));
  EXPECT_FALSE(hs::parse_http_date("Sunday, 06-Nov-94 08:49:60 GMT"));
  // Years far from the clock's range stay exact.
  EXPECT_EQ(hs::parse_http_date("Fri, 31 Dec 9999 23:59:59 GMT")->time_since_epoch().count(), 253402300799);
  // 62135596800 seconds are about 6.2e19 nanoseconds, more than the 9.2e18 a signed 64-bit count
  // holds, so the result has to stay in seconds.
  EXPECT_EQ(hs::parse_http_date("Mon, 01 Jan 0001 00:00:00 GMT")->time_since_epoch().count(), -62135596800);
}

using HttpServerServing = Fixture;

TEST_F(HttpServerServing, RequestPartsKeepAliveAndChain) {
  std::mutex mu;
  std::vector<std::string> remotes;
  // Builds a middleware that either answers for its own path or calls the next handler and adds a
  // header on the way back. Name and next are captured by value, because the handler lives on
  // after these calls return.
  auto tag = [](std::string name) -> hs::Middleware {
    return [name](hs::Handler next) -> hs::Handler {
      return [name, next](hs::Request& r) {
        if (r.path == "/" + name) return hs::Response::text(200, "answered by " + name);
        hs::Response resp = next(r);
        resp.headers.add("X-Passed", name);
        return resp;
      };
    };
  };
  hs::Handler last = [&](hs::Request& r) {
    {
      std::lock_guard lk(mu);
      remotes.push_back(r.remote);
    }
    std::string out = r.method + "|" + r.path + "|" + r.raw_query + "|" + r.query("name") + "|" + r.header("x-CUSTOM") +
                      "|" + r.cookie("sid") + "|" + r.body;
    return hs::Response::text(200, out);
  };
  // "a" is the outer layer and "b" the inner one. Headers are added on the way out, so "b" adds
  // its own first.
  start(hs::chain({tag("a"), tag("b")}, last));

  ht::Reply r = ht::post(url("/some%20dir/%E4%B8%AD?name=a+b%26c&x=1"), "payload",
                         {"X-Custom: v1", "Cookie: other=1; sid=\"s3\""});
  EXPECT_EQ(r.status, 200);
  // Path and query value are decoded ("+" to a blank, %26 to "&"), while the raw query stays as
  // sent. The header is found in another letter case, and the cookie loses its quotes.
  EXPECT_EQ(r.body, "POST|/some dir/中|name=a+b%26c&x=1|a b&c|v1|s3|payload");
  // Passes through "a", whose path does not match, and stops at "b"; the last handler does not run
  // and records no remote.
  EXPECT_EQ(ht::get(url("/b")).body, "answered by b");
  ht::Reply passed = ht::get(url("/x"));
  EXPECT_EQ(passed.header("X-Passed"), "b");  // first added header; "a" follows

  // Two requests on one connection are served in turn on it.
  std::string two = "GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The second request asks for the connection to be closed, so the exchange ends without waiting
  // for an idle timeout.
  std::string raw = ht::raw_exchange(server->port(), two);
  EXPECT_NE(raw.find("GET|/one|"), std::string::npos);
  EXPECT_NE(raw.find("GET|/two|"), std::string::npos);
  std::lock_guard lk(mu);
  ASSERT_GE(remotes.size(), 3u);
  // The last two entries come from /one and /two; an equal remote fits their having shared one
  // connection.
  EXPECT_EQ(remotes[remotes.size() - 1], remotes[remotes.size() - 2]);
}

TEST_F(HttpServerServing, BodyLimitsSpoolingAndStreams) {
  hs::Options opts;
  // Bounds bodies held in memory. The 3 MiB upload below passes because it is spooled to a file
  // instead.
  opts.max_body_bytes = 1000;
  opts.spool_dir = dir.path().string();
  // Decides from the request head, before the body has been read.
  opts.spool_body = [](const hs::Request& head) { return head.path == "/upload"; };
  std::string spooled_path;
  std::string spooled_content;
  start(
      [&](hs::Request& r) {
        if (r.path == "/upload") {
          // The file exists for the handler's use and is gone afterwards, so its content is copied
          // here and only the path is kept for the later check.
          spooled_path = r.body_file;
          std::ifstream in(r.body_file, std::ios::binary);
          spooled_content.assign(std::istreambuf_iterator<char>(in), {});
          return hs::Response::text(200, std::to_string(r.body_size) + " " + std::to_string(r.body.size()));
        }
        if (r.path == "/stream") {
          hs::Response resp;
          resp.headers.set("Content-Type", "text/event-stream");
          resp.stream = [](hs::ChunkWriter& w) {
            for (int i = 0; i < 3; ++i) w.write("data: " + std::to_string(i) + "\n\n");
          };
          return resp;
        }
        if (r.path == "/panic") throw std::runtime_error("handler fault");
        return hs::Response::text(200, std::to_string(r.body.size()));
      },
      opts);

  // The limit is inclusive: 1000 bytes pass and 1001 are refused.
  EXPECT_EQ(ht::post(url("/small"), std::string(1000, 'a')).body, "1000");
  EXPECT_EQ(ht::post(url("/small"), std::string(1001, 'a')).status, 413);

  // 3 MiB streamed to a file (curl sends "Expect: 100-continue" for it), removed afterwards.
  std::string big = pattern(3u << 20);
  std::string src = dir.write("src.bin", big);
  ht::Reply up = ht::fetch({"PUT", url("/upload"), {}, {}, src, 20000});
  EXPECT_EQ(up.status, 200) << up.error;
  // A spooled body is counted in body_size and leaves body empty, hence "3145728 0".
  EXPECT_EQ(up.body, std::to_string(big.size()) + " 0");
  EXPECT_TRUE(spooled_content == big);
  EXPECT_TRUE(spooled_path.starts_with(dir.path().string()));
  // Checked without a wait: the file has to be gone by the time the client has its reply.
  EXPECT_FALSE(fs::exists(spooled_path));

  ht::Reply s = ht::get(url("/stream"));
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(s.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");

  // An exception from a handler becomes a 500 for that request, and the next line shows it goes no
  // further.
  EXPECT_EQ(ht::get(url("/panic")).status, 500);
  EXPECT_EQ(ht::get(url("/small")).status, 200);  // the server goes on
}

TEST_F(HttpServerServing, WebsocketEchoPingAndClose) {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<hs::WebSocket> session;
  bool closed = false;
  std::vector<std::string> pongs;
  start([&](hs::Request& r) {
    if (!r.is_websocket_upgrade()) return hs::Response::text(400, "no");
    if (r.query("token") != "t1") return hs::Response::text(401, "unauthorized");
    return hs::Response::websocket([&](std::shared_ptr<hs::WebSocket> ws) {
      // Captures a raw pointer: a shared_ptr to the session inside the session's own callback
      // would form a cycle and keep it alive for good.
      ws->on_message([w = ws.get()](std::string msg, bool binary) { w->send_text((binary ? "bin:" : "echo:") + msg); });
      ws->on_pong([&](std::string p) {
        std::lock_guard lk(mu);
        pongs.push_back(p);
        cv.notify_all();
      });
      ws->on_close([&] {
        std::lock_guard lk(mu);
        closed = true;
        cv.notify_all();
      });
      std::lock_guard lk(mu);
      // This copy keeps the session object alive after it closes, so its state can still be asked
      // at the end of the test.
      session = ws;
      cv.notify_all();
    });
  });

  ht::WsClient refused;
  // The token is checked before the upgrade, so the client gets an ordinary 401 and no session is
  // made.
  EXPECT_EQ(refused.connect(server->port(), "/ws?token=bad"), 401);

  ht::WsClient c;
  ASSERT_EQ(c.connect(server->port(), "/ws?token=t1"), 101);
  ASSERT_TRUE(c.send_text("hello"));
  EXPECT_EQ(c.read_text(), "echo:hello");
  // Longer than 65535 bytes, so the frame needs the 64-bit form of the length field.
  std::string big(200000, 'z');
  ASSERT_TRUE(c.send_text(big));
  EXPECT_EQ(c.read_text(), "echo:" + big);

  // A protocol ping from the client is answered with a pong carrying its payload.
  ASSERT_TRUE(c.send_ping("p1"));
  ht::WsClient::Frame f = c.read_frame();
  EXPECT_EQ(f.opcode, 10);
  EXPECT_EQ(f.payload, "p1");

  {
    std::unique_lock lk(mu);
    // The session is handed over on the server's side, so the test waits for it and does not
    // assume the handshake has set it.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return session != nullptr; }));
  }
  // Sends from other threads arrive whole and in each thread's order.
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) session->send_text(std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto& t : senders) t.join();
  // Holds the number expected next from each sender. Threads may interleave freely, but "2:7" is
  // accepted only when next[2] is 7, so a torn, lost or reordered message fails.
  std::vector<int> next(4, 0);
  for (int n = 0; n < 200; ++n) {
    auto m = c.read_text();
    ASSERT_TRUE(m.has_value());
    int t = (*m)[0] - '0';
    EXPECT_EQ(*m, std::to_string(t) + ":" + std::to_string(next[t]));
    ++next[t];
  }

  // A server ping gets the client's pong; the server sees it.
  ASSERT_TRUE(session->ping("srv"));
  // read_frame hands over the ping itself, so the test sends the pong by hand with the same
  // payload.
  f = c.read_frame();
  EXPECT_EQ(f.opcode, 9);
  c.send_pong(f.payload);
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return !pongs.empty(); }));
    EXPECT_EQ(pongs.at(0), "srv");
  }

  session->close(4000, "bye");
  f = c.read_frame();
  EXPECT_EQ(f.opcode, 8);
  ASSERT_GE(f.payload.size(), 2u);
  // The close code is two bytes, high byte first: 15 * 256 + 160 = 4000. Without the unsigned
  // casts, 160 could be read as a negative char and spoil the result.
  EXPECT_EQ((static_cast<unsigned char>(f.payload[0]) << 8) | static_cast<unsigned char>(f.payload[1]), 4000);
  // Answers the close frame; after this reply the server is expected to end the connection.
  c.send_close(4000);
  EXPECT_EQ(c.read_frame().opcode, -2);  // the server ends the TCP connection
  c.disconnect();
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return closed; }));
  }
  EXPECT_FALSE(session->is_open());
  // A send on a closed session reports false, so a caller that still holds the pointer can tell
  // the message did not go out.
  EXPECT_FALSE(session->send_text("late"));
}

TEST_F(HttpServerServing, StopEndsIdleConnectionsAndWebsockets) {
  std::atomic<int> closes{0};
  start([&](hs::Request& r) {
    if (r.is_websocket_upgrade())
      return hs::Response::websocket([&](std::shared_ptr<hs::WebSocket> ws) { ws->on_close([&] { ++closes; }); });
    return hs::Response::text(200, "ok");
  });
  ht::WsClient a, b;
  ASSERT_EQ(a.connect(server->port(), "/ws"), 101);
  ASSERT_EQ(b.connect(server->port(), "/ws"), 101);
  // A connection that has sent only half a request.
  int idle = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(server->port());
  a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&a4), sizeof a4), 0);
  // These 16 bytes end the request line but not the head, so the server is left waiting for more.
  ASSERT_GT(::send(idle, "GET / HTTP/1.1\r\n", 16, 0), 0);
  auto t0 = std::chrono::steady_clock::now();
  server->stop();
  // stop() has to break off pending reads; waiting for the three open connections to finish by
  // themselves would take longer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // Read with no wait, so both close callbacks must have run before stop() returned.
  EXPECT_EQ(closes.load(), 2);
  EXPECT_EQ(a.read_frame(std::chrono::milliseconds(2000)).opcode, -2);
  EXPECT_NE(ht::get(url("/")).status, 200);
  ::close(idle);
}

}  // namespace
