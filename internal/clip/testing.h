// Test fixture of the clip service: the real devcloud (its admin interface makes tasks in any
// status and keeps every progress report), a logged-in backend client, a working folder with
// its own config.json, and step bodies the test controls.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/testing/testing.h"
#include "internal/apiclient/testing.h"
#include "internal/clip/service.h"
#include "internal/config/config.h"

namespace corvanta::clip::testing {

using namespace std::chrono_literals;

struct Report {
  std::string status;
  std::string msg;
  int64_t progress = 0;
};

// Step bodies that wait until the test releases their task, or their job is cancelled.
// The bodies run on the job threads and block there; every method may be called from any
// thread and returns at once. The plain fields are set before the first job starts.
class ControlledSteps {
 public:
  enum class Then { Succeed, Fail, Throw };

  StepTable table() {
    StepTable t;
    t.prepare = [this](const Context& ctx, int64_t id, deps& d) -> Result<std::optional<Step>> {
      auto r = enter(ctx, id, StepPrepare, d);
      if (!r) return fail(r.error());
      if (addPackage) d.addStep(StepPackage);
      return std::optional<Step>(nextAfterPrepare);
    };
    t.exportVideo = [this](const Context& ctx, int64_t id, deps& d) -> Result<void> {
      if (finalizeExport) d.beforeSuccess();
      return enter(ctx, id, StepExport, d);
    };
    return t;
  }

  void release(int64_t id) {
    std::lock_guard lk(mu_);
    released_.insert(id);
    cv_.notify_all();
  }
  void releaseAll() {
    std::lock_guard lk(mu_);
    all_ = true;
    cv_.notify_all();
  }
  bool running(int64_t id) {
    std::lock_guard lk(mu_);
    return running_.contains(id);
  }
  // (task, step) in the order the steps started.
  std::vector<std::pair<int64_t, Step>> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // The task's steps notice a cancellation only once released.
  void deaf(int64_t id) {
    std::lock_guard lk(mu_);
    deaf_.insert(id);
  }
  void then(int64_t id, Then t) {
    std::lock_guard lk(mu_);
    then_[id] = t;
  }

  std::optional<Step> nextAfterPrepare;  // what the prepare step names next
  bool addPackage = false;               // the prepare step adds the package step
  bool finalizeExport = false;           // the export step marks the job finalizing first

 private:
  Result<void> enter(const Context& ctx, int64_t id, Step step, deps&) {
    Then t;
    {
      std::unique_lock lk(mu_);
      calls_.push_back({id, step});
      running_.insert(id);
      auto released = [&] { return all_ || released_.contains(id); };
      if (deaf_.contains(id))
        cv_.wait(lk, released);
      else
        ctx.wait(lk, cv_, released);
      running_.erase(id);
      t = then_.contains(id) ? then_[id] : Then::Succeed;
    }
    if (ctx.done()) return fail(errorf("步骤中止: %w", ErrCanceled()));
    if (t == Then::Throw) throw std::runtime_error("boom");
    if (t == Then::Fail) return fail("步骤失败");
    return {};
  }

  std::mutex mu_;  // guards every member below
  std::condition_variable_any cv_;
  std::set<int64_t> running_, released_, deaf_;
  bool all_ = false;
  std::map<int64_t, Then> then_;
  std::vector<std::pair<int64_t, Step>> calls_;
};

class ClipTest : public apiclient::testing::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    std::filesystem::create_directories(work.path() / "run");
    cwd.emplace(work.path() / "run");
    config::detail::reset();
    ASSERT_TRUE(config::Init());
    client = logged_in();
    svc = Service::New(client);
    svc->setSteps(steps.table());
  }
  void TearDown() override {
    steps.releaseAll();
    if (svc) {
      EXPECT_TRUE(svc->Shutdown(10s));
    }
    config::detail::reset();
    CloudTest::TearDown();
  }

  // Tasks made directly on devcloud, in a status.
  std::vector<int64_t> seed(const std::string& status, int count = 1, json::Value extra = json::Value::object()) {
    extra.set("status", status);
    extra.set("count", count);
    auto r = cloud().admin("POST", "/admin/clip/tasks", &extra);
    std::vector<int64_t> ids;
    if (const json::Value* list = r.find("ids")) {
      for (const auto& v : list->as_array()) ids.push_back(v.as_int().value_or(0));
    }
    return ids;
  }
  int64_t seedOne(const std::string& status, json::Value extra = json::Value::object()) {
    auto ids = seed(status, 1, std::move(extra));
    return ids.empty() ? 0 : ids[0];
  }
  std::vector<Report> reports(int64_t id) {
    auto r = cloud().admin("GET", "/admin/clip/task?id=" + std::to_string(id));
    std::vector<Report> out;
    if (const json::Value* list = r.find("reports")) {
      for (const auto& v : list->as_array())
        out.push_back({v.get_string("status"), v.get_string("msg"), v.find("progress")->as_int().value_or(0)});
    }
    return out;
  }
  std::string status(int64_t id) {
    auto r = cloud().admin("GET", "/admin/clip/task?id=" + std::to_string(id));
    const json::Value* t = r.find("task");
    return t ? t->get_string("status") : "";
  }
  void concurrency(int n) {
    ASSERT_TRUE(config::Update([n](config::Config& c) { c.Clip.TaskConcurrency = n; }));
  }
  bool idle(int64_t id) {
    return testkit::eventually([&] { return !svc->Busy(id); }, 10s);
  }

  testkit::TempDir work{"clip-test"};
  std::optional<testkit::ScopedCwd> cwd;
  std::shared_ptr<apiclient::Client> client;
  std::shared_ptr<Service> svc;
  ControlledSteps steps;
};

}  // namespace corvanta::clip::testing
