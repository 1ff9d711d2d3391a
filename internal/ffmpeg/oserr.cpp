/*
 * Builds failure texts from errno values; pathError puts the operation and the path in front of
 * what errnoText returns.
 */
#include "internal/ffmpeg/oserr.h"

#include <cstring>

namespace corvanta::ffmpeg {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  std::string text = strerror_r(err, buf, sizeof buf);
  // Two leading capitals mark an acronym and stay, while "No such file" becomes "no such file".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoText(err);
  return Error(std::move(text));
}

}  // namespace corvanta::ffmpeg
