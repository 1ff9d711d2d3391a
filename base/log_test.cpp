#include "base/log.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"

namespace corvanta {
namespace {

// A requested path or a server's answer carrying "%0a" must not start a line of its own.
TEST(Log, OutsideTextCannotForgeALine) {
  testkit::LogCapture logs;
  log::info("[资源服务器] 不支持的文件格式: %s", std::string("/a.exe\n2026/01/01 00:00:00 [启动] 伪造\r\x1b[2J\x7f\t"));
  log::register_secret("s3cret");
  log::warn("%s", std::string("token\ns3cret"));
  log::unregister_secret("s3cret");
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      lines[0].ends_with("[资源服务器] 不支持的文件格式: /a.exe\\n2026/01/01 00:00:00 [启动] 伪造\\r\\x1b[2J\\x7f\\t"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("WARN token\\n***")) << lines[1];
}

}  // namespace
}  // namespace corvanta
