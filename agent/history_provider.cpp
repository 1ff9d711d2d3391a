/*
 * Keeps the messages of a conversation and puts them in front of each new request. The generic
 * provider builds the two steps of a run from callbacks: Invoking loads the history and marks it
 * with its source, and Invoked stores the new messages after a successful run. The in-memory
 * provider is this same class with callbacks that keep a list in the session under one key,
 * wrapped so that their lock table can be inspected. Both callbacks find the session in the run's
 * options and hold its lock while they work.
 */
#include "agent/history_provider.h"

#include <stdexcept>
#include <unordered_map>

#include "agent/internal/jsonx/jsonx.h"
#include "agent/internal/telemetry/telemetry.h"
#include "agent/provider_filters.h"
#include "base/utf8.h"

namespace agent {

namespace detail {

// An unset list is written as {} without the key, so it is read back as unset and not as an empty
// list.
Result<std::string> MarshalState(const inMemoryHistoryProviderState& s) {
  if (!s.Messages) return std::string("{}");
  corvanta::json::Writer w;
  w.begin_object();
  w.key("messages");
  message::WriteMessages(w, *s.Messages);
  w.end_object();
  if (w.error()) return corvanta::fail(*w.error());
  return w.take();
}

// Unknown keys are skipped and null unsets the list. Without a "messages" key, s stays as it was.
Result<void> UnmarshalState(std::string_view raw, inMemoryHistoryProviderState& s) {
  auto members = agent::internal::jsonx::ObjectMembers(raw);
  if (!members) return corvanta::fail(members.error());
  static constexpr std::string_view kFields[] = {"messages"};
  for (const auto& m : *members) {
    if (agent::internal::jsonx::MatchField(m.key, kFields, 1) != 0) continue;
    if (m.value == "null") {
      s.Messages.reset();
      continue;
    }
    // Read into a local list first, so that a failed read leaves s.Messages untouched.
    Messages list;
    if (auto r = message::ReadMessages(m.value, list); !r) return r;
    s.Messages = std::move(list);
  }
  return {};
}

// Drops the messages whose source is listed; null messages are kept. The filter owns types, since
// it outlives this call.
message::messagefilter::Filter notSourceTypes(std::vector<message::SourceType> types) {
  return [types = std::move(types)](const Context&, Messages messages) -> Result<Messages> {
    std::erase_if(messages, [&](const message::MessagePtr& m) {
      return m && std::find(types.begin(), types.end(), m->Source.Type) != types.end();
    });
    return messages;
  };
}

}  // namespace detail

namespace {

constexpr int kFeatureInMemoryHistory = 13;

class defaultHistoryProvider final : public HistoryProvider {
 public:
  explicit defaultHistoryProvider(HistoryProviderConfig c) : c_(std::move(c)) {}

  // History comes first, then the request's messages in their own order: 3 stored and 1 new give
  // 4. The source mark set here is what lets Invoked tell old messages from new ones.
  Result<Messages> Invoking(const Context& ctx, const InvokingContext& ic) override {
    detail::RequireSourceID(c_.SourceID);
    if (!c_.Provide) return ic.Messages;
    auto history = c_.Provide(ctx, ic);
    if (!history) return corvanta::fail(history.error());
    history = detail::Filtered(c_.ProvideOutputMessageFilter, nullptr, ctx, *history);
    if (!history) return corvanta::fail(history.error());
    if (history->empty()) return ic.Messages;
    Messages out;
    out.reserve(history->size() + ic.Messages.size());
    for (const auto& m : *history)
      out.push_back(message::WithSource(m, c_.SourceID, message::SourceTypeHistoryProvider));
    out.insert(out.end(), ic.Messages.begin(), ic.Messages.end());
    return out;
  }

  Result<void> Invoked(const Context& ctx, const InvokedContext& ic) override {
    detail::RequireSourceID(c_.SourceID);
    // A failed run stores nothing, so its request does not enter the history either.
    if (ic.Err || !c_.Store) return {};
    // Leaves out what Invoking added. Otherwise each run would store the old history again: 2
    // stored and 1 new request would become 5 messages instead of 3.
    static const auto kNotHistory = detail::notSourceTypes({message::SourceTypeHistoryProvider});
    auto request = detail::Filtered(c_.StoreInputRequestMessageFilter, kNotHistory, ctx, ic.RequestMessages);
    if (!request) return corvanta::fail(request.error());
    auto response = detail::Filtered(c_.StoreInputResponseMessageFilter, nullptr, ctx, ic.ResponseMessages);
    if (!response) return corvanta::fail(response.error());
    return c_.Store(ctx, InvokedContext{std::move(*request), std::move(*response), ic.Options, std::nullopt});
  }

  const HistoryProviderConfig& config() const { return c_; }

 private:
  HistoryProviderConfig c_;
};

// One mutex per live session, removed when the session is discarded, and one shared by
// every call without a session.
class historySessionLocks : public std::enable_shared_from_this<historySessionLocks> {
 public:
  // The caller shares ownership of the mutex, so it stays valid while held even if the session is
  // discarded and the entry erased.
  std::shared_ptr<std::mutex> forOptions(const Options& opts) {
    auto [session, ok] = GetOption<Session>(opts, WithSession);
    if (!ok || !session) return null_session_lock_;
    const void* key = session.Identity();
    {
      std::lock_guard lock(mu_);
      auto it = locks_.find(key);
      if (it != locks_.end()) return it->second;
    }
    // Another thread may have added the entry since the first lookup. emplace then returns that
    // one, so both share a mutex and only the inserting thread registers the discard callback.
    std::shared_ptr<std::mutex> mine;
    {
      std::lock_guard lock(mu_);
      auto [it, inserted] = locks_.emplace(key, std::make_shared<std::mutex>());
      if (!inserted) return it->second;
      // Kept so that OnDiscard is called after mu_ is released. Its callback locks mu_ too, and
      // would deadlock if it ran while this thread held it.
      mine = it->second;
    }
    // The entry goes with its session; the map itself may be gone by then.
    session.OnDiscard([weak = weak_from_this(), key] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu_);
        self->locks_.erase(key);
      }
    });
    return mine;
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return locks_.size();
  }

 private:
  std::mutex mu_;  // guards locks_
  std::unordered_map<const void*, std::shared_ptr<std::mutex>> locks_;
  std::shared_ptr<std::mutex> null_session_lock_ = std::make_shared<std::mutex>();
};

// The in-memory provider keeps its locks beside the generic provider.
class inMemoryHistoryProvider final : public HistoryProvider {
 public:
  inMemoryHistoryProvider(HistoryProviderPtr inner, std::shared_ptr<historySessionLocks> locks)
      : inner_(std::move(inner)), locks_(std::move(locks)) {}
  Result<void> Invoked(const Context& ctx, const InvokedContext& ic) override { return inner_->Invoked(ctx, ic); }
  Result<Messages> Invoking(const Context& ctx, const InvokingContext& ic) override {
    return inner_->Invoking(ctx, ic);
  }
  size_t lock_count() const { return locks_->size(); }

 private:
  HistoryProviderPtr inner_;
  std::shared_ptr<historySessionLocks> locks_;
};

// Call with the session's lock held: the lookup, init and Set have to be one step, or two first
// calls could both run init. The list is stored even when empty, so init is not run again for that
// key.
Result<Messages> getInMemoryHistoryProviderState(const Session& session, const std::string& key,
                                                 const std::function<Messages(const Session&)>& init) {
  detail::inMemoryHistoryProviderState state;
  auto found = session.Get(key, &state);
  if (!found) return corvanta::fail(found.error());
  if (*found) return state.Messages.value_or(Messages{});
  Messages list = init ? init(session) : Messages{};
  state.Messages = list;
  session.Set(key, state);
  return list;
}

}  // namespace

HistoryProviderPtr NewHistoryProvider(HistoryProviderConfig config) {
  detail::RequireSourceID(config.SourceID);
  return std::make_shared<defaultHistoryProvider>(std::move(config));
}

HistoryProviderPtr NewInMemoryHistoryProvider(InMemoryHistoryProviderConfig config) {
  auto locks = std::make_shared<historySessionLocks>();
  std::string source_id = config.SourceID.empty() ? "in-memory" : config.SourceID;
  // StateKey wins, then SourceID, then the default. SourceID "a" alone gives the key "a"; StateKey
  // "k" alone gives the key "k" with the source "in-memory". Providers with the same key share one
  // list per session.
  std::string key = !config.StateKey.empty()   ? config.StateKey
                    : !config.SourceID.empty() ? config.SourceID
                                               : "in-memory";
  detail::CheckKey(key);
  auto init = config.StateInitializer;
  HistoryProviderConfig c;
  c.SourceID = source_id;
  c.ProvideOutputMessageFilter = config.ProvideOutputMessageFilter;
  c.StoreInputRequestMessageFilter = config.StoreInputRequestMessageFilter;
  c.StoreInputResponseMessageFilter = config.StoreInputResponseMessageFilter;
  c.Provide = [locks, key, init](const Context&, const InvokingContext& ic) -> Result<Messages> {
    agent::internal::telemetry::MarkUsed(kFeatureInMemoryHistory);
    // Declared before the guard, so the mutex is still alive when the guard unlocks it.
    auto mu = locks->forOptions(ic.Options);
    std::lock_guard lock(*mu);
    auto [session, ok] = GetOption<Session>(ic.Options, WithSession);
    if (!ok || !session) return Messages{};
    auto list = getInMemoryHistoryProviderState(session, key, init);
    if (!list) return corvanta::fail(list.error());
    return std::move(*list);
  };
  c.Store = [locks, key, init](const Context&, const InvokedContext& ic) -> Result<void> {
    agent::internal::telemetry::MarkUsed(kFeatureInMemoryHistory);
    auto mu = locks->forOptions(ic.Options);
    std::lock_guard lock(*mu);
    auto [session, ok] = GetOption<Session>(ic.Options, WithSession);
    if (!ok || !session) return {};
    // The lock is held from this read to the Set below, so two runs on one session cannot lose
    // each other's messages.
    auto list = getInMemoryHistoryProviderState(session, key, init);
    if (!list) return corvanta::fail(list.error());
    list->insert(list->end(), ic.RequestMessages.begin(), ic.RequestMessages.end());
    list->insert(list->end(), ic.ResponseMessages.begin(), ic.ResponseMessages.end());
    session.Set(key, detail::inMemoryHistoryProviderState{std::move(*list)});
    return {};
  };
  return std::make_shared<inMemoryHistoryProvider>(NewHistoryProvider(std::move(c)), std::move(locks));
}

// Does not run a StateInitializer: a missing state is simply empty. A provider with its own
// StateKey or SourceID needs that key passed here.
Result<Messages> InMemoryHistory(const Session& session, std::string key) {
  if (!session) return corvanta::fail("session must not be nil");
  if (key.empty()) key = "in-memory";
  detail::inMemoryHistoryProviderState state;
  auto found = session.Get(key, &state);
  if (!found) return corvanta::fail(found.error());
  if (!*found || !state.Messages) return Messages{};
  return *state.Messages;
}

// Replaces the whole list. An empty list counts as existing state too, so a later run will not
// call the initializer.
Result<void> SetInMemoryHistory(const Session& session, std::string key, Messages messages) {
  if (!session) return corvanta::fail("session must not be nil");
  if (key.empty()) key = "in-memory";
  session.Set(key, detail::inMemoryHistoryProviderState{std::move(messages)});
  return {};
}

// Gives 0 for a null pointer or another kind of provider.
size_t detail::LockCount(const HistoryProviderPtr& p) {
  auto* m = dynamic_cast<inMemoryHistoryProvider*>(p.get());
  return m ? m->lock_count() : 0;
}

}  // namespace agent
