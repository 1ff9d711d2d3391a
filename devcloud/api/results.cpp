// Result files of generation tasks, as object storage serves them: every path below
// /results/ is a file whose bytes follow from its name. The query chooses how it is served:
//   size=N       body length in bytes (default 4096; 0 = an empty body)
//   type=T       the Content-Type header (none when absent)
//   status=S     answer S with a short text instead of the file (e.g. 404)
//   delay_ms=D   a slow body: sent in ten pieces spread over about D ms
//   head=S       answer HEAD requests with S (e.g. 405 or 501)
// HEAD answers carry the length; a single "Range: bytes=a-b" gets 206 with Content-Range.
// GET /admin/results reports the bodies being sent now and the most sent at once;
// DELETE /admin/results resets those figures.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include "base/fnv.h"
#include "devcloud/api/families.h"
#include "devcloud/reply.h"

namespace corvanta::devcloud {

namespace hs = corvanta::httpserver;

namespace {

struct Figures {
  std::mutex mu;
  int active = 0;
  int max_active = 0;
  int64_t bodies = 0;  // bodies sent in full
};
Figures& figures() {
  static Figures f;
  return f;
}

// Counts one body being sent for as long as it lives.
struct Sending {
  Sending() {
    std::lock_guard lk(figures().mu);
    ++figures().active;
    figures().max_active = std::max(figures().max_active, figures().active);
  }
  ~Sending() {
    std::lock_guard lk(figures().mu);
    --figures().active;
  }
};

int64_t int_query(const hs::Request& req, std::string_view name, int64_t fallback) {
  std::string v = req.query(name);
  int64_t out = fallback;
  if (v.empty() || std::from_chars(v.data(), v.data() + v.size(), out).ec != std::errc()) return fallback;
  return out;
}

std::string content_of(const std::string& name, int64_t size) {
  uint32_t h = fnv1a32(name);
  std::string out(static_cast<size_t>(size), '\0');
  for (int64_t i = 0; i < size; ++i)
    out[static_cast<size_t>(i)] = static_cast<char>(((h >> ((i % 4) * 8)) & 0xff) ^ static_cast<uint32_t>(i * 131));
  return out;
}

// One "bytes=a-b" range of a body of `size` bytes; nullopt when it is not satisfiable.
std::optional<std::pair<int64_t, int64_t>> parse_range(std::string_view spec, int64_t size) {
  if (!spec.starts_with("bytes=") || spec.find(',') != std::string_view::npos) return std::nullopt;
  spec.remove_prefix(6);
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  int64_t first = 0, last = size - 1;
  if (a.empty()) {  // the last n bytes
    int64_t n = 0;
    if (std::from_chars(b.data(), b.data() + b.size(), n).ec != std::errc() || n <= 0) return std::nullopt;
    first = std::max<int64_t>(0, size - n);
  } else {
    if (std::from_chars(a.data(), a.data() + a.size(), first).ec != std::errc()) return std::nullopt;
    if (!b.empty() && std::from_chars(b.data(), b.data() + b.size(), last).ec != std::errc()) return std::nullopt;
    last = std::min(last, size - 1);
  }
  if (first >= size || first > last) return std::nullopt;
  return std::make_pair(first, last);
}

}  // namespace

void register_results(Router& r, State& s) {
  r.handle("*", "/results/*", [&s](hs::Request& req) {
    if (req.method != "GET" && req.method != "HEAD") return hs::Response::text(405, "method not allowed");
    if (int64_t head = int_query(req, "head", 0); head > 0 && req.method == "HEAD")
      return hs::Response::empty(static_cast<int>(head));
    if (int64_t status = int_query(req, "status", 0); status > 0) {
      hs::Response resp = hs::Response::text(static_cast<int>(status), "status " + std::to_string(status) + "\n");
      resp.head_only = req.method == "HEAD";
      return resp;
    }
    const int64_t size = std::max<int64_t>(0, int_query(req, "size", 4096));
    const int64_t delay = std::max<int64_t>(0, int_query(req, "delay_ms", 0));
    const std::string type = req.query("type");
    std::string body = content_of(req.path, size);

    hs::Response resp;
    if (!type.empty()) resp.headers.set("Content-Type", type);
    resp.headers.set("Accept-Ranges", "bytes");
    if (std::string range = req.header("Range"); !range.empty() && req.method == "GET") {
      auto rg = parse_range(range, size);
      if (!rg) {
        hs::Response bad = hs::Response::empty(416);
        bad.headers.set("Content-Range", "bytes */" + std::to_string(size));
        return bad;
      }
      resp.status = 206;
      resp.headers.set("Content-Range", "bytes " + std::to_string(rg->first) + "-" + std::to_string(rg->second) + "/" +
                                            std::to_string(size));
      resp.pieces.push_back(
          {body.substr(static_cast<size_t>(rg->first), static_cast<size_t>(rg->second - rg->first + 1)), nullptr, 0,
           0});
      return resp;
    }
    if (req.method == "HEAD") {
      resp.pieces.push_back({std::move(body), nullptr, 0, 0});
      resp.head_only = true;
      return resp;
    }
    // Streamed, so that no Content-Type is guessed for the body and a slow body trickles.
    resp.stream = [&s, body = std::move(body), delay](hs::ChunkWriter& w) {
      Sending sending;
      const size_t pieces = 10;
      size_t step = std::max<size_t>(1, (body.size() + pieces - 1) / pieces);
      for (size_t i = 0; i < pieces; ++i) {
        if (delay > 0 && !s.sleep(std::chrono::milliseconds(delay / static_cast<int64_t>(pieces)))) return;
        size_t at = i * step;
        if (at >= body.size()) continue;
        if (!w.write(std::string_view(body).substr(at, step))) return;
      }
      std::lock_guard lk(figures().mu);
      ++figures().bodies;
    };
    return resp;
  });

  r.get("/admin/results", [](hs::Request&) {
    std::lock_guard lk(figures().mu);
    return reply_json(json::Value::object(
        {{"active", figures().active}, {"max_active", figures().max_active}, {"bodies", figures().bodies}}));
  });
  r.handle("DELETE", "/admin/results", [](hs::Request&) {
    std::lock_guard lk(figures().mu);
    figures().max_active = figures().active;
    figures().bodies = 0;
    return reply_json(json::Value::object({{"ok", true}}));
  });
}

}  // namespace corvanta::devcloud
