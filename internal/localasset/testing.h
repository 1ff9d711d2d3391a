// The stand-in backend (the real devcloud program, on a free port of 127.0.0.1) for the
// tests of the local store, and its admin interface.
#pragma once

#include <string>

#include "base/json.h"
#include "devcloud/testing.h"
#include "platform/httpserver/testing.h"

namespace corvanta::localasset::testing {

class Devcloud {
 public:
  bool ok() const { return cloud_.ok(); }
  const std::string& base() const { return cloud_.url(); }
  std::string url(const std::string& path) const { return cloud_.url() + path; }

  // The requests devcloud received for a path (admin log).
  json::Value requests(const std::string& path) const {
    auto r = httptest::get(cloud_.url() + "/admin/requests?path=" + path);
    auto v = json::parse(r.body);
    if (!v) return json::Value::array();
    const json::Value* list = v->find("requests");
    return list ? *list : json::Value::array();
  }
  void clear_requests() const { httptest::fetch({"DELETE", cloud_.url() + "/admin/requests", {}, {}, {}, 20000}); }
  // Figures of the result files: active, max_active, bodies.
  json::Value results() const {
    auto v = json::parse(httptest::get(cloud_.url() + "/admin/results").body);
    return v ? *v : json::Value::object();
  }
  void reset_results() const { httptest::fetch({"DELETE", cloud_.url() + "/admin/results", {}, {}, {}, 20000}); }

 private:
  devcloud::testing::Devcloud cloud_;
};

}  // namespace corvanta::localasset::testing
