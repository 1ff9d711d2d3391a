// The answer of an authenticated backend call decoded by the service itself, with the
// service's own texts for a failed call and for an answer it cannot read.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/gofmt.h"
#include "base/json.h"

namespace corvanta::servicekit {

// `call_text` and `decode_text` end in "%w"; empty data decodes as JSON null (the zero
// record, or an empty list).
template <class T>
Result<T> decodeAnswer(const Result<std::string>& data, std::string_view call_text, std::string_view decode_text) {
  if (!data) return fail(errorf(call_text, data.error()));
  T out{};
  if (auto r = json::unmarshal(data->empty() ? std::string_view("null") : std::string_view(*data), out); !r)
    return fail(errorf(decode_text, r.error()));
  return out;
}

}  // namespace corvanta::servicekit
