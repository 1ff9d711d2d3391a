// The websocket client against the real devcloud: handshake, status changes, heartbeats,
// reconnection and the subscription frames the server receives.
#include "internal/wsclient/client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/apiclient/testing.h"

namespace corvanta::wsclient {
namespace {

using namespace std::chrono_literals;
using apiclient::testing::CloudTest;

// Log lines and status changes seen by a client.
struct Seen {
  // Guards both lists: the client reports from its own threads while the test thread reads.
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<std::string> statuses;

  // The returned function captures `this`, so the Seen must outlive the client using it. A line is
  // the message followed by " key=value" for each attribute, such as "WS 服务端协议错误 code=bad msg=坏帧".
  Logger logger() {
    return [this](log::Level, std::string_view msg, const std::vector<log::Attr>& attrs) {
      std::string line(msg);
      for (const auto& a : attrs) line += " " + a.key + "=" + a.value;
      std::lock_guard lk(mu);
      logs.push_back(line);
    };
  }
  // Matches by prefix, so a caller can end at "error=" and leave out text that varies.
  int count_logs(const std::string& prefix) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count_if(logs.begin(), logs.end(), [&](auto& l) { return l.starts_with(prefix); }));
  }
  // Returns a copy taken under the lock, so a test can walk it while further changes arrive.
  std::vector<std::string> status_list() {
    std::lock_guard lk(mu);
    return statuses;
  }
};

bool eventually(auto done) { return testkit::eventually(done, 5s); }

class WsClient : public CloudTest {
 protected:
  // Installs the log and status recorders before any Connect, so the first "connecting" is
  // recorded too. A zero MinBackoff becomes 100 ms to keep retries well inside the 5 s of
  // eventually(); the address gets a trailing slash, which the client has to trim.
  std::unique_ptr<Client> make(Options o = {}) {
    o.Logger = seen.logger();
    if (o.MinBackoff == Duration{}) o.MinBackoff = 100ms;
    auto c = Client::NewWithOptions(cloud().url() + "/", nullptr, o);
    c->SetStatusHandler([this](const Status& s) {
      std::lock_guard lk(seen.mu);
      seen.statuses.push_back(s);
    });
    return c;
  }
  // Logs in once and then repeats the same string. Another login would give a different token, and
  // Connect would replace the connection.
  std::string token() {
    if (token_.empty()) token_ = logged_in()->Credential()->Token;
    return token_;
  }
  // Counts handshake requests, refused ones included, so it grows with each attempt and not just
  // with each success.
  int dials() { return static_cast<int>(cloud().requests("/api/ws").size()); }
  // Connections the server holds open now; this can lag behind the client's own status.
  int connections() { return static_cast<int>(cloud().admin("GET", "/admin/ws").find("connections")->size()); }
  // The text of every frame the server received, except heartbeats.
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    json::Value snapshot = cloud().admin("GET", "/admin/ws");
    for (const auto& f : snapshot.find("frames")->as_array()) {
      std::string t = f.get_string("text");
      // The number of pings depends on timing, so exact frame counts are possible only without
      // them.
      if (t.find(R"("type":"ping")") == std::string::npos) out.push_back(t);
    }
    return out;
  }

  Seen seen;
  std::string token_;
};

TEST(WsClientAddress, SchemeBecomesWebsocketSchemeAndPathIsAppended) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {{"https://api.example.com/", "wss://api.example.com/api/ws"},
               {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/ws"},
               {"api.example.com//", "api.example.com/api/ws"}};
  // All trailing slashes go before the path is added, and an address without a scheme gets none:
  // "api.example.com//" gives "api.example.com/api/ws".
  for (const Case& c : cases) EXPECT_EQ(Client::NewWithOptions(c.base, nullptr)->wsURL(), c.want);
  auto c = Client::NewWithOptions("http://a", nullptr);
  // An empty address must not spoil the real one set after it, whose own slash is trimmed as well.
  c->setBaseURL("");
  c->setBaseURL("https://b/");
  EXPECT_EQ(c->wsURL(), "wss://b/api/ws");
}

TEST_F(WsClient, ConnectDialsOnceWithTheBearerTokenAndCloseDisconnects) {
  auto c = make();
  // An empty token is refused at once with an error, and the status does not move.
  auto empty = c->Connect("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "ws 鉴权失败");
  EXPECT_EQ(c->Status(), StatusDisconnected);

  ASSERT_TRUE(c->Connect(token()));
  ASSERT_TRUE(c->Connect(token()));  // the same token: the run goes on
  ASSERT_TRUE(eventually([&] { return c->Status() == StatusConnected; }));
  auto reqs = cloud().requests("/api/ws");
  // One request for three Connect calls: neither the empty token nor the repeated one dialled.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].find("headers")->get_string("authorization"), "Bearer " + token());
  EXPECT_EQ(seen.status_list(), (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_EQ(connections(), 1);

  c->Close();
  EXPECT_EQ(c->Status(), StatusDisconnected);
  // The server notices the close a little after the client has reported it, hence the wait.
  EXPECT_TRUE(eventually([&] { return connections() == 0; }));
  // Three times the 100 ms back-off, long enough for an unwanted redial to show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(dials(), 1);
}

TEST_F(WsClient, AnotherTokenReplacesTheConnection) {
  auto c = make();
  ASSERT_TRUE(c->Connect(token()));
  ASSERT_TRUE(eventually([&] { return c->Status() == StatusConnected; }));
  // A second login of the demo account gives a second valid token.
  auto second = logged_in()->Credential()->Token;
  // With equal tokens the second Connect would keep the running connection, and the wait for two
  // dials would time out.
  ASSERT_NE(second, token());
  ASSERT_TRUE(c->Connect(second));
  // The status alone could still be that of the first connection; the dial count proves the new
  // one, and the single open connection proves the old one is gone.
  ASSERT_TRUE(eventually([&] { return dials() == 2 && c->Status() == StatusConnected && connections() == 1; }));
  EXPECT_EQ(cloud().requests("/api/ws")[1].find("headers")->get_string("authorization"), "Bearer " + second);
}

TEST_F(WsClient, MutedPongsDropTheConnectionAndItIsDialledAgain) {
  Options o;
  // As with the defaults (30 s, 15 s), a pong is due before the next ping.
  o.PingInterval = 150ms;
  o.PongWait = 100ms;
  o.MinBackoff = 200ms;
  auto c = make(o);
  ASSERT_TRUE(c->Connect(token()));
  ASSERT_TRUE(eventually([&] { return c->Status() == StatusConnected; }));
  // 500 ms covers three ping intervals of 150 ms, each with its 100 ms wait for the pong.
  std::this_thread::sleep_for(500ms);  // pings answered in time: nothing happens
  EXPECT_EQ(dials(), 1);
  EXPECT_EQ(seen.count_logs("WS 心跳超时"), 0);

  auto muted = json::Value::object({{"enabled", false}});
  cloud().admin("POST", "/admin/ws/pong", &muted);
  // The next ping is due within 150 ms and its pong 100 ms later, so the timeout is expected after
  // about 250 ms; 1500 ms leaves room for a slow machine.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return seen.count_logs("WS 心跳超时，主动断开") == 1; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_TRUE(eventually([&] { return dials() == 2; }));
  cloud().admin("POST", "/admin/reset");
  ASSERT_TRUE(eventually([&] { return c->Status() == StatusConnected; }));
  auto st = seen.status_list();
  // The list begins with the first connection's "connecting" and "connected", so the check starts
  // at the first "reconnecting".
  auto it = std::find(st.begin(), st.end(), "reconnecting");
  ASSERT_NE(it, st.end());
  EXPECT_EQ(std::vector<std::string>(it, it + 3),
            (std::vector<std::string>{"reconnecting", "connecting", "connected"}));
}

TEST_F(WsClient, HandshakeRefusedWith401StopsAndOtherRefusalsRetry) {
  auto c = make();
  // Makes the server answer the next `times` handshakes with the HTTP status `status`.
  auto refuse = [&](int status, int times) {
    auto body = json::Value::object({{"status", status}, {"times", times}});
    cloud().admin("POST", "/admin/ws/refuse", &body);
  };
  // A 401 means the token itself is rejected, so trying again with it is pointless: the client
  // logs once and stays disconnected.
  refuse(401, 1);
  ASSERT_TRUE(c->Connect(token()));
  ASSERT_TRUE(eventually([&] { return seen.count_logs("WS 鉴权失败，停止重连") == 1; }));
  EXPECT_EQ(c->Status(), StatusDisconnected);
  // Four times the 100 ms back-off, so a retry would have been counted by now.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(dials(), 1);

  // A server error is retried after the back-off until the dial succeeds.
  c->Close();
  refuse(500, 2);
  // The same token dials again here because its earlier run has ended; during a live run this call
  // would change nothing.
  ASSERT_TRUE(c->Connect(token()));
  ASSERT_TRUE(eventually([&] { return c->Status() == StatusConnected; }));
  // One dial refused with 401, two with 500 and the one that succeeds make 4.
  EXPECT_EQ(dials(), 4);
  EXPECT_EQ(seen.count_logs("WS 连接失败，准备重试 error="), 2);
}

TEST_F(WsClient, SubscriptionFramesAreCountedPerPattern) {
  auto c = make();
  // Subscribed before there is a connection, so nothing can be sent yet; the pattern goes out on
  // connecting, in one frame whose "replace" is true.
  auto early = c->Subscribe("balance.changed", [](const Event&) {});
  ASSERT_TRUE(c->Connect(token()));
  ASSERT_TRUE(eventually([&] { return frames().size() == 1; }));
  EXPECT_EQ(frames()[0], R"({"type":"sub","data":{"topics":["balance.changed"],"replace":true}})");
  early();
  // Waits for the frame of the unsubscribe before the list is cleared; arriving later, it would be
  // counted with the "clip.*" frames.
  ASSERT_TRUE(eventually([&] { return frames().size() == 2; }));
  cloud().admin("DELETE", "/admin/ws/frames");

  // Each subscription sends its own "sub", even for a pattern already held, but "unsub" goes out
  // only when the last holder leaves: a and b give two "sub" frames, a() none, b() the single
  // "unsub".
  auto a = c->Subscribe("clip.*", [](const Event&) {});
  auto b = c->Subscribe("clip.*", [](const Event&) {});
  ASSERT_TRUE(eventually([&] { return frames().size() == 2; }));
  a();
  a();  // a second call of one unsubscribe changes nothing
  // Gives a wrongly sent "unsub" time to arrive before the count is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(frames().size(), 2u);
  b();
  ASSERT_TRUE(eventually([&] { return frames().size() == 3; }));
  EXPECT_EQ(frames(), (std::vector<std::string>{R"({"type":"sub","data":{"topics":["clip.*"]}})",
                                                R"({"type":"sub","data":{"topics":["clip.*"]}})",
                                                R"({"type":"unsub","data":{"topics":["clip.*"]}})"}));
}

TEST_F(WsClient, OnlyTheCatchAllPatternSendsNoFramesEvenAtConnect) {
  auto c = make();
  // "*" is matched on the client's side only, so neither connecting with it nor adding or removing
  // it later may produce a frame.
  auto all = c->Subscribe("*", [](const Event&) {});
  auto other = c->Subscribe("clip.*", [](const Event&) {});
  other();  // nothing is connected yet: no frame
  ASSERT_TRUE(c->Connect(token()));
  ASSERT_TRUE(eventually([&] { return c->Status() == StatusConnected; }));
  auto again = c->Subscribe("*", [](const Event&) {});
  again();
  all();
  // An absence cannot be polled for, so the test waits a fixed time before looking.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(frames().empty());
}

TEST_F(WsClient, EventsReachTheBusAndBadFramesAreLoggedWithoutDisconnecting) {
  auto c = make();
  // Guards `got`, which the handler fills while the test thread polls its size.
  std::mutex mu;
  std::vector<Event> got;
  auto off = c->Subscribe("*", [&](const Event& e) {
    std::lock_guard lk(mu);
    got.push_back(e);
  });
  ASSERT_TRUE(c->Connect(token()));
  ASSERT_TRUE(eventually([&] { return c->Status() == StatusConnected; }));
  auto push = [&](json::Value body) { cloud().admin("POST", "/admin/ws/push", &body); };
  push(json::Value::object(
      {{"id", "e1"}, {"topic", "clip.run"}, {"data", json::Value::object({{"task_id", 42}})}, {"ts", 1700000000000}}));
  // Text that is not JSON must cost one log line and nothing more.
  push(json::Value::object({{"raw", "not json"}}));
  push(json::Value::object({{"raw", R"({"type":"error","data":{"code":"bad","msg":"坏帧"}})"}}));
  // Also serves as a marker: frames are handled in order, so once this event is the second in
  // `got`, both bad frames before it have been dealt with and their log lines can be counted
  // without waiting.
  push(json::Value::object({{"raw", R"({"type":"event","topic":"balance.changed"})"}}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return got.size() == 2;
  }));
  EXPECT_EQ(got[0].ID, "e1");
  EXPECT_EQ(got[0].Topic, "clip.run");
  // The data stays JSON text as received; it is not parsed into fields here.
  EXPECT_EQ(got[0].Data.text, R"({"task_id":42})");
  EXPECT_EQ(got[0].TS, 1700000000000);
  // The second event carried no id, data or ts, and these come out as an empty string, empty data
  // and 0.
  EXPECT_EQ(got[1].ID, "");
  EXPECT_EQ(got[1].TS, 0);
  EXPECT_TRUE(got[1].Data.empty());
  EXPECT_EQ(seen.count_logs("WS 收到无法解析的帧 error="), 1);
  EXPECT_EQ(seen.count_logs("WS 服务端协议错误 code=bad msg=坏帧"), 1);
  EXPECT_EQ(c->Status(), StatusConnected);
  EXPECT_EQ(dials(), 1);
}

TEST_F(WsClient, AConnectionClosedByTheServerIsDialledAgainAfterTheBackoff) {
  auto c = make();
  ASSERT_TRUE(c->Connect(token()));
  ASSERT_TRUE(eventually([&] { return c->Status() == StatusConnected; }));
  // Runs once with each value of "drop"; either way of ending the connection must lead to exactly
  // one new dial.
  for (bool drop : {false, true}) {
    // Taken afresh in each round, since the dial of the round before stays in the count.
    int before = dials();
    auto body = json::Value::object({{"drop", drop}});
    cloud().admin("POST", "/admin/ws/close", &body);
    ASSERT_TRUE(eventually([&] { return dials() == before + 1 && c->Status() == StatusConnected; })) << drop;
  }
}

}  // namespace
}  // namespace corvanta::wsclient
