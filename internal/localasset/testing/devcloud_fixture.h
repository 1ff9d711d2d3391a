// Starts the stand-in backend (the real devcloud program) on a free port of 127.0.0.1 for
// the tests of the local store, and talks to its admin interface.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "platform/httpserver/testing.h"
#include "platform/process/process.h"

namespace corvanta::localasset::testing {

class Devcloud {
 public:
  Devcloud() {
    process::Options o;
    o.program = DEVCLOUD_BINARY;
    o.args = {"--listen", "127.0.0.1:0"};
    o.stderr_mode = process::Output::Discard;
    auto c = process::Child::start(std::move(o));
    if (!c) return;
    child_ = std::move(*c);
    const std::string prefix = "devcloud listening on ";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out = child_->stdout_text();
      if (size_t p = out.find(prefix); p != std::string::npos) {
        size_t nl = out.find('\n', p);
        if (nl != std::string::npos) {
          base_ = out.substr(p + prefix.size(), nl - p - prefix.size());
          break;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool ok() const { return !base_.empty(); }
  const std::string& base() const { return base_; }
  std::string url(const std::string& path) const { return base_ + path; }

  // The requests devcloud received for a path (admin log).
  json::Value requests(const std::string& path) const {
    auto r = httptest::get(base_ + "/admin/requests?path=" + path);
    auto v = json::parse(r.body);
    if (!v) return json::Value::array();
    const json::Value* list = v->find("requests");
    return list ? *list : json::Value::array();
  }
  void clear_requests() const { httptest::fetch({"DELETE", base_ + "/admin/requests", {}, {}, {}, 20000}); }
  // Figures of the result files: active, max_active, bodies.
  json::Value results() const {
    auto v = json::parse(httptest::get(base_ + "/admin/results").body);
    return v ? *v : json::Value::object();
  }
  void reset_results() const { httptest::fetch({"DELETE", base_ + "/admin/results", {}, {}, {}, 20000}); }

 private:
  std::unique_ptr<process::Child> child_;
  std::string base_;
};

}  // namespace corvanta::localasset::testing
