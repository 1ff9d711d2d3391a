/*
 * Runs the preset store against a temporary folder and checks both what its calls return and the
 * bytes left on disk. A clock that steps one second at each reading makes times and ids
 * predictable. The small helper form supplies distinguishable contents. The cases go from kinds
 * and names through the rules for reading, replacing and deleting to interrupted and concurrent
 * saves, and end with the store that takes its folder from the configuration.
 */
#include "internal/cliphistory/cliphistory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "base/testing/testing.h"
#include "base/timefmt.h"
#include "internal/config/config.h"

namespace corvanta::cliphistory {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::system_clock;

// A clock that moves one second at every reading, from a fixed start.
struct SteppingClock {
  // Shared by this object and every clock made from it, so freeze_at reaches a clock already
  // handed to a Service, and the count outlives a temporary such as SteppingClock().clock().
  std::shared_ptr<std::atomic<int64_t>> ticks = std::make_shared<std::atomic<int64_t>>(0);
  system_clock::time_point start = timefmt::from_unix(1741327509);
  // The first reading gives start, the second start + 1 s: fetch_add returns the count before it
  // was raised.
  Service::Clock clock() const {
    return [t = ticks, s = start] { return s + seconds(t->fetch_add(1)); };
  }
  // The next reading is start + tick seconds, and later ones go on from there.
  void freeze_at(int64_t tick) const { ticks->store(tick); }
};

// Differs for each n, so a test can tell which save won: form(3) is {"voice": "v3", "speed": 3}.
json::Value form(int n) { return json::Value::object({{"voice", "v" + std::to_string(n)}, {"speed", n}}); }

TEST(ClipHistoryKinds, OnlyLowerCaseKindsOfUpTo32Characters) {
  testkit::TempDir t("cliphistory");
  Service s(SteppingClock().clock(), t.str());
  // Each kind breaks one rule: a capital, a leading digit, no text, a dot, a path that would leave
  // the folder, and a length one over the limit.
  for (const std::string& bad :
       std::vector<std::string>{"Commentary", "1commentary", "", "a.b", "../x", std::string(33, 'a')}) {
    auto r = s.List(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().what(), "非法配置类型: \"" + bad + "\"");
    EXPECT_FALSE(s.Save(bad, "n", form(1)));
    EXPECT_FALSE(s.Delete(bad, "1"));
  }
  // The longest kind allowed, 1 + 31 = 32 characters, which also shows that "-" may follow the
  // first letter.
  auto empty = s.List(std::string("a") + std::string(31, '-'));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(fs::is_empty(t.path()));  // listing creates nothing
}

TEST(ClipHistorySave, ReplacesByNameWithoutRegardToCaseAndListsNewestFirst) {
  testkit::TempDir t("cliphistory");
  SteppingClock c;
  // The "history" folder does not exist yet, so the first Save has to create it.
  Service s(c.clock(), (t / "history").string());

  auto first = s.Save("commentary", "  Ärger mix  ", form(1));
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(first->name, "Ärger mix");
  EXPECT_EQ(first->kind, "commentary");
  EXPECT_EQ(first->created_at, timefmt::rfc3339(c.start));
  // Save reads the clock twice: created_at takes the first reading and the id the second, here
  // 1741327510000 milliseconds, giving "1741327510000-0".
  EXPECT_EQ(first->id, std::to_string(timefmt::unix_millis(c.start + seconds(1))) + "-0");
  ASSERT_TRUE(s.Save("commentary", "other", form(2)));

  // Unicode case folding: the same preset, renamed to the new spelling.
  auto again = s.Save("commentary", "äRGER MIX", form(3));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(again->created_at, first->created_at);
  // A comparison of text, which follows time because both stamps share one layout and one zone.
  EXPECT_GT(again->updated_at, first->updated_at);

  auto list = s.List("commentary");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // Created first but updated last: the order follows updated_at, not created_at.
  EXPECT_EQ((*list)[0].name, "äRGER MIX");
  EXPECT_EQ((*list)[0].form, form(3));
  EXPECT_EQ((*list)[1].name, "other");

  // The file: two-space indentation, the kind, newest first.
  std::string text = testkit::read_file(t / "history/commentary.json");
  EXPECT_TRUE(text.starts_with("{\n  \"kind\": \"commentary\",\n  \"updated_at\": ")) << text;
  EXPECT_LT(text.find("äRGER MIX"), text.find("other"));
  EXPECT_FALSE(fs::exists(t / "history/commentary.json.tmp"));

  // Saved in the same second: listed by name.
  c.freeze_at(100);
  // This clock stands still, so both saves below carry the same time. It is a second store on the
  // same folder, and the first one lists its entries.
  Service frozen([&] { return c.start + seconds(100); }, (t / "history").string());
  ASSERT_TRUE(frozen.Save("commentary", "b-same", form(4)));
  ASSERT_TRUE(frozen.Save("commentary", "a-same", form(5)));
  list = s.List("commentary");
  ASSERT_EQ(list->size(), 4u);
  // b-same was saved first, so only the name can put a-same ahead of it.
  EXPECT_EQ((*list)[0].name, "a-same");
  EXPECT_EQ((*list)[1].name, "b-same");
}

TEST(ClipHistorySave, NamesAndForms) {
  testkit::TempDir t("cliphistory");
  Service s(SteppingClock().clock(), t.str());
  std::string long_name;
  // Each character takes three bytes in UTF-8. The name has 45 characters and must be cut to 40,
  // which is 120 bytes; a limit counted in bytes would fail here.
  for (int i = 0; i < 45; ++i) long_name += "名";
  auto r = s.Save("commentary", long_name, form(1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, long_name.substr(0, 40 * 3));
  // Cut at 40 characters, then trimmed again.
  r = s.Save("commentary", std::string(39, 'x') + "   tail", form(1));
  // The cut keeps 39 letters and one space, and the second trim removes that space.
  EXPECT_EQ(r->name, std::string(39, 'x'));
  EXPECT_EQ(s.Save("commentary", " \t ", form(1)).error().what(), "配置名称不能为空");
  // Both arguments are bad; the name is checked first and decides the message.
  EXPECT_EQ(s.Save("commentary", "", json::Value()).error().what(), "配置名称不能为空");
  EXPECT_EQ(s.Save("commentary", "n", json::Value()).error().what(), "配置内容不能为空");
}

TEST(ClipHistoryFile, ReadRulesAndAnUnparsableFileBlocksItsKind) {
  testkit::TempDir t("cliphistory");
  Service s(SteppingClock().clock(), t.str());
  // A null item, an item with a blank id and one with a blank name are skipped without an error.
  // Only the last item is complete enough to list.
  t.write("commentary.json", R"({"kind":"x","items":[null,{"id":" ","name":"a"},{"id":"1","name":"  "},
    {"id":"7","name":"kept","updated_at":"2025-01-01T00:00:00Z"}]})");
  auto list = s.List("commentary");
  ASSERT_TRUE(list) << list.error().what();
  ASSERT_EQ(list->size(), 1u);
  // The kind asked for wins over the "x" in the file, and an item without a form gets an empty
  // object.
  EXPECT_EQ((*list)[0].kind, "commentary");
  EXPECT_EQ((*list)[0].form, json::Value::object());
  ASSERT_TRUE(s.Save("commentary", "new", form(1)));
  std::string text = testkit::read_file(t / "commentary.json");
  EXPECT_EQ(text.find("\"name\": \"a\""), std::string::npos);  // dropped at the next write
  EXPECT_NE(text.find("\"kept\""), std::string::npos);

  std::string broken = "{\"items\": [";
  std::string path = t.write("broken.json", broken);
  auto err = s.List("broken");
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().what().starts_with("解析历史配置失败 " + path + ": ")) << err.error().what();
  EXPECT_FALSE(s.Save("broken", "n", form(1)));
  EXPECT_FALSE(s.Delete("broken", "1"));
  EXPECT_EQ(testkit::read_file(path), broken);  // never overwritten

  // Valid JSON of the wrong type, a number as id, fails the whole file just as a syntax error
  // does.
  t.write("typed.json", R"({"items":[{"id":1,"name":"n"}]})");
  EXPECT_TRUE(s.List("typed").error().what().starts_with("解析历史配置失败 "));
}

TEST(ClipHistoryFile, DeleteRewritesOnlyWhenSomethingWasRemoved) {
  testkit::TempDir t("cliphistory");
  Service s(SteppingClock().clock(), t.str());
  auto a = s.Save("commentary", "a", form(1));
  ASSERT_TRUE(s.Save("commentary", "b", form(2)));
  std::string before = testkit::read_file(t / "commentary.json");
  EXPECT_FALSE(*s.Delete("commentary", "no-such-id"));
  // An id that merely begins with a stored one must not match.
  EXPECT_FALSE(*s.Delete("commentary", a->id + "x"));
  // The stepping clock would give a rewritten file a new time, so equal bytes prove that nothing
  // was written.
  EXPECT_EQ(testkit::read_file(t / "commentary.json"), before);  // its updated_at unchanged
  EXPECT_EQ(s.Delete("commentary", "  ").error().what(), "配置 ID 不能为空");
  // Spaces around the id are trimmed before it is compared.
  EXPECT_TRUE(*s.Delete("commentary", " " + a->id + " "));
  auto list = s.List("commentary");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "b");
}

TEST(ClipHistoryFile, TheOldFileSurvivesACrashOrAFailureBeforeTheRename) {
  testkit::TempDir t("cliphistory");
  Service s(SteppingClock().clock(), t.str());
  ASSERT_TRUE(s.Save("commentary", "a", form(1)));
  std::string whole = testkit::read_file(t / "commentary.json");

  // A run that died after writing part of the temporary file and before the rename.
  t.write("commentary.json.tmp", "{\"kind\": \"commentary\", \"items\": [{\"id\"");
  // The leftover temporary file plays no part in reading.
  auto list = s.List("commentary");
  ASSERT_TRUE(list) << list.error().what();
  ASSERT_EQ(list->size(), 1u);
  // The next save must get past the leftover and also clear it away.
  auto next = s.Save("commentary", "b", form(2));
  ASSERT_TRUE(next) << next.error().what();
  EXPECT_EQ(s.List("commentary")->size(), 2u);
  EXPECT_FALSE(fs::exists(t / "commentary.json.tmp"));

  // A folder that takes no new file: the save fails and the file in place stays whole.
  whole = testkit::read_file(t / "commentary.json");
  int fd = ::open(t.str().c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  // Setting the immutable flag needs privilege and a file system that supports it; where either is
  // absent, this part of the test is skipped. The flags are read first so that the other bits are
  // kept.
  bool frozen = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (frozen) {
    auto r = s.Save("commentary", "c", form(3));
    // Cleared before any assertion can leave the test, or the temporary folder could not be
    // deleted.
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ASSERT_FALSE(r);
    // The failure comes from opening a new file, before the one in place is touched.
    EXPECT_TRUE(r.error().what().starts_with("写入历史配置失败: open ")) << r.error().what();
    EXPECT_EQ(testkit::read_file(t / "commentary.json"), whole);
  }
  if (fd >= 0) ::close(fd);
}

// A save cut off by kill -9 at any moment leaves the previous file or the new one, whole.
TEST(ClipHistoryFile, KilledDuringSavesAlwaysLeavesAWholeFile) {
  testkit::TempDir t("cliphistory");
  // With a fixed time, and the id and creation time kept on replacement, each form always yields
  // the same bytes. A moving clock would make every save a new text.
  const system_clock::time_point fixed = timefmt::from_unix(1741327509);
  Service s([fixed] { return fixed; }, t.str());
  // Two forms of different sizes under one name: the file is always one of two texts.
  auto variant = [](int i) { return i % 2 ? form(1) : json::Value::object({{"voice", std::string(300, 'v')}}); };
  std::set<std::string> whole;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(s.Save("commentary", "a", variant(i)));
    whole.insert(testkit::read_file(t / "commentary.json"));
  }
  // Equal texts would let the rounds below pass without proving anything.
  ASSERT_EQ(whole.size(), 2u);
  // The fixed seed repeats the same delays, 0 to 2999 microseconds, in every run.
  std::mt19937 rng(32);
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(testkit::KillWhileWriting([&](int i) { (void)s.Save("commentary", "a", variant(i)); },
                                          std::chrono::microseconds(rng() % 3000)));
    const std::string text = testkit::read_file(t / "commentary.json");
    // A torn or mixed file matches neither text. Each round starts from what the previous kill
    // left behind.
    ASSERT_TRUE(whole.contains(text)) << "round " << round << ": " << text.size() << " bytes";
    auto list = s.List("commentary");
    ASSERT_TRUE(list) << list.error().what();
    ASSERT_EQ(list->size(), 1u);
  }
}

TEST(ClipHistoryFile, ConcurrentSavesLoseNothing) {
  testkit::TempDir t("cliphistory");
  // Two stores on one folder: a lock held per object would not keep their saves apart.
  Service one(SteppingClock().clock(), t.str());
  Service two(SteppingClock().clock(), t.str());
  std::vector<std::thread> threads;
  // Each save reads the file, adds its entry and writes it back. Two that overlapped would drop an
  // entry, so eight distinct names must give eight entries.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back(
        [&, i] { ASSERT_TRUE((i % 2 ? one : two).Save("commentary", "p" + std::to_string(i), form(i))); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(one.List("commentary")->size(), 8u);
}

TEST(ClipHistoryConfig, TheStoreOfTheSettingsLivesInTheHistoryFolder) {
  testkit::TempDir t("cliphistory");
  testkit::ScopedCwd cwd(t.path());
  // Forgets any record loaded earlier in the process, so the paths are worked out again from the
  // temporary working folder.
  config::detail::reset();
  auto s = NewService();
  ASSERT_TRUE(s->Save("commentary", "n", form(1)));
  EXPECT_TRUE(fs::exists(t / "data/history/commentary.json"));
  // Otherwise later tests would be left with paths into a folder that is gone.
  config::detail::reset();
}

}  // namespace
}  // namespace corvanta::cliphistory
