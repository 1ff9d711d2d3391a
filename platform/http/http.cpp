/*
 * Sends HTTP requests through libcurl and follows redirects itself, one hop at a time. The
 * client's short calls end in Stream, which checks the URL and headers, takes a connection slot
 * for the hop's origin from the transport, and lets run_hop drive the transfer. While that runs,
 * libcurl calls back into a per-hop state that parses headers, passes body bytes on and reads the
 * upload. A slot goes back to the idle list after a completed transfer and is otherwise destroyed
 * with its connection. The idle list is shared between threads under a mutex, whereas a slot
 * belongs to one request at a time. Multipart building, address checks and proxy lookup from the
 * environment are helpers around this path.
 */
#include "platform/http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>

#include "base/ascii.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/random.h"
#include "base/syserr.h"

namespace corvanta::http {

namespace {

// Run before the first handle is made, not when a client is built: the TLS library it
// sets up stays unloaded in a run that makes no request.
void global_init() {
  // Several threads may build their first slot at once; call_once lets one of them initialise
  // libcurl and makes the others wait until that is finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The parts of a URL this layer needs, through libcurl's own parser.
struct UrlParts {
  std::string scheme, host, port;
};

// Gives nullopt when libcurl cannot parse the URL. A part it cannot deliver stays empty, and a
// missing port is filled in from the scheme, so an https URL without a port yields "443".
std::optional<UrlParts> parse_url(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    UrlParts p;
    char* v = nullptr;
    // The comma operator runs in order: the text is copied into p first, then libcurl's buffer is
    // freed.
    if (curl_url_get(h, CURLUPART_SCHEME, &v, 0) == CURLUE_OK) p.scheme = v, curl_free(v);
    v = nullptr;
    if (curl_url_get(h, CURLUPART_HOST, &v, 0) == CURLUE_OK) p.host = v, curl_free(v);
    v = nullptr;
    if (curl_url_get(h, CURLUPART_PORT, &v, CURLU_DEFAULT_PORT) == CURLUE_OK) p.port = v, curl_free(v);
    out = p;
  }
  curl_url_cleanup(h);
  return out;
}

// Resolves a Location value against the address that sent it.
Result<std::string> resolve_reference(const std::string& base, const std::string& ref) {
  CURLU* h = curl_url();
  if (!h) return fail("out of memory");
  std::string out;
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, base.c_str(), 0);
  // Setting a URL on a handle that already holds one resolves the new value against it, so "/b"
  // keeps the base's scheme and host. The flag lets a scheme unknown to libcurl through here,
  // which leaves the refusal to the checks at the top of Stream's next pass.
  if (rc == CURLUE_OK) rc = curl_url_set(h, CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    char* v = nullptr;
    rc = curl_url_get(h, CURLUPART_URL, &v, 0);
    if (rc == CURLUE_OK) out = v, curl_free(v);
  }
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  return out;
}

// Go's url.Error operation word: "Get", "Post", ...
std::string op_word(const std::string& method) {
  // An empty method counts as GET. Otherwise everything is lowered and the first letter raised:
  // "DELETE" becomes "Delete".
  if (method.empty()) return "Get";
  std::string out = ascii::to_lower(method);
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

Error url_error(const std::string& method, const std::string& url, const Error& cause) {
  return errorf("%s %q: %w", op_word(method), url, cause);
}

// The same, marked as a failure while reading the answer's body.
Error body_error(const std::string& method, const std::string& url, const Error& cause, int status) {
  // The message stays that of url_error. The second wrapped error has no text and just carries the
  // status, so a caller can tell that the answer had already begun when the exchange failed.
  Error e = url_error(method, url, cause);
  return Error::wrap(e.message(), {e, Error::with_payload(std::string(), BodyReadError{status})});
}

// Used to keep local requests away from a proxy. The bracketed form is listed because libcurl
// returns an IPv6 host with its brackets.
bool is_loopback_host(const std::string& host) {
  std::string h = ascii::to_lower(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (h.starts_with("127.")) {
    // only a dotted IPv4 address counts
    return std::all_of(h.begin(), h.end(), [](char c) { return ascii_digit(c) || c == '.'; });
  }
  return h == "::1" || h == "[::1]";
}

// The upper-case name wins. A variable that is set but empty counts as unset, so the lower-case
// one is still consulted.
std::string getenv_any(const char* upper, const char* lower_name) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower_name); v && *v) return v;
  return {};
}

// IPv4 text to a 32-bit number.
std::optional<uint32_t> ipv4(const std::string& s) {
  uint32_t out = 0;
  int parts = 0;
  size_t i = 0;
  // The condition is <= so that a trailing dot yields one more, empty part and is refused:
  // "1.2.3." fails on its fourth part instead of passing as three.
  while (i <= s.size()) {
    size_t j = s.find('.', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ascii_digit)) return std::nullopt;
    int v = std::stoi(part);
    if (v > 255) return std::nullopt;
    out = (out << 8) | static_cast<uint32_t>(v);
    ++parts;
    i = j + 1;
    if (j == s.size()) break;
  }
  if (parts != 4) return std::nullopt;
  return out;
}

// Go's NO_PROXY matching for one host and port.
bool no_proxy_matches(const std::string& no_proxy, const std::string& host, const std::string& port) {
  // Entries are compared with the host in lower case and without IPv6 brackets, so "[::1]" is
  // looked up as "::1".
  std::string h = ascii::to_lower(host);
  if (h.size() > 1 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto host_ip = ipv4(h);
  size_t i = 0;
  while (i <= no_proxy.size()) {
    size_t j = no_proxy.find(',', i);
    if (j == std::string::npos) j = no_proxy.size();
    std::string entry = ascii::to_lower(std::string(ascii::trim(no_proxy.substr(i, j - i), " \t\r\n")));
    i = j + 1;
    if (!entry.empty()) {
      if (entry == "*") return true;
      // CIDR
      if (auto slash = entry.find('/'); slash != std::string::npos) {
        auto net = ipv4(entry.substr(0, slash));
        int bits = std::atoi(entry.c_str() + slash + 1);
        if (net && host_ip && bits >= 0 && bits <= 32) {
          uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
          if ((*net & mask) == (*host_ip & mask)) return true;
        }
      } else {
        std::string eh = entry, ep;
        // A port is split off when the entry has exactly one colon. An IPv6 entry like "::1" has
        // more and stays whole.
        if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
          eh = entry.substr(0, colon);
          ep = entry.substr(colon + 1);
        }
        if (ep.empty() || ep == port) {
          // An IPv4 entry has to equal the host text exactly; the suffix rule below is for names.
          if (ipv4(eh)) {
            if (eh == h) return true;
          } else {
            if (!eh.empty() && eh.front() == '*') eh = eh.substr(1);
            bool leading_dot = !eh.empty() && eh.front() == '.';
            std::string bare = leading_dot ? eh.substr(1) : eh;
            // The dot put before the name stops an entry "example.com" from matching
            // "notexample.com", while "api.example.com" does match.
            if (h == bare || h.ends_with("." + bare)) return true;
          }
        }
      }
    }
    if (j == no_proxy.size()) break;
  }
  return false;
}

// curl header text: an empty value needs the "Name;" form, else curl drops the header.
// Go's rules for a header that goes out: the name a token, the value one line (any byte but
// a control character; tab allowed). Anything else would end the line and begin headers of
// its own.
std::optional<Error> bad_header(const Headers& headers) {
  auto tchar = [](unsigned char c) {
    return ascii_digit(char(c)) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
  };
  // Stream runs this once, before the first hop. Later hops carry over headers from this checked
  // set and add a Referer of their own.
  for (const auto& [k, v] : headers.entries()) {
    if (k.empty() || !std::all_of(k.begin(), k.end(), tchar))
      return Error(sprintf("net/http: invalid header field name %q", k));
    // Reading the bytes as unsigned matters: where char is signed, a UTF-8 byte such as 0xC3 would
    // be negative and fall under the 0x20 test.
    for (unsigned char c : v)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return Error(sprintf("net/http: invalid header field value for %q", k));
  }
  return std::nullopt;
}

// "X-Empty" without a value gives "X-Empty;". The bare "Name:" form means the opposite to libcurl,
// and run_hop uses it to suppress headers that libcurl would add by itself.
std::string header_line(const std::string& name, const std::string& value) {
  if (value.empty()) return name + ";";
  return name + ": " + value;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Transport

// One reusable connection slot: a multi handle whose cache keeps at most one connection,
// and the easy handle that runs requests on it.
struct Transport::Conn {
  // The open connection lives in this handle's cache, not in the easy handle, which is why run_hop
  // can reset the easy handle between requests and still reuse the connection.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Scheme, host and port as Stream builds them, set by acquire. A slot is handed out again just
  // for an equal string.
  std::string origin;
  // Set by release and compared with the idle limit in sweep_locked.
  std::chrono::steady_clock::time_point last_used;

  Conn() {
    global_init();
    multi = curl_multi_init();
    easy = curl_easy_init();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Conn() {
    // The easy handle goes first, and run_hop has already detached it from the multi handle by
    // then.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

Transport::Transport(TransportOptions opts) : opts_(std::move(opts)) {}

Transport::~Transport() = default;

// Counts slots waiting for reuse, not those running a request. It does not sweep, so a slot past
// its idle limit is included until the next acquire or release.
size_t Transport::idle_count() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

// Slots that are in use are not in the list, so they stay open and can come back through release
// later.
void Transport::close_idle() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lk(mu_);
    // The list is emptied under the lock but destroyed after it, because closing connections can
    // take time and would hold up other threads.
    drop.swap(idle_);
  }
}

// The caller holds mu_. No timer runs this: expired slots go when acquire or release is next
// called. With a limit of 0 a released slot is dropped at once, since its age is already enough.
void Transport::sweep_locked() {
  auto now = std::chrono::steady_clock::now();
  std::erase_if(idle_, [&](const std::unique_ptr<Conn>& c) { return now - c->last_used >= opts_.idle_conn_timeout; });
}

// The caller owns the returned slot alone until it passes it to release. Letting the pointer go
// out of scope instead closes the connection, which is what Stream relies on after a failed hop.
std::unique_ptr<Transport::Conn> Transport::acquire(const std::string& origin) {
  std::unique_ptr<Conn> out;
  {
    std::lock_guard lk(mu_);
    sweep_locked();
    // The most recently used slot that already talks to this origin, else a fresh one:
    // a slot of another origin keeps its connection for a later request there.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->origin == origin) {
        out = std::move(*it);
        // A reverse iterator's base lies one element further on, so it is advanced before the
        // conversion. In a list of three, rbegin refers to index 2, its own base is end(), and the
        // base of the next one is index 2 again.
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  if (!out) out = std::make_unique<Conn>();
  out->origin = origin;
  return out;
}

// Appending at the back keeps the list ordered by release time: the front has been idle longest,
// and acquire searches from the back for the freshest slot.
void Transport::release(std::unique_ptr<Conn> c) {
  if (!c) return;
  c->last_used = std::chrono::steady_clock::now();
  // Declared before the lock so that it is destroyed after the lock is released; the evicted
  // connection is thus closed outside the mutex.
  std::unique_ptr<Conn> drop;
  std::lock_guard lk(mu_);
  idle_.push_back(std::move(c));
  sweep_locked();
  // One call adds one slot, so removing one is enough to keep the limit. With a limit of 2, the
  // third release drops the oldest; a negative limit counts as 0 and keeps none.
  if (static_cast<int>(idle_.size()) > std::max(0, opts_.max_idle_conns)) {
    drop = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
}

// Built on first use, once even with several threads. Clients created without a transport of their
// own share this one, and with it their idle connections.
std::shared_ptr<Transport> default_transport() {
  static std::shared_ptr<Transport> t = [] {
    TransportOptions o;
    o.dial_timeout = std::chrono::seconds(30);
    return std::make_shared<Transport>(o);
  }();
  return t;
}

// ---------------------------------------------------------------------------------------
// Body

Body Body::bytes(std::string data) {
  Body b;
  b.data = std::move(data);
  return b;
}

// A negative length means unknown, and the body is then sent in chunks. The reader reports the end
// by returning 0. Without a rewind function libcurl cannot restart the upload, and Stream will not
// follow a 307 or 308 that needs the body again.
Body Body::stream(std::function<Result<size_t>(char*, size_t)> reader, int64_t length,
                  std::function<Result<void>()> rewind) {
  Body b;
  b.reader = std::move(reader);
  b.length = length;
  b.rewind = std::move(rewind);
  return b;
}

// ---------------------------------------------------------------------------------------
// One hop of an exchange

namespace {

// Stream makes a fresh one for each hop. libcurl holds its address during the transfer, so it has
// to outlive run_hop.
struct HopState {
  // inputs
  const Body* body = nullptr;
  std::function<bool(const Response&)> is_redirect;  // decides at the end of the headers
  const Client::HeadFn* on_head = nullptr;
  const Client::DataFn* on_data = nullptr;
  // outputs
  Response resp;
  // Set at the blank line after a final status, 200 or above. Stream uses it to tell a failed
  // request from an answer that broke off.
  bool head_done = false;
  bool redirect = false;
  std::optional<Error> callback_error;  // an error of on_head/on_data/reader
  // Bytes already handed to libcurl. It is compared with the declared length and goes back to 0
  // when the upload is rewound.
  size_t upload_offset = 0;
  size_t discarded = 0;
};

// libcurl passes one complete header line per call. Returning the full length continues the
// transfer; any other number makes it fail with CURLE_WRITE_ERROR.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<HopState*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  std::string t(ascii::trim(line, " \t\r\n"));
  if (t.starts_with("HTTP/")) {
    // A new status line (an interim 1xx answer before, or the final one).
    st->resp.headers = Headers();
    // "HTTP/1.1 200 OK" and "HTTP/2 200" both give 200, because the number is read after the first
    // space. Clearing the headers at each status line keeps those of an interim answer out of the
    // final response.
    auto sp = t.find(' ');
    st->resp.status = sp == std::string::npos ? 0 : std::atoi(t.c_str() + sp + 1);
    st->head_done = false;
    return len;
  }
  if (t.empty()) {
    // The blank line ending an interim 1xx answer is passed over. The head_done test lets the
    // redirect decision and on_head run at most once per status line.
    if (st->resp.status >= 200 && !st->head_done) {
      st->head_done = true;
      // Decided before on_head is called, so the caller's callback does not see an answer that
      // Stream is about to follow.
      st->redirect = st->is_redirect && st->is_redirect(st->resp);
      if (!st->redirect && st->on_head && *st->on_head) {
        auto r = (*st->on_head)(st->resp);
        if (!r) {
          st->callback_error = r.error();
          return 0;
        }
      }
    }
    return len;
  }
  // Splits at the first colon, so a value may contain more of them, as a Location URL does. A line
  // without a colon is ignored.
  auto colon = t.find(':');
  if (colon != std::string::npos)
    st->resp.headers.add(std::string(ascii::trim(t.substr(0, colon), " \t\r\n")),
                         std::string(ascii::trim(t.substr(colon + 1), " \t\r\n")));
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<HopState*>(user);
  size_t len = size * n;
  // The body of a redirect is taken and dropped instead of aborting. The transfer can then finish
  // normally, and its connection can be reused.
  if (st->redirect) {
    st->discarded += len;
    return len;
  }
  if (st->on_data && *st->on_data) {
    auto r = (*st->on_data)(std::string_view(data, len));
    if (!r) {
      st->callback_error = r.error();
      // libcurl turns this into CURLE_WRITE_ERROR, the same code as a refusal by on_head, so
      // Stream returns either callback's error without wrapping it.
      return CURL_WRITEFUNC_ERROR;
    }
  }
  return len;
}

size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto* st = static_cast<HopState*>(user);
  size_t want = size * n;
  if (st->body->length >= 0) {
    // Keeps the reader from being asked for more than the declared length. With length 10, 8 bytes
    // sent and a 16384-byte buffer, it is asked for 2; after those the upload ends without another
    // call to it.
    int64_t left = st->body->length - static_cast<int64_t>(st->upload_offset);
    if (left <= 0) return 0;
    want = std::min<size_t>(want, static_cast<size_t>(left));
  }
  auto r = st->body->reader(buf, want);
  if (!r) {
    st->callback_error = r.error();
    return CURL_READFUNC_ABORT;
  }
  // The reader ended before the declared length. Passing 0 on would look like a normal end of the
  // body, so the transfer is aborted: length 10 with 8 bytes read reports "http: ContentLength=10
  // with Body length 8". With an unknown length, 0 is the proper end.
  if (*r == 0 && st->body->length >= 0 && static_cast<int64_t>(st->upload_offset) < st->body->length) {
    st->callback_error =
        Error(sprintf("http: ContentLength=%d with Body length %d", st->body->length, st->upload_offset));
    return CURL_READFUNC_ABORT;
  }
  st->upload_offset += *r;
  return *r;
}

// libcurl calls this when it must send the body again, for example after a reused connection
// turned out to be dead. Going back to the start is the one move supported.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* st = static_cast<HopState*>(user);
  if (origin != SEEK_SET || offset != 0 || !st->body->rewind) return CURL_SEEKFUNC_CANTSEEK;
  auto r = st->body->rewind();
  if (!r) return CURL_SEEKFUNC_FAIL;
  // Without this, on_read would go on counting from the old position and cut the second upload
  // short.
  st->upload_offset = 0;
  return CURL_SEEKFUNC_OK;
}

struct OpenedSocket {
  // The socket most recently opened for this hop. libcurl owns and closes it; run_hop just
  // inspects it.
  curl_socket_t fd = CURL_SOCKET_BAD;
  const std::function<bool(const sockaddr*)>* allow = nullptr;
  std::string refused;  // the last address the check refused
};

std::string address_text(const sockaddr* a) {
  // Starts out zeroed, so a family other than IPv4 or IPv6 gives an empty string.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, buf, sizeof buf);
  else if (a->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, buf, sizeof buf);
  return buf;
}

// Called with the resolved address right before the connection is made, so the check judges the
// address really used and not the host name. Refusing one makes libcurl go on to the host's next
// address, if there is one.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* s = static_cast<OpenedSocket*>(user);
  if (s->allow && *s->allow && !(*s->allow)(&addr->addr)) {
    s->refused = address_text(&addr->addr);
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the descriptor out of programs this process starts.
  curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  s->fd = fd;
  return fd;
}

// Wakes a poll when the context ends; the slot is cleared before the handle goes away.
struct Waker {
  // The context may end on another thread while run_hop is finishing. The lock makes wake either
  // run before clear or find a null handle.
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void clear() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

// The transport failures a user can do something about, by libcurl's code.
std::optional<NetFailure> net_failure(CURLcode code) {
  // Codes outside this list, such as a failed certificate check, get no kind, and with_net_failure
  // then returns the error unchanged.
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return NetFailure::Refused;
    case CURLE_OPERATION_TIMEDOUT:
      return NetFailure::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return NetFailure::NameNotResolved;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return NetFailure::Reset;
    default:
      return std::nullopt;
  }
}

Error with_net_failure(const Error& e, std::optional<NetFailure> kind) {
  if (!kind) return e;
  return with_partial(e, TransportFailure{*kind});
}

struct HopOutcome {
  CURLcode code = CURLE_OK;
  std::string errbuf;
  std::optional<Error> refused;  // the address check refused every address tried
  // Set instead of a curl code: code stays CURLE_OK after a cancellation, so both have to be
  // checked before a hop counts as successful.
  bool canceled = false;
};

// Runs one request on the slot and does not follow redirects. Driving the multi handle in a loop,
// instead of a single blocking call, is what lets a context end or a handshake limit interrupt it.
// The answer lands in st and the way it ended in the returned value. The slot must not be in use
// elsewhere, and st's callbacks must be set beforehand.
HopOutcome run_hop(Transport::Conn& conn, const Request& req, const Body* body, const Context& ctx,
                   const TransportOptions& topts, HopState& st) {
  const ProxyMode proxy_mode = topts.proxy;
  const std::chrono::seconds idle_timeout = topts.idle_conn_timeout;
  CURL* e = conn.easy;
  // Clears the options of the slot's previous request, among them pointers to its state, headers
  // and body, which may be gone. Open connections survive the reset.
  curl_easy_reset(e);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Stream follows redirects itself, because method, body and credentials have to be reconsidered
  // at each hop.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // Stops libcurl from using signals for time-outs, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // curl's connect time-out covers the TCP connection and the TLS handshake together; the
  // handshake has its own limit, checked while the transfer runs. Without a dial limit the
  // request's deadline is the only bound (curl's own default would be 300 s).
  const long dial_ms = topts.dial_timeout.count() > 0 ? static_cast<long>(topts.dial_timeout.count() * 1000)
                                                      : std::numeric_limits<long>::max() / 2;
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, dial_ms);
  // Applies the transport's idle limit inside libcurl too: a connection that was idle for longer
  // is not reused even if its slot is.
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(idle_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  // Without this, a proxy's answer to CONNECT would reach on_header, where its 200 and blank line
  // would pass for the real response and trigger on_head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);

  std::string proxy;
  // With an address check in place no proxy is used: the socket would lead to the proxy, and the
  // check would judge that address instead of the target's.
  if (proxy_mode == ProxyMode::Environment && !topts.allow_address) proxy = proxy_from_environment(req.url);
  // An explicit empty string stops libcurl from reading proxy variables by itself. NO_PROXY has
  // already been applied by proxy_from_environment, so libcurl's own exception list is fixed to
  // match that result.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.empty() ? "*" : "");

  const std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "HEAD") {
    // Tells libcurl that no body follows. With just the method word changed, it would wait for the
    // bytes a Content-Length announces.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (body || method == "POST" || method == "PUT" || method == "PATCH") {
    // A POST, PUT or PATCH without a body still goes out as an upload of length 0. The object is
    // static because st.body points to it after this function returns.
    static const Body empty_body;
    if (!body) body = &empty_body;
    st.body = body;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (body->streamed()) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(e, CURLOPT_READDATA, &st);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &st);
      // A length of -1 tells libcurl that the size is unknown; the chunked header for that case is
      // added below.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->length));
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->data.size()));
      // libcurl keeps this pointer and does not copy the data, so the body must stay unchanged
      // until the transfer ends. The explicit size lets it contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->data.data());
    }
    // Changes the word on the request line while POST's body handling stays. A PUT takes this way,
    // and so does a GET that has a body.
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // Only the caller's headers go out: no "Expect: 100-continue", no "Accept", no form type.
  curl_slist* hdrs = nullptr;
  // libcurl reads this list during the transfer, so it is freed after the handle has been
  // detached.
  for (const auto& [k, v] : req.headers.entries()) hdrs = curl_slist_append(hdrs, header_line(k, v).c_str());
  hdrs = curl_slist_append(hdrs, "Expect:");
  if (!req.headers.has("Accept")) hdrs = curl_slist_append(hdrs, "Accept:");
  if (!req.headers.has("Content-Type")) hdrs = curl_slist_append(hdrs, "Content-Type:");
  if (body && body->streamed() && body->length < 0 && !req.headers.has("Transfer-Encoding"))
    hdrs = curl_slist_append(hdrs, "Transfer-Encoding: chunked");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);

  // The socket of a new connection (none when a pooled one is reused), to see when TCP is up.
  OpenedSocket sock;
  sock.allow = &topts.allow_address;
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &sock);

  HopOutcome out;
  // Shared with the callback, so a wake that arrives while this scope is ending still finds a live
  // object.
  auto waker = std::make_shared<Waker>();
  waker->multi = conn.multi;
  curl_multi_add_handle(conn.multi, e);
  {
    auto cb = ctx.on_done([waker] { waker->wake(); });
    const bool tls = ascii::to_lower(std::string_view(req.url).substr(0, 8)) == "https://";
    const std::chrono::steady_clock::duration handshake_limit = topts.tls_handshake_timeout;
    std::optional<std::chrono::steady_clock::time_point> connected_at;
    int running = 1;
    for (;;) {
      CURLMcode mc = curl_multi_perform(conn.multi, &running);
      if (mc != CURLM_OK) {
        out.code = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      // Tested before the context, so a transfer that finished in this very pass counts as
      // finished even if the context has just ended.
      if (!running) break;
      if (ctx.done()) {
        out.canceled = true;
        break;
      }
      // On a reused connection no socket is opened, sock.fd stays invalid and the handshake check
      // is skipped.
      if (tls && handshake_limit.count() > 0 && sock.fd >= 0) {
        // The new connection's socket has a peer (TCP is up) but the request is not yet on
        // its way (no pre-transfer time): the handshake is still running.
        if (!connected_at) {
          // getpeername fails until the TCP connection is established, so its first success marks
          // the start of the handshake.
          sockaddr_storage peer{};
          socklen_t len = sizeof peer;
          if (::getpeername(sock.fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
            connected_at = std::chrono::steady_clock::now();
        }
        curl_off_t pretransfer = 0;
        curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        // With a limit of 10 s and TCP up after 2 s, the hop fails at the first pass beyond 12 s.
        // Once the pre-transfer time is set, the handshake is over and this limit no longer
        // applies.
        if (connected_at && pretransfer == 0 && std::chrono::steady_clock::now() - *connected_at > handshake_limit) {
          out.code = CURLE_OPERATION_TIMEDOUT;
          std::snprintf(errbuf, sizeof errbuf, "%s", "net/http: TLS handshake timeout");
          break;
        }
      }
      // Returns early on socket activity or a wake from the context. The shorter wait for https
      // bounds how late an expired handshake limit is noticed, at about 200 ms.
      curl_multi_poll(conn.multi, nullptr, 0, tls ? 200 : 1000, nullptr);
    }
    // curl_multi_perform reports the state of the multi handle; the transfer's own result comes
    // through this message queue, which has to be read before the easy handle is removed.
    if (!out.canceled && out.code == CURLE_OK) {
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(conn.multi, &left))
        if (m->msg == CURLMSG_DONE && m->easy_handle == e) out.code = m->data.result;
    }
    // From here on a late context callback does nothing, so the slot can be reused or destroyed.
    waker->clear();
  }
  curl_multi_remove_handle(conn.multi, e);
  curl_slist_free_all(hdrs);
  // The buffer holds the more specific text when libcurl wrote one; otherwise the general text for
  // the code is used.
  out.errbuf = errbuf[0] ? errbuf : curl_easy_strerror(out.code);
  // A refusal counts just when the hop failed. If a later address of the same host was allowed and
  // worked, the code is CURLE_OK and the refused one is forgotten.
  if (out.code != CURLE_OK && !sock.refused.empty())
    out.refused = Error::wrap(sprintf("不允许连接非公网地址 %s", sock.refused), {ErrAddressNotAllowed()});
  // The buffer is on this function's stack, while the easy handle lives on in its slot.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  return out;
}

bool domain_or_subdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  // Checks the character before the suffix. For "api.example.com" and "example.com" that is index
  // 15 - 11 - 1 = 3, a dot; "badexample.com" has a letter there and fails. Both names must already
  // be in lower case.
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

}  // namespace

// One shared object, which run_hop wraps into its own message so that a refusal can be recognised
// apart from its text.
const Error& ErrAddressNotAllowed() {
  static const Error e("不允许连接非公网地址");
  return e;
}

bool public_address(const sockaddr* a) {
  auto v4 = [](uint32_t ip) {
    auto in = [&](uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
    return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
             in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0000200, 24) || in(0xC0A80000, 16) ||
             in(0xC6120000, 15) || in(0xC6336400, 24) || in(0xCB007100, 24) || in(0xE0000000, 4) || in(0xF0000000, 4));
  };
  // The socket address is in network byte order; ntohl puts the first octet into the highest byte,
  // as the shifts above expect.
  if (a->sa_family == AF_INET) return v4(ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr));
  // A family that is neither IPv4 nor IPv6 counts as not public.
  if (a->sa_family != AF_INET6) return false;
  const uint8_t* b = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr.s6_addr;
  auto zero = [&](int from, int to) { return std::all_of(b + from, b + to, [](uint8_t x) { return x == 0; }); };
  // Judges the IPv4 address inside an IPv6 one, starting at byte `at`, by the IPv4 rules. An
  // address that leads to a private IPv4 host is therefore refused in this notation too.
  auto embedded = [&](int at) {
    return v4((uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3]);
  };
  if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return embedded(12);  // IPv4-mapped
  if (zero(0, 12)) return false;                                           // unspecified, loopback, IPv4-compatible
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12)) return embedded(12);  // NAT64
  if (b[0] == 0x20 && b[1] == 0x02) return embedded(2);                                                  // 6to4
  if ((b[0] & 0xfe) == 0xfc) return false;                                                               // unique-local
  // The mask keeps the top two bits of the second byte, so this covers fe80 to febf and the next
  // line fec0 to feff.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                                               // link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;                                               // site-local
  if (b[0] == 0xff) return false;                                                                        // multicast
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  return true;
}

// ---------------------------------------------------------------------------------------
// Client

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  // Stream dereferences the transport without a test, so it must be set from here on.
  if (!opts_.transport) opts_.transport = default_transport();
}

// Collects the whole body in memory with no upper limit; Download or Stream suits large answers
// better. When the exchange fails, the part already received is discarded.
Result<Response> Client::Do(const Request& req) const {
  HeadFn no_head;
  std::string body;
  DataFn collect = [&](std::string_view chunk) -> Result<void> {
    body.append(chunk);
    return {};
  };
  auto r = Stream(req, no_head, collect);
  if (!r) return r;
  r->body = std::move(body);
  return r;
}

// on_head and on_data see just the answer that is not followed, and the returned response has no
// body. A status such as 404 is a normal result here, not an error.
Result<Response> Client::Stream(const Request& original, const HeadFn& on_head, const DataFn& on_data) const {
  Transport& tr = *opts_.transport;
  Context ctx = original.ctx;
  std::optional<CancelableContext> timed;
  if (opts_.timeout.count() > 0) {
    // Made once, before the loop, so the time-out covers all hops together and not each one
    // separately.
    timed = with_timeout(original.ctx, opts_.timeout);
    ctx = timed->ctx;
  }
  // Ends the derived context on every way out of the function, early error returns included.
  struct CancelOnExit {
    std::optional<CancelableContext>& t;
    ~CancelOnExit() {
      if (t) t->cancel();
    }
  } cancel_on_exit{timed};

  // The hop's request without its body: the body (possibly large) is never copied.
  Request req;
  req.method = original.method.empty() ? "GET" : original.method;
  req.url = original.url;
  req.headers = original.headers;
  req.ctx = original.ctx;
  // Points into the caller's request and becomes null once a redirect turns the request into one
  // without a body.
  const Body* body = original.body ? &*original.body : nullptr;
  auto first = parse_url(req.url);
  if (!first) return fail(url_error(req.method, req.url, Error("invalid URL")));
  if (auto bad = bad_header(req.headers)) return fail(url_error(req.method, req.url, *bad));
  const std::string initial_host = ascii::to_lower(first->host);
  int redirects = 0;

  for (;;) {
    // Done on each pass, because a redirect may have changed the URL, its scheme included.
    auto parts = parse_url(req.url);
    if (!parts) return fail(url_error(req.method, req.url, Error("invalid URL")));
    if (parts->scheme != "http" && parts->scheme != "https")
      return fail(url_error(req.method, req.url, Error(sprintf("unsupported protocol scheme %q", parts->scheme))));
    if (ctx.done()) {
      Error cause = *ctx.err();
      if (!original.ctx.done() && timed) cause = errorf("%w (Client.Timeout exceeded)", cause);
      return fail(url_error(req.method, req.url, cause));
    }

    HopState st;
    st.on_head = &on_head;
    st.on_data = &on_data;
    const bool has_body = body && body->size() != 0;
    // A body held in memory can be sent again at will; a stream needs a rewind function for that.
    const bool can_resend = !has_body || !body->streamed() || static_cast<bool>(body->rewind);
    // An answer without a Location, or a 307 or 308 whose body cannot be sent again, is not
    // followed and goes to the caller as it is. The lambda refers to locals of this pass, so it is
    // valid just for this hop.
    st.is_redirect = [&](const Response& r) {
      if (r.headers.get("Location").empty()) return false;
      switch (r.status) {
        case 301:
        case 302:
        case 303:
          return true;
        case 307:
        case 308:
          return can_resend;
        default:
          return false;
      }
    };
    // An earlier hop may have consumed the stream, so it has to start from the beginning before it
    // is sent again.
    if (body && body->streamed() && redirects > 0) {
      if (body->rewind) {
        auto rw = body->rewind();
        if (!rw) return fail(url_error(req.method, req.url, rw.error()));
      }
    }

    // The port is filled in even when the URL omits it, so https URLs with and without ":443"
    // share connections.
    std::string origin = parts->scheme + "://" + ascii::to_lower(parts->host) + ":" + parts->port;
    auto conn = tr.acquire(origin);
    HopOutcome o = run_hop(*conn, req, body, ctx, tr.options(), st);
    bool reusable = !o.canceled && o.code == CURLE_OK;
    // After a failure or cancellation the slot is destroyed at the end of the pass. Its connection
    // may hold the rest of an unfinished answer, which must not reach the next request.
    if (reusable) tr.release(std::move(conn));

    // A curl error that appears while the context is over is reported as the context's end, which
    // is the more useful cause.
    if (o.canceled || (o.code != CURLE_OK && ctx.done())) {
      Error cause = ctx.err().value_or(ErrCanceled());
      // The client's own time-out, not the caller's context, ended the exchange.
      std::optional<NetFailure> kind;
      if (!original.ctx.done() && timed) {
        cause = errorf("%w (Client.Timeout exceeded)", cause);
        kind = NetFailure::TimedOut;
      }
      if (st.head_done && !st.redirect)
        return fail(with_net_failure(body_error(req.method, req.url, cause, st.resp.status), kind));
      return fail(with_net_failure(url_error(req.method, req.url, cause), kind));
    }
    if (o.code != CURLE_OK) {
      // The most specific cause wins: a refused address, then an error from a callback, then
      // libcurl's text.
      Error cause = o.refused ? *o.refused : st.callback_error ? *st.callback_error : Error(o.errbuf);
      if (st.head_done && !st.redirect) {
        // An error of the caller's own head callback is returned as it stands.
        if (st.callback_error && o.code == CURLE_WRITE_ERROR) return fail(*st.callback_error);
        return fail(with_net_failure(body_error(req.method, req.url, cause, st.resp.status),
                                     o.refused ? std::nullopt : net_failure(o.code)));
      }
      // A refused address gets no network kind. libcurl reports it as a failed connection, which
      // net_failure would otherwise label as refused by the server.
      return fail(
          with_net_failure(url_error(req.method, req.url, cause), o.refused ? std::nullopt : net_failure(o.code)));
    }

    // The address of the hop that answered, which differs from the requested one after a redirect.
    st.resp.url = req.url;
    if (!st.redirect) return std::move(st.resp);

    // Follow the redirect as Go's client does.
    if (redirects >= 10) return fail(url_error(req.method, req.url, Error("stopped after 10 redirects")));
    std::string loc = st.resp.headers.get("Location");
    auto next = resolve_reference(req.url, loc);
    if (!next)
      return fail(url_error(req.method, req.url, errorf("failed to parse Location header %q: %w", loc, next.error())));
    // If the new address cannot be parsed, np stays empty: the credentials are left out below, and
    // the next pass reports the invalid URL.
    auto np = parse_url(*next);
    Request nreq;
    nreq.ctx = req.ctx;
    nreq.url = *next;
    nreq.method = req.method;
    bool include_body = false;
    // 307 and 308 repeat the method and body. After 301, 302 or 303 a POST becomes a GET without a
    // body, while GET and HEAD keep their method.
    if (st.resp.status == 307 || st.resp.status == 308) {
      include_body = true;
    } else if (req.method != "GET" && req.method != "HEAD") {
      nreq.method = "GET";
    }
    if (!include_body) body = nullptr;
    for (const auto& [k, v] : req.headers.entries()) {
      // The model protocols' key headers are credentials too: they never follow to another host.
      bool sensitive = ascii::equal_fold(k, "Authorization") || ascii::equal_fold(k, "Www-Authenticate") ||
                       ascii::equal_fold(k, "Cookie") || ascii::equal_fold(k, "Cookie2") ||
                       ascii::equal_fold(k, "X-Api-Key") || ascii::equal_fold(k, "X-Goog-Api-Key");
      // Compared with the host of the first request, not the previous hop. A header dropped here
      // stays dropped, even if a later redirect leads back, because each hop's headers are built
      // from those of the hop before.
      if (sensitive && !(np && domain_or_subdomain(ascii::to_lower(np->host), initial_host))) continue;
      // These describe a body that is no longer sent.
      if (!include_body && (ascii::equal_fold(k, "Content-Length") || ascii::equal_fold(k, "Transfer-Encoding")))
        continue;
      if (ascii::equal_fold(k, "Referer")) continue;
      nreq.headers.add(k, v);
    }
    // Referer of the address that redirected, unless going from https to http.
    if (!(parts->scheme == "https" && np && np->scheme == "http")) {
      std::string ref = req.url;
      // The fragment is local to the client and does not belong in a Referer.
      if (auto hash = ref.find('#'); hash != std::string::npos) ref.resize(hash);
      nreq.headers.set("Referer", ref);
    }
    req = std::move(nreq);
    // Ten redirects are followed at most, so one call sends up to 11 requests.
    ++redirects;
  }
}

namespace {
Request request(std::string method, const Context& ctx, const std::string& url, Headers headers) {
  Request r;
  r.method = std::move(method);
  r.url = url;
  r.headers = std::move(headers);
  r.ctx = ctx;
  return r;
}
}  // namespace

Result<Response> Client::Get(const Context& ctx, const std::string& url, Headers headers) const {
  return Do(request("GET", ctx, url, std::move(headers)));
}

Result<Response> Client::Head(const Context& ctx, const std::string& url, Headers headers) const {
  return Do(request("HEAD", ctx, url, std::move(headers)));
}

Result<Response> Client::GetRange(const Context& ctx, const std::string& url, int64_t first, int64_t last,
                                  Headers headers) const {
  // Both ends are inclusive: 0 and 99 ask for 100 bytes, and a negative last asks for everything
  // from first on. A server may ignore the header and answer 200 with the whole content, so
  // callers have to look at the status.
  headers.set("Range", last < 0 ? sprintf("bytes=%d-", first) : sprintf("bytes=%d-%d", first, last));
  return Get(ctx, url, std::move(headers));
}

Result<Response> Client::PostJSON(const Context& ctx, const std::string& url, std::string json, Headers headers) const {
  Request r = request("POST", ctx, url, std::move(headers));
  // Set after the caller's headers, so it replaces a Content-Type given there.
  r.headers.set("Content-Type", "application/json");
  r.body = Body::bytes(std::move(json));
  return Do(r);
}

Result<Response> Client::Download(const Context& ctx, const std::string& url, const std::string& path,
                                  Headers headers) const {
  Request r = request("GET", ctx, url, std::move(headers));
  // Stays -1 until a 2xx answer opens the file. An error answer therefore leaves an existing file
  // at that path untouched.
  int fd = -1;
  bool ok_status = false;
  std::string error_body;
  HeadFn head = [&](const Response& resp) -> Result<void> {
    ok_status = resp.status >= 200 && resp.status < 300;
    if (!ok_status) return {};
    // O_TRUNC empties an existing file here, before any data has arrived. If the transfer breaks
    // off later, the partial file remains.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(syserr::path_error("open", path, errno));
    return {};
  };
  DataFn data = [&](std::string_view chunk) -> Result<void> {
    if (!ok_status) {
      // Keeps at most 65536 bytes of an error answer. With 65000 held and a chunk of 1000, 536 are
      // added; the rest is still read, but dropped.
      if (error_body.size() < 64 * 1024) error_body.append(chunk.substr(0, 64 * 1024 - error_body.size()));
      return {};
    }
    return filepath::write_all(fd, chunk, path);
  };
  auto res = Stream(r, head, data);
  if (fd >= 0) {
    // The file is closed even after a failed transfer. A close error is reported just when nothing
    // failed before it, as a delayed write error may first show up here.
    if (::close(fd) != 0 && res) res = fail(syserr::path_error("close", path, errno));
  }
  // For a non-2xx status the result is still a success that carries the server's text, so callers
  // must check the status.
  if (res && !ok_status) res->body = std::move(error_body);
  return res;
}

// ---------------------------------------------------------------------------------------
// Multipart

std::string random_boundary() { return random_hex(30); }

namespace {
std::string escape_quotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The name a"b becomes a\"b, so a quote inside it does not end the quoted parameter early.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}
}  // namespace

MultipartForm::MultipartForm() : boundary_(random_boundary()) {}
// A boundary passed in must not occur in the content of a part; nothing here checks that.
MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

std::string MultipartForm::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

void MultipartForm::begin_part() {
  // The line break before a later boundary belongs to the delimiter, not to the previous part's
  // content, so the first part goes without one.
  if (first_)
    buf_ += "--" + boundary_ + "\r\n";
  else
    buf_ += "\r\n--" + boundary_ + "\r\n";
  first_ = false;
}

void MultipartForm::field(std::string_view name, std::string_view value) {
  begin_part();
  buf_ += "Content-Disposition: form-data; name=\"" + escape_quotes(name) + "\"\r\n\r\n";
  buf_ += value;
}

// Leaves the part open after its headers. The file's bytes come next, either through raw or sent
// by the caller after the buffer.
void MultipartForm::file_header(std::string_view field, std::string_view filename, std::string_view content_type) {
  begin_part();
  buf_ += "Content-Disposition: form-data; name=\"" + escape_quotes(field) + "\"; filename=\"" +
          escape_quotes(filename) + "\"\r\n";
  buf_ += "Content-Type: ";
  buf_ += content_type;
  buf_ += "\r\n\r\n";
}

void MultipartForm::raw(std::string_view bytes) { buf_ += bytes; }

// Returns the tail without touching the buffer, so a caller that sends the file content separately
// can put it after that.
std::string MultipartForm::closing() const { return "\r\n--" + boundary_ + "--\r\n"; }

// Belongs after the last part, and once: anything appended later lies behind the end marker.
void MultipartForm::close() { buf_ += closing(); }

// ---------------------------------------------------------------------------------------
// Environment proxy and query escaping

std::string proxy_from_environment(const std::string& url) {
  auto p = parse_url(url);
  if (!p) return {};
  std::string proxy;
  if (p->scheme == "https")
    proxy = getenv_any("HTTPS_PROXY", "https_proxy");
  else if (p->scheme == "http")
    proxy = getenv_any("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return {};
  if (is_loopback_host(p->host)) return {};
  // The port is already filled in from the scheme, so a NO_PROXY entry "example.com:443" also
  // matches an https URL that names no port. An empty result means a direct connection.
  if (no_proxy_matches(getenv_any("NO_PROXY", "no_proxy"), p->host, p->port)) return {};
  // A value like "proxy.local:3128" names no scheme and is taken as an http proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

// Returns nullopt for an acceptable URL. Control characters are refused everywhere, but percent
// escapes are checked just up to the first '?' or '#'.
std::optional<Error> check_url(const std::string& url) {
  auto hex = [](char h) { return ascii_digit(h) || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'); };
  bool in_query = false;
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) return Error(sprintf("parse %q: net/url: invalid control character in URL", url));
    if (c == '?' || c == '#') in_query = true;
    if (c == '%' && !in_query && (i + 2 >= url.size() || !hex(url[i + 1]) || !hex(url[i + 2]))) {
      // Quotes the escape as far as the URL goes: a URL ending in "%2" reports "%2", while "%zz"
      // is shown in full.
      std::string bad = url.substr(i, std::min<size_t>(3, url.size() - i));
      return Error(sprintf("parse %q: invalid URL escape %q", url, bad));
    }
  }
  return std::nullopt;
}

}  // namespace corvanta::http
