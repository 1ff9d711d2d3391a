/*
 * Follows contexts through their ways of ending: an explicit cancel, a passed deadline and a
 * cancel from another thread. The tests check which relatives, callbacks and blocked waits an end
 * reaches, and which it must leave alone, such as a parent or a detached context.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvanta {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = with_cancel(Context::background());
  auto child = with_value(parent, "k", std::string("v"));
  auto [grand, gcancel] = with_cancel(child);
  int calls = 0;
  auto cb = grand.on_done([&] { ++calls; });
  EXPECT_FALSE(grand.done());
  EXPECT_EQ(*grand.value_as<std::string>("k"), "v");
  cancel();
  // The second call must find the context already ended, which is why the callback count below
  // stays at 1.
  cancel();
  EXPECT_TRUE(grand.done());
  EXPECT_TRUE(grand.err()->is(ErrCanceled()));
  EXPECT_EQ(calls, 1);
  // A callback registered after the end runs at once.
  auto late = grand.on_done([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  // Cancelling a child leaves the parent alone.
  auto [p2, c2] = with_cancel(Context::background());
  auto [k2, kc2] = with_cancel(p2);
  kc2();
  EXPECT_TRUE(k2.done());
  EXPECT_FALSE(p2.done());
  c2();
}

TEST(Context, WithoutCancelKeepsTheValuesButOutlivesTheParent) {
  // The value sits above the timed context, so the lookup from the detached one has to pass
  // through a cancelled state to find it.
  auto [parent, cancel] = with_timeout(with_value(Context::background(), "k", std::string("v")), 1h);
  auto kept = without_cancel(parent);
  int calls = 0;
  auto cb = kept.on_done([&] { ++calls; });
  cancel();
  ASSERT_TRUE(parent.done());
  EXPECT_FALSE(kept.done());
  EXPECT_FALSE(kept.err());
  EXPECT_FALSE(kept.deadline());
  EXPECT_FALSE(kept.stop_token().stop_requested());
  EXPECT_EQ(*kept.value_as<std::string>("k"), "v");
  EXPECT_TRUE(kept.sleep_for(1ms));
  EXPECT_EQ(calls, 0);
  // Its children are cancelled by their own cancel only.
  auto [child, cancel_child] = with_cancel(kept);
  EXPECT_FALSE(child.done());
  cancel_child();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(kept.done());
}

TEST(Context, ARegistrationReplacedByAssignmentNoLongerRuns) {
  auto [ctx, cancel] = with_cancel(Context::background());
  int first = 0, second = 0;
  auto cb = ctx.on_done([&] { ++first; });
  cb = {};  // dropped: its function may refer to something already gone
  auto other = ctx.on_done([&] { ++second; });
  // The right side registers before the assignment drops the old callback, so both exist for a
  // moment. Only the new one may run: 10, where 11 would mean that both did.
  other = ctx.on_done([&] { second += 10; });
  cancel();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 10);
}

TEST(Context, DeadlineWakesSleepersPromptly) {
  auto [ctx, cancel] = with_timeout(Context::background(), 50ms);
  auto start = std::chrono::steady_clock::now();
  // The sleep should end after about 50 ms. The 2 s limit leaves room for a slow machine yet stays
  // far below the full 10 s.
  EXPECT_FALSE(ctx.sleep_for(10s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(ctx.err()->is(ErrDeadlineExceeded()));
  // A child cannot outlive its parent's deadline.
  auto [c, cc] = with_timeout(ctx, 1h);
  EXPECT_TRUE(c.done());
  cancel();
}

TEST(Context, CancelFromAnotherThreadWakesWait) {
  auto [ctx, cancel] = with_cancel(Context::background());
  std::mutex mu;
  std::condition_variable_any cv;
  std::jthread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  std::unique_lock lk(mu);
  // The predicate never holds, so only the stop request made by the cancelling thread can end this
  // wait.
  EXPECT_FALSE(ctx.wait(lk, cv, [] { return false; }));
  EXPECT_TRUE(ctx.done());
}

}  // namespace
}  // namespace corvanta
