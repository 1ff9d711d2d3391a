/*
 * Checks that a run context stored by With comes back unchanged, also through contexts derived
 * from it, and that From's ok depends on the stored value too: with an empty second field it is
 * returned but ok is false.
 */
#include "internal/canvasagent/runctx/runctx.h"

#include <gtest/gtest.h>

namespace corvanta::runctx {
namespace {

TEST(RunCtx, FromWithAndCanvasID) {
  EXPECT_FALSE(From(Context::background()).ok);
  EXPECT_EQ(From(Context::background()).rc, RunContext{});

  RunContext empty{"7:abc", "", 7, kModeExecute};
  auto f = From(With(Context::background(), empty));
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.rc, empty);

  RunContext rc{"7:abc", CanvasID(7), 7, kModeExecute};
  auto base = With(Context::background(), rc);
  auto derived = with_value(with_timeout(base, std::chrono::seconds(5)).ctx, "other", 1);
  auto g = From(derived);
  EXPECT_TRUE(g.ok);
  EXPECT_EQ(g.rc, rc);

  EXPECT_EQ(CanvasID(42), "canvas-42");
  EXPECT_EQ(CanvasID(0), "canvas-0");
}

}  // namespace
}  // namespace corvanta::runctx
