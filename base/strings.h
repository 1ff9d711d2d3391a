// Small text helpers shared across the tree. Trimming lives with its rule: ascii::trim_space and
// ascii::trim (base/ascii.h) for protocol text, utf8::trim_space (base/utf8.h) for Unicode text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvanta::strings {

// The parts with `sep` between each two; "" for no parts (Go's strings.Join).
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace corvanta::strings
