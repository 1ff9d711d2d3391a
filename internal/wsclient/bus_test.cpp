/*
 * Checks topic matching, delivery order, unsubscribing, the logging of handlers that throw, and
 * handlers that change the subscriptions while an event is being delivered. The handlers record or
 * count into local variables, and Publish runs them before it returns, so the results can be
 * checked straight after it without waiting.
 */
#include "internal/wsclient/bus.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvanta::wsclient {
namespace {

// "clipper.run" fails because the prefix compared is "clip." with its dot, and "clip*" has no dot
// before the star, so it is compared as a plain name.
TEST(WsClientBus, MatchTopicFollowsTheThreePatternForms) {
  struct Case {
    const char* pattern;
    const char* topic;
    bool match;
  } cases[] = {
      {"*", "clip.run", true},        {"*", "", true},
      {"clip.*", "clip.run", true},   {"clip.*", "clip.task", true},
      {"clip.*", "clip", false},      {"clip.*", "clipper.run", false},
      {"clip.run", "clip.run", true}, {"clip.run", "clip.runs", false},
      {"clip*", "clip.run", false},   {".*", ".x", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchTopic(c.pattern, c.topic), c.match) << c.pattern << " " << c.topic;
}

TEST(WsClientBus, DeliversInSubscriptionOrderAndUnsubscribesOnce) {
  Bus bus;
  std::vector<std::string> got;
  auto a = bus.Subscribe("clip.*", [&](const Event& e) { got.push_back("a:" + e.Topic); });
  auto b = bus.Subscribe("*", [&](const Event& e) { got.push_back("b:" + e.Topic); });
  auto c = bus.Subscribe("clip.run", [&](const Event& e) { got.push_back("c:" + e.Topic); });
  // A null handler still gives back a callable function, so callers need no check before
  // unsubscribing.
  auto none = bus.Subscribe("x", nullptr);
  none();
  bus.Publish({"", "clip.run", {}, 0});
  bus.Publish({"", "balance.changed", {}, 0});
  EXPECT_EQ(got, (std::vector<std::string>{"a:clip.run", "b:clip.run", "c:clip.run", "b:balance.changed"}));
  got.clear();
  b();
  b();  // a second call finds nothing
  bus.Publish({"", "clip.run", {}, 0});
  EXPECT_EQ(got, (std::vector<std::string>{"a:clip.run", "c:clip.run"}));
}

TEST(WsClientBus, AThrowingHandlerIsLoggedAndTheNextOneStillRuns) {
  std::vector<std::string> logged;
  Bus bus([&](log::Level, std::string_view msg, const std::vector<log::Attr>& attrs) {
    std::string line(msg);
    for (const auto& a : attrs) line += " " + a.key + "=" + a.value;
    logged.push_back(line);
  });
  int second = 0;
  auto a = bus.Subscribe("clip.*", [](const Event&) { throw std::runtime_error("boom"); });
  auto b = bus.Subscribe("*", [&](const Event&) { ++second; });
  bus.Publish({"", "clip.task", {}, 0});
  EXPECT_EQ(second, 1);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "WS 事件处理器 panic topic=clip.task pattern=clip.* panic=boom");
}

TEST(WsClientBus, AHandlerMaySubscribeAndUnsubscribeDuringDelivery) {
  Bus bus;
  std::function<void()> self;
  int calls = 0, late = 0;
  std::function<void()> extra;
  // The handler removes itself and adds another while "a" is being delivered. Publish works on a
  // copy, so the new one misses "a" and gets only "b", while the removed one gets only "a"; hence
  // one call each.
  self = bus.Subscribe("*", [&](const Event&) {
    ++calls;
    self();
    extra = bus.Subscribe("*", [&](const Event&) { ++late; });
  });
  bus.Publish({"", "a", {}, 0});
  bus.Publish({"", "b", {}, 0});
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace corvanta::wsclient
