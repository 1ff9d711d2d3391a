// Sessions: the per-conversation state of the framework, the conversation id a model
// service keeps (the service id) and named values that framework parts keep between turns.
// A Session is a handle: copies share the state; a default-made one is "no session", on
// which reads find nothing and writes do nothing. Safe to use from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "base/error.h"
#include "base/json.h"

namespace agent {

using corvanta::Error;
using corvanta::Result;

namespace detail {

// One named value: the JSON text it was read from, the live value, or both.
struct StateValue {
  std::mutex mu;  // guards raw, cached, cached_type, encode
  std::optional<std::string> raw;
  std::shared_ptr<void> cached;
  std::optional<std::type_index> cached_type;
  std::function<Result<std::string>(const void*)> encode;  // JSON of `cached`
};

struct SessionCore {
  std::shared_mutex mu;  // guards service_id, values
  std::string service_id;
  std::unordered_map<std::string, std::shared_ptr<StateValue>> values;

  std::mutex cleanup_mu;  // guards cleanups
  std::vector<std::function<void()>> cleanups;
  ~SessionCore();
};

void CheckKey(std::string_view key);
std::shared_ptr<StateValue> Lookup(const std::shared_ptr<SessionCore>& core, std::string_view key);
void Store(const std::shared_ptr<SessionCore>& core, std::string_view key, std::shared_ptr<StateValue> value);

// A type's JSON form in session state: its own MarshalState/UnmarshalState (found by ADL)
// or the base library's JSON.
template <class T>
Result<std::string> EncodeState(const T& v) {
  if constexpr (requires { MarshalState(v); }) {
    return MarshalState(v);
  } else {
    return corvanta::json::marshal(v);
  }
}
template <class T>
Result<void> DecodeState(std::string_view raw, T& v) {
  if constexpr (requires { UnmarshalState(raw, v); }) {
    return UnmarshalState(raw, v);
  } else {
    return corvanta::json::unmarshal(raw, v);
  }
}

}  // namespace detail

// Every method may be called from any thread and returns at once (Get may decode a stored
// JSON text first); OnDiscard's functions run on the thread that drops the last handle.
// Each call is atomic, but a Get followed by a Set is not: a caller that reads and writes a
// value back keeps a lock of its own around both.
class Session {
 public:
  Session() = default;  // no session
  // A new session with empty state.
  static Session Make();

  explicit operator bool() const { return core_ != nullptr; }
  bool operator==(const Session& o) const { return core_ == o.core_; }

  // Reads the value under `key` into *out when it was stored as a T (or decodes as one from
  // JSON). Found: true. Not found, another type or undecodable JSON: false. A blank key
  // ends the program; a null `out` is the error "out must be a non-nil pointer".
  template <class T>
  Result<bool> Get(std::string_view key, T* out) const;
  // Stores a value under `key`, replacing any earlier one. No session: nothing happens.
  template <class T>
  void Set(std::string_view key, T value) const;
  bool Delete(std::string_view key) const;
  size_t Count() const;
  std::string ServiceID() const;
  void SetServiceID(std::string id) const;

  // {"State":{...},"ServiceID":"..."}; values read from JSON are written as they were read.
  Result<std::string> MarshalJSON() const;
  // Replaces the service id and every value; a malformed text changes nothing.
  Result<void> UnmarshalJSON(std::string_view text) const;

  // Calls `fn` when the last handle of this session goes (at once for no session).
  void OnDiscard(std::function<void()> fn) const;
  // A reference that does not keep the session alive.
  std::weak_ptr<void> Weak() const { return core_; }
  const void* Identity() const { return core_.get(); }

 private:
  std::shared_ptr<detail::SessionCore> core_;
};

// ---------------------------------------------------------------------------------------

template <class T>
Result<bool> Session::Get(std::string_view key, T* out) const {
  detail::CheckKey(key);
  if (!core_) return false;
  auto v = detail::Lookup(core_, key);
  if (!v) return false;
  if (!out) return corvanta::fail("out must be a non-nil pointer");
  std::lock_guard lock(v->mu);
  if (v->cached_type) {
    if (*v->cached_type != std::type_index(typeid(T))) return false;
    *out = v->cached ? *static_cast<const T*>(v->cached.get()) : T{};
    return true;
  }
  if (!v->raw) return false;
  T decoded{};
  if (!detail::DecodeState(*v->raw, decoded)) return false;
  *out = decoded;
  v->cached = std::make_shared<T>(std::move(decoded));
  v->cached_type = std::type_index(typeid(T));
  v->encode = [](const void* p) { return detail::EncodeState(*static_cast<const T*>(p)); };
  return true;
}

template <class T>
void Session::Set(std::string_view key, T value) const {
  detail::CheckKey(key);
  if (!core_) return;
  auto v = std::make_shared<detail::StateValue>();
  v->cached = std::make_shared<T>(std::move(value));
  v->cached_type = std::type_index(typeid(T));
  v->encode = [](const void* p) { return detail::EncodeState(*static_cast<const T*>(p)); };
  detail::Store(core_, key, std::move(v));
}

}  // namespace agent
