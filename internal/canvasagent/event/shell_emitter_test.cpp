#include "internal/canvasagent/event/shell_emitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "platform/shell/application.h"

namespace corvanta::event {
namespace {

TEST(ShellEmitter, DropsEventsUntilBoundThenSendsTheFirstPayload) {
  shell::Application app(shell::AppOptions{});
  std::mutex mu;
  std::vector<std::string> got;
  std::promise<void> two;
  app.on("canvas:patch", [&](const json::Value& data) {
    std::lock_guard lk(mu);
    got.push_back(data.dump());
    if (got.size() == 2) two.set_value();
  });

  ShellEmitter em;
  em.Emit("canvas:patch", {json::Value::object({{"early", true}})});  // dropped
  em.BindApp(&app);
  em.Emit("canvas:patch", {json::Value::object({{"revision", 3}}), json::Value("ignored")});
  em.Emit("canvas:patch", {});
  ASSERT_EQ(two.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for an event that should not come
  std::lock_guard lk(mu);
  std::sort(got.begin(), got.end());  // listeners run on threads of their own
  EXPECT_EQ(got, (std::vector<std::string>{"null", R"({"revision":3})"}));
}

}  // namespace
}  // namespace corvanta::event
