/*
 * Compares the embedded file table with the source files under SHELL_TESTDATA, then calls a
 * handler built over that same table directly, with hand-made requests and no server. The second
 * test relies on the paths that the first one establishes.
 */
#include "platform/shell/embedded.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace corvanta::shell {
namespace {

// Binary mode keeps line endings untouched for the byte comparison. A file that cannot be opened
// reads as "".
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ShellEmbedded, TheBuildEmbedsEveryFileByteForByte) {
  std::map<std::string, std::string> got;
  for (const auto& f : ui_files()) got[std::string(f.path)] = std::string(f.data);
  const std::string dir = SHELL_TESTDATA "/ui/";
  // The count rules out extra files and the loop below rules out missing ones. A path embedded
  // twice would collapse into one map entry.
  ASSERT_EQ(got.size(), 3u);
  for (const char* rel : {"index.html", "assets/app-1a2b.js", "assets/app.css"}) {
    ASSERT_TRUE(got.count(rel)) << rel;
    EXPECT_EQ(got[rel], read(dir + rel)) << rel;
  }
}

TEST(ShellEmbedded, ServesFilesWithTheirTypes) {
  auto h = serve_embedded(ui_files());
  struct Case {
    std::string method, path;
    int status;
    std::string type;
  };
  const Case cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/index.html", 200, "text/html; charset=utf-8"},
      {"GET", "/assets/app-1a2b.js", 200, "text/javascript; charset=utf-8"},
      {"HEAD", "/assets/app.css", 200, "text/css; charset=utf-8"},
      {"GET", "/assets/", 404, ""},
      {"GET", "/dashboard", 404, ""},  // hash router: no fallback to index.html
      {"GET", "/assets/../index.html", 404, ""},
      {"POST", "/", 405, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httpserver::Request req;
    req.method = c.method;
    req.path = c.path;
    auto r = h(req);
    EXPECT_EQ(r.status, c.status);
    // An empty type marks the error rows, whose Content-Type is left unchecked.
    if (!c.type.empty()) {
      EXPECT_EQ(r.headers.get("Content-Type"), c.type);
    }
    if (c.method == "HEAD") {
      EXPECT_TRUE(r.head_only);
    }
  }
  EXPECT_EQ(ui_content_type("a/b.WOFF2"), "font/woff2");
  EXPECT_EQ(ui_content_type("x.svg"), "image/svg+xml");
}

}  // namespace
}  // namespace corvanta::shell
