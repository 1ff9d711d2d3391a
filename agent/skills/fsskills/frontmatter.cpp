/*
 * Turns the head of a skill document into a Frontmatter by means of regular expressions instead of
 * a YAML parser. tryParseFrontmatter cuts out the text between the hyphen lines, walks its
 * unindented key lines and hands the known ones to parseYamlValue, which takes the value from the
 * same line or from the indented lines below it. Metadata is read afterwards from its own block.
 * Matches are views into the searched string, so that string has to outlive them and stay
 * unchanged while they are in use.
 */
#include "agent/skills/fsskills/frontmatter.h"

#include <re2/re2.h>

#include <map>
#include <set>

#include "base/strings.h"
#include "base/utf8.h"

namespace corvanta::skills::fsskills {

namespace {

// Looked up with the lower-cased key, so a field is found in whatever case it was written; the
// caller then compares the original spelling with the mapped value.
const std::map<std::string, std::string>& knownKeys() {
  static const std::map<std::string, std::string> keys = {{"name", "name"},         {"description", "description"},
                                                          {"license", "license"},   {"compatibility", "compatibility"},
                                                          {"metadata", "metadata"}, {"allowed-tools", "allowed-tools"}};
  return keys;
}

// Group 1 is the text between the delimiters. The \s* after the hyphens accepts trailing blanks
// and the \r of a CRLF line, while a fourth hyphen or other text means the line is no delimiter.
const RE2& frontmatterRegex() {
  static const RE2 re(R"((?ms)\A^---\s*$(.+?)^---\s*$)");
  return re;
}
// Group 1 is the key, 2 a quoted value, 3 a plain one. Indented lines do not match. The quoted
// form needs at least one character and must reach the end of the line, so an empty pair of
// quotes, or quotes followed by a note, land in group 3 with the quotes kept.
const RE2& keyValueRegex() {
  static const RE2 re(R"((?m)^([\w-]+|["'][\w-]+["'])[ \t]*:[ \t]*(?:["']([^\r\n]+?)["']|([^\r\n]*?))[ \t]*\r?$)");
  return re;
}
// Nothing but whitespace may follow the colon, so a value on the same line gives no block. The
// group ends before the first unindented text.
const RE2& metadataBlockRegex() {
  static const RE2 re(R"((?m)^(?:metadata|"metadata"|'metadata')\s*:\s*$\r?\n((?:[ \t]+\S.*\n?|[ \t]*\r?\n)+))");
  return re;
}
// One or more blanks of indentation match, whatever the depth; this is what flattens nested keys
// into one map.
const RE2& nestedKeyValueRegex() {
  static const RE2 re(R"((?m)^[ \t]+([\w-]+)[ \t]*:[ \t]*(?:["']([^\r\n]+?)["']|([^\r\n]*?))[ \t]*\r?$)");
  return re;
}

// One match: the whole match and groups 1 to 3 (data() null when a group did not take part).
struct Match {
  re2::StringPiece all, g[4];
};

std::vector<Match> findAll(const RE2& re, std::string_view text) {
  std::vector<Match> out;
  re2::StringPiece in(text.data(), text.size());
  size_t pos = 0;
  int groups = re.NumberOfCapturingGroups();
  while (pos <= text.size()) {
    re2::StringPiece sub[4];
    if (!re.Match(in, pos, text.size(), RE2::UNANCHORED, sub, 1 + groups)) break;
    Match m;
    m.all = sub[0];
    for (int i = 1; i <= groups && i < 4; ++i) m.g[i] = sub[i];
    out.push_back(m);
    size_t end = static_cast<size_t>(sub[0].data() - text.data()) + sub[0].size();
    // An empty match would leave pos in place and repeat for ever, hence the extra step.
    pos = sub[0].empty() ? end + 1 : end;
  }
  return out;
}

size_t leadingWhitespaceCount(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && (s[n] == ' ' || s[n] == '\t')) ++n;
  return n;
}

// With a min_len below 2 a lone quote would count as its own partner, and the callers' size() - 2
// would wrap around. A limit of 3 leaves an empty pair of quotes as it is.
bool quotedPair(std::string_view s, size_t min_len) {
  return s.size() >= min_len && (s.front() == '"' || s.front() == '\'') && s.back() == s.front();
}

// The key pattern lets the two quotes differ; such a key keeps them here and then matches no known
// field.
std::string normalizeFrontmatterKey(std::string_view k) {
  if (quotedPair(k, 2)) return std::string(k.substr(1, k.size() - 2));
  return std::string(k);
}

// The lines below a match that belong to it: deeper-indented or blank lines.
std::vector<std::string> collectIndentedBlockLines(std::string_view text, const re2::StringPiece& match) {
  size_t end = static_cast<size_t>(match.data() - text.data()) + match.size();
  size_t nl = text.find('\n', end);
  if (nl == std::string_view::npos) return {};
  std::string_view rest = text.substr(nl + 1);
  // Otherwise the final newline would add one more blank line to the result.
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  size_t key_indent = leadingWhitespaceCount(std::string_view(match.data(), match.size()));
  std::vector<std::string> lines;
  size_t i = 0;
  while (true) {
    size_t j = rest.find('\n', i);
    std::string_view line = rest.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (utf8::trim_space(line).empty()) {
      // Blank lines are kept, even at the end of a block, so the result can be non-empty and still
      // hold no text.
      lines.emplace_back();
    } else if (leadingWhitespaceCount(line) > key_indent) {
      lines.emplace_back(line);
    } else {
      break;
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return lines;
}

// Removes the smallest indentation of the non-blank lines from each of them: indents of 2 and 4
// become 0 and 2. A tab counts as one, like a space.
void normalizeIndentedLines(std::vector<std::string>& lines) {
  size_t min = std::string::npos;
  for (const auto& l : lines)
    if (!utf8::trim_space(l).empty()) min = std::min(min, leadingWhitespaceCount(l));
  if (min == std::string::npos) return;
  for (auto& l : lines)
    if (!utf8::trim_space(l).empty()) l.erase(0, std::min(min, l.size()));
}

// A plain line break becomes a space and n blank lines become n newlines: one, two, blank, three
// gives "one two", a newline, "three". Blank lines at either end vanish.
std::string foldYamlLines(const std::vector<std::string>& lines) {
  std::string out;
  size_t empties = 0;
  for (const auto& l : lines) {
    if (l.empty()) {
      ++empties;
      continue;
    }
    if (!out.empty()) out += empties == 0 ? std::string(" ") : std::string(empties, '\n');
    out += l;
    empties = 0;
  }
  return out;
}

std::string foldYamlBlockScalar(std::string_view header, std::vector<std::string> lines) {
  size_t skip = 0;
  while (skip < lines.size() && utf8::trim_space(lines[skip]).empty()) ++skip;
  lines.erase(lines.begin(), lines.begin() + static_cast<long>(skip));
  // Of the text after the block sign only a plus directly behind it has an effect: it adds one
  // newline.
  bool keep = header.size() > 1 && header[1] == '+';
  normalizeIndentedLines(lines);
  std::string out;
  if (!header.empty() && header[0] == '|') {
    out = strings::join(lines, "\n");
  } else {
    out = foldYamlLines(lines);
  }
  if (keep) out += '\n';
  return out;
}

// The value of a top-level field; none when it was not found.
std::optional<std::string> parseYamlValue(std::string_view f, const Match& m) {
  if (m.g[2].data()) return std::string(m.g[2].data(), m.g[2].size());
  std::string_view plain(m.g[3].data() ? m.g[3].data() : "", m.g[3].size());
  if (!plain.empty()) {
    std::string_view scalar = utf8::trim_space(plain);
    if (!scalar.empty() && (scalar[0] == '|' || scalar[0] == '>')) {
      auto lines = collectIndentedBlockLines(f, m.all);
      if (lines.empty()) return std::string();
      return foldYamlBlockScalar(scalar, std::move(lines));
    }
    return std::string(scalar);
  }
  auto lines = collectIndentedBlockLines(f, m.all);
  if (lines.empty()) return std::nullopt;
  std::string_view first = utf8::trim_space(lines[0]);
  // The block sign may also stand on the first line below the key, which then serves as the
  // header.
  if (!first.empty() && (first[0] == '|' || first[0] == '>'))
    return foldYamlBlockScalar(first, std::vector<std::string>(lines.begin() + 1, lines.end()));
  normalizeIndentedLines(lines);
  std::string v(utf8::trim_space(strings::join(lines, "\n")));
  if (v.empty()) return std::nullopt;
  if (quotedPair(v, 2)) return v.substr(1, v.size() - 2);
  return v;
}

// Takes the first non-blank deeper line. For "parent:" above "child: v" it yields "child: v",
// while the child line also matches the nested pattern and becomes an entry of its own.
std::string parseYamlIndentedMetadataValue(std::string_view block, const Match& m) {
  for (const auto& l : collectIndentedBlockLines(block, m.all)) {
    std::string_view t = utf8::trim_space(l);
    if (t.empty()) continue;
    if (quotedPair(t, 3)) return std::string(t.substr(1, t.size() - 2));
    return std::string(t);
  }
  return {};
}

}  // namespace

std::optional<Frontmatter> tryParseFrontmatter(std::string_view text, const std::string& dir, const LogFn& log) {
  auto reject = [&](const char* msg, std::vector<log::Attr> attrs) -> std::optional<Frontmatter> {
    attrs.insert(attrs.begin(), log::Attr("skillFilePath", dir));
    if (log) log(log::Level::Error, msg, attrs);
    return std::nullopt;
  };
  // A UTF-8 byte order mark would keep the hyphens from the very start of the text, where the
  // pattern demands them.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  re2::StringPiece whole(text.data(), text.size()), group;
  if (!RE2::PartialMatch(whole, frontmatterRegex(), &group))
    return reject("SKILL.md does not contain valid YAML frontmatter delimited by '---'", {});
  std::string f(utf8::trim_space(std::string_view(group.data(), group.size())));

  Frontmatter fm;
  std::set<std::string> seen;
  for (const auto& m : findAll(keyValueRegex(), f)) {
    std::string key = normalizeFrontmatterKey(std::string_view(m.g[1].data(), m.g[1].size()));
    auto known = knownKeys().find(utf8::to_lower(key));
    // Unknown fields are skipped before the case and duplicate checks, so a repeated "version" is
    // no error.
    if (known == knownKeys().end()) continue;
    const std::string& canonical = known->second;
    if (key != canonical)
      return reject("SKILL.md uses incorrectly cased frontmatter field",
                    {{"fieldName", key}, {"expectedFieldName", canonical}});
    if (!seen.insert(canonical).second)
      return reject("SKILL.md contains duplicate frontmatter field", {{"fieldName", canonical}});
    // Read from its block further down, but already entered in seen, so a second metadata field is
    // rejected.
    if (canonical == "metadata") continue;
    std::string value = parseYamlValue(f, m).value_or("");
    if (canonical == "name") fm.Name = value;
    if (canonical == "description") fm.Description = value;
    if (canonical == "license") fm.License = value;
    if (canonical == "compatibility") fm.Compatibility = value;
    if (canonical == "allowed-tools") fm.AllowedTools = value;
  }

  re2::StringPiece block;
  if (RE2::PartialMatch(re2::StringPiece(f), metadataBlockRegex(), &block)) {
    std::string b(block.data(), block.size());
    std::set<std::string> keys;
    for (const auto& m : findAll(nestedKeyValueRegex(), b)) {
      std::string key(m.g[1].data(), m.g[1].size());
      std::string value;
      if (m.g[2].data()) {
        value.assign(m.g[2].data(), m.g[2].size());
      } else if (m.g[3].size() > 0) {
        value.assign(m.g[3].data(), m.g[3].size());
      } else {
        value = parseYamlIndentedMetadataValue(b, m);
      }
      // Compared without regard to case but stored as written: after "Pipe", a later "pipe" is
      // dropped.
      if (!keys.insert(utf8::to_lower(key)).second) {
        if (log)
          log(log::Level::Warn, "SKILL.md contains duplicate metadata key; keeping the first value",
              {{"skillFilePath", dir}, {"key", key}});
        continue;
      }
      fm.Metadata[key] = json::Value(value);
    }
  }

  if (auto r = fm.Validate(); !r) return reject("SKILL.md has invalid frontmatter", {{"error", r.error().message()}});
  // The root has no folder name to compare with. For "x/a" the name has to be exactly "a".
  if (dir != ".") {
    size_t slash = dir.rfind('/');
    std::string last = slash == std::string::npos ? dir : dir.substr(slash + 1);
    if (last != fm.Name)
      return reject("SKILL.md name does not match skill directory name", {{"name", fm.Name}, {"directoryName", last}});
  }
  return fm;
}

}  // namespace corvanta::skills::fsskills
