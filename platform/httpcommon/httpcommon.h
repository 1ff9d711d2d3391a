// What the HTTP client (platform/http) and the HTTP server (platform/httpserver) share:
// header fields and Go's percent coding of URLs.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanta::httpcommon {

// Header fields in the order they were set or received; names compare without case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  // The first value of `name`, or empty.
  std::string get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> all(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every field of `name` with one.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void erase(std::string_view name);

  const std::vector<std::pair<std::string, std::string>>& entries() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Go's url.QueryEscape (a space as "+").
std::string query_escape(std::string_view s);
// Without HTTP's optional white space (spaces and tabs) at both ends.
std::string_view trim_ows(std::string_view s);

// Percent-decoding of a path ("+" stays) or a query component ("+" is a space); nullopt for
// a bad escape.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space);

}  // namespace corvanta::httpcommon
