// The websocket session of an upgraded connection (inside the server; not part of the
// public interface). The session runs its own event loop on the connection's thread.
#pragma once

#include <boost/beast/http.hpp>
#include <functional>
#include <memory>

#include "platform/httpserver/httpserver.h"

namespace corvanta::httpserver::detail {

// Completes the handshake on the connected socket `fd` (which stays open: its owner closes
// it) and runs the session until it ends. Throws when the session's event loop cannot be
// made (no descriptors left).
void run_websocket(int fd, Request req, uint64_t max_message,
                   boost::beast::http::request<boost::beast::http::string_body>& upgrade,
                   const std::function<void(std::shared_ptr<WebSocket>)>& on_open);

}  // namespace corvanta::httpserver::detail
