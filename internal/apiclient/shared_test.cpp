// The process-wide client: its start-up steps, the restored login and the unauthorized event.
#include "internal/apiclient/shared.h"

#include "base/log.h"
#include "internal/apiclient/testing.h"

namespace corvanta::apiclient {
namespace {

using ApiClient = testing::CloudTest;
using namespace std::chrono_literals;

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> items;
  void add(std::string s) {
    std::lock_guard lk(mu);
    items.push_back(std::move(s));
    cv.notify_all();
  }
  size_t wait(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 2s, [&] { return items.size() >= n; });
    return items.size();
  }
};

TEST_F(ApiClient, SharedClientStartUpAndUnauthorizedEvent) {
  testkit::ScopedCwd cwd(home());  // the configuration is looked for here
  testkit::ScopedEnv server_url("CORVANTA_SERVER_URL", cloud().url());
  // A remembered login that is still valid.
  auto first = logged_in();
  const std::string token = first->Credential()->Token;

  static Seen events, ws, order;
  SetEventEmitter([](const std::string& name) { events.add(name); });
  SharedHooks hooks;
  hooks.websocket_init = [](const std::string& base, const std::function<void(CredentialChangedHandler)>& reg) {
    order.add("ws-init " + base);
    reg([](const std::string& tok) { ws.add(tok.empty() ? "<closed>" : tok); });
  };
  hooks.brand_load = [](const std::shared_ptr<Client>& c) { order.add(c ? "brand" : "brand without client"); };
  SetSharedHooks(hooks);

  auto c = SharedClient();
  ASSERT_TRUE(c);
  EXPECT_EQ(SharedClient(), c);
  EXPECT_EQ(c->BaseURL(), cloud().url());
  EXPECT_EQ(order.items, (std::vector<std::string>{"ws-init " + cloud().url(), "brand"}));
  ASSERT_EQ(ws.wait(1), 1u);
  EXPECT_EQ(ws.items[0], token);  // restored at once, directly

  // Tokens never reach a log line.
  {
    testkit::LogCapture logs;
    log::info("[测试] token %s", token);
    EXPECT_FALSE(logs.contains(token));
  }

  // Every 401 emits "auth:unauthorized" once and closes the websocket.
  cloud().force("/api/user/info", 401, "{}", "application/json", 1);
  EXPECT_FALSE(c->GetUserInfo());
  EXPECT_EQ(events.wait(1), 1u);
  EXPECT_EQ(ws.wait(2), 2u);
  EXPECT_EQ(ws.items[1], "<closed>");
  EXPECT_FALSE(c->GetUserInfo());
  EXPECT_EQ(events.wait(2), 2u);
  EXPECT_EQ(events.items, (std::vector<std::string>{"auth:unauthorized", "auth:unauthorized"}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ws.items.size(), 2u);  // nothing held any more: no second close
}

}  // namespace
}  // namespace corvanta::apiclient
