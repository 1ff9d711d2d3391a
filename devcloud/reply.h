// The REST envelope {code, msg, data} of every API answer.
#pragma once

#include <string>

#include "base/json.h"
#include "platform/httpserver/httpserver.h"

namespace corvanta::devcloud {

// HTTP 200 with code 0, msg "ok" and `data` (JSON text; empty leaves the member out).
httpserver::Response reply_ok_json(std::string data_json);
inline httpserver::Response reply_ok(const json::Value& data) { return reply_ok_json(data.dump()); }
inline httpserver::Response reply_ok() { return reply_ok_json({}); }
// A record with a json_fields description.
template <class T>
httpserver::Response reply_ok_record(const T& record) {
  auto text = json::marshal(record);
  return reply_ok_json(text ? *text : std::string("null"));
}

// A failure envelope: HTTP `http_status` (200 unless given) with a non-zero code.
httpserver::Response reply_error(int code, std::string msg, const json::Value* data = nullptr, int http_status = 200);

// HTTP 401 with the envelope {code: 401, msg: "登录已失效，请重新登录"}.
httpserver::Response reply_unauthorized();

// The body as a JSON object; a body that is not one gives an error reply in `error`.
bool parse_body(const httpserver::Request& req, json::Value& out, httpserver::Response& error);

// Plain JSON (the admin interface).
httpserver::Response reply_json(const json::Value& v, int status = 200);

}  // namespace corvanta::devcloud
