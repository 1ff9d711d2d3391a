/*
 * Records the features a process has used in a 128-bit mask and writes the framework's identity
 * into the User-Agent of outgoing requests. MarkUsed sets bits, and currentFeatureToken turns them
 * into text. A request is rewritten in two steps: the product prefix is put in, then old feature
 * comments are stripped and a fresh one is appended if the URL's host is on the list in use.
 * Switches read from the environment at first use can turn off the mask or both additions.
 */
#include "agent/internal/telemetry/telemetry.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"

namespace agent::internal::telemetry {
namespace {

// The suffixes of the cloud AI-service hosts that may see the feature comment.
const std::vector<std::string_view> kGeneralHosts = {"openai.azure.com", "services.ai.azure.com",
                                                     "cognitiveservices.azure.com"};
const std::vector<std::string_view> kFoundryHosts = {"services.ai.azure.com", "ai.azure.com"};

constexpr std::string_view kVersion = "v0.0.0";

// Bits 0 to 63 and 64 to 127 of the mask. Outside ResetForTest bits are only added, so a reader
// that loads the halves around an update still sees only features really used.
std::atomic<uint64_t> g_low{0}, g_high{0};

struct featureToken {
  uint64_t low, high;
  std::string value;
};
// The last token text with the mask it was made from. The object is immutable and replaced whole,
// so a text is never paired with another mask.
std::atomic<std::shared_ptr<const featureToken>> g_token;

// The switches and the prefix, fixed at first use.
struct Switches {
  bool mask_disabled = false;
  bool user_agent_enabled = true;
  std::string prefix;
};

std::mutex g_switch_mu;  // guards g_switches
std::shared_ptr<const Switches> g_switches;

// Reads the environment on the first call and returns the same object afterwards, so later changes
// to the variables go unnoticed. The returned reference relies on that object staying until
// ResetForTest drops it.
const Switches& Current() {
  std::lock_guard lock(g_switch_mu);
  if (!g_switches) {
    auto s = std::make_shared<Switches>();
    const char* mask = std::getenv("AGENT_FRAMEWORK_FEATURE_MASK_DISABLED");
    s->mask_disabled = mask && (corvanta::ascii::equal_fold(mask, "true") || std::string_view(mask) == "1");
    const char* ua = std::getenv("AGENT_FRAMEWORK_USER_AGENT_DISABLED");
    std::string ua_lower = ua ? corvanta::ascii::to_lower(ua) : "";
    s->user_agent_enabled = !(ua_lower == "true" || ua_lower == "1");
    std::set<std::string> prefixes;
    const char* hosting = std::getenv("FOUNDRY_HOSTING_ENVIRONMENT");
    if (hosting && *hosting) prefixes.insert("foundry-hosting");
    std::string token = std::string(kProductName) + "/" + std::string(kVersion);
    for (const auto& p : prefixes) s->prefix += p + "/";
    s->prefix += token;
    g_switches = std::move(s);
  }
  return *g_switches;
}

bool IsSpaceAt(std::string_view s, size_t i) {
  return corvanta::utf8::is_space(corvanta::utf8::decode(s.substr(i)).rune);
}

// The white-space character that ends just before `end`, as (start, size), or size 0.
std::pair<size_t, size_t> SpaceBefore(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 4 && n <= end; ++n) {
    auto d = corvanta::utf8::decode(s.substr(end - n));
    if (d.size == static_cast<int>(n))
      return corvanta::utf8::is_space(d.rune) ? std::pair{end - n, n} : std::pair{end, size_t{0}};
  }
  return {end, 0};
}

// "(feat=v" digits "." hex digits ")".
bool IsFeatureComment(std::string_view c) {
  if (!c.starts_with("(feat=v") || !c.ends_with(")")) return false;
  // For "(feat=v1.5)", 11 characters long, this leaves "1.5": 7 characters are cut in front and 1
  // behind.
  std::string_view body = c.substr(7, c.size() - 8);
  size_t dot = body.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == body.size()) return false;
  for (size_t i = 0; i < dot; ++i)
    if (body[i] < '0' || body[i] > '9') return false;
  for (size_t i = dot + 1; i < body.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(body[i]))) return false;
  return true;
}

std::string Header(const std::vector<std::pair<std::string, std::string>>& h, bool& found) {
  found = false;
  for (const auto& [k, v] : h)
    if (corvanta::ascii::equal_fold(k, "User-Agent")) {
      found = true;
      return v;
    }
  return {};
}

void SetHeader(std::vector<std::pair<std::string, std::string>>& h, const std::string& v) {
  for (auto& [k, val] : h)
    if (corvanta::ascii::equal_fold(k, "User-Agent")) {
      val = v;
      return;
    }
  h.emplace_back("User-Agent", v);
}

void applyFeatureUsageToHTTPRequest(HTTPRequest& r, const std::vector<std::string_view>& suffixes) {
  bool found = false;
  std::string ua = Header(r.headers, found);
  bool include = Current().user_agent_enabled && detail::approvedFeatureOrigin(r.url, suffixes);
  std::string next = ApplyToUserAgent(ua, include);
  if (next == ua) return;
  // Reached when the old value was nothing but feature comments and no new one is added; the
  // header is removed rather than sent empty.
  if (next.empty()) {
    std::erase_if(r.headers, [](const auto& kv) { return corvanta::ascii::equal_fold(kv.first, "User-Agent"); });
  } else {
    SetHeader(r.headers, next);
  }
}

}  // namespace

void MarkUsed(int index) {
  // The switch is tested before the range, so with the mask disabled even a bad index is ignored.
  if (Current().mask_disabled) return;
  if (index < 0 || index > 127)
    throw std::logic_error(corvanta::sprintf("feature index %d must be in the range 0 through 127", index));
  if (index < 64)
    g_low.fetch_or(uint64_t{1} << index);
  else
    g_high.fetch_or(uint64_t{1} << (index - 64));
}

namespace detail {

std::string currentFeatureToken() {
  if (Current().mask_disabled) return {};
  uint64_t low = g_low.load(), high = g_high.load();
  if (low == 0 && high == 0) return {};
  auto cached = g_token.load();
  if (cached && cached->low == low && cached->high == high) return cached->value;
  // The low half is padded to 16 digits when a high half precedes it, so digits keep their place:
  // features 0 and 64 give "v1.10000000000000001", features 0 and 2 give "v1.5".
  std::string text = high != 0 ? corvanta::sprintf("v1.%x%016x", high, low) : corvanta::sprintf("v1.%x", low);
  g_token.store(std::make_shared<const featureToken>(featureToken{low, high, text}));
  return text;
}

// Tracks parenthesis depth and yields [begin, end) spans in ascending order without overlap, which
// removeFeatureComments relies on. Only a comment opened at depth 0 counts, so the inner one in
// "(a (feat=v1.5))" stays.
std::vector<std::pair<size_t, size_t>> topLevelFeatureComments(std::string_view s) {
  std::vector<std::pair<size_t, size_t>> spans;
  int depth = 0;
  size_t start = std::string_view::npos;  // the open comment's "(", if any
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '(') {
      if (depth == 0) start = i;
      ++depth;
    } else if (c == '\\' && depth > 0) {
      if (i + 1 < s.size()) ++i;
    } else if (c == ')') {
      if (depth == 0) continue;
      if (depth == 1 && start != std::string_view::npos) {
        size_t b = start, e = i + 1;
        // The comment must stand alone between spaces or the ends of the text: "x(feat=v1.5)" is
        // left as it is.
        bool before = b == 0 || SpaceBefore(s, b).second > 0;
        bool after = e == s.size() || IsSpaceAt(s, e);
        if (before && after && IsFeatureComment(s.substr(b, e - b))) spans.emplace_back(b, e);
        start = std::string_view::npos;
      }
      --depth;
    }
  }
  return spans;
}

std::string removeFeatureComments(std::string_view s) {
  auto spans = topLevelFeatureComments(s);
  if (spans.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  for (auto [b, e] : spans) {
    size_t cut_b = b, cut_e = e;
    auto [sp, sz] = SpaceBefore(s, b);
    // The space in front goes with the comment: "a (feat=v1.5) b" becomes "a b". If the previous
    // cut already reached b, that space is gone; taking it again would put cut_b before pos and
    // make the length below wrap around.
    if (pos < b && sz > 0) {
      cut_b = sp;
    } else if (b == pos && e < s.size() && IsSpaceAt(s, e)) {
      // No text is left in front of the comment, so the space behind it goes instead.
      cut_e = e + corvanta::utf8::decode(s.substr(e)).size;
    }
    out.append(s.substr(pos, cut_b - pos));
    pos = cut_e;
  }
  out.append(s.substr(pos));
  return out;
}

bool approvedFeatureOrigin(std::string_view url, const std::vector<std::string_view>& suffixes) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos || !corvanta::ascii::equal_fold(url.substr(0, colon), "https")) return false;
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Anything up to the last "@" is user information, so the host is what follows it.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') - 1);
  } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
    host = host.substr(0, c);
  }
  std::string h = corvanta::ascii::to_lower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();
  // A suffix matches as the whole host or after a dot: "a.b" accepts "x.a.b" but not "xa.b".
  for (auto suffix : suffixes)
    if (h == suffix || (h.size() > suffix.size() && h.ends_with(suffix) && h[h.size() - suffix.size() - 1] == '.'))
      return true;
  return false;
}

// A field counts if the product name is one of its slash-separated parts other than the last:
// "corvanta-agent-framework/v1" counts, the bare name does not.
bool isAgentFrameworkUserAgent(std::string_view field) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= field.size(); ++i)
    if (i == field.size() || field[i] == '/') {
      parts.push_back(field.substr(start, i - start));
      start = i + 1;
    }
  for (size_t i = 0; i + 1 < parts.size(); ++i)
    if (corvanta::ascii::equal_fold(parts[i], kProductName)) return true;
  return false;
}

std::string userAgentPrefix() { return Current().prefix; }

// Splits at white space and looks for framework fields. With none, the prefix goes in front; a
// single one equal to the prefix leaves the text untouched, so a second call changes nothing.
// Otherwise the first such field is replaced where it stands, the others are dropped, and single
// spaces join the rest.
std::string prependUserAgent(std::string_view ua) {
  const std::string& prefix = Current().prefix;
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < ua.size()) {
    while (i < ua.size() && IsSpaceAt(ua, i)) i += corvanta::utf8::decode(ua.substr(i)).size;
    size_t b = i;
    while (i < ua.size() && !IsSpaceAt(ua, i)) i += corvanta::utf8::decode(ua.substr(i)).size;
    if (i > b) fields.push_back(ua.substr(b, i - b));
  }
  int tokens = 0;
  bool exact = false;
  for (auto f : fields)
    if (isAgentFrameworkUserAgent(f)) {
      ++tokens;
      exact = corvanta::ascii::equal_fold(f, prefix);
    }
  if (tokens == 1 && exact) return std::string(ua);
  if (tokens == 0) return ua.empty() ? prefix : prefix + " " + std::string(ua);
  std::string out;
  bool placed = false;
  for (auto f : fields) {
    std::string_view piece = f;
    if (isAgentFrameworkUserAgent(f)) {
      if (placed) continue;
      placed = true;
      piece = prefix;
    }
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

void ResetForTest() {
  std::lock_guard lock(g_switch_mu);
  g_switches.reset();
  g_low = 0;
  g_high = 0;
  g_token.store(nullptr);
}

}  // namespace detail

// Stripping comes first, so applying this twice still leaves one comment: with features 0 and 1
// used, "a (feat=v1.1)" becomes "a (feat=v1.3)".
std::string ApplyToUserAgent(std::string_view user_agent, bool include_features) {
  std::string text = detail::removeFeatureComments(user_agent);
  if (include_features) {
    std::string token = detail::currentFeatureToken();
    if (!token.empty()) return text.empty() ? "(feat=" + token + ")" : text + " (feat=" + token + ")";
  }
  return text;
}

void PrependAgentFrameworkToHTTPHeader(std::vector<std::pair<std::string, std::string>>& headers) {
  if (!Current().user_agent_enabled) return;
  bool found = false;
  std::string ua = Header(headers, found);
  SetHeader(headers, detail::prependUserAgent(ua));
}

void ApplyToHTTPRequest(HTTPRequest& r) {
  PrependAgentFrameworkToHTTPHeader(r.headers);
  applyFeatureUsageToHTTPRequest(r, kGeneralHosts);
}

void ApplyToFoundryHTTPRequest(HTTPRequest& r) {
  PrependAgentFrameworkToHTTPHeader(r.headers);
  applyFeatureUsageToHTTPRequest(r, kFoundryHosts);
}

}  // namespace agent::internal::telemetry
