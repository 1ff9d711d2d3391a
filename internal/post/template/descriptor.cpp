/*
 * Prepares template descriptors and decides which parameter values a template receives.
 * Meta::apply lays the optional metadata over a descriptor and rebuilds its defaults, and Validate
 * rejects unusable descriptors and fills in the video settings. MergeParams combines defaults with
 * supplied values, while SanitizeAIContent accepts only fields open to AI. Both pass values
 * through normalizeFieldValue and turn a rejected value into a warning, so one bad field does not
 * stop the rest.
 */
#include "internal/post/template/descriptor.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/utf8.h"

namespace corvanta::post::tpl {

namespace {

bool is_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Includes the zero-width joiner and the variation selectors; otherwise removing a joined emoji
// would leave invisible characters behind. The symbol ranges also cover plain signs such as U+2605
// and U+2713.
bool is_emoji(char32_t r) {
  return r == 0x200D || (r >= 0xFE00 && r <= 0xFE0F) || (r >= 0x1F000 && r <= 0x1FAFF) ||
         (r >= 0x2600 && r <= 0x27BF) || (r >= 0x2B00 && r <= 0x2BFF);
}

}  // namespace

std::optional<ParamField> Descriptor::Field(std::string_view key) const {
  for (const ParamField& f : Params)
    if (f.Key == key) return f;
  return std::nullopt;
}

std::vector<ParamField> Descriptor::AISchema() const {
  std::vector<ParamField> out;
  for (const ParamField& f : Params)
    if (f.AI) out.push_back(f);
  return out;
}

// Not a pure check: on success an empty video mode or selector has been given its default. The ID
// is tested first because the later messages quote it.
Result<void> Descriptor::Validate() {
  if (ID.empty()) return fail(Error("模板缺少 ID"));
  if (Entry.empty()) return fail(Error(sprintf("模板 %s 缺少入口 HTML", ID)));
  if (Canvas.Width <= 0 || Canvas.Height <= 0) return fail(Error(sprintf("模板 %s 画布尺寸无效", ID)));
  if (Video.Mode.empty()) Video.Mode = "slot";
  if (Video.Selector.empty()) Video.Selector = "[data-slot=\"video\"]";
  return {};
}

// Blank text and zero numbers count as not set and keep the descriptor's value. Entries for keys
// the descriptor does not have are ignored.
void Meta::apply(Descriptor& d, const std::string& dir) const {
  if (auto v = std::string(utf8::trim_space(ID)); !v.empty()) d.ID = v;
  if (auto v = std::string(utf8::trim_space(Name)); !v.empty()) d.Name = v;
  if (auto v = std::string(utf8::trim_space(Description)); !v.empty()) d.Description = v;
  if (auto v = std::string(utf8::trim_space(Background)); !v.empty()) d.Background = v;
  // The preview is written relative to the template's directory, so dir is put in front.
  if (auto v = std::string(utf8::trim_space(Preview)); !v.empty()) d.Preview = filepath::join({dir, v});
  if (!Tags.empty()) d.Tags = Tags;
  if (FPS > 0) d.Canvas.FPS = FPS;
  if (auto v = std::string(utf8::trim_space(Video.mode)); !v.empty()) d.Video.Mode = v;
  if (auto v = std::string(utf8::trim_space(Video.selector)); !v.empty()) d.Video.Selector = v;
  if (auto v = std::string(utf8::trim_space(Video.fit)); !v.empty()) d.Video.Fit = v;
  for (ParamField& f : d.Params) {
    auto it = Fields.find(f.Key);
    if (it == Fields.end()) continue;
    const FieldMeta& m = it->second;
    if (!m.Label.empty()) f.Label = m.Label;
    if (!m.Description.empty()) f.Description = m.Description;
    if (!m.Type.empty()) {
      f.Type = normalizeType(m.Type);
      // A new type decides anew whether AI may fill the field; the explicit flag below comes later
      // so that it wins.
      f.AI = f.Type == "text" || f.Type == "textarea" || f.Type == "string_list";
    }
    if (m.AI) f.AI = *m.AI;
    if (m.MaxLength > 0) f.MaxLength = m.MaxLength;
    if (m.MaxItems > 0) f.MaxItems = m.MaxItems;
    f.Min = m.Min;
    f.Max = m.Max;
    if (!m.Options.empty()) f.Options = m.Options;
    if (auto v = std::string(utf8::trim_space(m.Font)); !v.empty()) f.Font = v;
    if (auto v = normalizeColor(m.Color); !v.empty()) f.Color = v;
  }
  // Must come after the field changes. It replaces the whole map, so entries put into Defaults
  // earlier are lost.
  d.Defaults = DefaultsFromFields(d.Params);
}

// Has three outcomes: an empty optional when the file does not exist, an error when it cannot be
// read or parsed, and otherwise the metadata.
Result<std::optional<Meta>> loadMeta(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    struct stat st {};
    // The stream does not report why opening failed, so stat is asked; only ENOENT counts as
    // absent.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<Meta>();
    return fail(Error("读取模板 meta 失败: " + path));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  Meta m;
  auto r = json::unmarshal(ss.str(), m);
  if (!r) return fail(r.error());
  return std::optional<Meta>(std::move(m));
}

Result<std::string> encodeMeta(const Meta& m) {
  auto s = json::marshal_indent(m, "", "  ");
  if (!s) return fail(s.error());
  return *s + "\n";
}

// The order of extensions is the priority: with both a .webp and a .png present, the .webp is
// returned. No match gives an empty string.
std::string findPreview(const std::string& dir, const std::string& id) {
  for (const char* ext : {".webp", ".png", ".jpg", ".jpeg"}) {
    std::string p = filepath::join({dir, id + ".preview" + ext});
    if (is_file(p)) return p;
  }
  return "";
}

Params DefaultsFromFields(const std::vector<ParamField>& fields) {
  Params out;
  for (const ParamField& f : fields)
    if (!f.Default.is_null()) out[f.Key] = f.Default;
  return out;
}

// Later sources win: field defaults, then the descriptor's Defaults, then params. Supplied keys
// without a field are dropped, and an invalid value leaves the default in place.
Merged MergeParams(const Descriptor* d, const Params* params) {
  Merged m;
  if (!d) return m;
  for (const ParamField& f : d->Params)
    if (!f.Default.is_null()) m.values[f.Key] = f.Default;
  for (const auto& [k, v] : d->Defaults) m.values[k] = v;
  if (!params) return m;
  for (const ParamField& f : d->Params) {
    auto it = params->find(f.Key);
    // An explicit null means not supplied, so the default stays.
    if (it == params->end() || it->second.is_null()) continue;
    auto v = normalizeFieldValue(it->second, false, f);
    if (v)
      m.values[f.Key] = *v;
    else
      m.warnings.push_back(sprintf("模板参数 %s 无效：%s", f.Key, v.error().message()));
  }
  return m;
}

// Defaults are not filled in here, so the result holds just what the answer provided.
Merged SanitizeAIContent(const Descriptor* d, const Params* answer) {
  Merged m;
  if (!d || !answer) {
    m.warnings.push_back("AI 未返回任何内容");
    return m;
  }
  for (const ParamField& f : d->AISchema()) {
    auto it = answer->find(f.Key);
    if (it == answer->end() || it->second.is_null()) continue;
    auto v = normalizeFieldValue(it->second, true, f);
    if (v)
      m.values[f.Key] = *v;
    else
      m.warnings.push_back(sprintf("字段 %s 不合法：%s", f.Key, v.error().message()));
  }
  if (m.values.empty()) m.warnings.push_back("AI 返回的内容没有命中任何模板字段");
  return m;
}

// Converts by field type; a type not named here is handled as text. With ai set, text and list
// items also go through sanitizeText.
Result<json::Value> normalizeFieldValue(const json::Value& v, bool ai, const ParamField& f) {
  if (f.Type == "bool") return json::Value(toBool(v));
  if (f.Type == "color") {
    std::string c = normalizeColor(toString(v));
    if (c.empty()) return fail(Error("不是合法颜色"));
    return json::Value(c);
  }
  if (f.Type == "number") {
    auto n = toFloat(v);
    if (!n) return fail(Error("不是数字"));
    double x = *n;
    // Numbers outside the bounds are moved to the nearest one instead of being refused: with a
    // maximum of 10, 12 becomes 10.
    if (f.Min && x < *f.Min) x = *f.Min;
    if (f.Max && x > *f.Max) x = *f.Max;
    return json::Value(x);
  }
  if (f.Type == "string_list") {
    auto items = toStringList(v);
    // Surplus items are cut from the end without a warning.
    if (f.MaxItems > 0 && int64_t(items.size()) > f.MaxItems) items.resize(size_t(f.MaxItems));
    if (items.empty()) return fail(Error("列表为空"));
    json::Value out = json::Value::array();
    for (std::string& s : items) out.push_back(json::Value(ai ? sanitizeText(s, f.MaxLength) : s));
    return out;
  }
  std::string s = toString(v);
  if (ai) return json::Value(sanitizeText(s, f.MaxLength));
  // Trimming comes before cutting so that leading spaces do not use up the allowed length.
  s = std::string(utf8::trim_space(s));
  if (f.MaxLength > 0) s = std::string(utf8::cut(s, size_t(f.MaxLength)));
  return json::Value(s);
}

// Removes tags, then emoji and control characters, and shortens last so that removed characters do
// not count towards the limit. "<b>Hi</b>" gives "Hi".
std::string sanitizeText(std::string_view in, int64_t limit) {
  std::string no_tags;
  for (size_t i = 0; i < in.size();) {
    if (in[i] == '<') {
      size_t gt = in.find('>', i);
      // A "<" with no ">" after it is kept as text, so "a < b" is unchanged. Scanning bytes works
      // because neither sign can occur inside a multi-byte UTF-8 character.
      if (gt != std::string_view::npos) {
        i = gt + 1;
        continue;
      }
    }
    no_tags += in[i++];
  }
  std::string kept;
  std::string_view rest = no_tags;
  while (!rest.empty()) {
    auto d = utf8::decode(rest);
    std::string_view bytes = rest.substr(0, d.size);
    rest.remove_prefix(d.size);
    char32_t r = d.rune;
    if (is_emoji(r)) continue;
    // Tabs and line feeds are kept; a carriage return is dropped with the other control
    // characters.
    if ((r < 0x20 && r != '\t' && r != '\n') || r == 0x7F) continue;
    kept.append(bytes);
  }
  std::string s(utf8::trim_space(kept));
  if (limit > 0) s = std::string(utf8::cut(s, size_t(limit)));
  return s;
}

}  // namespace corvanta::post::tpl
