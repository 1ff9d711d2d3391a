#include "platform/shell/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

namespace corvanta::shell {
namespace {

using namespace std::chrono_literals;

// The page side of one session: the frames the backend sent it.
struct Page {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<json::Value> frames;

  BridgeSession::Send sender() {
    return [this](std::string frame) {
      auto v = json::parse(frame);
      ASSERT_TRUE(v) << frame;
      {
        std::lock_guard lk(mu);
        frames.push_back(*v);
      }
      cv.notify_all();
    };
  }
  // The next frame of type `t` (others before it are dropped).
  json::Value next(std::string_view t) {
    std::unique_lock lk(mu);
    for (;;) {
      bool got = cv.wait_for(lk, 5s, [&] { return !frames.empty(); });
      if (!got) {
        ADD_FAILURE() << "no frame of type " << t;
        return {};
      }
      json::Value f = frames.front();
      frames.pop_front();
      if (f.get_string("t") == t) return f;
    }
  }
};

struct Ui {
  std::mutex mu;
  std::vector<std::pair<std::string, json::Value>> events;
};

TEST(ShellBridge, CallsComeBackByTheirSequenceNumber) {
  Bridge bridge(
      [](uint32_t id, const std::vector<json::Value>& args) -> Result<std::string> {
        if (id == 1) return json::marshal(args.size() == 1 ? args[0].as_string() + "!" : std::string("?"));
        if (id == 2) return fail("出错了 <b>");
        return fail("未知的方法编号");
      },
      nullptr, "shell");
  Page page;
  auto s = bridge.open(page.sender());

  s->receive(R"({"t":"call","seq":7,"id":1,"args":["hi"]})");
  auto r = page.next("result");
  EXPECT_EQ(r.find("seq")->as_int(), 7);
  EXPECT_TRUE(r.find("ok")->as_bool());
  EXPECT_EQ(r.get_string("value"), "hi!");

  s->receive(R"({"t":"call","seq":8,"id":2,"args":[]})");
  r = page.next("result");
  EXPECT_EQ(r.find("seq")->as_int(), 8);
  EXPECT_FALSE(r.find("ok")->as_bool());
  EXPECT_EQ(r.get_string("error"), "出错了 <b>");

  // Bad frames: an id that is no 32-bit number and arguments that are no list reject the
  // call; a frame without sequence number or with unknown type is ignored.
  s->receive(R"({"t":"call","seq":9,"id":-1,"args":[]})");
  r = page.next("result");
  EXPECT_EQ(r.find("seq")->as_int(), 9);
  EXPECT_FALSE(r.find("ok")->as_bool());
  s->receive(R"({"t":"call","seq":10,"id":1,"args":{"a":1}})");
  r = page.next("result");
  EXPECT_EQ(r.find("seq")->as_int(), 10);
  EXPECT_FALSE(r.find("ok")->as_bool());
  s->receive(R"({"t":"call","id":1,"args":[]})");
  s->receive(R"({"t":"nonsense"})");
  s->receive("not json");
  s->receive(R"({"t":"call","seq":11,"id":1})");  // no args: none
  r = page.next("result");
  EXPECT_EQ(r.find("seq")->as_int(), 11);
  EXPECT_EQ(r.get_string("value"), "?");
}

TEST(ShellBridge, ASlowCallHoldsUpNoOther) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Bridge bridge(
      [released](uint32_t id, const std::vector<json::Value>&) -> Result<std::string> {
        if (id == 1) released.wait();
        return std::to_string(id);
      },
      nullptr, "shell");
  Page page;
  auto s = bridge.open(page.sender());
  s->receive(R"({"t":"call","seq":1,"id":1,"args":[]})");
  s->receive(R"({"t":"call","seq":2,"id":2,"args":[]})");
  auto r = page.next("result");
  EXPECT_EQ(r.find("seq")->as_int(), 2);
  release.set_value();
  r = page.next("result");
  EXPECT_EQ(r.find("seq")->as_int(), 1);
}

// The threads of this process, from the kernel's table.
int threads_now() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// A page that piles up calls that never end: the call threads stay bounded, the calls past
// the bound are answered busy at once, and another page's call still runs.
TEST(ShellBridge, PendingCallsPastTheBoundAreAnsweredBusyWithoutAThread) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> running{0};
  Bridge bridge(
      [&running, released](uint32_t id, const std::vector<json::Value>&) -> Result<std::string> {
        if (id == 1) {
          ++running;
          released.wait();
        }
        return std::to_string(id);
      },
      nullptr, "shell");
  const int idle = threads_now();
  Page flood;
  auto s = bridge.open(flood.sender());
  constexpr int kCalls = 3000;
  for (int i = 1; i <= kCalls; ++i) s->receive(R"({"t":"call","seq":)" + std::to_string(i) + R"(,"id":1,"args":[]})");
  const int busy_answers = kCalls - Bridge::kMaxCallsPerPage;
  for (int i = 0; i < busy_answers; ++i) {
    auto r = flood.next("result");
    ASSERT_FALSE(r.find("ok")->as_bool());
    EXPECT_EQ(r.get_string("error"), "系统繁忙，请稍后重试");
  }
  EXPECT_LE(threads_now(), idle + Bridge::kMaxCallsPerPage);
  // The calls' threads may still be starting on a busy machine.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       running.load() < Bridge::kMaxCallsPerPage && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(running.load(), Bridge::kMaxCallsPerPage);

  Page other;
  auto o = bridge.open(other.sender());
  o->receive(R"({"t":"call","seq":1,"id":2,"args":[]})");
  auto r = other.next("result");
  EXPECT_TRUE(r.find("ok")->as_bool());
  EXPECT_EQ(r.find("value")->as_int(), 2);

  release.set_value();
  for (int i = 0; i < Bridge::kMaxCallsPerPage; ++i) EXPECT_TRUE(flood.next("result").find("ok")->as_bool());
  bridge.wait_idle();
  // The bound is on calls running at once, not on calls made.
  s->receive(R"({"t":"call","seq":9001,"id":2,"args":[]})");
  EXPECT_TRUE(flood.next("result").find("ok")->as_bool());
}

TEST(ShellBridge, EventsFromTheUiAndToEveryPage) {
  std::mutex mu;
  std::vector<std::string> got;
  Bridge bridge([](uint32_t, const std::vector<json::Value>&) -> Result<std::string> { return std::string("null"); },
                [&](const std::string& name, const json::Value& data) {
                  std::lock_guard lk(mu);
                  got.push_back(name + "=" + data.dump());
                },
                "shell");
  Page a, b;
  auto sa = bridge.open(a.sender());
  auto sb = bridge.open(b.sender());
  sa->receive(R"({"t":"emit","name":"x:y","data":{"k":[1,2]}})");
  sa->receive(R"({"t":"emit","name":"","data":1})");  // nameless: ignored
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], R"(x:y={"k":[1,2]})");
  }
  bridge.broadcast(R"({"t":"event","name":"ws:status","data":"ok"})");
  EXPECT_EQ(a.next("event").get_string("data"), "ok");
  EXPECT_EQ(b.next("event").get_string("data"), "ok");
  EXPECT_EQ(bridge.session_count(), 2u);
  sb->close();
  EXPECT_EQ(bridge.session_count(), 1u);
}

TEST(ShellBridge, DialogsGoToThePageWhoseCallAsks) {
  Bridge* self = nullptr;
  Bridge bridge(
      [&self](uint32_t, const std::vector<json::Value>&) -> Result<std::string> {
        DialogOptions o;
        o.title = "选择视频";
        o.filters = {{"视频文件", "*.mp4;*.mov"}};
        auto v = self->ask(DialogKind::Open, o);
        if (!v) return std::string("\"cancelled\"");
        return json::marshal(v->as_string());
      },
      nullptr, "shell");
  self = &bridge;
  Page a, b;
  auto sa = bridge.open(a.sender());
  auto sb = bridge.open(b.sender());  // connected last, but a is the caller

  sa->receive(R"({"t":"call","seq":1,"id":5,"args":[]})");
  auto d = a.next("dialog");
  EXPECT_EQ(d.get_string("kind"), "open");
  const json::Value* opts = d.find("options");
  ASSERT_NE(opts, nullptr);
  EXPECT_EQ(opts->get_string("title"), "选择视频");
  EXPECT_EQ(opts->find("filters")->as_array()[0].get_string("pattern"), "*.mp4;*.mov");
  // An answer to an unknown dialog, or from the other page, changes nothing.
  sb->receive(R"({"t":"dialog-result","seq":)" + d.find("seq")->number_text() + R"(,"ok":true,"value":"/x"})");
  sa->receive(R"({"t":"dialog-result","seq":999,"ok":true,"value":"/y"})");
  sa->receive(R"({"t":"dialog-result","seq":)" + d.find("seq")->number_text() +
              R"(,"ok":true,"value":"/home/u/视频 1.mp4"})");
  EXPECT_EQ(a.next("result").get_string("value"), "/home/u/视频 1.mp4");

  // A cancelled answer, and a page that goes away while asked, both cancel.
  sa->receive(R"({"t":"call","seq":2,"id":5,"args":[]})");
  d = a.next("dialog");
  sa->receive(R"({"t":"dialog-result","seq":)" + d.find("seq")->number_text() + R"(,"ok":false})");
  EXPECT_EQ(a.next("result").get_string("value"), "cancelled");

  sa->receive(R"({"t":"call","seq":3,"id":5,"args":[]})");
  a.next("dialog");
  sa->close();  // its result is lost with it; the call itself must end

  // Asked outside a call: the page that connected last (b; a is gone).
  auto fut = std::async(std::launch::async, [&] { return bridge.ask(DialogKind::Folder, {}); });
  d = b.next("dialog");
  EXPECT_EQ(d.get_string("kind"), "folder");
  sb->receive(R"({"t":"dialog-result","seq":)" + d.find("seq")->number_text() + R"(,"ok":true,"value":"/tmp"})");
  auto v = fut.get();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), "/tmp");

  // No page at all: cancelled at once.
  sb->close();
  EXPECT_FALSE(bridge.ask(DialogKind::Save, {}));
}

TEST(ShellBridge, ShutdownCancelsPendingDialogs) {
  Bridge bridge([](uint32_t, const std::vector<json::Value>&) -> Result<std::string> { return std::string("null"); },
                nullptr, "shell");
  Page a;
  auto sa = bridge.open(a.sender());
  auto fut = std::async(std::launch::async, [&] { return bridge.ask(DialogKind::Message, {}); });
  a.next("dialog");
  bridge.shutdown();
  EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(fut.get());
  EXPECT_FALSE(bridge.open(a.sender())->is_open());
}

}  // namespace
}  // namespace corvanta::shell
