/*
 * Scans an HTML string for {{name:type=default}} tokens and rewrites it around them. One scanner,
 * find_all, feeds the field list, the span wrapping and the rendering, so these agree on what
 * counts as a token; only the image slot search looks for the literal {{image}}. Rendering marks
 * the image slot first, then replaces each token with a supplied value or its default, converted
 * and escaped by type. No state is kept between calls, and token positions are byte offsets valid
 * only for the string that was scanned.
 */
#include "internal/post/template/placeholders.h"

#include <cctype>
#include <charconv>
#include <set>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/utf8.h"

namespace corvanta::post::tpl {

namespace {

struct Token {
  size_t pos = 0;
  size_t len = 0;
  Placeholder ph;
  bool has_type = false;
  bool has_default = false;
};

// The cast matters because the cctype functions are undefined for negative char values, which
// UTF-8 bytes become where char is signed.
bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Matches one token at `at` ("{{" already seen there); the grammar is
// {{ name (:type)? (=default)? }} with a lower-case type and a default free of "}".
std::optional<Token> match_at(std::string_view d, size_t at) {
  // For {{n:int=7}} at 0, the name ends at 3, the type at 7 and the default at 9, where the
  // closing braces give a length of 11.
  size_t i = at + 2;
  if (i >= d.size() || !name_start(d[i])) return std::nullopt;
  size_t ns = i;
  while (i < d.size() && name_char(d[i])) ++i;
  Token t;
  t.pos = at;
  t.ph.Name = std::string(d.substr(ns, i - ns));
  if (i < d.size() && d[i] == ':') {
    size_t ts = i + 1, j = ts;
    while (j < d.size() && d[j] >= 'a' && d[j] <= 'z') ++j;
    // An empty type leaves i on the colon, so the closing check fails and the whole token stays
    // plain text. The same happens to {{x:Color}}, since the scan stops at the capital, and to
    // {{l:string_list}}, since it stops at the underscore.
    if (j > ts) {
      t.ph.Type = std::string(d.substr(ts, j - ts));
      t.has_type = true;
      i = j;
    }
  }
  if (i < d.size() && d[i] == '=') {
    size_t ds = i + 1, j = ds;
    while (j < d.size() && d[j] != '}') ++j;
    // An equals sign with nothing after it also rejects the token, so {{y=}} is not a token with
    // an empty default.
    if (j > ds) {
      t.ph.Default = std::string(d.substr(ds, j - ds));
      t.has_default = true;
      i = j;
    }
  }
  // i never passes the end of d, so substr cannot throw; a token cut off at the end yields a
  // shorter view and does not match.
  if (d.substr(i, 2) != "}}") return std::nullopt;
  t.len = i + 2 - at;
  t.ph.Raw = std::string(d.substr(at, t.len));
  return t;
}

std::vector<Token> find_all(std::string_view d) {
  std::vector<Token> out;
  size_t at = 0;
  while ((at = d.find("{{", at)) != std::string_view::npos) {
    if (auto t = match_at(d, at)) {
      out.push_back(*t);
      at += t->len;
    } else {
      // Moving one byte rather than two lets {{{a}} match from its second brace.
      ++at;
    }
  }
  return out;
}

// Unknown types such as int pass through unchanged; the value functions then handle them as text
// because no type check matches.
std::string written_type(const Token& t) {
  std::string ty(utf8::trim_space(t.ph.Type));
  return ty.empty() ? "text" : ty;
}

// Position test on the text before a token: it is within a tag when the last '<' has no '>' after
// it.
bool inside_tag(std::string_view before) {
  size_t lt = before.rfind('<'), gt = before.rfind('>');
  return lt != std::string_view::npos && (gt == std::string_view::npos || lt > gt);
}

// Expects lower-cased input, as the element names are compared in lower case. For each element it
// walks back to the nearest real opening tag and reports true if no closing tag follows it.
bool inside_text_only_element(const std::string& lower_before) {
  for (std::string_view el : {"style", "script", "title", "textarea"}) {
    std::string open = "<" + std::string(el);
    size_t p = lower_before.size();
    while (p > 0) {
      size_t at = lower_before.rfind(open, p - 1);
      if (at == std::string::npos) break;
      size_t after = at + open.size();
      // The name must end here, otherwise <scripts> would be taken for <script>. A rejected hit
      // continues the search further left.
      bool counts = after >= lower_before.size() ||
                    std::string_view("\t\n\r /> ").find(lower_before[after]) != std::string_view::npos;
      if (counts) {
        if (lower_before.find("</" + std::string(el), at) == std::string::npos) return true;
        break;
      }
      p = at;
    }
  }
  return false;
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)); }

}  // namespace

std::vector<Placeholder> ParsePlaceholders(std::string_view doc) {
  std::vector<Placeholder> out;
  std::set<std::string> seen;
  for (const Token& t : find_all(doc)) {
    // The first token with a name wins, so later repeats with another type or default add no
    // field.
    if (!seen.insert(t.ph.Name).second) continue;
    Placeholder p = t.ph;
    p.Type = written_type(t);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<ParamField> FieldsFromPlaceholders(std::string_view doc) {
  std::vector<ParamField> out;
  for (const Placeholder& p : ParsePlaceholders(doc)) {
    // RenderHTML fills these two names itself and ignores parameters for them, so they are not
    // editable.
    if (p.Name == "image" || p.Name == "index") continue;
    ParamField f;
    f.Key = p.Name;
    f.Label = p.Name;
    for (char& c : f.Label)
      if (c == '_') c = ' ';
    f.Type = normalizeType(p.Type);
    f.Default = defaultValue(f.Type, p.Default);
    f.AI = f.Type == "text" || f.Type == "textarea" || f.Type == "string_list";
    out.push_back(std::move(f));
  }
  return out;
}

std::string MarkTextFields(std::string_view doc) {
  auto tokens = find_all(doc);
  // Offsets found in doc are used on this copy, so lower-casing must keep the byte length.
  std::string lower = ascii::to_lower(doc);
  std::string out;
  size_t last = 0;
  bool wrapped = false;
  for (const Token& t : tokens) {
    std::string_view before = doc.substr(0, t.pos);
    // A span is markup only in text position; inside an attribute or a title it would corrupt the
    // value. Skipping leaves last alone, so the token is copied with the next stretch.
    if (t.ph.Name == "image" || inside_tag(before) || inside_text_only_element(lower.substr(0, t.pos))) continue;
    out.append(doc.substr(last, t.pos - last));
    out += "<span data-tpl-field=\"" + t.ph.Name + "\">" + t.ph.Raw + "</span>";
    last = t.pos + t.len;
    wrapped = true;
  }
  if (!wrapped) return std::string(doc);
  out.append(doc.substr(last));
  return out;
}

std::pair<std::string, bool> MarkImageSlot(std::string_view doc) {
  std::string out;
  bool found = false;
  size_t i = 0;
  while (i < doc.size()) {
    size_t at = doc.find("<img", i);
    if (at == std::string_view::npos) break;
    size_t after = at + 4;
    // A longer tag name such as <imgx is copied and passed over.
    if (after < doc.size() && name_char(doc[after])) {
      out.append(doc.substr(i, after - i));
      i = after;
      continue;
    }
    size_t gt = doc.find('>', after);
    size_t tok = doc.find("{{image}}", after);
    // The token lies beyond this tag's first '>', or nowhere, so only "<img" is copied and the
    // search resumes after it.
    if (tok == std::string_view::npos || (gt != std::string_view::npos && tok > gt)) {
      out.append(doc.substr(i, after - i));
      i = after;
      continue;
    }
    // 9 is the length of {{image}}.
    size_t end = doc.find('>', tok + 9);
    if (end == std::string_view::npos) {
      out.append(doc.substr(i, after - i));
      i = after;
      continue;
    }
    found = true;
    out.append(doc.substr(i, at - i));
    std::string tag(doc.substr(at, end + 1 - at));
    // A tag that already has the attribute is kept as written but still counts as found.
    if (tag.find("data-slot=") == std::string::npos) {
      std::string t(utf8::trim_space(tag));
      if (t.size() >= 2 && t.ends_with("/>")) {
        t = t.substr(0, t.size() - 2) + " data-slot=\"video\"/>";
      } else {
        if (t.ends_with(">")) t.pop_back();
        t += " data-slot=\"video\">";
      }
      tag = t;
    }
    out += tag;
    i = end + 1;
  }
  out.append(doc.substr(std::min(i, doc.size())));
  return {out, found};
}

Result<std::string> RenderHTML(std::string_view doc, const Params* params) {
  // Must come before substitution, since the marking looks for the literal {{image}}. All offsets
  // below refer to marked, not doc.
  std::string marked = MarkImageSlot(doc).first;
  std::string out;
  size_t last = 0;
  for (const Token& t : find_all(marked)) {
    out.append(marked, last, t.pos - last);
    last = t.pos + t.len;
    if (t.ph.Name == "image") {
      out += kTransparentPixel;
      continue;
    }
    if (t.ph.Name == "index") {
      out += "1";
      continue;
    }
    std::string type = written_type(t);
    json::Value value;
    if (params) {
      auto it = params->find(t.ph.Name);
      // A JSON null counts as not supplied, so the default applies.
      if (it != params->end() && !it->second.is_null()) value = it->second;
    }
    // Repeated tokens each use their own default: {{t=a}}{{t=b}} without parameters renders ab.
    if (value.is_null()) value = defaultValue(type, t.ph.Default);
    auto text = renderValue(t.ph.Name, type, value);
    if (!text) return fail(text.error());
    out += *text;
  }
  out.append(marked, last, std::string::npos);
  return out;
}

std::string normalizeType(std::string_view t) {
  std::string s = ascii::to_lower(utf8::trim_space(t));
  for (std::string_view k : {"bool", "color", "number", "textarea", "string_list"})
    if (s == k) return s;
  return "text";
}

// Unusable written defaults fall back to black or 0, so a bad colour or number in the template
// does not fail rendering, whereas a bad supplied value does.
json::Value defaultValue(std::string_view type, std::string_view written) {
  if (type == "color") {
    std::string c = normalizeColor(written);
    return c.empty() ? json::Value("#000000") : json::Value(c);
  }
  if (type == "number") return json::Value(toFloat(json::Value(std::string(written))).value_or(0.0));
  if (type == "bool") return json::Value(toBool(json::Value(std::string(written))));
  return json::Value(std::string(written));
}

Result<std::string> renderValue(std::string_view name, std::string_view type, const json::Value& v) {
  if (type == "bool") return std::string(toBool(v) ? "true" : "false");
  if (type == "color") {
    std::string c = normalizeColor(toString(v));
    if (c.empty()) return fail(Error(sprintf("模板参数 %s 不是合法颜色", std::string(name))));
    // Needs no escaping, as normalizeColor lets through only '#' and hex digits.
    return c;
  }
  if (type == "number") {
    auto f = toFloat(v);
    if (!f) return fail(Error(sprintf("模板参数 %s 不是数字", std::string(name))));
    return formatNumber(*f);
  }
  if (type == "string_list") {
    std::string joined;
    for (const std::string& s : toStringList(v)) {
      if (!joined.empty()) joined += ' ';
      joined += s;
    }
    return escapeHTML(joined);
  }
  return escapeHTML(toString(v));
}

std::string formatNumber(double f) { return format_float(f, 'f', -1); }

std::string toString(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Null:
      return "";
    case json::Value::Type::String:
      return v.as_string();
    case json::Value::Type::Bool:
      return v.as_bool() ? "true" : "false";
    case json::Value::Type::Number:
      return formatNumber(v.as_double());
    default:
      // Arrays and objects become their JSON text.
      return v.dump();
  }
}

std::vector<std::string> toStringList(const json::Value& v) {
  if (v.is_array()) {
    std::vector<std::string> out;
    for (const json::Value& item : v.as_array()) out.push_back(toString(item));
    return out;
  }
  // A single value acts as a one-item list, and blank or null gives an empty list.
  std::string s(utf8::trim_space(toString(v)));
  if (s.empty()) return {};
  return {s};
}

std::optional<double> toFloat(const json::Value& v) {
  if (v.is_number()) return v.as_double();
  if (!v.is_string()) return std::nullopt;
  std::string s(utf8::trim_space(v.as_string()));
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  // from_chars does not accept a leading plus sign.
  if (body.starts_with('+')) body.remove_prefix(1);
  double out = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  // The whole text must be consumed, so 12px is no number, and an out-of-range 1e999 is refused
  // too.
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  return out;
}

// Numbers are false whatever their value, even 1; only JSON booleans and the four words below can
// give true.
bool toBool(const json::Value& v) {
  if (v.is_bool()) return v.as_bool();
  if (!v.is_string()) return false;
  std::string s = ascii::to_lower(utf8::trim_space(v.as_string()));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

// Returns an empty string for anything but 3, 4, 6 or 8 hex digits; the '#' is optional on input,
// so fff becomes #fff.
std::string normalizeColor(std::string_view in) {
  std::string s(utf8::trim_space(in));
  if (s.empty()) return "";
  if (s[0] != '#') s = "#" + s;
  size_t n = s.size() - 1;
  if (n != 3 && n != 4 && n != 6 && n != 8) return "";
  for (size_t i = 1; i < s.size(); ++i)
    if (!is_hex(s[i])) return "";
  return s;
}

// Quotes are escaped too because tokens may sit inside attribute values. Text that is already
// escaped is escaped again: &lt; becomes &amp;lt;.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace corvanta::post::tpl
