// Helpers shared by the endpoint families.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/gofmt.h"
#include "base/json.h"
#include "base/json_text.h"
#include "internal/apiclient/client.h"

namespace corvanta::apiclient::detail {

// Drops null entries from the array at `key` of an object ("" = the value itself).
inline void drop_nulls(json::Value& v, std::string_view key) {
  json::Value* arr = key.empty() ? &v : v.find(key);
  if (!arr || !arr->is_array()) return;
  std::erase_if(arr->as_array(), [](const json::Value& x) { return x.is_null(); });
}

// Decodes the envelope's data like decode<T>, first dropping null entries from the named
// lists: callers never see a null inside a list. The lists are trimmed in place.
template <class T>
Result<T> decode_lists(Data& data, std::initializer_list<std::string_view> keys) {
  if (data.empty()) return T{};
  for (auto k : keys) drop_nulls(data.value, k);
  return decode<T>(data);
}

// The answer's data decoded into T as readAnswer and decode_lists would decode it, straight
// from the body's text: when the body is a success envelope (code 0) and every piece of it
// is read without doubt. Nothing otherwise, and the body is left to readAnswer and
// decode_lists, with their errors.
template <class T>
std::optional<T> decode_answer_text(std::string_view body, std::initializer_list<std::string_view> keys) {
  const std::span<const std::string_view> lists(keys.begin(), keys.size());
  json::detail::TextReader r(body);
  if (!r.take('{')) return std::nullopt;
  T out{};
  int64_t code = 0;
  std::string msg;
  // The envelope's code, msg and data are each matched without regard to case, as the
  // envelope's own decoding matches them.
  bool code_seen = false, msg_seen = false, data_seen = false;
  if (!r.take('}')) {
    for (;;) {
      std::string& key = r.key();
      key.clear();
      if (r.peek() != '"' || !r.string(key) || !r.take(':')) return std::nullopt;
      bool ok;
      if (json::detail::fold_equal(key, "code")) {
        ok = !std::exchange(code_seen, true) && json::detail::read_text(r, code, 1);
      } else if (json::detail::fold_equal(key, "msg")) {
        ok = !std::exchange(msg_seen, true) && json::detail::read_text(r, msg, 1);
      } else if (json::detail::fold_equal(key, "data")) {
        ok = !std::exchange(data_seen, true) &&
             json::detail::read_text(r, out, 1, lists, json::detail::listed(lists, ""));
      } else {
        ok = r.skip(1);
      }
      if (!ok) return std::nullopt;
      if (r.take(',')) continue;
      if (!r.take('}')) return std::nullopt;
      break;
    }
  }
  if (!r.at_end() || code != 0) return std::nullopt;
  return out;
}

// readAnswer, then decode_lists: by the body's text where it can (decode_answer_text).
template <class T>
Result<T> decode_answer_lists(const Answer& answer, std::initializer_list<std::string_view> keys) {
  if (auto fast = decode_answer_text<T>(answer.body, keys)) return std::move(*fast);
  auto data = readAnswer(answer.status, answer.body);
  if (!data) return fail(data.error());
  return decode_lists<T>(*data, keys);
}

// One Chinese sentence for a server that cannot be reached (refused, timed out, name not
// resolved, connection cut), with `err` kept as its cause and written to the log under
// `what`; none for any other failure.
std::optional<Error> networkFailure(std::string_view what, const Error& err);

}  // namespace corvanta::apiclient::detail
