// Account endpoints. For now: the demo account's password login, the profile and logout.
#include "devcloud/api/families.h"
#include "devcloud/reply.h"

namespace corvanta::devcloud {

namespace hs = corvanta::httpserver;

void register_account(Router& r, State& s) {
  r.post("/api/login", [&s](hs::Request& req) {
    json::Value body;
    hs::Response err;
    // When the body cannot be read, parse_body has already put the answer into `err`.
    if (!parse_body(req, body, err)) return err;
    const Settings& cfg = s.settings();
    // A wrong phone and a wrong password get the same answer, so the reply does not tell which one
    // failed.
    if (body.get_string("phone") != cfg.demo_phone || body.get_string("password") != cfg.demo_password)
      return reply_error(1001, "手机号或密码错误");
    State::Token t = s.issue_token(s.demo_user_id());
    return reply_ok(json::Value::object({
        {"token", t.token},
        {"expires_in", cfg.token_ttl_seconds},
        {"user_info", s.user_profile(t.user_id)},
        {"expires_at", t.expires_at},
    }));
  });

  r.get("/api/user/info", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    return reply_ok(s.user_profile(*uid));
  });

  r.post("/api/logout", [&s](hs::Request& req) {
    // The token is checked before it is revoked, so a request without a valid login gets the
    // unauthorized answer and not a plain success.
    if (!s.authenticate(req)) return reply_unauthorized();
    s.revoke_token(State::bearer(req));
    return reply_ok();
  });
}

}  // namespace corvanta::devcloud
