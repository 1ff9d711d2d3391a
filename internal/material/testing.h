// A working folder of the test's own with a configuration file, loaded afresh.
#pragma once

#include <fstream>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/testing/testing.h"
#include "internal/apiclient/client.h"
#include "internal/config/config.h"
#include "internal/credential/credential.h"
#include "platform/httpserver/testing.h"

namespace corvanta::material::testing {

class ConfigDir {
 public:
  // `storage` is the JSON members of the storage section, e.g. R"("storage_mode":"managed")".
  explicit ConfigDir(const std::string& storage = "") : dir_("material") {
    std::ofstream(dir_.path() / "config.json")
        << R"({"storage":{"materials_dir":")" << (dir_.path() / "materials").string() << R"(","media_temp_dir":")"
        << (dir_.path() / "temp").string() << "\"" << (storage.empty() ? "" : "," + storage) << "}}";
    cwd_.emplace(dir_.path());
    config::detail::reset();
  }
  ~ConfigDir() {
    cwd_.reset();
    config::detail::reset();
  }
  const testkit::TempDir& dir() const { return dir_; }
  std::string materials() const { return (dir_.path() / "materials").string(); }

 private:
  testkit::TempDir dir_;
  std::optional<testkit::ScopedCwd> cwd_;
};

// A login kept in memory only.
struct MemoryStore : credential::Store {
  std::optional<credential::UserCredential> c;
  Result<void> Clear() override {
    c.reset();
    return {};
  }
  std::optional<credential::UserCredential> Load() override { return c; }
  Result<void> Save(const std::optional<credential::UserCredential>& v) override {
    c = v;
    return {};
  }
};

// A client of the stand-in backend at `base`, logged in as its demo user (null on failure).
inline std::shared_ptr<apiclient::Client> demoClient(const std::string& base) {
  auto login = httptest::post(base + "/api/login", R"({"phone":"13800000000","password":"corvanta-demo"})",
                              {"Content-Type: application/json"});
  auto body = json::parse(login.body);
  if (!body || !body->find("data")) return nullptr;
  auto client = apiclient::Client::New(base, std::make_shared<MemoryStore>());
  credential::UserCredential cred;
  cred.Token = body->find("data")->get_string("token");
  client->SetCredential(cred);
  return client;
}

}  // namespace corvanta::material::testing
