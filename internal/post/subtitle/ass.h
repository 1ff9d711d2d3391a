// Burned subtitles as an Advanced SubStation Alpha (v4.00+) file for ffmpeg's subtitle
// filter: one "Default" style scaled to the output frame, and per-line override tags for
// the box background, shadow and glow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/post/subtitle/cues.h"
#include "internal/post/subtitle/style.h"

namespace corvanta::post::subtitle {

// The file's text for a frame of width × height pixels (0 or less: 1080 × 1920). Cues with
// blank text or without duration are left out.
std::string RenderASS(const std::vector<Cue>& cues, int64_t width, int64_t height, const Style& style);
// Writes RenderASS to the path (mode 0644, replacing a file there); "写入字幕文件失败: %w".
Result<void> WriteASS(const std::string& path, const std::vector<Cue>& cues, int64_t width, int64_t height,
                      const Style& style);

namespace detail {
// "&HAABBGGRR" of "#rrggbb" with alpha 0; any other text gives black.
std::string assColor(std::string_view color);
// h:mm:ss.cc, rounded to centiseconds; negative times are 0.
std::string assTime(double seconds);
// Braces become full-width parentheses and line breaks spaces, so text cannot open tags; a
// backslash that would start a line break or a hard space (\n, \N, \h) is followed by a
// word joiner (U+2060), so it shows as written.
std::string assEscapeText(std::string_view text);
std::string dialogueOverrides(const Style& style, int64_t fontSize, int64_t outline, const std::string& primary);
}  // namespace detail

}  // namespace corvanta::post::subtitle
