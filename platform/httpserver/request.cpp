// Request and response helpers that need no network library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/syserr.h"
#include "platform/httpserver/httpserver.h"

namespace corvanta::httpserver {

namespace {

using httpcommon::trim_ows;

// Go's url.ParseQuery, keeping the pairs in order; malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q) {
  // An empty query string skips the loop and returns no pairs.
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    // The cursor moves past this pair before the checks below, so a skipped pair cannot stall the
    // loop.
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    // A raw ';' drops the whole part: "a=1;b=2&c=3" yields just the pair c, 3.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its key or value
    // instead of separating pairs.
    auto k = percent_decode(part.substr(0, eq), true);
    // A part without '=' is a key with an empty value.
    auto v = percent_decode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

}  // namespace

// ---- Request ----

std::string Request::query(std::string_view name) const {
  // The first match wins. A missing name and an empty value both come back as ""; has_query tells
  // them apart.
  for (auto& [k, v] : parse_query(raw_query))
    if (k == name) return v;
  return {};
}

std::vector<std::string> Request::query_all(std::string_view name) const {
  std::vector<std::string> out;
  // The parsed pairs are a temporary of this call, so their values can be moved out; they keep the
  // order of the URL.
  for (auto& [k, v] : parse_query(raw_query))
    if (k == name) out.push_back(std::move(v));
  return out;
}

bool Request::has_query(std::string_view name) const {
  for (auto& kv : parse_query(raw_query))
    if (kv.first == name) return true;
  return false;
}

// Goes through the Cookie lines in order and returns the first pair whose name matches exactly,
// including case. An absent cookie and an empty one both give "".
std::string Request::cookie(std::string_view name) const {
  for (const std::string& line : headers.all("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trim_ows(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim_ows(part.substr(0, eq)) != name) continue;
      std::string_view v = trim_ows(part.substr(eq + 1));
      // Quotes come off only as a pair. The size check matters for a lone quote, which is both
      // front and back and would make size() - 2 wrap around.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return {};
}

// Upgrade has to be exactly "websocket", while Connection is searched as a comma-separated list:
// "keep-alive, Upgrade" matches on its second token. Case does not matter in either.
bool Request::is_websocket_upgrade() const {
  if (method != "GET" || !ascii::equal_fold(trim_ows(headers.get("Upgrade")), "websocket")) return false;
  for (const std::string& line : headers.all("Connection")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (ascii::equal_fold(trim_ows(rest.substr(0, comma)), "upgrade")) return true;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return false;
}

// ---- Response ----

uint64_t Response::body_length() const {
  // Pieces take precedence: once there is one, body is not counted, just as write_response does
  // not send it.
  if (pieces.empty()) return body.size();
  uint64_t n = 0;
  // A file piece counts its byte range and a text piece its string, so the sum equals what goes on
  // the wire after the head.
  for (const Piece& p : pieces) n += p.file ? p.length : p.text.size();
  return n;
}

// Sets no Content-Length; write_response fills it in from body_length().
Response Response::text(int status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::json(int status, std::string body) {
  return text(status, std::move(body), "application/json; charset=utf-8");
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

// Just stores the callback beside the 101 status; nothing is called here.
Response Response::websocket(std::function<void(std::shared_ptr<WebSocket>)> on_open) {
  Response r;
  r.status = 101;
  r.on_websocket = std::move(on_open);
  return r;
}

Response not_found(Request&) { return Response::text(404, "404 page not found\n"); }

// Wraps from the back, so the first middleware ends up outermost: {first, second} gives
// first(second(last)). An empty list returns the last handler as it is.
Handler chain(std::vector<Middleware> middlewares, Handler last) {
  Handler h = std::move(last);
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

// ---- OpenFile ----

OpenFile::~OpenFile() {
  // Response pieces share ownership of the OpenFile, so the descriptor stays open until the last
  // piece that refers to it is gone.
  if (fd >= 0) ::close(fd);
}

Result<std::shared_ptr<OpenFile>> OpenFile::open(const std::string& path, int* err_no) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, O_NOCTTY keeps a terminal
  // from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs started
  // by exec.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, since later calls may overwrite errno.
    int e = errno;
    if (err_no) *err_no = e;
    return fail(syserr::path_error("open", path, e));
  }
  // The object owns the descriptor before fstat runs, so the failure return below closes it
  // through the destructor.
  auto f = std::make_shared<OpenFile>();
  f->fd = fd;
  f->path = path;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    if (err_no) *err_no = e;
    return fail(syserr::path_error("stat", path, e));
  }
  // A directory opens successfully with O_RDONLY, so callers must look at is_dir; serve_open_file
  // answers 403 for it.
  f->is_dir = S_ISDIR(st.st_mode);
  f->is_regular = S_ISREG(st.st_mode);
  f->size = static_cast<uint64_t>(st.st_size);
  // Fractions of a second are dropped because HTTP dates have none. Otherwise a file changed at
  // 10.5 s would look newer than its own Last-Modified of 10 s.
  f->mtime = std::chrono::sys_seconds(std::chrono::seconds(st.st_mtim.tv_sec));
  return f;
}

// ---- dates ----

namespace {
// Starts with Sunday to match weekday::c_encoding(), where Sunday is 0; http_date indexes it that
// way.
const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Zero-based and case-sensitive. The -1 for an unknown name is passed on to make_time, which
// rejects it.
int month_index(std::string_view m) {
  for (int i = 0; i < 12; ++i)
    if (m == kMonths[i]) return i;
  return -1;
}

// Digits only, without sign or blanks. The limit of four digits keeps the sum far from overflow,
// and `out` is untouched on failure.
bool parse_int(std::string_view s, int& out) {
  if (s.empty() || s.size() > 4) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Takes exactly HH:MM:SS, so "9:05:00" fails on its length; a leap second written as 60 is refused
// too.
bool parse_clock(std::string_view s, int& h, int& m, int& sec) {
  return s.size() == 8 && s[2] == ':' && s[5] == ':' && parse_int(s.substr(0, 2), h) && parse_int(s.substr(3, 2), m) &&
         parse_int(s.substr(6, 2), sec) && h < 24 && m < 60 && sec < 60;
}

// Runs of spaces count as one separator, so asctime's padded "Jan  2" splits like "Jan 2". The
// views point into the caller's text.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string_view::npos) break;
    s.remove_prefix(b);
    size_t e = s.find(' ');
    out.push_back(s.substr(0, e));
    s = e == std::string_view::npos ? std::string_view{} : s.substr(e);
  }
  return out;
}

// `mon` is zero-based, as month_index returns it.
std::optional<std::chrono::sys_seconds> make_time(int y, int mon, int d, int h, int mi, int s) {
  if (mon < 0 || d < 1 || d > 31) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mon + 1)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Catches days the month does not have: 31 April passes the range check above but fails here.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}
}  // namespace

std::string http_date(std::chrono::sys_seconds t) {
  auto secs = t;
  // floor rather than truncation keeps the time of day non-negative before 1970: one second before
  // the epoch gives 31 Dec 1969, 23:59:59.
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(secs - days);
  unsigned wd = std::chrono::weekday(days).c_encoding();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd], unsigned(ymd.day()),
                kMonths[unsigned(ymd.month()) - 1], int(ymd.year()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  return buf;
}

// Go's http.ParseTime: RFC 1123 with GMT, RFC 850 and ANSI C's asctime form.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view s) {
  // The number of fields selects the form: six for RFC 1123, four for RFC 850, five for asctime.
  auto parts = split_spaces(s);
  int d = 0, y = 0, h = 0, mi = 0, sec = 0;
  if (parts.size() == 6 && parts[0].size() == 4 && parts[0].back() == ',') {
    // "Mon, 02 Jan 2006 15:04:05 GMT"
    bool day_ok = false;
    // The weekday must be a known name but is not compared with the date.
    for (const char* n : kDays) day_ok |= parts[0].substr(0, 3) == n;
    if (!day_ok || parts[1].size() != 2 || !parse_int(parts[1], d) || parts[3].size() != 4 || !parse_int(parts[3], y) ||
        !parse_clock(parts[4], h, mi, sec) || parts[5] != "GMT")
      return std::nullopt;
    return make_time(y, month_index(parts[2]), d, h, mi, sec);
  }
  if (parts.size() == 4 && !parts[0].empty() && parts[0].back() == ',') {
    // "Monday, 02-Jan-06 15:04:05 GMT"
    bool day_ok = false;
    for (const char* n : kLongDays) day_ok |= parts[0].substr(0, parts[0].size() - 1) == n;
    std::string_view date = parts[1];
    if (!day_ok || date.size() != 9 || date[2] != '-' || date[6] != '-' || !parse_int(date.substr(0, 2), d) ||
        !parse_int(date.substr(7, 2), y) || !parse_clock(parts[2], h, mi, sec) || parts[3] != "GMT")
      return std::nullopt;
    // Two-digit years pivot at 69: 69 becomes 1969 and 68 becomes 2068.
    y += y >= 69 ? 1900 : 2000;
    return make_time(y, month_index(date.substr(3, 3)), d, h, mi, sec);
  }
  if (parts.size() == 5) {
    // "Mon Jan  2 15:04:05 2006"
    bool day_ok = false;
    for (const char* n : kDays) day_ok |= parts[0] == n;
    // The day may have one digit here, unlike in the other two forms. No zone is given, so the
    // time is taken as UTC.
    if (!day_ok || !parse_int(parts[2], d) || !parse_clock(parts[3], h, mi, sec) || parts[4].size() != 4 ||
        !parse_int(parts[4], y))
      return std::nullopt;
    return make_time(y, month_index(parts[1]), d, h, mi, sec);
  }
  return std::nullopt;
}

}  // namespace corvanta::httpserver
