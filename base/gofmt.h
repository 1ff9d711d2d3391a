// Formatting with Go's fmt output for the verbs the product's texts use:
// %s %d %v %q %w %f %e %g %x %X %t %c %%, with flags (- + # 0 space), width and precision.
// Numbers are written locale-independently.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace corvanta {

// strconv.Quote: double quotes with Go escapes; non-printable runes and invalid bytes escaped.
std::string quote(std::string_view s);
// strconv.FormatFloat(f, fmt, prec, bits) for fmt in 'e' 'E' 'f' 'g' 'G'; prec -1 = shortest.
std::string format_float(double f, char fmt, int prec, int bits = 64);
// time.Duration.String() of a count of nanoseconds ("1h2m3.5s", "150ms", "0s").
std::string duration_string(int64_t nanoseconds);

namespace gofmt {

// One formatted argument, type-erased.
struct Arg {
  enum Kind { Nil, Bool, Int, Uint, Float, Float32, Str, Err, Text } kind = Nil;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view s;  // Str: the text itself; Text: the value's %v text
  const Error* err = nullptr;
  std::string_view type;  // Go-like type name for %!verb(type=value) diagnostics
  std::string owned;      // storage for Text
};

// A type can give its own %v text through an ADL-found `go_string(const T&) -> std::string`.
template <class T>
concept HasGoString = requires(const T& v) {
  { go_string(v) } -> std::convertible_to<std::string>;
};

template <class T>
Arg make_arg(const T& v);

template <class T>
std::string vector_text(const std::vector<T>& v);

template <class T>
Arg make_arg(const T& v) {
  Arg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Bool, a.b = v, a.type = "bool";
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Arg::Int, a.i = static_cast<unsigned char>(v), a.type = "uint8";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Int, a.i = v, a.type = "int";
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Uint, a.u = v, a.type = "uint";
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::Int, a.i = static_cast<int64_t>(v), a.type = "int";
  } else if constexpr (std::is_same_v<D, float>) {
    a.kind = Arg::Float32, a.f = v, a.type = "float32";
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Float, a.f = v, a.type = "float64";
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = Arg::Err, a.err = &v, a.type = "error";
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = Arg::Nil;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = Arg::Str, a.s = std::string_view(v), a.type = "string";
  } else if constexpr (requires {
                         typename D::rep;
                         typename D::period;
                       }) {
    a.kind = Arg::Text, a.type = "time.Duration";
    a.owned = duration_string(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
  } else if constexpr (HasGoString<D>) {
    a.kind = Arg::Text, a.owned = go_string(v), a.type = "value";
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    if (v.has_value()) return make_arg(*v);
    a.kind = Arg::Nil;
  } else if constexpr (requires {
                         v.begin();
                         v.end();
                         v.size();
                       }) {
    a.kind = Arg::Text, a.owned = vector_text(std::vector(v.begin(), v.end())), a.type = "slice";
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted; give it go_string()");
  }
  return a;
}

std::string format(std::string_view fmt, std::vector<Arg>& args, std::vector<Error>* wrapped);

template <class T>
std::string vector_text(const std::vector<T>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    std::vector<Arg> one;
    one.push_back(make_arg(v[i]));
    out += format("%v", one, nullptr);
  }
  out += ']';
  return out;
}

}  // namespace gofmt

// fmt.Sprintf.
template <class... A>
std::string sprintf(std::string_view fmt, const A&... args) {
  std::vector<gofmt::Arg> v;
  v.reserve(sizeof...(A));
  (v.push_back(gofmt::make_arg(args)), ...);
  return gofmt::format(fmt, v, nullptr);
}

// fmt.Errorf: the formatted text; errors given to %w stay matchable as causes.
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  std::vector<gofmt::Arg> v;
  v.reserve(sizeof...(A));
  (v.push_back(gofmt::make_arg(args)), ...);
  std::vector<Error> wrapped;
  std::string text = gofmt::format(fmt, v, &wrapped);
  return Error::wrap(std::move(text), std::move(wrapped));
}

}  // namespace corvanta
