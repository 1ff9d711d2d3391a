// The HTTP client of the program, over libcurl. It behaves like Go's net/http client where
// callers rely on it: pooled connections, an overall time-out per client, cancellation
// through Context, redirects followed by this layer itself (at most 10; POST becomes GET
// on 301/302/303; credentials, model API keys included, dropped when the host changes),
// http and https only on every hop, and either no proxy or the proxy of the environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/httpcommon/httpcommon.h"

struct sockaddr;

namespace corvanta::http {

// Header lines in the order they were set or received; names compare without case.
using Headers = httpcommon::Headers;

enum class ProxyMode {
  None,         // never a proxy, whatever the environment says
  Environment,  // HTTP_PROXY / HTTPS_PROXY / NO_PROXY (either case), loopback never proxied
};

struct TransportOptions {
  int max_idle_conns = 100;
  std::chrono::seconds idle_conn_timeout{90};
  // From the TCP connection to the end of the TLS handshake; plain HTTP is not affected.
  std::chrono::seconds tls_handshake_timeout{10};
  // The TCP connection alone; 0: none of its own (the request's deadline still holds).
  std::chrono::seconds dial_timeout{0};
  ProxyMode proxy = ProxyMode::Environment;
  // When set, the address of every new connection is checked after name resolution (each
  // address tried and the connection of each redirect alike) and a refused one is never
  // connected to: the request fails with ErrAddressNotAllowed. Such a transport uses no proxy,
  // whose address would be checked in place of the server's.
  std::function<bool(const sockaddr* addr)> allow_address;
};

// An address refused by TransportOptions::allow_address.
const Error& ErrAddressNotAllowed();

// Whether an IPv4 or IPv6 address is a public one: not loopback, private, link-local,
// unique-local, shared (carrier-grade NAT), multicast, unspecified or reserved (IPv4 mapped
// into IPv6 judged as IPv4).
bool public_address(const sockaddr* addr);

// A pool of reusable connections, shared by every request sent through it. Every method may
// be called from any thread and returns at once; a connection dropped from the pool is closed
// on the caller's thread.
class Transport {
 public:
  explicit Transport(TransportOptions opts);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const TransportOptions& options() const { return opts_; }
  // Idle connections currently kept (for tests and diagnostics).
  size_t idle_count() const;
  // Closes every idle connection.
  void close_idle();

  // A connection slot, taken for one request and given back when its connection can be reused.
  struct Conn;
  std::unique_ptr<Conn> acquire(const std::string& origin);
  void release(std::unique_ptr<Conn> c);

 private:
  void sweep_locked();
  TransportOptions opts_;
  mutable std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<Conn>> idle_;
};

// Go's DefaultTransport: 100 idle connections, 90 s idle, 30 s to connect, 10 s TLS
// handshake, proxy from the environment. Shared by every client that does not bring its own.
std::shared_ptr<Transport> default_transport();

// A request body: bytes in memory, or a reader streamed with a known (or unknown, -1) length.
struct Body {
  std::string data;
  // Fills `buf` with up to `n` bytes; 0 means the end. An error aborts the request.
  std::function<Result<size_t>(char* buf, size_t n)> reader;
  int64_t length = -1;
  // Starts the stream again (needed only to resend the body on a 307/308 redirect).
  std::function<Result<void>()> rewind;

  static Body bytes(std::string data);
  static Body stream(std::function<Result<size_t>(char*, size_t)> reader, int64_t length,
                     std::function<Result<void>()> rewind = {});
  bool streamed() const { return static_cast<bool>(reader); }
  int64_t size() const { return streamed() ? length : static_cast<int64_t>(data.size()); }
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<Body> body;
  Context ctx;  // the background context unless given
};

// The answer: status line and headers of the last hop; the body when it was read whole.
struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;  // the address that answered (after redirects)
};

// Marks an error that happened after the answer's headers arrived (reading the body).
struct BodyReadError {
  int status = 0;
};

// What kept a request from reaching the server, on the error of a failed exchange (as<>):
// for callers that tell the user in words of their own and keep the library's text for the
// log. Absent when the exchange was cancelled or failed in any other way.
enum class NetFailure { Refused, TimedOut, NameNotResolved, Reset };
struct TransportFailure {
  NetFailure kind;
};

struct ClientOptions {
  // Overall time-out of one exchange (connecting, redirects, sending, reading the whole
  // answer); zero = none.
  std::chrono::milliseconds timeout{0};
  std::shared_ptr<Transport> transport{};  // default_transport() when empty
};

// One client may serve any number of threads at once. Every exchange blocks the calling
// thread on the network until the answer is read, the request's context ends or the time-out
// passes; a body reader, `on_head` and `on_data` run on that same thread.
class Client {
 public:
  explicit Client(ClientOptions opts = {});

  // Sends the request and reads the whole answer into Response::body.
  Result<Response> Do(const Request& req) const;

  // Sends the request; `on_head` sees the final answer's status and headers before any body
  // byte (an error from it ends the exchange with that error), then `on_data` receives the
  // body piece by piece. Response::body stays empty.
  using HeadFn = std::function<Result<void>(const Response&)>;
  using DataFn = std::function<Result<void>(std::string_view)>;
  Result<Response> Stream(const Request& req, const HeadFn& on_head, const DataFn& on_data) const;

  // Convenience forms.
  Result<Response> Get(const Context& ctx, const std::string& url, Headers headers = {}) const;
  Result<Response> Head(const Context& ctx, const std::string& url, Headers headers = {}) const;
  // GET with "Range: bytes=first-last" (last < 0: open end).
  Result<Response> GetRange(const Context& ctx, const std::string& url, int64_t first, int64_t last,
                            Headers headers = {}) const;
  // POST of a JSON text with "Content-Type: application/json".
  Result<Response> PostJSON(const Context& ctx, const std::string& url, std::string json, Headers headers = {}) const;
  // Streams a GET answer into a file (created or truncated); only a 2xx answer is written.
  Result<Response> Download(const Context& ctx, const std::string& url, const std::string& path,
                            Headers headers = {}) const;

  const ClientOptions& options() const { return opts_; }

 private:
  ClientOptions opts_;
};

// Multipart form bodies (multipart/form-data), written as Go's mime/multipart writer does.
class MultipartForm {
 public:
  MultipartForm();  // a random boundary
  explicit MultipartForm(std::string boundary);

  const std::string& boundary() const { return boundary_; }
  std::string content_type() const;  // "multipart/form-data; boundary=..."

  void field(std::string_view name, std::string_view value);
  // The header of a file part; its bytes follow (write them with raw()).
  void file_header(std::string_view field, std::string_view filename,
                   std::string_view content_type = "application/octet-stream");
  void raw(std::string_view bytes);
  // The closing delimiter text ("\r\n--boundary--\r\n").
  std::string closing() const;
  // Appends the closing delimiter.
  void close();

  // What was written so far.
  const std::string& text() const { return buf_; }
  std::string take() { return std::move(buf_); }

 private:
  void begin_part();
  std::string boundary_;
  std::string buf_;
  bool first_ = true;
};

// A random boundary of 60 hex digits (as Go's writer makes).
std::string random_boundary();

// Go's ProxyFromEnvironment for one URL: the proxy URL to use, or empty for none.
std::string proxy_from_environment(const std::string& url);

// What Go's url.Parse refuses in a request address (control characters; bad percent escapes
// before the query), as Go words it; empty when the address is usable.
std::optional<Error> check_url(const std::string& url);

// Go's url.QueryEscape (a space as "+").
using httpcommon::query_escape;

}  // namespace corvanta::http
