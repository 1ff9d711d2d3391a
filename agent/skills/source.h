// Skill sources and the pipeline around them: checking, aggregating, caching (one load per
// key at a time), filtering and de-duplicating wrappers, each closable once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/skills/fsskills/frontmatter.h"
#include "agent/skills/skill.h"

namespace corvanta::skills {

using SkillList = std::vector<std::shared_ptr<const Skill>>;
using fsskills::LogFn;

// A source may be asked from several threads at once: Skills and Close may be called from
// any thread. The wrappers below call their sources on the caller's thread.
class Source {
 public:
  virtual ~Source() = default;
  virtual Result<SkillList> Skills(const Context& ctx, const SourceContext& sc) = 0;
  // Whether this source offers Close.
  virtual bool Closable() const { return false; }
  virtual Result<void> Close() { return {}; }
};
using SourcePtr = std::shared_ptr<Source>;

// The closing state shared by the public wrappers. Close closes the sources once; a
// concurrent second call waits for the first and returns its outcome.
class sourceLifetime : public Source {
 public:
  explicit sourceLifetime(std::vector<SourcePtr> sources);
  bool Closable() const override { return true; }
  Result<void> Close() override;

 protected:
  Result<void> checkOpen() const;
  std::vector<SourcePtr> sources_;

 private:
  std::once_flag once_;  // runs the closing once; err_ is written only inside it
  std::optional<Error> err_;
  std::atomic<bool> closed_{false};
};

class skillSliceSource : public Source {
 public:
  explicit skillSliceSource(SkillList skills);
  Result<SkillList> Skills(const Context& ctx, const SourceContext& sc) override;

 private:
  SkillList skills_;
};

class providerSource : public Source {
 public:
  providerSource(SourcePtr source, int index, LogFn log, bool owns)
      : source_(std::move(source)), index_(index), log_(std::move(log)), owns_(owns) {}
  Result<SkillList> Skills(const Context& ctx, const SourceContext& sc) override;
  bool Closable() const override { return true; }
  Result<void> Close() override;

 private:
  SourcePtr source_;
  int index_;
  LogFn log_;
  bool owns_;
};

class AggregatingSource : public sourceLifetime {
 public:
  explicit AggregatingSource(std::vector<SourcePtr> sources);
  Result<SkillList> Skills(const Context& ctx, const SourceContext& sc) override;
};

struct CachingSourceConfig {
  std::function<std::optional<std::string>(const Context&, const SourceContext&)> CacheIsolationKeySelector{};
  std::optional<std::chrono::nanoseconds> RefreshInterval{};
};

// Skills blocks while it loads its key (the source is asked outside the lock) and while
// another caller loads the same key, until that load ends or the caller's context does; a
// cached answer returns at once.
class CachingSource : public sourceLifetime {
 public:
  CachingSource(SourcePtr source, CachingSourceConfig config);
  Result<SkillList> Skills(const Context& ctx, const SourceContext& sc) override;

 private:
  struct Entry {
    SkillList skills;
    bool loaded = false;
    std::chrono::steady_clock::time_point refreshed;
    bool loading = false;
  };
  CachingSourceConfig config_;
  std::mutex mu_;                     // guards entries_
  std::condition_variable_any done_;  // signalled when a load ends
  std::map<std::string, Entry> entries_;
};

class FilteringSource : public sourceLifetime {
 public:
  using Filter = std::function<bool(const Context&, const Skill&, const SourceContext&)>;
  FilteringSource(SourcePtr source, Filter filter, LogFn log);
  Result<SkillList> Skills(const Context& ctx, const SourceContext& sc) override;

 private:
  Filter filter_;
  LogFn log_;
};

class DeduplicatingSource : public sourceLifetime {
 public:
  DeduplicatingSource(SourcePtr source, LogFn log);
  Result<SkillList> Skills(const Context& ctx, const SourceContext& sc) override;

 private:
  LogFn log_;
};

// The public constructors of the four wrappers; each checks its inner sources (a missing one
// stops the program, as it is a programming error).
std::shared_ptr<AggregatingSource> NewAggregatingSource(std::vector<SourcePtr> sources);
// A given refresh interval is copied.
std::shared_ptr<CachingSource> NewCachingSource(SourcePtr source, CachingSourceConfig config);
// No filter stops the program; no logger discards every record.
std::shared_ptr<FilteringSource> NewFilteringSource(SourcePtr source, FilteringSource::Filter filter, LogFn log);
std::shared_ptr<DeduplicatingSource> NewDeduplicatingSource(SourcePtr source, LogFn log);

}  // namespace corvanta::skills
