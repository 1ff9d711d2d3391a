/*
 * Tests the source wrappers in combination: checking, joining and de-duplicating in one chain,
 * caching under concurrent calls, and closing through nested wrappers. FakeSource sits at the
 * inner end and counts its calls, which is how the caching test tells a cached answer from a
 * loaded one. That test orders its threads by sleeps, and its counts build on one another from
 * step to step.
 */
#include "agent/skills/source.h"

#include <gtest/gtest.h>

#include <thread>

namespace corvanta::skills {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const Skill> skill(const std::string& name, const std::string& desc = "d") {
  auto s = std::make_shared<Skill>();
  s->Name = name;
  s->Description = desc;
  return s;
}

// A source that answers from a function and counts its calls; closable with a chosen result.
struct FakeSource : Source {
  std::function<Result<SkillList>()> answer;
  std::atomic<int> calls{0};
  std::optional<std::string> close_error;
  bool closable = false;
  Result<SkillList> Skills(const Context&, const SourceContext&) override {
    ++calls;
    return answer();
  }
  bool Closable() const override { return closable; }
  Result<void> Close() override {
    if (close_error) return fail(*close_error);
    return {};
  }
};

std::shared_ptr<FakeSource> fixed(SkillList list) {
  auto f = std::make_shared<FakeSource>();
  f->answer = [list] { return list; };
  return f;
}

std::vector<std::string> names(const Result<SkillList>& r) {
  std::vector<std::string> out;
  if (r)
    for (const auto& s : *r) out.push_back(s->Name);
  return out;
}

struct Logged {
  std::vector<std::string> lines;
  // The returned function captures this, so the Logged object must stay where it is and outlive
  // the calls of the sources that hold the function.
  LogFn fn() {
    return [this](log::Level, std::string_view m, const std::vector<log::Attr>& a) {
      std::string line(m);
      for (const auto& x : a) line += " " + x.key + "=" + x.value;
      lines.push_back(line);
    };
  }
};

TEST(SkillsPipeline, CheckingAggregatingAndDeduplicating) {
  Logged logged;
  auto checked = std::make_shared<providerSource>(fixed({skill("a"), skill("b", " "), nullptr, skill("PDF")}), 0,
                                                  logged.fn(), false);
  auto second = std::make_shared<providerSource>(fixed({skill("pdf"), skill("c")}), 1, logged.fn(), false);
  auto agg = NewAggregatingSource({checked, second});
  auto dedup = NewDeduplicatingSource(agg, logged.fn());
  // b drops out for its blank description, the null entry is skipped, and pdf yields to the
  // earlier PDF because names are compared in lower case.
  EXPECT_EQ(names(dedup->Skills({}, {})), (std::vector<std::string>{"a", "PDF", "c"}));
  EXPECT_EQ(
      logged.lines,
      (std::vector<std::string>{
          "Skipping skill with invalid frontmatter sourceIndex=0 skillIndex=1 error=skill description is required",
          "Skipping nil skill returned by source sourceIndex=0 skillIndex=2",
          "Duplicate skill name: subsequent skill skipped in favor of first occurrence skillName=pdf"}));
  // Without the de-duplicating step both PDF and pdf come through. This call logs the skipped
  // entries again, so the lines have to be compared before it.
  EXPECT_EQ(names(agg->Skills({}, {})), (std::vector<std::string>{"a", "PDF", "pdf", "c"}));

  auto failing = std::make_shared<FakeSource>();
  failing->answer = []() -> Result<SkillList> { return fail("second failed"); };
  AggregatingSource broken({fixed({skill("a")}), failing});
  EXPECT_EQ(broken.Skills({}, {}).error().message(), "second failed");

  auto none = NewFilteringSource(
      fixed({skill("a"), skill("b")}), [](auto&&...) { return false; }, logged.fn());
  // Rejecting every skill is still a success with an empty list, not an error.
  EXPECT_TRUE(none->Skills({}, {})->empty());
  // No logger discards what the wrappers would log.
  auto quiet = NewDeduplicatingSource(fixed({skill("a"), skill("A")}), nullptr);
  EXPECT_EQ(names(quiet->Skills({}, {})), std::vector<std::string>{"a"});
}

TEST(SkillsPipeline, CacheLoadsOncePerKeyAndRetriesAfterFailure) {
  auto inner = std::make_shared<FakeSource>();
  std::atomic<int> fail_first{1};
  inner->answer = [&]() -> Result<SkillList> {
    // The delay keeps the first load running when the second caller arrives 20ms later, so that
    // caller has to wait.
    std::this_thread::sleep_for(100ms);
    // The counter starts at 1: the first call sees 1 and fails, later calls see 0 or less and
    // succeed.
    if (fail_first-- > 0) return fail("flaky");
    return SkillList{skill("a")};
  };
  CachingSource cache(inner, {});
  std::vector<Result<SkillList>> got(2, fail("unset"));
  {
    // Both jthreads join at the end of this block, so the results and the count are read only
    // after the two callers are done.
    std::jthread t1([&] { got[0] = cache.Skills({}, {}); });
    std::this_thread::sleep_for(20ms);
    std::jthread t2([&] { got[1] = cache.Skills({}, {}); });
  }
  // One caller got the failure, the waiter then loaded again itself.
  EXPECT_EQ(inner->calls.load(), 2);
  EXPECT_NE(static_cast<bool>(got[0]), static_cast<bool>(got[1]));
  EXPECT_EQ(names(cache.Skills({}, {})), std::vector<std::string>{"a"});
  EXPECT_EQ(inner->calls.load(), 2);

  // A waiter whose context ends returns at once; the load still fills the entry.
  CachingSource slow(inner, {.CacheIsolationKeySelector = [](auto&&...) { return std::optional<std::string>(""); }});
  std::jthread loader([&] { (void)slow.Skills({}, {}); });
  std::this_thread::sleep_for(20ms);
  // The timeout starts about 20ms into a 100ms load and ends about 10ms later, while the load is
  // still running.
  auto short_ctx = with_timeout(Context::background(), 10ms);
  EXPECT_TRUE(slow.Skills(short_ctx.ctx, {}).error().is(*short_ctx.ctx.err()));
  loader.join();
  EXPECT_EQ(names(slow.Skills({}, {})), std::vector<std::string>{"a"});
  // The loader made the third call; the waiter that timed out made none, and the last request came
  // from the cache.
  EXPECT_EQ(inner->calls.load(), 3);

  CachingSource always(inner, {.RefreshInterval = 0ns});
  (void)always.Skills({}, {});
  (void)always.Skills({}, {});
  // With a zero interval the entry is stale at once, so both requests load: 3 + 2 = 5.
  EXPECT_EQ(inner->calls.load(), 5);
}

TEST(SkillsPipeline, ClosingOnceAndJoinedErrors) {
  auto a = fixed({});
  a->closable = true;
  a->close_error = "A";
  auto b = fixed({});
  b->closable = true;
  b->close_error = "B";
  auto agg = NewAggregatingSource({a, b});
  auto cache = NewCachingSource(agg, CachingSourceConfig{});
  ASSERT_TRUE(cache->Skills({}, {}));
  auto outer = NewDeduplicatingSource(cache, nullptr);
  auto first = outer->Close();
  ASSERT_FALSE(first);
  const std::string p = "close skills source 0: ";
  // Each wrapper adds its prefix on the way out: agg, cache and outer each name their source 0,
  // which puts three prefixes before A. B was joined inside agg, so its line has only the prefix
  // agg gave it, with index 1.
  EXPECT_EQ(first.error().message(), p + p + p + "A\nclose skills source 1: B");
  EXPECT_EQ(outer->Close().error().message(), first.error().message());
  // Closing outer also closed cache, which now refuses although it still holds a loaded list.
  EXPECT_EQ(cache->Skills({}, {}).error().message(), "skills: source is closed");

  // A provider source closes its source only when it owns it.
  auto owned = fixed({});
  owned->closable = true;
  owned->close_error = "owned";
  EXPECT_TRUE(providerSource(owned, 0, nullptr, false).Close());
  EXPECT_EQ(providerSource(owned, 0, nullptr, true).Close().error().message(), "owned");
}

}  // namespace
}  // namespace corvanta::skills
