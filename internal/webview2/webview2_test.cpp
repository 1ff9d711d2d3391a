/*
 * Runs the check on the machine's own web view, which must be installed for the first test to
 * pass, and on a made-up runtime that lacks two helpers.
 */
#include "internal/webview2/webview2.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace corvanta;

TEST(WebView2, InstalledOnThisMachine) {
  EXPECT_TRUE(webview2::IsInstalled());
  int reported = 0;
  // The installer path is ignored, so the named file need not exist.
  EXPECT_TRUE(webview2::CheckAndInstall("runtimes/install/MicrosoftEdgeWebview2Setup.exe",
                                        [&](const std::string&, const std::string&) { ++reported; }));
  EXPECT_EQ(reported, 0);
}

TEST(WebView2, MissingHelpersAreReportedWithThePackage) {
  os::WebViewRuntime rt;
  rt.helper_dir = "/nowhere/webkit2gtk-4.1";
  rt.missing = {"/nowhere/webkit2gtk-4.1/WebKitWebProcess", "/nowhere/webkit2gtk-4.1/WebKitNetworkProcess"};
  rt.package = "libwebkit2gtk-4.1-0";
  std::vector<std::pair<std::string, std::string>> reports;
  EXPECT_FALSE(
      webview2::CheckRuntime(rt, [&](const std::string& t, const std::string& m) { reports.emplace_back(t, m); }));
  // Two missing files still give a single report, with both paths joined in its message.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, "缺少运行组件");
  EXPECT_EQ(reports[0].second,
            "请先安装网页视图运行组件：软件包 libwebkit2gtk-4.1-0（例如 sudo apt install "
            "libwebkit2gtk-4.1-0），然后重新启动。\n"
            "缺少文件：\n/nowhere/webkit2gtk-4.1/WebKitWebProcess\n/nowhere/webkit2gtk-4.1/WebKitNetworkProcess");
  // No reporter: still refused.
  EXPECT_FALSE(webview2::CheckRuntime(rt, nullptr));
}
