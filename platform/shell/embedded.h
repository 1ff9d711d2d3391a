// The web UI's files, served from memory (the build embeds frontend/dist into the program).
// The router uses hash history, so a missing file is simply 404.
#pragma once

#include <span>
#include <string_view>

#include "platform/httpserver/httpserver.h"

namespace corvanta::shell {

struct EmbeddedFile {
  std::string_view path;  // relative to the UI's root: "index.html", "assets/index-3f2a.js"
  std::string_view data;
};

// The files of the built web UI (defined by the source that corvanta_embed_ui generates,
// see embed_ui.cmake; a program links exactly one such library).
std::span<const EmbeddedFile> ui_files();

// The content type of a UI file by its extension (text types with charset=utf-8).
std::string ui_content_type(std::string_view path);

// GET and HEAD of the files; "/" is index.html. Answers with an ETag and "no-cache" (the
// origin stays the same across versions, so a cached file must be revalidated), 304 for a
// matching If-None-Match, 404 for anything else, 405 for other methods. The span must
// outlive the handler.
httpserver::Handler serve_embedded(std::span<const EmbeddedFile> files);

}  // namespace corvanta::shell
