#include "base/allocator.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <thread>
#include <vector>

namespace corvanta {
namespace {

long page_faults_of_this_thread() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// What a call building a large answer allocates and drops: a tree of many small texts (a
// listing of thousands of records) and the answer's text.
void build_and_drop_an_answer() {
  std::vector<std::string> texts;
  for (int i = 0; i < 100'000; ++i) texts.emplace_back(100, char('a' + i % 26));
  std::string answer;
  for (const auto& t : texts) answer += t;
  ASSERT_EQ(answer.size(), 10'000'000u);
}

TEST(Allocator, AThreadThatBuildsALargeAnswerAgainTakesNoNewPagesFromTheSystem) {
  allocator::keep_freed_memory();
  long again = -1;
  std::thread([&] {
    build_and_drop_an_answer();
    const long before = page_faults_of_this_thread();
    build_and_drop_an_answer();
    again = page_faults_of_this_thread() - before;
  }).join();
  // Some 30 MB went through the thread's arena; handed back to the system after the first
  // answer, they came back as thousands of new pages.
  EXPECT_LT(again, 200);
}

}  // namespace
}  // namespace corvanta
