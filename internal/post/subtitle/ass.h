// Burned subtitles as an Advanced SubStation Alpha (v4.00+) file for ffmpeg's subtitle
// filter: one "Default" style scaled to the output frame, and per-line override tags for
// the box background, shadow and glow.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/post/subtitle/cues.h"
#include "internal/post/subtitle/style.h"

namespace corvanta::post::subtitle {

// The part of the frame the viewer sees, in the frame's pixels: a frame template may show the
// video in a slot that crops it (cover fit). Subtitles are placed and wrapped inside it, at
// the sizes of the whole frame.
struct Area {
  int64_t X = 0, Y = 0, W = 0, H = 0;
  bool operator==(const Area&) const = default;
};
inline auto json_fields(const Area*) {
  return json::fields(json::field(&Area::X, "X"), json::field(&Area::Y, "Y"), json::field(&Area::W, "W"),
                      json::field(&Area::H, "H"));
}

// The file's text for a frame of width × height pixels (0 or less: 1080 × 1920). Cues with
// blank text or without duration are left out. Without `visible` (or with one outside the
// frame or empty) the whole frame is seen.
std::string RenderASS(const std::vector<Cue>& cues, int64_t width, int64_t height, const Style& style,
                      const std::optional<Area>& visible = std::nullopt);
// Writes RenderASS to the path (mode 0644, replacing a file there); "写入字幕文件失败: %w".
Result<void> WriteASS(const std::string& path, const std::vector<Cue>& cues, int64_t width, int64_t height,
                      const Style& style, const std::optional<Area>& visible = std::nullopt);

namespace detail {
// "&HAABBGGRR" of "#rrggbb" with alpha 0; any other text gives black.
std::string assColor(std::string_view color);
// h:mm:ss.cc, rounded to centiseconds; negative times are 0.
std::string assTime(double seconds);
// Braces become full-width parentheses and line breaks spaces, so text cannot open tags; a
// backslash that would start a line break or a hard space (\n, \N, \h) is followed by a
// word joiner (U+2060), so it shows as written.
std::string assEscapeText(std::string_view text);
// `extra` (tags of the line's own placement) comes first in the block.
std::string dialogueOverrides(const Style& style, int64_t fontSize, int64_t outline, const std::string& primary,
                              std::string_view extra = {});
}  // namespace detail

}  // namespace corvanta::post::subtitle
