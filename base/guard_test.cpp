#include "base/guard.h"

#include <mutex>

#include <gtest/gtest.h>

namespace corvanta {
namespace {

std::mutex g_mu;
std::vector<std::tuple<std::string, std::string, std::string>> g_records;

void capture(std::string_view tag, std::string_view value, std::string_view stack) {
  std::lock_guard lk(g_mu);
  g_records.emplace_back(tag, value, stack);
}

[[gnu::noinline]] void deep_fault_site() { throw std::runtime_error("index out of range"); }

TEST(Guard, EscapingExceptionBecomesOneRecordWithThrowSiteStack) {
  guard::set_handler(&capture);
  {
    auto t = guard::thread("test.worker", [] { deep_fault_site(); });
  }
  guard::run("test.inline", [] { throw 42; });
  guard::set_handler(nullptr);
  std::lock_guard lk(g_mu);
  ASSERT_EQ(g_records.size(), 2u);
  EXPECT_EQ(std::get<0>(g_records[0]), "test.worker");
  EXPECT_EQ(std::get<1>(g_records[0]), "index out of range");
  EXPECT_NE(std::get<2>(g_records[0]).find("deep_fault_site"), std::string::npos) << std::get<2>(g_records[0]);
  EXPECT_EQ(std::get<1>(g_records[1]), "42");
}

}  // namespace
}  // namespace corvanta
