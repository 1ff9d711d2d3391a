/*
 * Wraps results and errors in one JSON envelope of code, msg and optional data, and turns request
 * bodies into JSON objects. Success carries code 0; errors carry their own code, separate from the
 * HTTP status.
 */
#include "devcloud/reply.h"

namespace corvanta::devcloud {

namespace hs = corvanta::httpserver;

namespace {
std::string envelope(int code, const std::string& msg, const std::string& data_json) {
  json::Writer w;
  w.begin_object();
  w.key("code");
  w.integer(code);
  w.key("msg");
  w.string(msg);
  if (!data_json.empty()) {
    w.key("data");
    w.raw(data_json);
  }
  w.end_object();
  return w.take();
}
}  // namespace

hs::Response reply_ok_json(std::string data_json) { return hs::Response::json(200, envelope(0, "ok", data_json)); }

hs::Response reply_error(int code, std::string msg, const json::Value* data, int http_status) {
  // A null pointer omits the data member, whereas a pointer to a JSON null still writes it.
  return hs::Response::json(http_status, envelope(code, msg, data ? data->dump() : std::string()));
}

hs::Response reply_unauthorized() { return reply_error(401, "登录已失效，请重新登录", nullptr, 401); }

bool parse_body(const hs::Request& req, json::Value& out, hs::Response& error) {
  auto v = json::parse(req.body);
  // Arrays and bare values are refused too; out is written only on success and error only on
  // failure.
  if (!v || !v->is_object()) {
    error = reply_error(400, "请求格式错误");
    return false;
  }
  out = std::move(*v);
  return true;
}

hs::Response reply_json(const json::Value& v, int status) { return hs::Response::json(status, v.dump()); }

}  // namespace corvanta::devcloud
