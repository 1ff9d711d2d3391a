#include "base/guard.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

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

// Symbolising gives up rather than fail or stall: without time for it, and when the debug
// information cannot be read for lack of memory, the stack is raw frames with their module.
TEST(Guard, StacksFallBackToRawFramesWithoutTimeOrMemory) {
  guard::set_symbolise_budget(std::chrono::milliseconds(0));
  std::string raw = current_stack();
  guard::set_symbolise_budget(std::chrono::seconds(3));
  EXPECT_EQ(raw.rfind("#0 0x", 0), 0u) << raw;
  EXPECT_NE(raw.find("(base_test+0x"), std::string::npos) << raw;

  // With room for little more than what is mapped now, reading debug information fails
  // somewhere along the way, differently for each margin; the process goes on every time.
  for (long margin_mib : {1, 2, 4, 8, 16, 32}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      long pages = 0;
      if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
        std::fclose(f);
      }
      rlimit rl{};
      rl.rlim_cur = rl.rlim_max = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + rlim_t(margin_mib << 20);
      if (pages == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(2);
      std::string stack = current_stack();
      ::_exit(stack.rfind("#0 0x", 0) == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << margin_mib << " MiB: " << status;
  }
}

}  // namespace
}  // namespace corvanta
