// Writing a response on a connection (inside the server; not part of the public interface):
// the head, a body of text or file pieces, a streamed (chunked) body, each write within the
// connection's I/O deadline.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "platform/httpserver/connections.h"
#include "platform/httpserver/httpserver.h"

namespace corvanta::httpserver::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The connection's socket for writing: every write has the connection's I/O deadline, so a
// client that stops reading is cut off; between writes the connection is busy (a streamed
// response may wait for its next piece as long as it likes).
struct Out {
  tcp::socket& sock;
  Conn& conn;
  Clock::duration limit;
  template <class Buffers>
  void write(const Buffers& bufs, beast::error_code& ec) {
    conn.enter(Phase::Writing, limit);
    asio::write(sock, bufs, ec);
    conn.enter(Phase::Busy, {});
  }
};

// Writes one response; false when the connection must end. `keep_alive` is cleared when the
// response ends the connection.
bool write_response(Out& sock, const Request& req, Response& resp, bool& keep_alive);

}  // namespace corvanta::httpserver::detail
