// The ASS writer's escaping of subtitle text: whatever a cue's text holds (narration from the
// backend, the user's own lines), each shown cue is one Dialogue line whose text opens no
// override block and starts no line break or hard space; the style's colours (from stored
// settings) reach the file only as "&H" and hexadecimal digits. The input is the cue text,
// optionally followed by a NUL and the colour text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/post/subtitle/ass.h"

using namespace corvanta;
using namespace corvanta::post::subtitle;

namespace {

bool colour_ok(std::string_view c) {
  if (!c.starts_with("&H")) return false;
  for (char ch : c.substr(2))
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string text(in.substr(0, in.find('\0')));
  std::string colour = in.find('\0') == std::string_view::npos ? "#ffffff" : std::string(in.substr(in.find('\0') + 1));

  const std::string escaped = detail::assEscapeText(text);
  if (escaped.find_first_of("{}\r\n") != std::string::npos) std::abort();
  for (size_t i = 0; i + 1 < escaped.size(); ++i)
    if (escaped[i] == '\\' && (escaped[i + 1] == 'n' || escaped[i + 1] == 'N' || escaped[i + 1] == 'h')) std::abort();
  if (!colour_ok(detail::assColor(colour))) std::abort();

  Style style;
  style.Font = "";  // no font lookup: the text is what is under test
  style.Color = colour;
  style.BgColor = colour;
  const std::string file = RenderASS({Cue{0, 1, text}, Cue{1, 2, "second"}}, 1080, 1920, style);
  // The events section holds the format line and one Dialogue line per shown cue.
  size_t events = file.find("[Events]\n");
  if (events == std::string::npos) std::abort();
  std::string_view rest = std::string_view(file).substr(events);
  size_t dialogues = 0, lines = 0;
  for (size_t at = 0; at < rest.size();) {
    size_t end = rest.find('\n', at);
    if (end == std::string_view::npos) std::abort();  // the file ends with a line break
    std::string_view line = rest.substr(at, end - at);
    if (line.starts_with("Dialogue: ")) ++dialogues;
    ++lines;
    at = end + 1;
  }
  const size_t shown = escaped.empty() ? 1 : 2;
  if (dialogues != shown || lines != shown + 2) std::abort();
  return 0;
}
