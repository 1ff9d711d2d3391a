#include "platform/cdp/cdp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "base/testing/testing.h"
#include "platform/httpserver/httpserver.h"

namespace corvanta::cdp {
namespace {

LaunchOptions Headless() {
  LaunchOptions o;
  o.exec_path = "/usr/bin/chromium";
  o.switches = {"--headless",
                "--disable-gpu",
                "--no-first-run",
                "--disable-background-networking",
                "--disable-component-update",
                "--disable-sync",
                "--hide-scrollbars",
                "--mute-audio"};
  if (geteuid() == 0) o.switches.push_back("--no-sandbox");
  return o;
}

// Width and height from a PNG's header.
std::pair<int, int> PngSize(const std::string& png) {
  auto be = [&](size_t at) {
    return (uint8_t(png[at]) << 24) | (uint8_t(png[at + 1]) << 16) | (uint8_t(png[at + 2]) << 8) | uint8_t(png[at + 3]);
  };
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
  return {int(be(16)), int(be(20))};
}

TEST(Cdp, DrivesATabThroughViewportNavigationScriptAndScreenshot) {
  testkit::TempDir dir;
  std::string page = dir.write("p.html",
                               "<html><body style='margin:0;background:#ff0000'><div id=x>hi</div>"
                               "<script>window.answer=41+1;</script></body></html>");
  auto browser = Browser::launch(Headless());
  ASSERT_TRUE(browser) << browser.error().message();
  auto tab = (*browser)->new_tab();
  ASSERT_TRUE(tab) << tab.error().message();
  ASSERT_TRUE((*tab)->set_viewport(320, 240));
  ASSERT_TRUE((*tab)->navigate("file://" + page));
  ASSERT_TRUE((*tab)->wait_visible("#x"));
  EXPECT_EQ(*(*tab)->evaluate("String(window.answer)", false), "42");
  EXPECT_EQ(*(*tab)->evaluate("new Promise(r=>setTimeout(()=>r('late'),20))", true), "late");
  auto thrown = (*tab)->evaluate("(()=>{throw new Error('boom')})()", false);
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().message().find("boom"), std::string::npos);
  auto png = (*tab)->screenshot_png();
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_EQ(PngSize(*png), std::make_pair(320, 240));
  (*browser)->close();
  EXPECT_FALSE((*browser)->alive());
  EXPECT_FALSE((*tab)->evaluate("1", false));
}

TEST(Cdp, LocalOnlyTabsNeverReachTheNetwork) {
  std::atomic<int> hits{0};
  httpserver::Server server([&](httpserver::Request&) {
    ++hits;
    return httpserver::Response::text(200, "x");
  });
  ASSERT_TRUE(server.start());
  testkit::TempDir dir;
  std::string page = dir.write("p.html", "<html><body><img src='" + server.base_url() + "/a.png'><script>fetch('" +
                                             server.base_url() + "/b').catch(()=>{});</script></body></html>");
  auto browser = Browser::launch(Headless());
  ASSERT_TRUE(browser) << browser.error().message();

  auto open = [&](bool local_only) {
    auto tab = (*browser)->new_tab();
    ASSERT_TRUE(tab);
    if (local_only) {
      ASSERT_TRUE((*tab)->allow_only_local());
    }
    ASSERT_TRUE((*tab)->navigate("file://" + page));
    EXPECT_EQ(*(*tab)->evaluate("new Promise(r=>setTimeout(()=>r('done'),300))", true), "done");
  };
  open(true);
  EXPECT_EQ(hits.load(), 0);
  open(false);  // the same page in an ordinary tab does reach the server
  EXPECT_GT(hits.load(), 0);
}

}  // namespace
}  // namespace corvanta::cdp
