// The front matter of a skill document: a block of "key: value" lines between two lines of
// three hyphens at the very start of the text, in a small subset of YAML read by line
// patterns (every value is a text; nested metadata lines are flattened into one map).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/skills/skill.h"
#include "base/log.h"

namespace corvanta::skills::fsskills {

// Where the reader's and the source's records go; none discards them.
using LogFn = std::function<void(log::Level, std::string_view msg, const std::vector<log::Attr>& attrs)>;

// The front matter of `text` for the skill folder `dir` ("." for the root of the searched
// file system), or none when the document is rejected (the reason is logged).
std::optional<Frontmatter> tryParseFrontmatter(std::string_view text, const std::string& dir, const LogFn& log);

}  // namespace corvanta::skills::fsskills
