/*
 * Runs the browser search and the pool against a really installed browser, so these tests need one
 * on the machine. Process ids tell whether a browser was kept or replaced, a short script run in a
 * lent tab shows that the tab still works, and counting profile folders shows what a shut-down
 * leaves behind. Shut-downs in the background are polled for, while Close is trusted to have
 * waited.
 */
#include "internal/post/render/pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/testing/testing.h"

namespace corvanta::post::render {
namespace {

using namespace std::chrono_literals;

TEST(BrowserPool, FindsDebianChromiumAndForgetsADeletedPath) {
  auto found = FindBrowser();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_TRUE(std::filesystem::path(*found).is_absolute());

  testkit::TempDir dir;
  std::string fake = dir.write("chrome", "#!/bin/sh\n");
  ::chmod(fake.c_str(), 0755);
  auto first = detail::FindBrowserIn({fake});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, fake);
  std::filesystem::remove(fake);
  auto none = detail::FindBrowserIn({fake, dir.str() + "/missing"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "未找到 Chrome / Chromium / Edge，请安装任一 Chromium 内核浏览器");
  ASSERT_TRUE(detail::FindBrowserIn(detail::BrowserCandidates()));  // back to the real one
}

TEST(BrowserPool, LendsOneTabAtATimeAndFlushesOnlyWhenIdle) {
  auto pool = NewBrowserPool(0);
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ((*pool)->BrowserPid(), 0);  // prepared, not launched

  auto a = (*pool)->Acquire({});
  ASSERT_TRUE(a) << a.error().message();
  int pid = (*pool)->BrowserPid();
  EXPECT_GT(pid, 0);

  // A size of 0 means one tab: a second caller waits and gives up with its context.
  auto timed = with_timeout(Context::background(), 300ms);
  auto b = (*pool)->Acquire(timed.ctx);
  ASSERT_FALSE(b);
  // The error has to be the context's own deadline, which tells a wait for the slot from a failed
  // launch.
  EXPECT_TRUE(b.error().is(ErrDeadlineExceeded()));

  (*pool)->Flush();  // a tab is in use: nothing changes
  EXPECT_EQ((*pool)->BrowserPid(), pid);
  EXPECT_EQ(*a->tab->evaluate("'alive'", false), "alive");

  // The waiting caller gets the tab once it is released.
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    (*pool)->Release(*a);
  });
  auto c = (*pool)->Acquire({});
  // Joining comes before the assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable would end the process.
  releaser.join();
  ASSERT_TRUE(c);
  (*pool)->Release(*c);

  (*pool)->Flush();
  EXPECT_EQ((*pool)->BrowserPid(), 0);
  auto d = (*pool)->Acquire({});
  ASSERT_TRUE(d);
  EXPECT_NE((*pool)->BrowserPid(), pid);
  (*pool)->Release(*d);
  (*pool)->Close();
}

TEST(BrowserPool, ABrowserThatDiedIsReplacedAtTheNextTabAndItsProfileDeleted) {
  testkit::TempDir tmp;
  // Set before the pool launches anything, so that the profile folders land in this test's own
  // folder and can be counted.
  testkit::ScopedEnv env("TMPDIR", tmp.str());
  auto profiles = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
      n += e.path().filename().string().starts_with("corvanta-browser-");
    return n;
  };
  auto pool = NewBrowserPool(1);
  ASSERT_TRUE(pool) << pool.error().message();
  auto a = (*pool)->Acquire({});
  ASSERT_TRUE(a) << a.error().message();
  (*pool)->Release(*a);
  int pid = (*pool)->BrowserPid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(profiles(), 1);

  ::kill(-pid, SIGKILL);  // the browser crashes with all its helpers
  // The kill goes to the whole process group and takes effect a little later, hence the polling.
  ASSERT_TRUE(testkit::eventually([&] { return (*pool)->BrowserPid() == 0; }, 5s));
  auto b = (*pool)->Acquire({});
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b->tab->evaluate("'alive'", false), "alive");
  EXPECT_NE((*pool)->BrowserPid(), pid);
  (*pool)->Release(*b);
  // Two profiles can exist for a moment, the dead browser's and its successor's; the count settles
  // at 1 when the background closer is done.
  EXPECT_TRUE(testkit::eventually([&] { return profiles() == 1; }, 5s)) << "the dead browser's profile is left";
  (*pool)->Close();
  EXPECT_EQ(profiles(), 0);
}

}  // namespace
}  // namespace corvanta::post::render
