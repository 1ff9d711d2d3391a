// Errors are values: an Error carries its text, an optional chain of causes, an
// optional sentinel identity and an optional typed payload. Result<T> is the
// return type of every fallible operation; nothing in the product throws errors.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace corvanta {

class Error {
 public:
  // A plain error with its text.
  explicit Error(std::string message);

  // A sentinel: an error whose identity callers test with is(). Copies share identity.
  static Error sentinel(std::string message);

  // An error with text `message` wrapping `causes` (Go's fmt.Errorf with %w, or errors.Join).
  static Error wrap(std::string message, std::vector<Error> causes);

  // An error carrying a typed payload that callers can retrieve with as<T>().
  template <class T>
  static Error with_payload(std::string message, T payload) {
    Error e(std::move(message));
    e.payload_ = std::make_shared<const std::any>(std::move(payload));
    return e;
  }

  // errors.Join: the texts joined by line breaks, every error kept as a cause.
  static Error join(std::vector<Error> errs);

  const std::string& message() const { return *message_; }
  const std::string& what() const { return *message_; }

  // Direct causes (empty for a leaf).
  const std::vector<Error>& causes() const;

  // Go's errors.Is: this error or any error in its cause tree has the identity of `target`.
  bool is(const Error& target) const;

  // Go's errors.As for payloads: the first payload of type T in the tree (pre-order), or null.
  template <class T>
  const T* as() const {
    if (payload_ && payload_->type() == typeid(T)) return std::any_cast<T>(payload_.get());
    for (const auto& c : causes())
      if (const T* p = c.as<T>()) return p;
    return nullptr;
  }

  // Same identity (the same sentinel, or copies of the same error value).
  bool same(const Error& other) const { return identity_ == other.identity_; }

 private:
  std::shared_ptr<const std::string> message_;
  std::shared_ptr<const std::vector<Error>> causes_;
  std::shared_ptr<const std::any> payload_;
  const void* identity_ = nullptr;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Go's "return what was done so far, err": the error itself (same text, is() still finds
// it) with `partial` beside it as a payload (as<T>()).
template <class T>
Error with_partial(const Error& e, T partial) {
  return Error::wrap(e.message(), {e, Error::with_payload(e.message(), std::move(partial))});
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

inline bool is(const Error& err, const Error& target) { return err.is(target); }
template <class T>
bool is(const Result<T>& r, const Error& target) {
  return !r.has_value() && r.error().is(target);
}

// Context errors, shared by everything that takes a Context.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

}  // namespace corvanta
