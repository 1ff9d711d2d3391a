// The local-file route "/localassets?file=<path>&token=<media token>": the UI's own media and
// fonts straight from the disk, for the UI only (its session cookie or its own Origin, and
// the run's media token, which only the UI's pages learn), with full file serving. The
// extension rule holds for the file actually opened: a link named like media that points
// at anything else is refused, and so is a file (a hard link, a renamed file) whose first
// bytes are not of the kind its extension names.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpserver/httpserver.h"

namespace corvanta::middleware::assets {

// The built-in extension table (27 entries, leading dot, lower case).
const std::vector<std::string>& BuiltinExtensions();

// A path's extension: from the last "." of its last element to the end, lower-cased; empty
// when the last element has no ".".
std::string Extension(std::string_view path);

// Whether the path's extension is in the built-in table.
bool IsExtensionAllowed(std::string_view path);

// How many first bytes of a file ContentMatchesExtension is given.
inline constexpr size_t kSniffBytes = 8192;
// Whether a file's first bytes are of the kind its extension (".mp4", any case) names: a
// picture (JPEG, PNG, GIF, BMP, WebP, ICO) for a picture's extension, an SVG drawing for
// ".svg", audio or video (MP4/MOV, Matroska/WebM, AVI, WAV, ASF, FLV, Ogg, FLAC, APE, MP3,
// AAC) for a media extension, a font for ".ttf" and ".otf". False for any other extension
// and for an empty file.
bool ContentMatchesExtension(std::string_view ext, std::string_view first_bytes);

// The query parameter that carries the media token.
inline constexpr std::string_view kTokenParam = "token";

// Who may use the route.
struct Access {
  // The UI's origin ("http://127.0.0.1:<ui-port>"): a request with this Origin is served and
  // the origin is echoed in Access-Control-Allow-Origin. Any other Origin is refused.
  std::string ui_origin;
  // Whether a request without an Origin carries the UI's session. Missing: refused.
  std::function<bool(const httpserver::Request&)> has_session;
  // The run's media token: every request names it in kTokenParam. The session cookie alone
  // is not enough, since browsers send it to every port of 127.0.0.1, so any local page
  // could embed a local picture. Empty: every request is refused.
  std::string media_token;

  // The session is the cookie `name` with the value `value`.
  static Access cookie(std::string ui_origin, std::string name, std::string value, std::string media_token);
  // Behind the UI's own asset channel, which has checked the session already.
  static Access checked_by_channel(std::string ui_origin, std::string media_token);
};

// The path the route serves for a `file` parameter, before the folder and existence checks:
// cleaned, the leading "/" of the drive form "/C:/..." dropped, made absolute from the
// working folder. An absolute POSIX path keeps its leading "/".
Result<std::string> ResolvePath(std::string_view file);

class Middleware {
 public:
  // Start-up's form: the built-in table with logging on.
  explicit Middleware(Access access);
  Middleware(std::vector<std::string> allowedExts, bool enableLog, Access access);

  // Replaces the access rule (the UI's address may be known only after this is built).
  void SetAccess(Access access);

  // Requests for exactly "/localassets" go to the local-file route; others go to next.
  httpserver::Handler Handler(httpserver::Handler next) const;
  // The same as a middleware for httpserver::chain.
  httpserver::Middleware AsMiddleware() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvanta::middleware::assets
