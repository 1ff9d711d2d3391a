// The builder's small rules: ids, file names, frame rates, speeds, colours and the subtitle
// text record.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "base/filepath.h"
#include "base/json.h"
#include "base/utf8.h"
#include "internal/jianying/model.h"

namespace corvanta::jianying::detail {

namespace {

// A finite decimal number ("25", "29.97", "3e1", with an optional sign); hexadecimal forms,
// "inf", "nan" and anything that overflows are not frame rates.
bool parseDecimal(std::string_view s, double& out) {
  // The form is checked by hand because strtod alone would accept "0x1F" or "inf" and would stop
  // quietly at the first bad character of "12abc". On failure out keeps its old value.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits on both sides of the point are counted together, so ".5" and "5." pass while "." and
  // "+" fail.
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    if (exp == 0) return false;
  }
  if (i != s.size()) return false;
  // strtod needs a terminating NUL, which a string_view does not promise, hence the copy.
  std::string text(s);
  double v = std::strtod(text.c_str(), nullptr);
  if (!std::isfinite(v)) return false;
  out = v;
  return true;
}

double clampFloat(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

void writeSolid(json::Writer& w, const std::vector<double>& rgb) {
  w.begin_object();
  w.key("alpha");
  w.number(1);
  w.key("color");
  w.begin_array();
  for (double c : rgb) w.number(c);
  w.end_array();
  w.end_object();
}

}  // namespace

// Reads "n/d" or a plain number and falls back to 30 for everything else. "30000/1001" gives about
// 29.97 and "25" gives 25, while "30/0", "-25" and "abc" give 30.
double parseFPS(std::string_view text) {
  std::string_view s = utf8::trim_space(text);
  if (s.empty()) return 30;
  if (size_t slash = s.find('/'); slash != std::string_view::npos && slash > 0) {
    double num = 0, den = 0;
    if (parseDecimal(s.substr(0, slash), num) && parseDecimal(s.substr(slash + 1), den) && num > 0 && den > 0) {
      double q = num / den;
      // Two valid operands can still overflow to infinity or underflow to zero when divided, as
      // 1e300/1e-300 does.
      if (std::isfinite(q) && q > 0) return q;
    }
    return 30;
  }
  double v = 0;
  if (parseDecimal(s, v) && v > 0) return v;
  return 30;
}

// Each decoded character outside ASCII letters, digits, '-' and '_' becomes one '_', so "a b"
// gives "a_b" and "你好" gives "__". Different inputs can therefore end up with the same id. The
// result is never empty.
std::string sanitizeID(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    auto d = utf8::decode(text);
    char32_t r = d.rune;
    // The range test comes before isalnum, which is defined only for unsigned char values and EOF.
    bool keep = d.size == 1 && r < 0x80 && (std::isalnum(static_cast<int>(r)) || r == '-' || r == '_');
    out += keep ? static_cast<char>(r) : '_';
    text.remove_prefix(static_cast<size_t>(d.size));
  }
  return out.empty() ? "x" : out;
}

std::string fileName(std::string_view path) {
  if (path.empty()) return "";
  std::string p(path);
  // Lets a Windows path such as C:\clips\a.mp4 give "a.mp4" on every platform.
  std::replace(p.begin(), p.end(), '\\', '/');
  return filepath::base(p);
}

// Source time played per unit of timeline: 10 s of source in 5 s gives 2. An empty target gives 1
// instead of dividing by zero, and very short targets are capped at 100.
double speedOf(int64_t source, int64_t target) {
  if (target <= 0 || source == target) return 1;
  return std::min(static_cast<double>(source) / static_cast<double>(target), 100.0);
}

// Adding a half before truncating rounds halves up for positive values, which is what both uses in
// buildTextMaterial pass: 3.7037 becomes 3.7.
double round2(double x) { return std::trunc(x * 100 + 0.5) / 100; }

// Returns red, green and blue from 0 to 1, so "#FF8000" gives 1, about 0.502 and 0. Input that is
// not six hex digits gives white.
std::vector<double> hexToRGB(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '#') s.remove_prefix(1);
  s = utf8::trim_space(s);
  if (s.size() != 6 || !std::all_of(s.begin(), s.end(), isHexDigit)) return {1, 1, 1};
  unsigned long v = std::strtoul(std::string(s).c_str(), nullptr, 16);
  return {static_cast<double>((v >> 16) & 0xFF) / 255, static_cast<double>((v >> 8) & 0xFF) / 255,
          static_cast<double>(v & 0xFF) / 255};
}

// The canvas is 2 units high, so positionY / 50 turns a percentage into a distance from the top or
// bottom edge. With font size 54 on 1920x1080, h is 0.05; at positionY 50 the default case gives
// 0.05 and "top" gives -0.05. At 100 they reach 1.05 and -1.05 and are clamped to 1 and -1.
// "lower" ignores positionY.
double subtitleOffsetY(const clip::SubtitleStyle& style, int64_t width, int64_t height) {
  // An unknown canvas size counts as 1080x1920 portrait, which also keeps the division by ht away
  // from zero.
  double w = width > 0 ? static_cast<double>(width) : 1080;
  double ht = height > 0 ? static_cast<double>(height) : 1920;
  double h = static_cast<double>(style.fontSize) * std::min(w, ht) / 1080 / ht;
  const std::string& pos = style.position;
  double y = 0;
  if (pos == "top" || pos == "customize")
    y = 1 - style.positionY / 50 - h;
  else if (pos == "lower")
    y = h - 0.4;
  else if (pos == "left" || pos == "right" || pos == "center" || pos == "middle")
    return 0;
  else
    y = h + style.positionY / 50 - 1;
  return clampFloat(y, -1, 1);
}

TextMaterial buildTextMaterial(const std::string& clipID, const std::string& text, const clip::SubtitleStyle& style) {
  // Font size 54 becomes 5; 200 would be about 18.5 and is held at 15.
  double size = round2(clampFloat(static_cast<double>(style.fontSize) / 10.8, 1, 15));
  bool stroke = style.strokeWidth > 0;
  std::string bg(utf8::trim_space(style.bgColor));
  if (!bg.empty() && bg.front() == '#') bg.erase(0, 1);
  // The second trim removes space after the '#', as in "# FF8000", which would otherwise spoil the
  // count of six.
  bg = std::string(utf8::trim_space(bg));
  // Six characters, not bytes: a colour name in Chinese is no six-digit code.
  bool background = utf8::count(bg) == 6;

  // Keys in the order the editor writes them; <, > and & escaped.
  json::Writer w;
  w.begin_object();
  w.key("styles");
  w.begin_array();
  w.begin_object();
  w.key("fill");
  w.begin_object();
  w.key("alpha");
  w.number(1);
  w.key("content");
  w.begin_object();
  w.key("render_type");
  w.string("solid");
  w.key("solid");
  writeSolid(w, hexToRGB(style.color));
  w.end_object();
  w.end_object();
  w.key("range");
  w.begin_array();
  w.integer(0);
  // The range is counted in characters, not bytes: "你好" is 0 to 2 although it takes six bytes in
  // UTF-8.
  w.integer(static_cast<int64_t>(utf8::count(text)));
  w.end_array();
  w.key("size");
  w.number(size);
  for (const char* k : {"bold", "italic", "underline"}) {
    w.key(k);
    w.boolean(false);
  }
  w.key("strokes");
  if (stroke) {
    w.begin_array();
    w.begin_object();
    w.key("content");
    w.begin_object();
    w.key("solid");
    writeSolid(w, hexToRGB(style.strokeColor));
    w.end_object();
    w.key("width");
    w.number(round2(0.02 * static_cast<double>(style.strokeWidth)));
    w.end_object();
    w.end_array();
  } else {
    w.null();
  }
  if (background) {
    w.key("background");
    w.begin_object();
    w.key("color");
    w.begin_array();
    // Six characters that are not hex digits still get a background, in the white that hexToRGB
    // falls back to.
    for (double c : hexToRGB(bg)) w.number(c);
    w.end_array();
    w.key("style");
    w.integer(1);
    w.end_object();
  }
  w.end_object();
  w.end_array();
  w.key("text");
  w.string(text);
  w.end_object();

  TextMaterial m;
  m.ID = "t_" + sanitizeID(clipID);
  // If writing failed, an empty text record takes its place, so the material keeps its ID and its
  // content is still valid JSON.
  m.Content = w.error() ? R"({"text":"","styles":[]})" : w.take();
  // Values other than "left" and "right", including an empty one, are centred.
  m.Alignment = style.align == "left" ? 0 : style.align == "right" ? 2 : 1;
  m.CheckFlag = stroke ? 15 : 7;
  return m;
}

}  // namespace corvanta::jianying::detail
