/*
 * Runs one HTTP exchange on a libcurl multi handle, driven by whichever thread calls open() or
 * read(). open() sets up the easy handle and pumps until the response head is in; read() pumps on
 * until body bytes arrive. Both share Impl: libcurl's callbacks fill status, headers and buf
 * during pump(), and the callers take them from there. The context's callback reaches only the
 * Waker, which interrupts the poll.
 */
#include "platform/modelapi/transfer.h"

#include <curl/curl.h>

#include <mutex>

#include "base/ascii.h"
#include "base/gofmt.h"

namespace corvanta::modelapi {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Wakes the poll when the context ends; cleared before the multi handle goes away.
struct Waker {
  std::mutex mu;  // guards multi
  CURLM* multi = nullptr;
  void wake() {
    // The lock is held across the wakeup, so clear() cannot return, and the handle cannot be
    // destroyed, while a wakeup is using it.
    std::lock_guard lk(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void clear() {
    std::lock_guard lk(mu);
    multi = nullptr;
  }
};

}  // namespace

struct Transfer::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* hdrs = nullptr;
  std::string method, url, body;
  Context ctx;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  Context::Callback on_done;
  char errbuf[CURL_ERROR_SIZE] = {0};

  int status = 0;
  http::Headers headers;
  bool head_done = false;
  std::string buf;  // body bytes not yet handed out
  bool finished = false;
  CURLcode result = CURLE_OK;

  ~Impl() { close(); }

  void close() {
    // Order matters: the waker lets go of the multi handle first, the easy handle leaves the multi
    // before either is cleaned up, and the header list goes last because libcurl does not copy it.
    // A second call, such as the destructor's after Transfer::close(), finds only null handles.
    waker->clear();
    on_done = Context::Callback();
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (hdrs) curl_slist_free_all(hdrs);
    easy = nullptr;
    multi = nullptr;
    hdrs = nullptr;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Impl*>(user);
    size_t len = size * n;
    std::string line(ascii::trim_space(std::string_view(data, len)));
    if (line.starts_with("HTTP/")) {
      // Each status line starts a new head, so the headers of an interim 1xx answer are dropped.
      // For "HTTP/1.1 200 OK" the blank is at index 8 and atoi reads 200.
      t->headers = http::Headers();
      auto sp = line.find(' ');
      t->status = sp == std::string::npos ? 0 : std::atoi(line.c_str() + sp + 1);
    } else if (line.empty()) {
      if (t->status >= 200) t->head_done = true;
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string_view l = line;
      t->headers.add(std::string(ascii::trim_space(l.substr(0, colon))),
                     std::string(ascii::trim_space(l.substr(colon + 1))));
    }
    return len;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Impl*>(user);
    t->head_done = true;
    t->buf.append(data, size * n);
    return size * n;
  }

  Error fail_error(const Error& cause) const { return errorf("%s %q: %w", method, url, cause); }

  // Drives the exchange until `ready` holds or it is over.
  template <class Pred>
  Result<void> pump(Pred ready) {
    while (!ready() && !finished) {
      if (ctx.done()) return fail(fail_error(ctx.err().value_or(ErrCanceled())));
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return fail(fail_error(Error(curl_multi_strerror(mc))));
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
          finished = true;
          result = m->data.result;
        }
      }
      // Checked again before polling, so bytes that perform just delivered are not held back for
      // up to a second.
      if (ready() || finished) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // When the transfer failed but ready() holds, what has already arrived is handed out first; a
    // later read() finds buf empty and finished set, and reports the error then.
    if (finished && result != CURLE_OK && !ready()) {
      if (ctx.done()) return fail(fail_error(ctx.err().value_or(ErrCanceled())));
      return fail(fail_error(Error(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result))));
    }
    return {};
  }
};

Transfer::Transfer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transfer::~Transfer() = default;

Result<std::unique_ptr<Transfer>> Transfer::open(const http::Request& req) {
  global_init();
  auto t = std::make_unique<Impl>();
  t->method = req.method.empty() ? "GET" : req.method;
  t->url = req.url;
  t->ctx = req.ctx;
  if (req.body) t->body = req.body->data;
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (!t->multi || !t->easy) return fail("out of memory");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  std::string proxy = http::proxy_from_environment(t->url);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.empty() ? "*" : "");
  if (t->method == "POST" || req.body) {
    // libcurl does not copy POSTFIELDS, so the body must stay unchanged in Impl; the explicit size
    // lets it contain zero bytes. A PUT is set up as a POST and only its verb is replaced.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    if (t->method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
  } else if (t->method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
  }
  // libcurl takes "Name:" as a request to drop the header, so an empty value is written "Name;",
  // which sends the header with nothing after the colon.
  for (const auto& [k, v] : req.headers.entries())
    t->hdrs = curl_slist_append(t->hdrs, (v.empty() ? k + ";" : k + ": " + v).c_str());
  t->hdrs = curl_slist_append(t->hdrs, "Expect:");
  if (!req.headers.has("Accept")) t->hdrs = curl_slist_append(t->hdrs, "Accept:");
  if (!req.headers.has("Content-Type")) t->hdrs = curl_slist_append(t->hdrs, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->hdrs);

  t->waker->multi = t->multi;
  // The callback holds the Waker, not the Impl, so a late call finds a live object even after the
  // transfer is gone.
  t->on_done = t->ctx.on_done([w = t->waker] { w->wake(); });
  curl_multi_add_handle(t->multi, e);
  Impl* raw = t.get();
  auto r = raw->pump([raw] { return raw->head_done; });
  if (!r) return fail(r.error());
  if (!raw->head_done) return fail(raw->fail_error(Error("server closed the connection before answering")));
  return std::unique_ptr<Transfer>(new Transfer(std::move(t)));
}

int Transfer::status() const { return impl_->status; }
const http::Headers& Transfer::headers() const { return impl_->headers; }

Result<std::optional<std::string>> Transfer::read() {
  Impl* t = impl_.get();
  if (!t->easy) return std::optional<std::string>();
  if (t->buf.empty()) {
    auto r = t->pump([t] { return !t->buf.empty(); });
    if (!r) return fail(r.error());
  }
  if (t->buf.empty()) return std::optional<std::string>();
  std::string out = std::move(t->buf);
  t->buf.clear();
  return std::optional<std::string>(std::move(out));
}

Result<std::string> Transfer::read_all(size_t cap) {
  std::string out;
  for (;;) {
    auto piece = read();
    if (!piece) return fail(piece.error());
    if (!*piece) return out;
    // Past the cap, pieces are read but dropped, so a late failure still surfaces. With cap 10 and
    // pieces of 6 and 8 bytes, 6 and then 4 are kept.
    if (out.size() < cap) out.append((*piece)->substr(0, cap - out.size()));
  }
}

void Transfer::close() { impl_->close(); }

}  // namespace corvanta::modelapi
