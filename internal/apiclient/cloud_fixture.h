// Test fixture: the real devcloud binary on a free port, its admin interface, and a fresh
// HOME / XDG_CONFIG_HOME per test so credentials land in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "internal/apiclient/client.h"
#include "platform/http/http.h"
#include "platform/process/process.h"

namespace corvanta::apiclient::testing {

inline constexpr const char* kDemoPhone = "13912345678";
inline constexpr const char* kDemoPassword = "test-pass-123";

// One devcloud per test process.
class Cloud {
 public:
  // The static pointer is set up on the first call, so devcloud starts with the first test that
  // asks for it and later tests share it. If that start failed, url_ stays empty for the rest of
  // the process, as nothing here tries again.
  static Cloud& get() {
    static Cloud* c = new Cloud();  // lives for the process; killed with it
    return *c;
  }

  const std::string& url() const { return url_; }

  // Sends one request to the admin interface. A transport failure marks the test failed and gives
  // a default Value. The HTTP status is not looked at, and a body that is not JSON gives a default
  // Value without marking anything.
  json::Value admin(const std::string& method, const std::string& path, const json::Value* body = nullptr) {
    http::Request r;
    r.method = method;
    r.url = url_ + path;
    if (body) {
      r.headers.set("Content-Type", "application/json");
      r.body = http::Body::bytes(body->dump());
    }
    auto resp = http_.Do(r);
    if (!resp) {
      ADD_FAILURE() << "admin " << path << ": " << resp.error().message();
      return {};
    }
    auto v = json::parse(resp->body);
    return v ? *v : json::Value();
  }

  void reset() {
    admin("POST", "/admin/reset");
    admin("DELETE", "/admin/requests");
  }

  // The requests devcloud received on a path, oldest first.
  std::vector<json::Value> requests(const std::string& path) {
    // The path is escaped because it travels as a query value here, not as part of the URL path.
    auto v = admin("GET", "/admin/requests?path=" + http::query_escape(path));
    std::vector<json::Value> out;
    if (const json::Value* list = v.find("requests"))
      for (const auto& r : list->as_array()) out.push_back(r);
    return out;
  }

  // A forced answer: status, raw body, content type, times (0 = until cleared).
  void force(const std::string& path, int status, const std::string& body,
             const std::string& content_type = "application/json", int times = 0, int delay_ms = 0) {
    // The body goes in as a JSON string, so broken or empty answer texts can be forced as well as
    // valid ones.
    json::Value f = json::Value::object({{"path", path},
                                         {"status", status},
                                         {"body", body},
                                         {"content_type", content_type},
                                         {"times", times},
                                         {"delay_ms", delay_ms}});
    admin("POST", "/admin/force", &f);
  }
  void unforce() { admin("DELETE", "/admin/force"); }

 private:
  Cloud() {
    process::Options o;
    o.program = DEVCLOUD_BINARY;
    // Port 0 lets the system pick a free port, so the address is known only from the line devcloud
    // prints.
    o.args = {"--listen", "127.0.0.1:0", "--demo-phone", kDemoPhone, "--demo-password", kDemoPassword};
    o.stderr_mode = process::Output::Discard;
    // Output may arrive in pieces that split a line, so chunks are gathered in out_ under mu_, and
    // each one wakes the constructor to look again.
    o.on_stdout = [this](std::string_view chunk) {
      std::lock_guard lk(mu_);
      out_.append(chunk);
      cv_.notify_all();
    };
    auto c = process::Child::start(o);
    if (!c) {
      ADD_FAILURE() << "devcloud: " << c.error().message();
      return;
    }
    child_ = std::move(*c);
    std::unique_lock lk(mu_);
    // The predicate is checked before the first wait too, so a line that came before this point is
    // not missed. After 15 seconds the wait ends, and the prefix check decides.
    cv_.wait_for(lk, std::chrono::seconds(15), [&] { return out_.find('\n') != std::string::npos; });
    std::string line = out_.substr(0, out_.find('\n'));
    const std::string prefix = "devcloud listening on ";
    if (line.rfind(prefix, 0) != 0) {
      ADD_FAILURE() << "devcloud did not start: " << out_;
      return;
    }
    url_ = line.substr(prefix.size());
  }

  std::unique_ptr<process::Child> child_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string url_;
  http::Client http_;
};

// Each test: a fresh configuration folder and a clean devcloud.
class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart, and the counter keeps the tests of one
    // process apart.
    home_ = std::filesystem::temp_directory_path() /
            ("apiclient_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(home_ / "config");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    cloud().reset();
  }
  void TearDown() override {
    cloud().reset();
    std::error_code ec;
    // The error_code overload does not throw on a file system error, so a folder that cannot be
    // removed does not fail the test.
    std::filesystem::remove_all(home_, ec);
  }

  Cloud& cloud() { return Cloud::get(); }
  std::filesystem::path credential_file() const { return home_ / "config" / "tarnbridge" / "credential"; }
  const std::filesystem::path& home() const { return home_; }

  std::shared_ptr<Client> new_client() { return Client::New(cloud().url(), credential::NewStore("tarnbridge")); }
  // EXPECT is used because ASSERT needs a function returning void. After a failed login the client
  // is still returned, and the test is already marked failed.
  std::shared_ptr<Client> logged_in() {
    auto c = new_client();
    auto r = c->Login(kDemoPhone, kDemoPassword, "", "");
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return c;
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path home_;
};

}  // namespace corvanta::apiclient::testing
