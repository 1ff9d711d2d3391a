#include <gtest/gtest.h>

#include "internal/wsclient/client.h"

namespace corvanta::wsclient {
namespace {

TEST(WsClientBackoff, DoublesUpToTheCapWithinTenPercentJitter) {
  using namespace std::chrono_literals;
  // From the exact first delay of 1 s, each step starts from the previous jittered value.
  Duration d = 1s;
  for (int step = 0; step < 8; ++step) {
    auto b = std::min<Duration>(30s, 2 * d);
    Duration next = detail::nextBackoff(d, 30s);
    EXPECT_GE(next, b - b / 10) << step;
    EXPECT_LE(next, b + b / 10) << step;
    d = next;
  }
  EXPECT_GE(d, 27s);  // capped: about 30 s, never much more
  EXPECT_LE(d, 33s);
}

}  // namespace
}  // namespace corvanta::wsclient
