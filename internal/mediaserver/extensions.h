// The media and font extensions the local-file route serves (lower case, with the dot).
// Downloads name their files from the same table, so what they save the route can serve.
#pragma once

#include <string>
#include <vector>

namespace corvanta::mediaserver {

inline const std::vector<std::string>& RouteExtensions() {
  static const std::vector<std::string> exts = {
      ".jpg",  ".jpeg", ".png", ".gif", ".bmp", ".webp", ".svg", ".ico", ".mp4", ".avi", ".mov", ".wmv", ".flv", ".mkv",
      ".webm", ".m4v",  ".3gp", ".mp3", ".wav", ".flac", ".aac", ".ogg", ".m4a", ".wma", ".ape", ".ttf", ".otf",
  };
  return exts;
}

}  // namespace corvanta::mediaserver
