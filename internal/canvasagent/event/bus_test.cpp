#include "internal/canvasagent/event/bus.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing/testing.h"
#include "internal/canvasagent/event/emitter.h"

namespace corvanta::event {
namespace {

struct Recorder : Sink {
  std::string name;
  std::vector<std::string>* journal;
  std::vector<ExecEvent> got;
  bool fails = false;
  std::function<void()> during;  // runs inside the delivery
  Recorder(std::string n, std::vector<std::string>* j) : name(std::move(n)), journal(j) {}
  Result<void> Deliver(const ExecEvent& ev) override {
    if (journal) journal->push_back(name + ":" + ev.Type);
    got.push_back(ev);
    if (during) during();
    if (fails) return fail("接收方坏了");
    return {};
  }
};

ExecEvent ev(std::string type, std::string session = "") {
  ExecEvent e;
  e.Type = std::move(type);
  e.SessionKey = std::move(session);
  return e;
}

TEST(EventBus, SessionSubscribersFirstThenGlobalOnesInOrder) {
  Bus bus;
  bus.Publish(ev("delta", "s"));  // nobody listens: nothing happens
  std::vector<std::string> journal;
  auto g1 = std::make_shared<Recorder>("g1", &journal);
  auto s1 = std::make_shared<Recorder>("s1", &journal);
  auto g2 = std::make_shared<Recorder>("g2", &journal);
  auto other = std::make_shared<Recorder>("other", &journal);
  bus.SubscribeAll(g1);
  bus.Subscribe("s", s1);
  bus.SubscribeAll(g2);
  bus.Subscribe("t", other);
  bus.Publish(ev("delta", "s"));
  bus.Publish(ev("canvas_patch"));
  EXPECT_EQ(journal,
            (std::vector<std::string>{"s1:delta", "g1:delta", "g2:delta", "g1:canvas_patch", "g2:canvas_patch"}));
}

TEST(EventBus, AFailingSinkIsLoggedAndDeliveryGoesOn) {
  testkit::LogCapture log;
  Bus bus;
  std::vector<std::string> journal;
  auto bad_session = std::make_shared<Recorder>("bad", &journal);
  bad_session->fails = true;
  auto bad_global = std::make_shared<Recorder>("badg", &journal);
  bad_global->fails = true;
  auto good = std::make_shared<Recorder>("good", &journal);
  bus.Subscribe("s", bad_session);
  bus.SubscribeAll(bad_global);
  bus.SubscribeAll(good);
  bus.Publish(ev("tool_end", "s"));
  EXPECT_EQ(journal, (std::vector<std::string>{"bad:tool_end", "badg:tool_end", "good:tool_end"}));
  EXPECT_TRUE(log.contains("事件投递失败 type=tool_end session=s error=接收方坏了")) << log.lines().size();
  EXPECT_TRUE(log.contains("事件投递失败（全局订阅） type=tool_end error=接收方坏了"));
}

TEST(EventBus, UnsubscribingInsideADeliveryIsSafeAndTwiceIsHarmless) {
  Bus bus;
  std::vector<std::string> journal;
  auto a = std::make_shared<Recorder>("a", &journal);
  auto b = std::make_shared<Recorder>("b", &journal);
  auto s = std::make_shared<Recorder>("s", &journal);
  Bus::Unsubscribe off_b = bus.SubscribeAll(b);
  a->during = [&] { off_b(); };
  bus.SubscribeAll(a);
  Bus::Unsubscribe off_s = bus.Subscribe("k", s);
  // b was subscribed first, so it has this event before a removes it.
  bus.Publish(ev("x"));
  bus.Publish(ev("y"));
  off_b();
  off_s();
  off_s();
  bus.Publish(ev("z", "k"));
  EXPECT_EQ(journal, (std::vector<std::string>{"b:x", "a:x", "a:y", "a:z"}));
}

TEST(RunEmitter, NumbersChunksAndMeasuresTheTurn) {
  auto bus = std::make_shared<Bus>();
  auto rec = std::make_shared<Recorder>("r", nullptr);
  bus->SubscribeAll(rec);
  Emitter em(bus, "7:aaaaaaaaaaaa");
  em.TurnEnd();  // no turn started: latency 0
  em.TurnStart(42, "execute");
  em.Reasoning("想");
  em.Reasoning("想想");
  em.Delta("答");
  em.StreamEnd();
  em.Delta("又");
  em.ToolStart("c1", "canvas_add_node", json::Value::object({{"id", "n"}}));
  em.ToolStart("c2", "canvas_read_summary", json::Value::object());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  em.TurnEnd();
  EXPECT_EQ(em.ToolsUsed(), 2);
  em.TurnStart(42, "execute");
  EXPECT_EQ(em.ToolsUsed(), 0);

  std::vector<std::pair<std::string, int64_t>> seqs;
  for (const auto& e : rec->got) {
    EXPECT_EQ(e.SessionKey, "7:aaaaaaaaaaaa");
    seqs.push_back({e.Type, e.Seq});
  }
  EXPECT_EQ(seqs, (std::vector<std::pair<std::string, int64_t>>{{"turn_end", 0},
                                                                {"turn_start", 0},
                                                                {"reasoning", 1},
                                                                {"reasoning", 2},
                                                                {"delta", 3},
                                                                {"stream_end", 0},
                                                                {"delta", 1},
                                                                {"tool_start", 0},
                                                                {"tool_start", 0},
                                                                {"turn_end", 0},
                                                                {"turn_start", 0}}));
  EXPECT_EQ(std::get<TurnEndPayload>(rec->got[0].Payload).LatencyMs, 0);
  const auto& end = std::get<TurnEndPayload>(rec->got[9].Payload);
  EXPECT_GE(end.LatencyMs, 5);
  EXPECT_EQ(end.ToolsUsed, 2);
  EXPECT_EQ(std::get<TurnStartPayload>(rec->got[1].Payload).ModelID, 42);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(rec->got[5].Payload));
  EXPECT_EQ(std::get<ToolStartPayload>(rec->got[7].Payload).Arguments.get_string("id"), "n");
}

TEST(RunEmitter, AnAbsentEmitterOrOneWithoutABusPublishesNothing) {
  Emitter absent;
  absent.TurnStart(1, "execute");
  absent.Delta("x");
  absent.ToolStart("c", "t", json::Value());
  absent.PermissionRequest("c", "t", "工具", json::Value(), "原因");
  absent.TurnEnd();
  EXPECT_FALSE(absent);
  EXPECT_EQ(absent.ToolsUsed(), 0);
  EXPECT_EQ(absent.SessionKey(), "");
  Emitter busless(nullptr, "s");
  busless.ToolStart("c", "t", json::Value());
  EXPECT_EQ(busless.ToolsUsed(), 1);
  EXPECT_EQ(busless.SessionKey(), "s");
}

}  // namespace
}  // namespace corvanta::event
