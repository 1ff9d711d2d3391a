// The process-wide manager following a real backend client's login against devcloud, and
// the UI sink's events.
#include "internal/wsclient/manager.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/apiclient/testing.h"

namespace corvanta::wsclient {
namespace {

using namespace std::chrono_literals;
using apiclient::testing::CloudTest;

bool eventually(auto done) { return testkit::eventually(done, 5s); }

// UI events the sink emitted.
struct Emitted {
  // Guards `items`, which the manager's callbacks append to while the test thread reads.
  std::mutex mu;
  std::vector<std::pair<std::string, json::Value>> items;
  // The emitter keeps a pointer to this object, which therefore has to outlive the manager it is
  // attached to.
  Emitter emitter() {
    return [this](const std::string& name, const json::Value& payload) {
      std::lock_guard lk(mu);
      items.emplace_back(name, payload);
    };
  }
  std::vector<std::string> statuses() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& [n, p] : items)
      if (n == "ws:status") out.push_back(p.get_string("status"));
    return out;
  }
  std::vector<json::Value> events() {
    std::lock_guard lk(mu);
    std::vector<json::Value> out;
    for (auto& [n, p] : items)
      if (n == "ws:event") out.push_back(p);
    return out;
  }
};

class WsManager : public CloudTest {
 protected:
  // One manager for the process, following the configured server address (devcloud's).
  Manager* manager() {
    // Static, so the variable stays set for as long as the shared manager may read it. Init is
    // given another address, so a connection to devcloud shows that the configured one was taken.
    static testkit::ScopedEnv url("CORVANTA_SERVER_URL", cloud().url());
    static int registrations = 0;
    // The initialiser runs once per process, however many tests call manager(), so the
    // registration count stays at 1.
    static Manager* m = Init("http://127.0.0.1:1", [](std::function<void(const std::string&)> h) {
      ++registrations;
      handler() = std::move(h);
    });
    EXPECT_EQ(registrations, 1);
    return m;
  }
  // Keeps the handler outside the fixture, because each test gets a new fixture object while Init
  // registers only once.
  static std::function<void(const std::string&)>& handler() {
    static std::function<void(const std::string&)> h;
    return h;
  }
  // A backend client whose logins and logouts drive the manager. Call manager() first: until then
  // the handler is empty.
  std::shared_ptr<apiclient::Client> following() {
    auto c = new_client();
    c->SetCredentialChangedHandler(handler());
    return c;
  }
  int dials() { return static_cast<int>(cloud().requests("/api/ws").size()); }
  int connections() { return static_cast<int>(cloud().admin("GET", "/admin/ws").find("connections")->size()); }
};

TEST_F(WsManager, InitTwiceKeepsTheFirstManager) {
  Manager* m = manager();
  bool called = false;
  // A different address and callback change nothing: the same pointer comes back and the callback
  // is not run.
  EXPECT_EQ(Init("http://elsewhere", [&](auto) { called = true; }), m);
  EXPECT_FALSE(called);
  EXPECT_EQ(Current(), m);
}

TEST_F(WsManager, LoginConnectsLogoutClosesAndTheSinkForwardsStatusAndEvents) {
  Manager* m = manager();
  // Static because the manager keeps the emitter after this test has ended.
  static Emitted ui;
  m->AttachUIEvents(ui.emitter());
  m->AttachUIEvents(ui.emitter());  // only the first attach acts
  // A second attach that acted would have emitted "disconnected" twice.
  EXPECT_EQ(ui.statuses(), (std::vector<std::string>{"disconnected"}));

  auto c = following();
  ASSERT_TRUE(c->Login(apiclient::testing::kDemoPhone, apiclient::testing::kDemoPassword, "", ""));
  const std::string token = c->Credential()->Token;
  ASSERT_TRUE(eventually([&] { return m->Status() == StatusConnected; }));
  auto reqs = cloud().requests("/api/ws");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].find("headers")->get_string("authorization"), "Bearer " + token);
  EXPECT_EQ(ui.statuses(), (std::vector<std::string>{"disconnected", "connecting", "connected"}));

  auto push = json::Value::object(
      {{"id", "e9"}, {"topic", "balance.changed"}, {"data", json::Value::object({{"balance", 12}})}, {"ts", 5}});
  cloud().admin("POST", "/admin/ws/push", &push);
  ASSERT_TRUE(eventually([&] { return ui.events().size() == 1; }));
  // The keys are expected in alphabetical order, although EventPayload lists the id first.
  EXPECT_EQ(ui.events()[0].dump(), R"({"data":{"balance":12},"id":"e9","topic":"balance.changed","ts":5})");

  // Logging out hands the manager an empty token, which closes the connection; the server's count
  // follows a little later.
  ASSERT_TRUE(c->Logout());
  ASSERT_TRUE(eventually([&] { return m->Status() == StatusDisconnected && connections() == 0; }));
  EXPECT_EQ(ui.statuses().back(), "disconnected");

  // Disconnect holds until the next login.
  ASSERT_TRUE(c->Login(apiclient::testing::kDemoPhone, apiclient::testing::kDemoPassword, "", ""));
  ASSERT_TRUE(eventually([&] { return m->Status() == StatusConnected; }));
  m->Disconnect();
  EXPECT_EQ(m->Status(), StatusDisconnected);
  // An empty token is turned down, while a real one connects again after Disconnect without a new
  // login.
  EXPECT_FALSE(m->Reconnect(""));
  EXPECT_TRUE(m->Reconnect(c->Credential()->Token));
  ASSERT_TRUE(eventually([&] { return m->Status() == StatusConnected; }));
  // The manager is shared by the tests, so each one that connects leaves it disconnected for the
  // next.
  m->Disconnect();
}

TEST_F(WsManager, RestoreConnectsOnlyAnUnexpiredLogin) {
  Manager* m = manager();
  // This client is not tied to the manager's handler, so its login alone dials nothing and the
  // count can start at 0.
  auto c = logged_in();
  auto cred = c->Credential();
  ASSERT_TRUE(cred);
  auto expired = *cred;
  // Ten seconds from now is not yet past, but a login this close to its end must already count as
  // expired.
  expired.ExpiresAt =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      10;
  m->Restore(expired);
  m->Restore(std::nullopt);
  // Time for a wrong dial to reach the server before the count is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dials(), 0);
  m->Restore(*cred);
  ASSERT_TRUE(eventually([&] { return m->Status() == StatusConnected; }));
  m->Disconnect();
}

}  // namespace
}  // namespace corvanta::wsclient
