// The bound websocket service over the process-wide manager and a real application's events.
#include "core/services/ws/ws.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/apiclient/testing.h"
#include "internal/wsclient/manager.h"

namespace corvanta::services::ws {
namespace {

using namespace std::chrono_literals;
using apiclient::testing::CloudTest;

bool eventually(auto done) { return testkit::eventually(done, 5s); }

TEST(WsService, WithoutAManagerAnswersDisconnectedAndDoesNothing) {
  ASSERT_EQ(wsclient::Current(), nullptr);
  Service s([] { return std::optional<credential::UserCredential>(credential::UserCredential{"tok", 0, {}}); });
  shell::Application app(shell::AppOptions{});
  s.ServiceStartup(app);
  EXPECT_EQ(Service::ServiceName(), "WsService");
  EXPECT_EQ(s.Status(), "disconnected");
  s.Reconnect();
  s.Disconnect();
  EXPECT_EQ(s.Status(), "disconnected");
}

class WsServiceCloud : public CloudTest {};

TEST_F(WsServiceCloud, AttachesTheSinkOnceAndReconnectsWithTheHeldLogin) {
  testkit::ScopedEnv url("CORVANTA_SERVER_URL", cloud().url());
  wsclient::Manager* m = wsclient::Init("http://127.0.0.1:1");
  ASSERT_TRUE(m);

  std::optional<credential::UserCredential> held;
  auto svc = std::make_shared<Service>([&held] { return held; });
  shell::Application app(shell::AppOptions{});
  // Listeners run on detached threads, so a late status (the one Disconnect sends) may be
  // handled after this test returns: what the listener writes to is its own.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> statuses;
  };
  auto log = std::make_shared<Seen>();
  app.on("ws:status", [log](const json::Value& p) {
    std::lock_guard lk(log->mu);
    log->statuses.push_back(p.get_string("status"));
  });
  auto seen = [log] {
    std::lock_guard lk(log->mu);
    return log->statuses;
  };
  svc->ServiceStartup(app);
  Service second([&held] { return held; });
  second.ServiceStartup(app);  // the sink is attached once for the process
  ASSERT_TRUE(eventually([&] { return seen().size() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen(), (std::vector<std::string>{"disconnected"}));

  svc->Reconnect();  // logged out: nothing happens
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(svc->Status(), "disconnected");
  EXPECT_TRUE(cloud().requests("/api/ws").empty());

  held = logged_in()->Credential();
  svc->Reconnect();
  ASSERT_TRUE(eventually([&] { return svc->Status() == "connected" && seen().size() == 3; }));
  // In-process listeners run each event on a thread of its own, so the two changes may reach
  // this listener in either order; the page's bridge keeps them in order.
  auto changes = seen();
  std::sort(changes.begin() + 1, changes.end());
  EXPECT_EQ(changes, (std::vector<std::string>{"disconnected", "connected", "connecting"}));
  svc->Disconnect();
  EXPECT_EQ(svc->Status(), "disconnected");
  svc->ServiceShutdown();
  second.ServiceShutdown();
}

}  // namespace
}  // namespace corvanta::services::ws
