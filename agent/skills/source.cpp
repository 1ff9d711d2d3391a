/*
 * Implements the sources that deliver skill lists: a fixed list, a checking wrapper, and wrappers
 * that join, cache, filter and de-duplicate. A call to Skills runs inward through the nested
 * wrappers and the list is reshaped on the way back; an inner error ends the call without a
 * partial list. Wrappers built on sourceLifetime refuse new calls once closing has begun and pass
 * Close on inward. Filtering and de-duplicating dereference each skill, so null entries must be
 * removed before them, as providerSource does.
 */
#include "agent/skills/source.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "agent/internal/telemetry/telemetry.h"
#include "base/gofmt.h"
#include "base/utf8.h"

namespace corvanta::skills {

namespace {

[[noreturn]] void programError(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

void note(const LogFn& log, log::Level l, std::string_view msg, const std::vector<log::Attr>& a) {
  if (log) log(l, msg, a);
}

std::vector<SourcePtr> checked(std::vector<SourcePtr> sources) {
  for (size_t i = 0; i < sources.size(); ++i)
    if (!sources[i]) programError(sprintf("skills: source %d is nil", i));
  return sources;
}

// Unicode simple lower case, letter by letter.
std::string lowerKey(const std::string& name) { return utf8::to_lower(name); }

}  // namespace

sourceLifetime::sourceLifetime(std::vector<SourcePtr> sources) : sources_(checked(std::move(sources))) {}

Result<void> sourceLifetime::checkOpen() const {
  if (closed_.load()) return fail("skills: source is closed");
  return {};
}

Result<void> sourceLifetime::Close() {
  std::call_once(once_, [this] {
    // Set before the sources are closed, so a call that starts meanwhile is refused; one already
    // past checkOpen is not waited for.
    closed_.store(true);
    std::vector<Error> errs;
    for (size_t i = 0; i < sources_.size(); ++i) {
      if (!sources_[i]->Closable()) continue;
      // A failure is collected rather than returned, so the sources after it are still closed.
      if (auto r = sources_[i]->Close(); !r) errs.push_back(errorf("close skills source %d: %w", i, r.error()));
    }
    if (!errs.empty()) err_ = errs.size() == 1 ? errs[0] : Error::join(errs);
  });
  // call_once returns only when the closing has finished, so err_ can be read here without a lock.
  if (err_) return fail(*err_);
  return {};
}

skillSliceSource::skillSliceSource(SkillList skills) : skills_(std::move(skills)) {
  for (size_t i = 0; i < skills_.size(); ++i) {
    if (!skills_[i]) programError(sprintf("skill %d is nil", i));
    // An invalid record in a fixed list aborts the program at construction, whereas providerSource
    // logs and drops one at each call.
    if (auto r = skills_[i]->Validate(); !r)
      programError(sprintf("skill %d has invalid frontmatter: %v", i, r.error().message()));
  }
}

Result<SkillList> skillSliceSource::Skills(const Context&, const SourceContext&) {
  ::agent::internal::telemetry::MarkUsed(16);
  return skills_;
}

Result<SkillList> providerSource::Skills(const Context& ctx, const SourceContext& sc) {
  auto got = source_->Skills(ctx, sc);
  if (!got) return fail(got.error());
  SkillList kept;
  for (size_t i = 0; i < got->size(); ++i) {
    const auto& s = (*got)[i];
    if (!s) {
      note(log_, log::Level::Warn, "Skipping nil skill returned by source",
           {{"sourceIndex", index_}, {"skillIndex", i}});
      continue;
    }
    if (auto r = s->Validate(); !r) {
      note(log_, log::Level::Warn, "Skipping skill with invalid frontmatter",
           {{"sourceIndex", index_}, {"skillIndex", i}, {"error", r.error().message()}});
      continue;
    }
    kept.push_back(s);
  }
  return kept;
}

Result<void> providerSource::Close() {
  if (owns_ && source_->Closable()) return source_->Close();
  return {};
}

AggregatingSource::AggregatingSource(std::vector<SourcePtr> sources) : sourceLifetime(std::move(sources)) {}

Result<SkillList> AggregatingSource::Skills(const Context& ctx, const SourceContext& sc) {
  if (auto r = checkOpen(); !r) return fail(r.error());
  SkillList all;
  for (const auto& s : sources_) {
    // Tested before each source, so an ended context stops the walk between two sources and the
    // skills gathered so far are dropped.
    if (ctx.done()) return fail(*ctx.err());
    auto got = s->Skills(ctx, sc);
    if (!got) return fail(got.error());
    all.insert(all.end(), got->begin(), got->end());
  }
  return all;
}

CachingSource::CachingSource(SourcePtr source, CachingSourceConfig config)
    : sourceLifetime({std::move(source)}), config_(std::move(config)) {}

Result<SkillList> CachingSource::Skills(const Context& ctx, const SourceContext& sc) {
  if (auto r = checkOpen(); !r) return fail(r.error());
  std::string key;
  // The prefix keeps an empty key from the selector apart from no key at all: the first is stored
  // under "key:", the second shares the unprefixed entry used without a selector.
  if (config_.CacheIsolationKeySelector)
    if (auto k = config_.CacheIsolationKeySelector(ctx, sc)) key = "key:" + *k;
  std::unique_lock lock(mu_);
  // After a wait the loop judges the entry afresh: a successful load is normally returned as
  // fresh, while after a failed one the first waiter to get the lock leaves the loop and loads
  // itself.
  while (true) {
    Entry& e = entries_[key];
    // Without an interval a loaded entry does not expire; with 0ns it is stale at once, as the
    // elapsed time is never below zero.
    bool fresh = e.loaded && (!config_.RefreshInterval ||
                              std::chrono::steady_clock::now() - e.refreshed < *config_.RefreshInterval);
    if (fresh) return e.skills;
    if (ctx.done()) return fail(*ctx.err());
    if (!e.loading) break;
    // Another caller loads this key: wait for it or for our own context.
    if (!ctx.wait(lock, done_, [&] { return !entries_[key].loading; })) return fail(*ctx.err());
  }
  // Marked while the lock is still held, so a second caller for this key waits instead of loading
  // too.
  entries_[key].loading = true;
  lock.unlock();
  // Clears loading and wakes the waiters in its destructor, so this happens even if the source
  // throws; otherwise the key would stay blocked. got is null until the source has returned, and a
  // failed refresh leaves the old list and its old time in place.
  struct Release {
    CachingSource* self;
    const std::string& key;
    Result<SkillList>* got = nullptr;
    ~Release() {
      std::lock_guard l(self->mu_);
      Entry& e = self->entries_[key];
      if (got && *got) {
        e.skills = **got;
        e.loaded = true;
        e.refreshed = std::chrono::steady_clock::now();
      }
      e.loading = false;
      self->done_.notify_all();
    }
  };
  Result<SkillList> got = fail("skills: load did not finish");
  {
    // The inner block ends the release before the return. In the outer scope, the destructor would
    // run after got had been handed to the caller and could copy a moved-from list into the entry.
    Release release{this, key};
    got = sources_[0]->Skills(ctx, sc);
    release.got = &got;
  }
  return got;
}

FilteringSource::FilteringSource(SourcePtr source, Filter filter, LogFn log)
    : sourceLifetime({std::move(source)}), filter_(std::move(filter)), log_(std::move(log)) {
  if (!filter_) programError("skills: filter is nil");
}

Result<SkillList> FilteringSource::Skills(const Context& ctx, const SourceContext& sc) {
  if (auto r = checkOpen(); !r) return fail(r.error());
  auto got = sources_[0]->Skills(ctx, sc);
  if (!got) return fail(got.error());
  SkillList kept;
  for (const auto& s : *got) {
    if (filter_(ctx, *s, sc)) {
      kept.push_back(s);
    } else {
      note(log_, log::Level::Debug, "Skill excluded by filter predicate", {{"skillName", s->Name}});
    }
  }
  return kept;
}

DeduplicatingSource::DeduplicatingSource(SourcePtr source, LogFn log)
    : sourceLifetime({std::move(source)}), log_(std::move(log)) {}

Result<SkillList> DeduplicatingSource::Skills(const Context& ctx, const SourceContext& sc) {
  if (auto r = checkOpen(); !r) return fail(r.error());
  auto got = sources_[0]->Skills(ctx, sc);
  if (!got) return fail(got.error());
  std::set<std::string> seen;
  SkillList kept;
  for (const auto& s : *got) {
    // The insertion succeeds only for the first use of a lower-cased name, so PDF followed by pdf
    // keeps PDF, and the order of the kept skills is unchanged.
    if (seen.insert(lowerKey(s->Name)).second) {
      kept.push_back(s);
    } else {
      note(log_, log::Level::Warn, "Duplicate skill name: subsequent skill skipped in favor of first occurrence",
           {{"skillName", s->Name}});
    }
  }
  return kept;
}

std::shared_ptr<AggregatingSource> NewAggregatingSource(std::vector<SourcePtr> sources) {
  return std::make_shared<AggregatingSource>(std::move(sources));
}

std::shared_ptr<CachingSource> NewCachingSource(SourcePtr source, CachingSourceConfig config) {
  return std::make_shared<CachingSource>(std::move(source), std::move(config));
}

std::shared_ptr<FilteringSource> NewFilteringSource(SourcePtr source, FilteringSource::Filter filter, LogFn log) {
  return std::make_shared<FilteringSource>(std::move(source), std::move(filter), std::move(log));
}

std::shared_ptr<DeduplicatingSource> NewDeduplicatingSource(SourcePtr source, LogFn log) {
  return std::make_shared<DeduplicatingSource>(std::move(source), std::move(log));
}

}  // namespace corvanta::skills
