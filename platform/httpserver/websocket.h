// The websocket session of an upgraded connection (inside the server; not part of the
// public interface). The session runs its own event loop on the connection's thread.
#pragma once

#include <boost/beast/http.hpp>
#include <functional>
#include <memory>

#include "platform/httpserver/connections.h"
#include "platform/httpserver/httpserver.h"

namespace corvanta::httpserver::detail {

// Completes the handshake on the connection's socket and runs the session until it ends.
// Once the handshake is done the session owns the descriptor (handed over from `conn`) and
// closes it; before that (a failed handshake, or a throw when the session's event loop
// cannot be made for want of descriptors) it stays with `conn`.
struct SessionLimits {
  uint64_t max_message = 0;
  uint64_t max_backlog = 0;
  std::string log_area;  // the area tag of the session's lines in the process log
};

void run_websocket(Conn& conn, Request req, const SessionLimits& limits,
                   boost::beast::http::request<boost::beast::http::string_body>& upgrade,
                   const std::function<void(std::shared_ptr<WebSocket>)>& on_open);

}  // namespace corvanta::httpserver::detail
