#include "internal/post/subtitle/ass.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/utf8.h"

namespace corvanta::post::subtitle {

namespace {

int64_t nearest(double x) { return static_cast<int64_t>(std::round(x)); }

char upperHex(char c) { return (c >= 'a' && c <= 'f') ? char(c - 'a' + 'A') : c; }

struct Placement {
  int64_t alignment = 2;
  int64_t marginV = 0;
};

// Vertical placement inside the seen part `a` of a frame H pixels high: offsets are
// percentages of the seen height from its edge, and the line never leaves it.
Placement placement(const Style& style, int64_t H, int64_t fontSize, double topInset, const Area& a) {
  const std::string& p = style.Position;
  const int64_t above = a.Y, below = H - a.Y - a.H;
  Placement out;
  int64_t floor = below;
  if (p == "top" || p == "customize") {
    out.alignment = 8;
    out.marginV = above + nearest(style.PositionY * double(a.H) / 100);
    if (fontSize > 0 && topInset > 0) out.marginV -= nearest(topInset * double(fontSize));
    floor = above;
  } else if (p == "lower") {
    out.marginV = below + nearest(30 * double(a.H) / 100);
  } else if (p == "left") {
    out.alignment = 4;
  } else if (p == "center") {
    out.alignment = 5;
  } else if (p == "right") {
    out.alignment = 6;
  } else {
    out.marginV = below + nearest(style.PositionY * double(a.H) / 100);
  }
  if (out.alignment == 2 || out.alignment == 8) out.marginV = std::max(floor, out.marginV);
  return out;
}

// The seen part, or the whole frame when none is given or it does not fit the frame.
Area seenPart(const std::optional<Area>& visible, int64_t W, int64_t H) {
  const Area whole{0, 0, W, H};
  if (!visible) return whole;
  const Area& a = *visible;
  if (a.W <= 0 || a.H <= 0 || a.X < 0 || a.Y < 0 || a.X + a.W > W || a.Y + a.H > H) return whole;
  return a;
}

}  // namespace

namespace detail {

std::string assColor(std::string_view color) {
  const std::string alpha = "00";
  // Only hexadecimal digits go into the file: a comma or a line break in a stored colour
  // would add fields or lines to the style.
  const bool hex = color.size() == 7 && color[0] == '#' &&
                   std::all_of(color.begin() + 1, color.end(), [](char c) { return std::isxdigit(uint8_t(c)); });
  if (!hex) return "&H" + alpha + "000000";
  std::string out = "&H" + alpha;
  for (size_t at : {5, 3, 1}) {
    out += upperHex(color[at]);
    out += upperHex(color[at + 1]);
  }
  return out;
}

std::string assTime(double seconds) {
  // Times outside what a subtitle file can mean (negative, NaN, beyond about 31 years) are
  // held at its ends, so the conversion to whole centiseconds stays within range.
  constexpr double kLatest = 1e9;
  if (!(seconds > 0)) seconds = 0;
  if (seconds > kLatest) seconds = kLatest;
  const int64_t cs = nearest(seconds * 100);
  return sprintf("%d:%02d:%02d.%02d", cs / 360000, cs / 6000 % 60, cs / 100 % 60, cs % 100);
}

std::string assEscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A backslash before n, N or h would be read as a line break or a hard space: a word
    // joiner (invisible, and no break opportunity) after it keeps both characters shown.
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == 'n' || text[i + 1] == 'N' || text[i + 1] == 'h')) {
      out += "\\\u2060";
      continue;
    }
    if (c == '{')
      out += "\uFF08";
    else if (c == '}')
      out += "\uFF09";
    else if (c == '\r' || c == '\n')
      out += ' ';
    else
      out += c;
  }
  return std::string(utf8::trim_space(out));
}

std::string dialogueOverrides(const Style& style, int64_t fontSize, int64_t outline, const std::string& primary,
                              std::string_view extra) {
  std::string parts(extra);
  if (!style.BgColor.empty()) {
    const int64_t xb = std::max<int64_t>(26, nearest(double(fontSize) * 0.125));
    const int64_t yb = std::max<int64_t>(8, nearest(double(fontSize) * 0.0625));
    parts += sprintf("\\xbord%.1f\\ybord%.1f\\shad0\\3c%s\\blur0.8", double(xb), double(yb), assColor(style.BgColor));
  }
  if (style.HasEffect("shadow")) parts += "\\shad3\\4c&H80000000";
  if (style.HasEffect("glow")) {
    parts += "\\blur3";
    if (outline == 0 && style.BgColor.empty()) parts += "\\bord2\\3c" + primary;
  }
  return parts.empty() ? "" : "{" + parts + "}";
}

}  // namespace detail

std::string RenderASS(const std::vector<Cue>& cues, int64_t width, int64_t height, const Style& style,
                      const std::optional<Area>& visible) {
  const int64_t W = width > 0 ? width : 1080;
  const int64_t H = height > 0 ? height : 1920;
  const double base = double(std::min(W, H));
  const int64_t fontSize = style.Size > 0 ? nearest(double(style.Size) * base / 1080) : 0;
  const int64_t outline =
      style.StrokeWidth > 0 ? std::max<int64_t>(1, nearest(double(style.StrokeWidth) * base / 1080)) : 0;
  const FontMetrics font = Metrics(style.Font);
  const std::string primary = detail::assColor(style.Color);
  const std::string outlineColor = detail::assColor(style.StrokeColor);
  const bool shadowed = style.HasEffect("shadow");
  const int64_t shadow = shadowed ? 3 : 0;
  const std::string back = shadowed ? "&H80000000" : "&H00000000";
  const Area seen = seenPart(visible, W, H);
  const int64_t side = nearest(4 * double(seen.W) / 100);
  const int64_t marginL = seen.X + side, marginR = W - seen.X - seen.W + side;
  const Placement place = placement(style, H, fontSize, font.TextTopInset, seen);
  // A line centred vertically is centred on the whole frame; where the seen part is not, the
  // line is put at the seen part's middle.
  std::string pos;
  if (place.alignment >= 4 && place.alignment <= 6 && std::abs(2 * seen.Y + seen.H - H) > 1) {
    const int64_t x = place.alignment == 4   ? marginL
                      : place.alignment == 6 ? W - marginR
                                             : nearest(double(seen.X) + double(seen.W) / 2);
    pos = sprintf("\\pos(%d,%d)", x, nearest(double(seen.Y) + double(seen.H) / 2));
  }

  std::string out;
  out += "[Script Info]\n";
  out += "; Script generated by corvanta\n";
  out += "ScriptType: v4.00+\n";
  out += "WrapStyle: 0\n";
  out += "ScaledBorderAndShadow: yes\n";
  out += "YCbCr Matrix: TV.601\n";
  out += sprintf("PlayResX: %d\n", W);
  out += sprintf("PlayResY: %d\n", H);
  out += "Encoding: utf-8\n";
  out += "\n";
  out += "[V4+ Styles]\n";
  out +=
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
      "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, "
      "MarginL, MarginR, MarginV, Encoding\n";
  out += sprintf("Style: Default,%s,%d,%s,&H0,%s,%s,%d,0,0,0,100,100,0,0,1,%d,%d,%d,%d,%d,%d,1\n", font.Family,
                 fontSize, primary, outlineColor, back, font.Bold ? 1 : 0, outline, shadow, place.alignment, marginL,
                 marginR, place.marginV);
  out += "\n";
  out += "[Events]\n";
  out += "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  const std::string overrides = detail::dialogueOverrides(style, fontSize, outline, primary, pos);
  for (const auto& cue : cues) {
    std::string text = detail::assEscapeText(cue.Text);
    if (text.empty() || !(cue.Start < cue.End)) continue;
    out += sprintf("Dialogue: 0,%s,%s,Default,,0,0,0,,%s%s\n", detail::assTime(cue.Start), detail::assTime(cue.End),
                   overrides, text);
  }
  return out;
}

Result<void> WriteASS(const std::string& path, const std::vector<Cue>& cues, int64_t width, int64_t height,
                      const Style& style, const std::optional<Area>& visible) {
  auto r = filepath::write_file(path, RenderASS(cues, width, height, style, visible), 0644);
  if (!r) return fail(errorf("写入字幕文件失败: %w", r.error()));
  return {};
}

}  // namespace corvanta::post::subtitle
