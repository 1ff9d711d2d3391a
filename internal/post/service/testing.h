// Test fixture of the post service: the real devcloud, a working folder with its own
// configuration, a started service over a logged-in client, and what devcloud was told.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/testing.h"
#include "internal/apiclient/testing.h"
#include "internal/config/config.h"
#include "internal/post/service/service.h"

namespace corvanta::post::testing {

class PostCloudTest : public apiclient::testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    std::filesystem::create_directories(work.path() / "run");
    cwd.emplace(work.path() / "run");
    config::detail::reset();
    ASSERT_TRUE(config::Init());
    configure();
    client = logged_in();
    svc = Service::New(ClientAPI(client));
    svc->Start();
  }
  void TearDown() override {
    if (svc) {
      EXPECT_TRUE(svc->Shutdown(std::chrono::seconds(30)));
    }
    config::detail::reset();
    CloudTest::TearDown();
  }
  // Configuration changes made before the service reads its folders.
  virtual void configure() {}

  // A finished clip task whose video is `base`, with the given task configuration.
  int64_t seedTask(const std::string& base, const json::Value& config = json::Value::object()) {
    json::Value b = json::Value::object({{"status", "SUCCESS"}, {"path", base}, {"config", config}});
    auto r = cloud().admin("POST", "/admin/clip/tasks", &b);
    return r.find("ids")->as_array()[0].as_int().value_or(0);
  }
  // The post job's progress reports as devcloud received them, oldest first.
  std::vector<json::Value> progress(int64_t jobID) {
    std::vector<json::Value> out;
    for (auto& r : cloud().requests("/api/clip/post/" + std::to_string(jobID) + "/progress")) {
      const json::Value* b = r.find("body");
      if (!b) continue;
      if (!b->is_string()) {
        out.push_back(*b);
      } else if (auto v = json::parse(b->as_string())) {
        out.push_back(*v);
      }
    }
    return out;
  }
  // Waits (up to two minutes) until the job's last progress report says frames are being drawn.
  bool renderingFrames(int64_t jobID) {
    return testkit::eventually(
        [&] {
          auto sent = progress(jobID);
          return !sent.empty() && sent.back().get_string("msg").starts_with("正在渲染画面 ");
        },
        std::chrono::seconds(120));
  }
  json::Value postSummary(int64_t task) {
    auto r = cloud().admin("GET", "/admin/clip/task?id=" + std::to_string(task));
    const json::Value* p = r.find("task")->find("post");
    return p ? *p : json::Value();
  }

  testkit::TempDir work{"post-test"};
  std::optional<testkit::ScopedCwd> cwd;
  std::shared_ptr<apiclient::Client> client;
  std::shared_ptr<Service> svc;
};

}  // namespace corvanta::post::testing
