// HTTP fields the servers read from outside requests: dates (If-Modified-Since and the
// like), Range and If-Range on a real file, and percent-decoding of paths and queries. The
// input's lines are: a date, a percent-encoded text, a Range header, an If-Range header.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_files.h"
#include "platform/httpserver/httpserver.h"

using namespace corvanta;
using namespace corvanta::httpserver;

namespace {

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (out.size() < 3) {
    size_t nl = s.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
  out.push_back(s);
  out.resize(4);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = lines(std::string_view(reinterpret_cast<const char*>(data), size));

  if (auto t = parse_http_date(f[0])) {
    auto again = parse_http_date(http_date(*t));
    if (!again || *again != *t) std::abort();
  }
  for (bool plus : {false, true}) {
    if (auto d = percent_decode(f[1], plus)) {
      auto back = percent_decode(query_escape(*d), true);
      if (!back || *back != *d) std::abort();
    }
  }

  static const auto file = fuzzing::scratch() / "content.txt";
  static const uint64_t kSize = 1000;
  static bool written = false;
  if (!written) {
    fuzzing::write(file, std::string(kSize, 'x'));
    written = true;
  }
  auto opened = OpenFile::open(file.string());
  if (!opened) std::abort();
  Request req;
  req.method = "GET";
  req.target = req.path = "/content.txt";
  req.headers.add("Range", std::string(f[2]));
  if (!f[3].empty()) req.headers.add("If-Range", std::string(f[3]));
  Response r = serve_open_file(req, *opened);
  for (const auto& piece : r.pieces)
    if (piece.file && (piece.offset > kSize || piece.length > kSize - piece.offset)) std::abort();
  if (r.status == 206 && r.pieces.empty() && r.body.empty()) std::abort();
  return 0;
}
