/*
 * Builds errors from shared immutable parts, so copies are cheap and keep one identity. That
 * identity is the address of the message's own allocation: two errors with equal text still
 * differ, and is() searches the cause tree depth first for a matching address.
 */
#include "base/error.h"

namespace corvanta {

namespace {
const std::vector<Error>& no_causes() {
  // causes() returns a reference, so an error without causes needs a lasting empty list to refer
  // to.
  static const std::vector<Error> empty;
  return empty;
}
}  // namespace

Error::Error(std::string message) : message_(std::make_shared<const std::string>(std::move(message))) {
  identity_ = message_.get();
}

Error Error::sentinel(std::string message) { return Error(std::move(message)); }

Error Error::wrap(std::string message, std::vector<Error> causes) {
  Error e(std::move(message));
  if (!causes.empty()) e.causes_ = std::make_shared<const std::vector<Error>>(std::move(causes));
  return e;
}

Error Error::join(std::vector<Error> errs) {
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) text += '\n';
    text += errs[i].message();
  }
  return wrap(std::move(text), std::move(errs));
}

const std::vector<Error>& Error::causes() const { return causes_ ? *causes_ : no_causes(); }

bool Error::is(const Error& target) const {
  if (identity_ == target.identity_) return true;
  for (const auto& c : causes())
    if (c.is(target)) return true;
  return false;
}

const Error& ErrCanceled() {
  static const Error e = Error::sentinel("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::sentinel("context deadline exceeded");
  return e;
}

}  // namespace corvanta
