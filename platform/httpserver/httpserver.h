// A small HTTP/1.1 server for the loopback interface: keep-alive connections, each served
// on its own thread, with deadlines and a bound on their number (see Options), a handler chain, file serving with
// ranges and conditional requests, request bodies in memory or streamed to a file, streamed responses, and websockets.
// The network library stays inside server.cpp; this header is all that users see.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/httpcommon/httpcommon.h"

namespace corvanta::httpserver {

// Header fields with case-insensitive names; the order of arrival is kept.
using Headers = httpcommon::Headers;

struct Request {
  std::string method;     // "GET"
  std::string target;     // as sent: "/localassets?file=%2Fa%20b.mp4"
  std::string path;       // percent-decoded path of the target: "/localassets"
  std::string raw_query;  // the text after "?", undecoded
  Headers headers;
  std::string body;        // the body, unless it went to body_file
  std::string body_file;   // the body's temporary file when the server streamed it to disk;
                           // removed after the response unless the handler moved it away
  uint64_t body_size = 0;  // bytes of the body (either form)
  std::string remote;      // the peer's "address:port"
  int version = 11;        // 10 or 11
  bool has_body = false;   // the head announced a body (a length above 0, or chunked)

  // The first value of a query parameter (form-decoded: "+" is a space), or empty.
  std::string query(std::string_view name) const;
  std::vector<std::string> query_all(std::string_view name) const;
  bool has_query(std::string_view name) const;
  std::string header(std::string_view name) const { return headers.get(name); }
  // The value of a cookie sent in the Cookie header, or empty.
  std::string cookie(std::string_view name) const;
  bool is_websocket_upgrade() const;
};

class WebSocket;

// The body of a streamed response: write() sends one piece at once (chunked encoding) and
// answers false when the client has gone away.
class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  virtual bool write(std::string_view data) = 0;
  // Ends the body without its proper end (the connection is closed mid-body), as a server
  // that dies would; later writes answer false.
  virtual void abort() {}
};

// An open file whose byte ranges a response streams (shared by the pieces of one body, so a
// file replaced or removed meanwhile still sends the bytes it had when opened).
struct OpenFile {
  int fd = -1;
  std::string path;
  uint64_t size = 0;
  // Whole seconds: a time far from today still fits (nanosecond clocks end in 2262).
  std::chrono::sys_seconds mtime;
  bool is_dir = false;
  bool is_regular = false;
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  // Opens without blocking on a named pipe or device (reads of a regular file are not
  // affected). Errors carry the errno text; `err_no` receives the errno.
  static Result<std::shared_ptr<OpenFile>> open(const std::string& path, int* err_no = nullptr);
};

struct Response {
  int status = 200;
  Headers headers;

  // One piece of a body with a known length: text, or a byte range of an open file.
  struct Piece {
    std::string text;
    std::shared_ptr<OpenFile> file;
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  // The body: `body` alone, or (when `pieces` is not empty) the pieces in order.
  std::string body;
  std::vector<Piece> pieces;
  // A streamed body of unknown length (chunked); runs on the connection's thread.
  std::function<void(ChunkWriter&)> stream;
  // Set by websocket(): the server completes the upgrade and hands over the session.
  std::function<void(std::shared_ptr<WebSocket>)> on_websocket;
  // Close the connection after this response.
  bool close = false;
  // Leave out the body while keeping Content-Length (answers to HEAD).
  bool head_only = false;

  uint64_t body_length() const;

  static Response text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Response json(int status, std::string body);
  static Response empty(int status);
  // Accepts a websocket upgrade; `on_open` receives the session before it reads its first
  // message, so callbacks set there see every message.
  static Response websocket(std::function<void(std::shared_ptr<WebSocket>)> on_open);
};

// A handler answers every request it is given; a middleware wraps the next handler.
using Handler = std::function<Response(Request&)>;
using Middleware = std::function<Handler(Handler next)>;

// The handler that answers 404 with the text "404 page not found".
Response not_found(Request&);
// Builds next wrapped by the middlewares, the first one outermost.
Handler chain(std::vector<Middleware> middlewares, Handler last = not_found);

// Go's http.ServeContent for a file on disk: Last-Modified, Accept-Ranges, conditional
// requests (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range),
// HEAD, one range (206 with Content-Range), several ranges (206 multipart/byteranges),
// 416 with "bytes */size" when no range overlaps. `content_type` empty: from the extension,
// else from the first bytes. Headers already in `base` (ETag, Cache-Control, CORS) are kept.
// A missing file answers 404, an unreadable one 403, a folder 403. The file is streamed.
Response serve_file(const Request& req, const std::string& path, std::string content_type = "", Response base = {});
// The same for a file the caller opened (and checked) already; its `path` gives the
// extension for the content type.
Response serve_open_file(const Request& req, std::shared_ptr<OpenFile> file, std::string content_type = "",
                         Response base = {});

// The content type registered for an extension (".mp4" → "video/mp4"), or empty.
std::string mime_type_by_extension(std::string_view ext);
// Go's http.DetectContentType for the common signatures; "application/octet-stream" else.
std::string detect_content_type(std::string_view first_bytes);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string http_date(std::chrono::sys_seconds t);
inline std::string http_date(std::chrono::system_clock::time_point t) {
  return http_date(std::chrono::floor<std::chrono::seconds>(t));
}
// In whole seconds, so every date the forms can write (years 0 to 9999) fits.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view s);

// Percent-decoding of a path ("+" stays) or a form value ("+" is a space).
using httpcommon::percent_decode;
using httpcommon::query_escape;  // Go's url.QueryEscape

// A websocket session. Every method may be called from any thread.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Text messages and binary messages (binary = true).
  virtual void on_message(std::function<void(std::string message, bool binary)> fn) = 0;
  // Called once when the session ends, for any reason.
  virtual void on_close(std::function<void()> fn) = 0;
  // Protocol-level pongs from the peer (payload).
  virtual void on_pong(std::function<void(std::string payload)> fn) = 0;
  // Queued and sent in order; false once the session is closed, or when the peer has fallen
  // so far behind that the session is dropped (see Options::max_ws_backlog).
  virtual bool send_text(std::string message) = 0;
  virtual bool send_binary(std::string message) = 0;
  virtual bool ping(std::string payload = {}) = 0;
  // Sends a close frame and ends the session.
  virtual void close(uint16_t code = 1000, std::string reason = {}) = 0;
  // Ends the session at once without a close frame (a dropped connection).
  virtual void drop() = 0;
  virtual bool is_open() const = 0;
  // The upgrade request (method, path, query, headers).
  virtual const Request& request() const = 0;
};

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0 = a free port
  // Largest body kept in memory; a larger one is answered with 413.
  uint64_t max_body_bytes = 64ull << 20;
  // Requests for which this answers true have their body streamed to a temporary file in
  // `spool_dir` (default: the system's temporary folder), up to `max_spool_bytes`.
  std::function<bool(const Request& head)> spool_body;
  std::string spool_dir;
  uint64_t max_spool_bytes = 4ull << 30;
  // Largest websocket message accepted.
  uint64_t max_ws_message = 16ull << 20;
  // Bytes queued to a websocket session and not yet sent: a session whose peer falls further
  // behind (it does not read) is dropped, so its queue cannot grow without bound. A single
  // message larger than this is still sent when nothing else is queued.
  uint64_t max_ws_backlog = 32ull << 20;
  // Answers a request from its head alone, before any of its body is read: access rules, and
  // the refusal of a body on a route that takes none, so that a stranger never holds a
  // connection while a body trickles in. A response returned is sent at once (the connection
  // is then closed when the head announced a body); empty: the request goes on. Runs on the
  // connection's thread.
  std::function<std::optional<Response>(const Request& head)> check_head;
  // Tag of the crash-log guard on the server's threads.
  std::string tag = "httpserver";
  // Area tag of the server's lines in the process log ("[媒体服务] ...").
  std::string log_area = "HTTP服务";

  // What a stranger can hold. Connections served at once (websocket sessions apart); 0 = a
  // quarter of the process's descriptor limit, between 16 and 1024. At the bound the
  // connection that has waited longest for a request is closed to make room; when every
  // connection is working, a new one is answered 503 and closed.
  int max_connections = 0;
  // Websocket sessions at once, on top of the connections above, so sessions never compete
  // with plain requests for a slot; an upgrade beyond it is answered 503.
  int max_websockets = 32;
  // From the connection (or the first byte of a later request) to a complete request head.
  std::chrono::milliseconds header_timeout = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // The longest pause while a request body arrives or a response is sent.
  std::chrono::milliseconds io_timeout = std::chrono::seconds(30);
  // From the end of a request head to the end of its body, however steadily it arrives.
  std::chrono::milliseconds body_timeout = std::chrono::minutes(2);
  // Called once, on the accepting thread, when accepting ends with an error other than a
  // passing shortage (descriptors, memory) or stop(); the server then accepts no more.
  std::function<void(const Error&)> on_serve_end;
};

// Accept errors that pass (EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EINTR): the
// server retries them with a growing pause.
bool accept_error_is_temporary(int err);

class Server {
 public:
  Server(Handler handler, Options opts = {});
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and starts serving on background threads.
  Result<void> start();
  // Closes the listener, every connection and every websocket, and joins all threads.
  // Handlers still running are waited for.
  void stop();

  uint16_t port() const;
  // "127.0.0.1:53211".
  std::string address() const;
  // "http://127.0.0.1:53211".
  std::string base_url() const;

  // Connections held now (websocket sessions apart), and websocket sessions.
  int connection_count() const;
  int websocket_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::httpserver
