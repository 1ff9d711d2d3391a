/*
 * Tests the version service against a temporary program folder in which a shell script plays the
 * updater, so nothing real is updated or closed. The tests watch two effects: the arguments the
 * script records and the moment the quit function runs on its delayed thread. Backend answers come
 * from a simulated cloud, and the last test calls the methods through their binding.
 */
#include "core/services/appversion/appversion.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/testing/testing.h"
#include "internal/apiclient/testing.h"

namespace corvanta::services::appversion {
namespace {

using namespace std::chrono_literals;

// A program folder with a stand-in executable path and, when asked, an updater script that
// writes its arguments (one a line) to args.txt beside it.
struct ProgramDir {
  testkit::TempDir dir{"appversion-test"};
  // Written by the service's detached thread and read by the test. quit_at is set before this
  // flag, so a test that has seen true may read the time.
  std::atomic<bool> quit{false};
  std::chrono::steady_clock::time_point quit_at;

  // The script writes args.tmp and then renames it, so args.txt, once it exists, is complete.
  void add_updater() {
    std::string script =
        dir.write("update",
                  "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args.tmp\"\n"
                  "mv \"$(dirname \"$0\")/args.tmp\" \"$(dirname \"$0\")/args.txt\"\n");
    ::chmod(script.c_str(), 0755);
  }
  // The callbacks capture this, so the folder object must outlive the delayed quit. The file
  // "corvanta" need not exist, as only its folder is used.
  std::shared_ptr<Service> service() {
    auto s = std::make_shared<Service>(nullptr);
    s->setExePath([this]() -> Result<std::string> { return (dir / "corvanta").string(); });
    s->setQuit([this] {
      quit_at = std::chrono::steady_clock::now();
      quit = true;
    });
    return s;
  }
};

TEST(AppVersion, LocalVersionIsFixed) { EXPECT_EQ(Service(nullptr).GetLocalVersion(), "2.0.0"); }

TEST(AppVersion, BlankUpdateFilesAreRefusedBeforeAnythingStarts) {
  ProgramDir p;
  p.add_updater();
  auto s = p.service();
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto r = s->StartUpdate(blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "更新参数为空，请稍后重试");
  }
  // Longer than the 500 ms delay, so a quit scheduled by mistake would show.
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(std::filesystem::exists(p.dir / "args.txt"));
  EXPECT_FALSE(p.quit);
}

TEST(AppVersion, MissingUpdaterIsReportedAndTheApplicationStays) {
  ProgramDir p;
  auto s = p.service();
  auto r = s->StartUpdate("[\"a.zip\"]");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("未找到 update: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("no such file or directory"), std::string::npos);
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(p.quit);
}

TEST(AppVersion, UpdaterGetsTheTextUnchangedAndTheApplicationClosesHalfASecondLater) {
  ProgramDir p;
  p.add_updater();
  auto s = p.service();
  const std::string files = "  [{\"url\":\"http://x/a b.zip\"}] ";
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(s->StartUpdate(files));
  EXPECT_FALSE(p.quit) << "the answer comes before the application closes";
  ASSERT_TRUE(testkit::eventually([&] { return p.quit.load(); }, 5s));
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(p.quit_at - started);
  // The clock starts before the call, so about 500 ms is expected; the bounds leave room for timer
  // rounding and a busy machine.
  EXPECT_GE(waited.count(), 450);
  EXPECT_LT(waited.count(), 2000);
  ASSERT_TRUE(testkit::eventually([&] { return std::filesystem::exists(p.dir / "args.txt"); }, 5s));
  std::ifstream in(p.dir / "args.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  // The script prints one line per argument, so a single line with the blanks intact proves the
  // text went over as one unsplit argument.
  EXPECT_EQ(ss.str(), files + "\n");
}

class AppVersionCloud : public apiclient::testing::CloudTest {};

TEST_F(AppVersionCloud, LatestVersionComesFromTheBackend) {
  Service s(new_client());
  auto v = s.GetLatestVersion();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->version, "2.1.0");
  cloud().force("/api/system/client-ver", 500, "boom", "text/plain");
  EXPECT_FALSE(s.GetLatestVersion());
}

TEST(AppVersion, BoundMethodsAnswerThroughTheirIds) {
  auto svc = bind(std::make_shared<Service>(nullptr));
  ASSERT_EQ(svc.methods.size(), 3u);
  EXPECT_EQ(svc.methods[0].full_name, "video/core/services/appversion.Service.GetLocalVersion");
  auto r = svc.methods[0].invoke({});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "\"2.0.0\"");
  // Index 2 is StartUpdate, by the order of registration in bind. The blank text is refused before
  // the real executable path is looked up, so no process starts.
  auto e = svc.methods[2].invoke({json::Value(" ")});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "更新参数为空，请稍后重试");
}

}  // namespace
}  // namespace corvanta::services::appversion
