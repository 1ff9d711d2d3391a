// The admin interface for tests, under /admin/ (plain JSON, no envelope).
#include "devcloud/admin.h"

#include "base/ascii.h"
#include "devcloud/api/common.h"
#include "devcloud/hub.h"
#include "devcloud/reply.h"

namespace corvanta::devcloud {

namespace hs = corvanta::httpserver;

namespace {

// Turns a recorded request into the JSON that /admin/requests lists.
json::Value request_json(const RecordedRequest& r) {
  // Header names in lower case; repeated fields joined with ", ".
  json::Value headers = json::Value::object();
  for (const auto& [k, v] : r.headers) {
    std::string name = ascii::to_lower(k);
    // `find` gives the stored value itself, so a repeated field is extended in place: "Accept: a"
    // followed by "accept: b" ends as one "accept" entry holding "a, b".
    if (json::Value* old = headers.find(name))
      *old = json::Value(old->as_string() + ", " + v);
    else
      headers.set(name, v);
  }
  return json::Value::object({{"seq", r.seq},
                              {"method", r.method},
                              {"path", r.path},
                              {"query", r.query},
                              {"headers", headers},
                              {"body", r.body},
                              {"body_size", r.body_size}});
}

hs::Response ok_true() { return reply_json(json::Value::object({{"ok", true}})); }

// The fallback applies only when the key is absent. A value that as_int cannot give is read as a
// double and cut toward zero, so 2.9 would become 2.
int64_t int_member(const json::Value& v, const char* key, int64_t fallback = 0) {
  const json::Value* m = v.find(key);
  if (!m) return fallback;
  if (auto i = m->as_int()) return *i;
  return static_cast<int64_t>(m->as_double());
}

}  // namespace

// The handlers keep `s` by reference, so the State must outlive the router.
void register_admin(Router& r, State& s) {
  r.get("/admin/requests", [&s](hs::Request& req) {
    std::string path = req.query("path");
    json::Value list = json::Value::array();
    // The path must match exactly; without a path every recorded request is listed.
    for (const RecordedRequest& rec : s.requests())
      if (path.empty() || rec.path == path) list.push_back(request_json(rec));
    return reply_json(json::Value::object({{"requests", list}}));
  });
  r.handle("DELETE", "/admin/requests", [&s](hs::Request&) {
    s.clear_requests();
    return ok_true();
  });

  r.post("/admin/force", [&s](hs::Request& req) {
    json::Value b;
    hs::Response err;
    // On failure parse_body has filled `err` with the answer to send, so the handler returns it
    // unchanged.
    if (!parse_body(req, b, err)) return err;
    ForcedAnswer f;
    f.method = b.get_string("method");
    f.path = b.get_string("path");
    f.status = static_cast<int>(int_member(b, "status"));
    f.body = b.get_string("body");
    f.content_type = b.get_string("content_type");
    f.delay_ms = int_member(b, "delay_ms");
    f.times = int_member(b, "times");
    // A delay alone is enough: status 0 with delay_ms 250 is accepted, while status 0 with
    // delay_ms 0 gets the 400.
    if (f.path.empty() || (f.status == 0 && f.delay_ms <= 0))
      return reply_json(json::Value::object({{"error", "path and status or delay_ms are required"}}), 400);
    s.force(std::move(f));
    return ok_true();
  });
  r.handle("DELETE", "/admin/force", [&s](hs::Request& req) {
    s.clear_forced(req.query("path"));
    return ok_true();
  });

  r.post("/admin/ws/push", [&s](hs::Request& req) {
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    int64_t user = int_member(b, "user_id");
    int n = 0;
    // "raw" takes precedence: when it is present, id, topic, data and ts are ignored and its text
    // is pushed as it stands, which lets a test send frames that are not well-formed events.
    if (const json::Value* raw = b.find("raw")) {
      n = s.hub().push_raw(raw->as_string(), user);
    } else {
      const json::Value* data = b.find("data");
      // `data` may be any JSON value and is passed on as its serialized text; a missing one is
      // passed as an empty string.
      n = s.hub().push_event(b.get_string("id"), b.get_string("topic"), data ? data->dump() : std::string(),
                             int_member(b, "ts"), user);
    }
    return reply_json(json::Value::object({{"delivered", n}}));
  });
  // Websocket handshakes answered with an HTTP status (401 by default) instead of the
  // upgrade, `times` times (0: until cleared with DELETE).
  r.post("/admin/ws/refuse", [&s](hs::Request& req) {
    // The body is optional here: one that does not parse counts as an empty object, so the
    // defaults below apply.
    json::Value b = json::parse(req.body).value_or(json::Value::object());
    ForcedAnswer f;
    // A refusal is an ordinary forced answer on the websocket path. The DELETE route below clears
    // by that path, so it also removes answers set for it through /admin/force.
    f.path = "/api/ws";
    f.status = static_cast<int>(int_member(b, "status", 401));
    f.times = int_member(b, "times");
    // Only error statuses make sense as a refusal; 200 or 302, for example, gets a 400.
    if (f.status < 400 || f.status > 599)
      return reply_json(json::Value::object({{"error", "status must be 4xx or 5xx"}}), 400);
    s.force(std::move(f));
    return ok_true();
  });
  r.handle("DELETE", "/admin/ws/refuse", [&s](hs::Request&) {
    s.clear_forced("/api/ws");
    return ok_true();
  });
  // Credits a user (the demo account by default), so long test runs do not run out of points.
  r.post("/admin/balance", [&s](hs::Request& req) {
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    double amount = b.find("amount") ? b.find("amount")->as_double() : 0;
    int64_t user = int_member(b, "user_id", s.demo_user_id());
    // The amount is tested first, so a zero, negative or missing one never reaches the balance. A
    // failed change_balance gives the same 400.
    if (amount <= 0 || !api::change_balance(s, user, amount, 3, "充值", "admin", "", "测试充值"))
      return reply_json(json::Value::object({{"error", "a known user_id and a positive amount are required"}}), 400);
    return ok_true();
  });
  r.get("/admin/ws", [&s](hs::Request&) { return reply_json(s.hub().snapshot()); });
  r.handle("DELETE", "/admin/ws/frames", [&s](hs::Request&) {
    s.hub().clear_frames();
    return ok_true();
  });
  r.post("/admin/ws/close", [&s](hs::Request& req) {
    json::Value b = json::parse(req.body).value_or(json::Value::object());
    const json::Value* drop = b.find("drop");
    // 1000 is the websocket code for a normal closure. `drop` counts only when it is present and
    // true.
    int n = s.hub().close_all(static_cast<uint16_t>(int_member(b, "code", 1000)), drop && drop->as_bool());
    return reply_json(json::Value::object({{"closed", n}}));
  });
  r.post("/admin/ws/pong", [&s](hs::Request& req) {
    json::Value b = json::parse(req.body).value_or(json::Value::object());
    const json::Value* on = b.find("enabled");
    // Without "enabled" pongs are switched on, so an empty body restores the normal behaviour.
    s.hub().set_pong(!on || on->as_bool());
    return ok_true();
  });

  // Back to a clean slate between tests: no requests, forced answers, frames or generation
  // scripts; pongs on.
  r.post("/admin/reset", [&s](hs::Request&) {
    s.clear_requests();
    // Scripts are stored under one key per kind, so a new kind must be added to this list or its
    // script would survive a reset.
    for (const char* kind : {"image", "video", "tts", "asr"}) s.erase(std::string("admin:genscript:") + kind);
    s.clear_forced("");
    s.hub().clear_frames();
    s.hub().set_pong(true);
    return ok_true();
  });
}

}  // namespace corvanta::devcloud
