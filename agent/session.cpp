/*
 * Keeps the state that all handles of a session share, and converts it to and from JSON. The
 * core's lock guards the map and the service id, while each value has a lock of its own for its
 * contents. UnmarshalJSON stores values as undecoded text, Get decodes one when its type is first
 * known, and MarshalJSON prefers the stored text over encoding again.
 */
#include "agent/session.h"

#include "agent/internal/jsonx/jsonx.h"
#include "base/utf8.h"

namespace agent {
namespace detail {

SessionCore::~SessionCore() {
  // Runs in order of registration, while the values still exist. No lock is needed because no
  // handle is left. The functions must not throw: an exception leaving a destructor ends the
  // program.
  for (auto& fn : cleanups) fn();
}

void CheckKey(std::string_view key) {
  // Trimming serves only this test; the key is stored as given, so " a" and "a" are different
  // keys.
  if (corvanta::utf8::trim_space(key).empty()) throw std::logic_error("session state key cannot be blank");
}

std::shared_ptr<StateValue> Lookup(const std::shared_ptr<SessionCore>& core, std::string_view key) {
  std::shared_lock lock(core->mu);
  auto it = core->values.find(std::string(key));
  // The shared pointer keeps the value alive after the lock is released, even if another thread
  // replaces or deletes the entry.
  return it == core->values.end() ? nullptr : it->second;
}

void Store(const std::shared_ptr<SessionCore>& core, std::string_view key, std::shared_ptr<StateValue> value) {
  std::unique_lock lock(core->mu);
  // Swaps the pointer instead of changing the old value, so a reader that already looked it up
  // finishes undisturbed.
  core->values[std::string(key)] = std::move(value);
}

}  // namespace detail

Session Session::Make() {
  Session s;
  s.core_ = std::make_shared<detail::SessionCore>();
  return s;
}

bool Session::Delete(std::string_view key) const {
  detail::CheckKey(key);
  if (!core_) return false;
  std::unique_lock lock(core_->mu);
  return core_->values.erase(std::string(key)) > 0;
}

size_t Session::Count() const {
  if (!core_) return 0;
  std::shared_lock lock(core_->mu);
  return core_->values.size();
}

std::string Session::ServiceID() const {
  if (!core_) return {};
  std::shared_lock lock(core_->mu);
  return core_->service_id;
}

void Session::SetServiceID(std::string id) const {
  if (!core_) return;
  std::unique_lock lock(core_->mu);
  core_->service_id = std::move(id);
}

void Session::OnDiscard(std::function<void()> fn) const {
  if (!core_) return fn();
  std::lock_guard lock(core_->cleanup_mu);
  core_->cleanups.push_back(std::move(fn));
}

Result<std::string> Session::MarshalJSON() const {
  std::map<std::string, std::shared_ptr<detail::StateValue>> values;  // sorted keys
  std::string service_id;
  if (core_) {
    // Only pointers are copied under the lock, so encoding below does not hold up other users of
    // the session.
    std::shared_lock lock(core_->mu);
    values.insert(core_->values.begin(), core_->values.end());
    service_id = core_->service_id;
  }
  corvanta::json::Writer w;
  w.begin_object();
  w.key("State");
  w.begin_object();
  for (const auto& [k, v] : values) {
    std::optional<std::string> raw;
    std::shared_ptr<void> cached;
    std::function<Result<std::string>(const void*)> encode;
    {
      std::lock_guard lock(v->mu);
      raw = v->raw;
      cached = v->cached;
      encode = v->encode;
    }
    w.key(k);
    // The text wins even after Get has cached a decoded value, so a value that was only read is
    // written back unchanged. Set stores a new value without text, which is then encoded.
    if (raw) {
      w.raw(*raw);
    } else if (encode) {
      auto text = encode(cached.get());
      if (!text) return corvanta::fail(text.error());
      w.raw(*text);
    } else {
      w.null();
    }
  }
  w.end_object();
  w.key("ServiceID");
  w.string(service_id);
  w.end_object();
  if (w.error()) return corvanta::fail(*w.error());
  return w.take();
}

Result<void> Session::UnmarshalJSON(std::string_view text) const {
  if (!agent::internal::jsonx::Valid(text)) {
    // Parsed again only to obtain a precise error; the general one covers a text that this parser
    // accepts.
    auto v = corvanta::json::parse(text);
    return corvanta::fail(v ? Error("invalid JSON") : v.error());
  }
  auto members = agent::internal::jsonx::ObjectMembers(text);
  if (!members) return corvanta::fail(members.error());
  static constexpr std::string_view kFields[] = {"State", "ServiceID"};
  // Everything is gathered in locals first, so an error on the way leaves the session as it was.
  std::unordered_map<std::string, std::shared_ptr<detail::StateValue>> values;
  std::string service_id;
  for (const auto& m : *members) {
    int idx = agent::internal::jsonx::MatchField(m.key, kFields, 2);
    if (idx == 0) {
      auto state = agent::internal::jsonx::ObjectMembers(m.value);
      if (!state) return corvanta::fail(state.error());
      for (const auto& s : *state) {
        auto v = std::make_shared<detail::StateValue>();
        // Kept as text because the type is not known until a Get asks for one.
        v->raw = std::string(s.value);
        values[s.key] = std::move(v);
      }
    } else if (idx == 1) {
      auto v = corvanta::json::parse(m.value);
      if (!v) return corvanta::fail(v.error());
      if (!v->is_null() && !v->is_string())
        return corvanta::fail(agent::internal::jsonx::TypeError(m.value, "a string"));
      service_id = v->as_string();
    }
  }
  // Tested only now, so a malformed text is an error even without a session.
  if (!core_) return {};
  std::unique_lock lock(core_->mu);
  // Both parts change under one lock. A text without ServiceID empties the id.
  core_->service_id = std::move(service_id);
  core_->values = std::move(values);
  return {};
}

}  // namespace agent
