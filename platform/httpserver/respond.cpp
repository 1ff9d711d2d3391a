/*
 * Turns a Response into HTTP/1 bytes on a connection. The framing is settled first, because the
 * head is sent before the body: no body, a known length, chunks, or a body ended by closing. The
 * body then takes one of three paths: a stream callback writing through a ChunkWriter, an
 * in-memory string sent together with the head, or a list of text and file pieces sent in order. A
 * failed write returns false, and keep_alive is lowered when the framing or the response itself
 * requires the connection to close.
 */
#include "platform/httpserver/respond.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/beast/http.hpp>
#include <cstdio>

#include "base/gofmt.h"
#include "platform/httpserver/send_file.h"

namespace corvanta::httpserver::detail {

namespace http = boost::beast::http;

namespace {

// The writer handed to the stream callback. Failure is sticky: after a write error or abort(),
// further writes return false and finish() sends no terminator, so a chunked client can tell that
// the body was cut short.
class SocketChunkWriter final : public ChunkWriter {
 public:
  SocketChunkWriter(Out& s, bool chunked) : s_(s), chunked_(chunked) {}
  bool write(std::string_view data) override {
    if (failed_) return false;
    // A chunk of size zero would mark the end of the body, so empty data is accepted without being
    // sent.
    if (data.empty()) return true;
    beast::error_code ec;
    if (chunked_) {
      char head[32];
      // The size line is hexadecimal: 26 bytes of data are announced as "1a".
      int n = std::snprintf(head, sizeof head, "%zx\r\n", data.size());
      std::array<asio::const_buffer, 3> bufs{asio::buffer(head, static_cast<size_t>(n)), asio::buffer(data),
                                             asio::buffer("\r\n", 2)};
      s_.write(bufs, ec);
    } else {
      s_.write(asio::buffer(data), ec);
    }
    if (ec) failed_ = true;
    return !failed_;
  }
  void abort() override { failed_ = true; }
  // Must follow the last write: the zero-size chunk ends the body. Without chunking there is
  // nothing to send, since closing the connection ends it.
  bool finish() {
    if (failed_ || !chunked_) return !failed_;
    beast::error_code ec;
    s_.write(asio::buffer("0\r\n\r\n", 5), ec);
    return !ec;
  }

 private:
  Out& s_;
  bool chunked_;
  bool failed_ = false;
};

bool no_body_status(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

}  // namespace

bool write_response(Out& sock, const Request& req, Response& resp, bool& keep_alive) {
  if (resp.close) keep_alive = false;
  const bool is_head = req.method == "HEAD" || resp.head_only;
  const bool streamed = static_cast<bool>(resp.stream) && !no_body_status(resp.status);
  // Chunked coding needs HTTP/1.1, held as version 11. For an older client the end of a stream is
  // shown by closing, hence the cleared keep_alive below.
  const bool chunked = streamed && req.version >= 11;
  if (streamed && !chunked) keep_alive = false;

  Headers& h = resp.headers;
  if (no_body_status(resp.status)) {
    h.erase("Content-Length");
    h.erase("Transfer-Encoding");
  } else if (streamed) {
    // The length of a stream is not known when the head goes out.
    h.erase("Content-Length");
    if (chunked) h.set("Transfer-Encoding", "chunked");
  } else {
    if (!h.has("Content-Type") && resp.pieces.empty() && !resp.body.empty())
      h.set("Content-Type", detect_content_type(resp.body));
    if (!h.has("Content-Length") && h.get("Content-Encoding").empty())
      h.set("Content-Length", std::to_string(resp.body_length()));
  }
  if (!h.has("Date")) h.set("Date", http_date(std::chrono::system_clock::now()));
  if (!keep_alive)
    h.set("Connection", "close");
  else if (req.version < 11)
    h.set("Connection", "keep-alive");

  std::string head = sprintf("HTTP/1.%d %d ", req.version >= 11 ? 1 : 0, resp.status);
  // A code the library does not know, such as 299, gets the phrase "status code 299".
  auto reason = http::obsolete_reason(static_cast<http::status>(resp.status));
  head += reason == "<unknown-status>" ? "status code " + std::to_string(resp.status) : std::string(reason);
  head += "\r\n";
  for (const auto& [k, v] : h.entries()) {
    // Header values never carry line breaks onto the wire.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    head += k + ": " + v + "\r\n";
  }
  head += "\r\n";

  beast::error_code ec;
  // A HEAD answer keeps the headers worked out above, and a stream callback is not run for it.
  if (is_head || no_body_status(resp.status)) {
    sock.write(asio::buffer(head), ec);
    return !ec;
  }
  if (streamed) {
    sock.write(asio::buffer(head), ec);
    if (ec) return false;
    SocketChunkWriter w(sock, chunked);
    resp.stream(w);
    // Also false after a complete HTTP/1.0 stream, because keep_alive was cleared and the close is
    // what ends the body.
    return w.finish() && keep_alive;
  }
  if (resp.pieces.empty()) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(resp.body)};
    sock.write(bufs, ec);
    return !ec;
  }
  // Text goes out held back (MSG_MORE) when file bytes follow, so a head and the start of
  // its body share packets. Each slice of a file range has the write deadline of its own,
  // so a slow reader of a large file is cut only when it stops reading.
  constexpr uint64_t kSlice = 8ull << 20;
  const int fd = sock.sock.native_handle();
  // send_bytes and send_file_range use the raw descriptor and bypass Out::write, so the phase
  // changes that start and stop the deadline are made here.
  auto timed = [&sock](auto&& send) {
    sock.conn.enter(Phase::Writing, sock.limit);
    bool ok = send();
    sock.conn.enter(Phase::Busy, {});
    return ok;
  };
  if (!timed([&] { return send_bytes(fd, head, true); })) return false;
  for (size_t i = 0; i < resp.pieces.size(); ++i) {
    const Response::Piece& p = resp.pieces[i];
    if (!p.file) {
      // The last piece is sent without the hold-back flag, so the kernel does not keep the tail
      // waiting for more.
      if (!timed([&] { return send_bytes(fd, p.text, i + 1 < resp.pieces.size()); })) return false;
      continue;
    }
    // The kernel copies file ranges straight to the socket; a shrunk file ends the
    // connection, since the promised length cannot be kept.
    for (uint64_t off = p.offset, left = p.length; left > 0;) {
      // A 20 MiB range goes out as 8, 8 and 4 MiB.
      uint64_t n = std::min(left, kSlice);
      if (!timed([&] { return send_file_range(fd, p.file->fd, off, n); })) return false;
      off += n;
      left -= n;
    }
  }
  return true;
}

}  // namespace corvanta::httpserver::detail
