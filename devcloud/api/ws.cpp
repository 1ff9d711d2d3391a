// The websocket channel "/api/ws": the login token comes as "Authorization: Bearer <token>"
// (or, for clients that cannot set headers, the query parameter "token"); without a valid
// one the upgrade is answered with 401.
#include "devcloud/api/families.h"
#include "devcloud/hub.h"
#include "devcloud/reply.h"

namespace corvanta::devcloud {

namespace hs = corvanta::httpserver;

void register_ws(Router& r, State& s) {
  r.get("/api/ws", [&s](hs::Request& req) {
    std::string token = State::bearer(req);
    if (token.empty()) token = req.query("token");
    auto uid = s.user_for_token(token);
    if (!uid) return reply_unauthorized();
    if (!req.is_websocket_upgrade()) return reply_error(400, "需要 websocket 连接", nullptr, 400);
    return hs::Response::websocket(
        [&s, uid = *uid, token](std::shared_ptr<hs::WebSocket> ws) { s.hub().attach(ws, uid, token); });
  });
}

}  // namespace corvanta::devcloud
