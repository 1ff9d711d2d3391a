// Test fixture: the real devcloud binary on a free port, its admin interface, and a home
// folder of each test's own so credentials land in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/testing/testing.h"
#include "devcloud/testing.h"
#include "internal/apiclient/client.h"
#include "platform/http/http.h"

namespace corvanta::apiclient::testing {

inline constexpr const char* kDemoPhone = "13912345678";
inline constexpr const char* kDemoPassword = "test-pass-123";

// One devcloud per test process.
class Cloud {
 public:
  static Cloud& get() {
    static Cloud* c = new Cloud();  // lives for the process; killed with it
    return *c;
  }

  const std::string& url() const { return cloud_.url(); }

  json::Value admin(const std::string& method, const std::string& path, const json::Value* body = nullptr) {
    http::Request r;
    r.method = method;
    r.url = cloud_.url() + path;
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
    auto v = admin("GET", "/admin/requests?path=" + http::query_escape(path));
    std::vector<json::Value> out;
    if (const json::Value* list = v.find("requests"))
      for (const auto& r : list->as_array()) out.push_back(r);
    return out;
  }

  // A forced answer: status, raw body, content type, times (0 = until cleared).
  void force(const std::string& path, int status, const std::string& body,
             const std::string& content_type = "application/json", int times = 0, int delay_ms = 0) {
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
  Cloud() : cloud_({"--demo-phone", kDemoPhone, "--demo-password", kDemoPassword}) {
    if (!cloud_.ok()) ADD_FAILURE() << cloud_.error();
  }

  devcloud::testing::Devcloud cloud_;
  http::Client http_;
};

// Each test: a home folder of its own (credentials land in its configuration folder) and a
// clean devcloud.
class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override { cloud().reset(); }
  void TearDown() override { cloud().reset(); }

  Cloud& cloud() { return Cloud::get(); }
  std::filesystem::path credential_file() const { return home_.config_home() / "tarnbridge" / "credential"; }
  std::filesystem::path home() const { return home_.home(); }

  std::shared_ptr<Client> new_client() { return Client::New(cloud().url(), credential::NewStore("tarnbridge")); }
  std::shared_ptr<Client> logged_in() {
    auto c = new_client();
    auto r = c->Login(kDemoPhone, kDemoPassword, "", "");
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return c;
  }

 private:
  testkit::IsolatedHome home_{"apiclient-test"};
  // A working folder of the test's own: a configuration written there is never found
  // "beside the program" by other tests running from the same build folder.
  testkit::TempDir workdir_{"apiclient-test-cwd"};
  testkit::ScopedCwd cwd_{workdir_.path()};
};

}  // namespace corvanta::apiclient::testing
