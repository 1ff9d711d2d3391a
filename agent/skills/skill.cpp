/*
 * Decides whether a skill's front matter is acceptable and reads text values out of its untyped
 * properties. Each check returns its first failure as a message, and Frontmatter::Validate chains
 * the three checks. Blankness is judged on the trimmed text, while lengths are counted on the text
 * as given, in code points rather than bytes.
 */
#include "agent/skills/skill.h"

#include <any>

#include "base/gofmt.h"
#include "base/utf8.h"

namespace corvanta::skills {

namespace {

constexpr size_t kMaxName = 64;
constexpr size_t kMaxDescription = 1024;
constexpr size_t kMaxCompatibility = 500;

bool blank(const std::string& s) { return utf8::trim_space(s).empty(); }

}  // namespace

Result<void> ValidateName(const std::string& name) {
  if (blank(name)) return fail("skill name is required");
  if (utf8::count(name) > kMaxName) return fail(sprintf("skill name must be %d characters or fewer", kMaxName));
  const Error bad("skill name must not contain path separators, control characters, or leading/trailing whitespace");
  if (utf8::trim_space(name).size() != name.size()) return fail(bad);
  // The bytes are read as unsigned: as signed chars, the bytes of a multi-byte letter would be
  // negative, fall below 0x20 and get names such as 字幕助手 rejected.
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return fail(bad);
  return {};
}

Result<void> ValidateDescription(const std::string& description) {
  if (blank(description)) return fail("skill description is required");
  if (utf8::count(description) > kMaxDescription)
    return fail(sprintf("skill description must be %d characters or fewer", kMaxDescription));
  return {};
}

Result<void> ValidateCompatibility(const std::string& compatibility) {
  if (blank(compatibility)) return {};
  if (utf8::count(compatibility) > kMaxCompatibility)
    return fail(sprintf("skill compatibility must be %d characters or fewer", kMaxCompatibility));
  return {};
}

Result<void> Frontmatter::Validate() const {
  if (auto r = ValidateName(Name); !r) return r;
  if (auto r = ValidateDescription(Description); !r) return r;
  return ValidateCompatibility(Compatibility);
}

std::optional<std::string> Skill::property_text(const std::string& key) const {
  auto it = AdditionalProperties.find(key);
  if (it == AdditionalProperties.end()) return std::nullopt;
  // The pointer form of any_cast yields null on another type instead of throwing, so a value
  // stored as a const char* counts as not a text.
  if (const auto* s = std::any_cast<std::string>(&it->second)) return *s;
  return std::nullopt;
}

}  // namespace corvanta::skills
