/*
 * Drives a whole application with a headless front and checks hooks, calls, events, dialogs and
 * quitting. Services built by bind_db write their hooks' order into a Journal, Captured collects
 * crash records, and PagePrompts plays the page that answers dialogs. Since run() and the dialogs
 * block, one side of each exchange is put on a second thread while the test thread plays the
 * other.
 */
#include "platform/shell/application.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "base/guard.h"
#include "base/testing/testing.h"
#include "platform/shell/headless_frontend.h"
#include "platform/shell/notifications.h"
#include "platform/shell/signals.h"

namespace corvanta::shell {
namespace {

using namespace std::chrono_literals;

// Hooks write on the thread of run() while the test reads on its own, so both go through mu, and
// get() returns a copy. Db keeps a bare pointer to it, so a test declares its Journal before the
// Application.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

struct Db {
  Journal* j;
  // Atomic because the hooks set it on one thread and calls read it on others.
  std::atomic<bool> open{false};
  Result<std::string> Query(const std::string& q) {
    if (!open) return fail("数据库未打开");
    return "rows of " + q;
  }
  int Boom(int) { throw Panic("boom"); }
};

// The type goes into both the method names and the journal lines, so two Db objects can be bound
// side by side under different ids.
BoundService bind_db(std::shared_ptr<Db> db, std::string type) {
  return ServiceBinder<Db>(db, service_package("db"), type)
      .method("Query", &Db::Query)
      .method("Boom", &Db::Boom)
      .on_startup([type](Db& d, Application&) {
        d.j->add("start " + type);
        std::this_thread::sleep_for(100ms);  // a slow start-up: calls must wait
        // Set only after the sleep: a call let in too early would find the flag false and fail in
        // Query.
        d.open = true;
      })
      .on_shutdown([type](Db& d) {
        d.j->add("stop " + type);
        d.open = false;
      })
      .build();
}

// A front that records what it was asked and runs until quit.
struct FakeFront : HeadlessFrontend {
  // The first argument is the callback that asks the page; tests with this front open no dialog,
  // so there is none.
  explicit FakeFront(std::FILE* out) : HeadlessFrontend(nullptr, out) {}
};

// The handler is a static function without an object, so the records are static too and outlast a
// test; they must be cleared before use.
struct Captured {
  static inline std::mutex mu;
  static inline std::vector<std::string> records;
  static void handler(std::string_view tag, std::string_view value, std::string_view) {
    std::lock_guard lk(mu);
    records.push_back(std::string(tag) + ": " + std::string(value));
  }
};

// Must build the same full name as ServiceBinder, package included, or call() finds no method. For
// example, id_of("B", "Query") hashes "video/core/services/db.B.Query".
uint32_t id_of(const char* type, const char* method) {
  return fnv1a32(std::string("video/core/services/db.") + type + "." + method);
}

TEST(ShellApplication, CallsWaitForStartUpAndHooksRunInOrder) {
  Journal j;
  auto a = std::make_shared<Db>(), b = std::make_shared<Db>();
  a->j = b->j = &j;
  std::FILE* out = std::tmpfile();
  AppOptions opts;
  // No ui.access is set, so serve() starts no server and the front gets this address unchanged.
  opts.start_url = "http://127.0.0.1:1/start?secret=x";
  Application app(opts);
  ASSERT_TRUE(app.bind(bind_db(a, "A")));
  ASSERT_TRUE(app.bind(bind_db(b, "B")));
  app.set_frontend(std::make_unique<FakeFront>(out));

  // A call made before the loop runs waits until every start-up hook has run.
  auto early = std::async(std::launch::async, [&] { return app.call(id_of("B", "Query"), {json::Value("q")}); });
  std::thread runner([&] { ASSERT_TRUE(app.run(WindowOptions{})); });
  auto r = early.get();
  ASSERT_TRUE(r) << r.error().message();
  // call() returns JSON text, so a string result still has its quotes.
  EXPECT_EQ(*r, R"("rows of q")");

  // The start address is printed after the hooks, when the front begins to run, which may
  // be a moment after the call was answered; read by descriptor so the front's own position
  // in the file stays where it is.
  std::string printed;
  EXPECT_TRUE(testkit::eventually(
      [&] {
        char line[256] = {};
        ssize_t n = ::pread(fileno(out), line, sizeof line - 1, 0);
        // Each try replaces the text of the last one, and a failed read counts as nothing printed
        // yet.
        printed.assign(line, n > 0 ? n : 0);
        return printed.find('\n') != std::string::npos;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(printed, "Corvanta UI: http://127.0.0.1:1/start?secret=x\n");

  app.quit();
  runner.join();
  EXPECT_EQ(j.get(), (std::vector<std::string>{"start A", "start B", "stop B", "stop A"}));
  // After quit, calls are refused.
  auto late = app.call(id_of("A", "Query"), {json::Value("q")});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "应用正在退出");
  std::fclose(out);
}

TEST(ShellApplication, AnExceptionInABoundCallIsRecordedAndRejectsTheCall) {
  Journal j;
  auto a = std::make_shared<Db>();
  a->j = &j;
  Application app(AppOptions{});
  ASSERT_TRUE(app.bind(bind_db(a, "A")));
  std::FILE* out = std::tmpfile();
  app.set_frontend(std::make_unique<FakeFront>(out));
  std::thread runner([&] { ASSERT_TRUE(app.run(WindowOptions{})); });

  {
    std::lock_guard lk(Captured::mu);
    Captured::records.clear();
  }
  // Installed for this one call only, so that exactly one record can be expected below.
  guard::set_handler(&Captured::handler);
  // Boom needs its one argument: with an empty list the count check in the binder would fail the
  // call before anything was thrown.
  auto r = app.call(id_of("A", "Boom"), {json::Value(1)});
  guard::set_handler(nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("boom"), std::string::npos);
  {
    std::lock_guard lk(Captured::mu);
    ASSERT_EQ(Captured::records.size(), 1u);
    // "shell" is the default tag of AppOptions, which call() passes to the guard.
    EXPECT_EQ(Captured::records[0], "shell: boom");
  }
  // The application goes on.
  EXPECT_TRUE(app.call(id_of("A", "Query"), {json::Value("x")}));
  // Refused inside call() after it was counted; if the count were not given back, the destructor
  // of app would hang at the end of this test.
  EXPECT_FALSE(app.call(12345, {}));  // unknown id
  app.quit();
  runner.join();
  std::fclose(out);
}

TEST(ShellApplication, EventsReachThePageAndEachListenerOnItsOwnThread) {
  // run() is never called here: events work from construction on, while a bound call would wait
  // for ready_.
  Application app(AppOptions{});
  std::mutex mu;
  std::vector<std::string> frames;
  auto s = app.bridge().open([&](std::string f) {
    std::lock_guard lk(mu);
    frames.push_back(f);
  });

  std::promise<void> release;
  auto released = release.get_future().share();
  // Both listeners count this down, and the first cannot return before the release. When it
  // reaches zero, both have been entered while the first is still held, which a single shared
  // thread could not do.
  std::latch both(2);
  std::promise<std::string> fast;
  app.on("ws:event", [&, released](const json::Value&) {
    both.count_down();
    released.wait();  // a blocked listener must not hold up the next one
  });
  app.on("ws:event", [&](const json::Value& d) {
    both.count_down();
    fast.set_value(d.get_string("topic"));
  });
  auto other = app.on("other", [](const json::Value&) { FAIL() << "wrong name"; });
  app.off(other);

  app.emit("ws:event", json::Value::object({{"topic", "clip.run"}, {"data", json::Value::array({1})}}));
  auto f = fast.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "clip.run");
  // The second listener may have answered before the first has even started, so wait for that one
  // before releasing it.
  both.wait();
  release.set_value();
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], R"({"t":"event","name":"ws:event","data":{"topic":"clip.run","data":[1]}})");
  }

  // Events from the page reach the in-process listeners only.
  std::promise<int> from_ui;
  app.on("ui:ping", [&](const json::Value& d) { from_ui.set_value(int(*d.as_int())); });
  s->receive(R"({"t":"emit","name":"ui:ping","data":42})");
  // Taking the future after the event was sent loses nothing, since the promise keeps a value set
  // earlier.
  auto g = from_ui.get_future();
  ASSERT_EQ(g.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(g.get(), 42);
  std::lock_guard lk(mu);
  // Still only the ws:event frame; had ui:ping gone through emit(), the page would have got it
  // back as a second one.
  EXPECT_EQ(frames.size(), 1u);
}

// An application with the headless front and one page that answers its dialog requests.
struct PagePrompts {
  Application app{AppOptions{}};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<json::Value> frames;
  std::shared_ptr<BridgeSession> page;

  // A dialog method of app reaches the headless front, whose callback calls ask_page(). That sends
  // a frame to the page opened below and blocks; the page only queues the frame, and the test
  // thread replies through answer().
  PagePrompts() {
    app.set_frontend(std::make_unique<HeadlessFrontend>(
        [this](DialogKind k, const DialogOptions& o) { return app.ask_page(k, o); }, std::tmpfile()));
    page = app.bridge().open([this](std::string f) {
      std::lock_guard lk(mu);
      frames.push_back(*json::parse(f));
      cv.notify_all();
    });
  }
  // Whether the page is asked again before `pick` ends (a pick that ends instead took the
  // answer).
  template <class T>
  bool asked_again(std::future<T>& pick) {
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (!frames.empty()) return true;
      }
      if (pick.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) return false;
    }
  }
  // Waits for the next dialog request, answers it with `value_json` and returns the request.
  json::Value answer(const std::string& value_json) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !frames.empty(); });
    auto d = frames.front();
    frames.pop_front();
    // Unlocked before replying, because the reply may bring another request and queuing that needs
    // mu.
    lk.unlock();
    // The reply repeats the request's seq. value_json is pasted in as it stands, so a string must
    // come with its quotes and a list with its brackets.
    page->receive(R"({"t":"dialog-result","seq":)" + d.find("seq")->number_text() + R"(,"ok":true,"value":)" +
                  value_json + "}");
    return d;
  }
};

// Adds quotes but escapes nothing, so a JSON escape in the argument reaches the parser intact; the
// control character case below relies on this.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

TEST(ShellApplication, HeadlessDialogsAreAnsweredByThePage) {
  testkit::TempDir dir;
  const std::string a = dir.write("a b/1.mp4", "x"), b = dir.write("c/2.mov", "x");
  std::filesystem::create_directories(dir / "素材" / "第一季");
  std::filesystem::create_directories(dir / "素材" / "第二季");
  const std::string folder_path = (dir / "素材").string();
  const std::string one = (dir / "素材" / "第一季").string(), two = (dir / "素材" / "第二季").string();
  PagePrompts p;
  Application& app = p.app;

  auto many = std::async(std::launch::async, [&] { return app.open_files({}); });
  auto d = p.answer("[" + quoted(a) + "," + quoted(b) + "]");
  EXPECT_TRUE(d.find("options")->find("multiple")->as_bool());
  // A first request carries an empty error; text appears there only when the page is asked again.
  EXPECT_EQ(d.find("options")->find("error")->as_string(), "");
  EXPECT_EQ(*many.get(), (std::vector<std::string>{a, b}));

  auto folder = std::async(std::launch::async, [&] { return app.choose_folder({}); });
  d = p.answer(quoted(folder_path));
  EXPECT_EQ(d.find("kind")->as_string(), "folder");
  // Both folder picks send the kind "folder"; only this flag tells the page whether one path or a
  // list is wanted.
  EXPECT_FALSE(d.find("options")->find("multiple")->as_bool());
  EXPECT_EQ(folder.get()->value_or(""), folder_path);

  auto folders = std::async(std::launch::async, [&] { return app.choose_folders({}); });
  d = p.answer("[" + quoted(one) + "," + quoted(two) + "]");
  EXPECT_EQ(d.find("kind")->as_string(), "folder");
  EXPECT_TRUE(d.find("options")->find("multiple")->as_bool());
  EXPECT_EQ(*folders.get(), (std::vector<std::string>{one, two}));

  // A file to save need not exist yet.
  auto save = std::async(std::launch::async, [&] { return app.save_file({}); });
  p.answer(quoted((dir / "新建.mp4").string()));
  EXPECT_EQ(save.get()->value_or(""), (dir / "新建.mp4").string());

  auto msg = std::async(std::launch::async, [&] {
    DialogOptions o;
    o.buttons = {"确定", "取消"};
    return app.message_box(MessageKind::Question, o);
  });
  p.answer(R"("取消")");
  // The page replies with the label of a button, and message_box returns that label.
  EXPECT_EQ(*msg.get(), "取消");

  // Called on the test thread with no answer() after it: a notification must not wait for the
  // page.
  EXPECT_TRUE(app.notify({"clip-1-2", "标题", "内容"}));
}

TEST(ShellApplication, TypedPathsThatCannotStandAreAskedForAgainSayingWhichOne) {
  testkit::TempDir dir;
  const std::string video = dir.write("片段/开场.mp4", "x");
  const std::string folder = (dir / "片段").string(), missing = (dir / "片段/第二集.mp4").string();
  PagePrompts p;
  Application& app = p.app;

  // Every wrong path is named, one a line; the typed text comes back to be corrected.
  auto many = std::async(std::launch::async, [&] { return app.open_files({}); });
  // One good path and two bad ones: the reply is refused as a whole, and the same open_files call
  // goes on to ask a second time.
  p.answer("[" + quoted(video) + "," + quoted(missing) + "," + quoted(folder) + "]");
  auto again = p.answer("[" + quoted(video) + "]");
  const json::Value& o = *again.find("options");
  EXPECT_EQ(o.find("error")->as_string(), "文件不存在：" + missing + "\n这是文件夹，不是文件：" + folder);
  // The text to correct holds all three paths in the order typed, the good one included, while the
  // error names only the two bad ones.
  EXPECT_EQ(o.find("defaultPath")->as_string(), video + "\n" + missing + "\n" + folder);
  EXPECT_EQ(*many.get(), (std::vector<std::string>{video}));

  struct Case {
    std::function<void()> ask;  // the pick, on its own thread
    std::string typed, error, corrected;
  };
  std::optional<std::string> one;
  // Both kinds of pick store into `one`, so a single loop can check them.
  auto file = [&] { one = *app.open_file({}); };
  auto dir_pick = [&] { one = *app.choose_folder({}); };
  const std::string none = (dir / "无").string();
  const std::vector<Case> cases = {
      {file, none + ".mp4", "文件不存在：" + none + ".mp4", video},
      {dir_pick, none, "文件夹不存在：" + none, folder},
      {dir_pick, video, "不是文件夹：" + video, folder},
      {file, folder + "/\\u0007.mp4", "路径包含非法控制字符: \"" + folder + "/\\a.mp4\"", video},
  };
  for (const auto& c : cases) {
    auto pick = std::async(std::launch::async, c.ask);
    p.answer(quoted(c.typed));
    auto d = p.answer(quoted(c.corrected));
    EXPECT_EQ(d.find("options")->find("error")->as_string(), c.error) << c.typed;
    // Besides waiting, this makes the write to `one` on the pick's thread visible to the check
    // below.
    pick.get();
    EXPECT_EQ(one.value_or(""), c.corrected);
  }

  // Cancelling a prompt that was asked again cancels the pick.
  auto cancelled = std::async(std::launch::async, [&] { return app.open_file({}); });
  p.answer(quoted(missing));
  {
    // Done by hand because answer() replies with "ok":true, and a cancel needs false and no value.
    std::unique_lock lk(p.mu);
    p.cv.wait(lk, [&] { return !p.frames.empty(); });
    auto d = p.frames.front();
    p.frames.pop_front();
    lk.unlock();
    p.page->receive(R"({"t":"dialog-result","seq":)" + d.find("seq")->number_text() + R"(,"ok":false})");
  }
  // A cancel is no error: the Result holds an empty optional.
  EXPECT_FALSE(cancelled.get()->has_value());
}

// As a desktop chooser's filter would, a pick of certain kinds of file takes no other kind.
TEST(ShellApplication, TypedFilesOfAKindThePickDoesNotOfferAreAskedForAgain) {
  testkit::TempDir dir;
  // The capital letters are deliberate: CLIP.MOV must pass the pattern *.mov.
  const std::string video = dir.write("开场.mp4", "x"), upper = dir.write("CLIP.MOV", "x");
  // The file named just "mp4" has no dot, so *.mp4 does not match it although it ends in the same
  // letters.
  const std::string readme = dir.write("README.txt", "x"), bare = dir.write("mp4", "x");
  const std::string pkg = dir.write("模板.zip", "x"), photo = dir.write("封面.JPG", "x");
  PagePrompts p;
  Application& app = p.app;

  DialogOptions videos;
  videos.filters = {{"视频文件", "*.mp4;*.mov"}};
  auto many = std::async(std::launch::async, [&] { return app.open_files(videos); });
  p.answer("[" + quoted(video) + "," + quoted(readme) + "," + quoted(upper) + "," + quoted(bare) + "]");
  ASSERT_TRUE(p.asked_again(many)) << "a text file was taken as a video";
  auto again = p.answer("[" + quoted(video) + "," + quoted(upper) + "]");
  const json::Value& o = *again.find("options");
  // Each refused path gets its own line with the name of the filter; the two accepted videos are
  // not mentioned.
  EXPECT_EQ(o.find("error")->as_string(),
            "不是可选的文件类型（视频文件）：" + readme + "\n不是可选的文件类型（视频文件）：" + bare);
  EXPECT_EQ(o.find("defaultPath")->as_string(), video + "\n" + readme + "\n" + upper + "\n" + bare);
  EXPECT_EQ(*many.get(), (std::vector<std::string>{video, upper}));

  struct Case {
    std::vector<FileFilter> filters;
    std::string typed, error, corrected;  // error empty: taken at once
  };
  // A file is taken if one of several filters matches it, and a refusal names all three, joined by
  // "、".
  const std::vector<FileFilter> media = {{"媒体文件", "*.jpg;*.mp4"}, {"图片", "*.jpg"}, {"视频", "*.mp4"}};
  // The first case has blanks around its pattern, yet pkg is accepted under it as the correction.
  const std::vector<Case> cases = {
      {{{"模板包", " *.zip "}}, readme, "不是可选的文件类型（模板包）：" + readme, pkg},
      {{{"模板包", "*.zip"}}, pkg, "", ""},
      {media, readme, "不是可选的文件类型（媒体文件、图片、视频）：" + readme, photo},
      {media, photo, "", ""},
      // A pick without filters takes any file.
      {{}, readme, "", ""},
  };
  for (const auto& c : cases) {
    DialogOptions opts;
    opts.filters = c.filters;
    auto pick = std::async(std::launch::async, [&] { return app.open_file(opts); });
    p.answer(quoted(c.typed));
    // Only a refused path brings a second request; with an empty error the first answer must
    // already end the pick.
    if (!c.error.empty()) {
      ASSERT_TRUE(p.asked_again(pick)) << c.typed;
      auto d = p.answer(quoted(c.corrected));
      EXPECT_EQ(d.find("options")->find("error")->as_string(), c.error) << c.typed;
      EXPECT_EQ(d.find("options")->find("defaultPath")->as_string(), c.typed);
    }
    EXPECT_EQ(pick.get()->value_or(""), c.error.empty() ? c.typed : c.corrected) << c.typed;
  }
}

TEST(ShellApplication, QuitBeforeTheLoopRunsEndsItAtOnce) {
  Journal j;
  auto a = std::make_shared<Db>();
  a->j = &j;
  Application app(AppOptions{});
  ASSERT_TRUE(app.bind(bind_db(a, "A")));
  std::FILE* out = std::tmpfile();
  app.set_frontend(std::make_unique<FakeFront>(out));
  app.quit();
  // Runs on the test thread, so the test would hang here if the loop were entered after the early
  // quit().
  ASSERT_TRUE(app.run(WindowOptions{}));
  // The start-up hook is not skipped either, so each hook pair stays complete.
  EXPECT_EQ(j.get(), (std::vector<std::string>{"start A", "stop A"}));
  EXPECT_EQ(std::ftell(out), 0);  // never announced
  std::fclose(out);
}

TEST(ShellApplication, SigtermQuitsAndShutDownHooksRun) {
  Journal j;
  auto a = std::make_shared<Db>();
  a->j = &j;
  Application app(AppOptions{});
  ASSERT_TRUE(app.bind(bind_db(a, "A")));
  auto notes = std::make_shared<NotificationService>();
  ASSERT_TRUE(app.bind(bind_notifications(notes)));
  std::FILE* out = std::tmpfile();
  app.set_frontend(std::make_unique<FakeFront>(out));
  // Must be in place before the signal is sent, as the default action of SIGTERM would end the
  // whole test process.
  quit_on_signals([&app] { app.quit(); });
  // call() holds this thread until the start-up hooks have run, so the signal cannot arrive before
  // "start A" is in the journal.
  std::thread killer([&] {
    while (!app.call(id_of("A", "Query"), {json::Value("x")})) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(notes->SendNotification({"clip-7-1", "任务完成", "成片已导出"}));
    ::kill(::getpid(), SIGTERM);
  });
  ASSERT_TRUE(app.run(WindowOptions{}));
  killer.join();
  // Replaces the callback that refers to app, which is destroyed when this test ends.
  quit_on_signals([] {});
  EXPECT_EQ(j.get(), (std::vector<std::string>{"start A", "stop A"}));
  std::fclose(out);
}

}  // namespace
}  // namespace corvanta::shell
