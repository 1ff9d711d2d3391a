/*
 * Builds requests to a model server, sends them with retries, and turns streamed answers into
 * events and then JSON objects. Client::call and Client::stream both make a fresh request for each
 * attempt through build, wait by retry_delay in between, and turn a final answer outside 2xx into
 * api_error. A streamed 2xx answer hands its transfer to an SSEStream, which pulls body pieces
 * through the parser into a queue. JSONEventStream decodes those events one at a time and decides
 * whether the answer ended whole.
 */
#include "platform/modelapi/client.h"

#include <algorithm>
#include <random>
#include <thread>

#include "base/gofmt.h"
#include "platform/modelapi/transfer.h"

namespace corvanta::modelapi {

namespace {

constexpr size_t kErrorBodyCap = 64 * 1024;

const char* status_text(int s) {
  switch (s) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Waits for `d` unless the context ends first; answers whether it waited the whole time.
bool wait(const Context& ctx, std::chrono::milliseconds d) { return ctx.sleep_for(d); }

// Owns the transfer and is read by pulling: the body is not read until next() finds its queue used
// up. closed_, err_ and done_ each end the stream for good.
class SSEStream final : public EventStream {
 public:
  SSEStream(std::unique_ptr<Transfer> t, SSELimits limits) : transfer_(std::move(t)), parser_(limits) {}
  ~SSEStream() override { close(); }

  bool next() override {
    if (closed_ || err_ || done_) return false;
    // One body piece may hold several events or just part of one, so this reads on until the
    // parser has yielded at least one event or the body ends.
    while (queue_pos_ >= queue_.size()) {
      queue_.clear();
      queue_pos_ = 0;
      auto piece = transfer_->read();
      if (!piece) return finish(piece.error());
      if (!*piece) {
        // The body ended without "[DONE]": whether the answer is whole is the protocol's
        // question (its closing event).
        done_ = true;
        return false;
      }
      // The events are queued because one feed can complete several. If the feed fails, those it
      // had already queued are not handed out, since finish() closes the stream.
      auto r = parser_.feed(**piece, [this](Event& e) -> Result<void> {
        queue_.push_back(std::move(e));
        return {};
      });
      if (!r) return finish(r.error());
    }
    current_ = std::move(queue_[queue_pos_++]);
    if (current_.data == "[DONE]") {
      // done_ stops further reads, while saw_done_ lets done() tell this ending from a body that
      // simply ran out.
      done_ = saw_done_ = true;
      close();
      return false;
    }
    return true;
  }
  const Event& current() const override { return current_; }
  const std::optional<Error>& err() const override { return err_; }
  bool done() const override { return saw_done_; }
  void close() override {
    if (closed_) return;
    closed_ = true;
    transfer_->close();
  }

 private:
  bool finish(Error e) {
    err_ = std::move(e);
    close();
    return false;
  }
  std::unique_ptr<Transfer> transfer_;
  SSEParser parser_;
  std::vector<Event> queue_;
  size_t queue_pos_ = 0;
  Event current_;
  std::optional<Error> err_;
  bool closed_ = false, done_ = false, saw_done_ = false;
};

}  // namespace

bool retryable_status(int status) { return status == 408 || status == 409 || status == 429 || status >= 500; }

// Looks for the message in "error.message", then in a text "error", then in a top-level "message".
// A 429 with {"error":{"message":"slow down"}} becomes "429 Too Many Requests: slow down"; a 529
// without a message becomes "529".
Error api_error(int status, const http::Headers& headers, std::string body) {
  std::string message;
  if (auto v = json::parse(body); v && v->is_object()) {
    if (const json::Value* e = v->find("error")) {
      if (e->is_object())
        message = e->get_string("message");
      else if (e->is_string())
        message = e->as_string();
    }
    if (message.empty()) message = v->get_string("message");
  }
  std::string text = sprintf("%d %s", status, status_text(status));
  if (text.back() == ' ') text.pop_back();
  if (!message.empty()) text += ": " + message;
  // Cut after parsing, because a shortened JSON body would no longer parse and the message would
  // be lost.
  if (body.size() > kErrorBodyCap) body.resize(kErrorBodyCap);
  return Error::with_payload(text, APIError{status, std::move(body), headers});
}

const Error& ErrIncompleteAnswer() {
  static const Error e = Error::sentinel("模型回复不完整");
  return e;
}

bool JSONEventStream::next() {
  if (err_ || closed_) return false;
  // No more events: a failure below is passed on, and a clean end counts as incomplete unless
  // closes() accepted an earlier object or "[DONE]" was seen.
  if (!events_->next()) {
    if (events_->err())
      err_ = events_->err();
    else if (!closed_ && !complete_ && !events_->done())
      err_ = ErrIncompleteAnswer();
    return false;
  }
  // The objects of one stream have much the same shape: each is read over the one before,
  // reusing its storage.
  auto v = json::parse_into(events_->current().data, current_);
  if (!v || !current_.is_object()) {
    err_ = v ? Error(sprintf("modelapi: a stream %s is not a JSON object", unit_))
             : errorf("modelapi: decoding a stream %s: %w", unit_, v.error());
    current_ = json::Value();
    events_->close();
    return false;
  }
  if (auto e = inBandError(events_->current(), current_)) {
    err_ = std::move(e);
    events_->close();
    return false;
  }
  // Reading goes on after the closing event, so objects that follow it are still delivered; the
  // flag just makes a later clean end acceptable.
  if (closes(current_)) complete_ = true;
  return true;
}

std::optional<Error> errorMember(const json::Value& object) {
  const json::Value* e = object.find("error");
  if (!e || e->is_null()) return std::nullopt;
  std::string msg = e->is_object() ? e->get_string("message") : e->as_string();
  return Error::with_payload(sprintf("modelapi: the stream reported an error: %s", msg), *e);
}

// A missing member gives 0 and -1 gives none, so callers must test the optional before using the
// number.
std::optional<int64_t> indexMember(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v || v->is_null()) return 0;
  auto i = v->as_int();
  if (!i || *i < 0) return std::nullopt;
  return i;
}

std::optional<Error> badIndex(const json::Value& object, std::string_view key, std::string_view unit) {
  if (indexMember(object, key)) return std::nullopt;
  return Error(sprintf("modelapi: a stream %s has an index out of range: %q: %s", unit, key, object.find(key)->dump()));
}

namespace detail {
// With 500 ms to start, attempts 0 to 4 give 500, 1000, 2000, 4000 and 8000 ms before jitter, and
// later ones stay at 8000.
std::chrono::milliseconds retry_delay(const ClientOptions& o, int attempt, const http::Headers& answer) {
  using std::chrono::milliseconds;
  // The server's own wish, when it names one within a minute.
  if (std::string ms = answer.get("retry-after-ms"); !ms.empty()) {
    double v = std::atof(ms.c_str());
    if (v >= 0 && v <= 60000) return milliseconds(static_cast<int64_t>(v));
  }
  if (std::string s = answer.get("retry-after"); !s.empty()) {
    double v = std::atof(s.c_str());
    // A retry-after may also be a date, for which atof gives 0 and the retry would come at once;
    // the digit check sends it to the back-off instead. "1.5" gives 1500 ms, while "120" is over
    // the limit and is ignored.
    bool numeric = std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (numeric && v >= 0 && v <= 60) return milliseconds(static_cast<int64_t>(v * 1000));
  }
  int64_t base = o.initial_backoff.count();
  // Stopping at 8000 keeps a large attempt number from overflowing the product.
  for (int i = 0; i < attempt && base < 8000; ++i) base *= 2;
  base = std::min<int64_t>(base, 8000);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The factor lies between 0.75 and 1, so 2000 ms becomes 1500 to 2000 ms.
  double jitter = 1.0 - std::uniform_real_distribution<double>(0.0, 0.25)(rng);
  return milliseconds(static_cast<int64_t>(static_cast<double>(base) * jitter));
}
}  // namespace detail

Client::Client(ClientOptions opts)
    : opts_(std::move(opts)), http_(http::ClientOptions{opts_.timeout, opts_.transport}) {}

// Order matters: the client's own headers go in first, the key, Accept and Content-Type are set
// after them, and the hooks run last on the finished request, so they can change any of it.
http::Request Client::build(const Context& ctx, const std::string& method, const std::string& path,
                            const std::optional<json::Value>& body, const RequestOptions& ro, bool stream) const {
  http::Request req;
  req.method = method;
  req.ctx = ctx;
  std::string base = opts_.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A base ending in "/v1/" with a path "messages" or "/messages" gives "/v1/messages" either way.
  req.url = base + (path.starts_with("/") ? path : "/" + path);
  for (const auto& [k, v] : opts_.headers.entries()) req.headers.add(k, v);
  switch (opts_.key_style) {
    case KeyStyle::Bearer:
      if (!opts_.api_key.empty()) req.headers.set("Authorization", "Bearer " + opts_.api_key);
      break;
    case KeyStyle::Anthropic:
      req.headers.set("x-api-key", opts_.api_key);
      req.headers.set("anthropic-version", opts_.anthropic_version);
      break;
    case KeyStyle::Google:
      req.headers.set("x-goog-api-key", opts_.api_key);
      break;
  }
  if (!req.headers.has("User-Agent")) req.headers.set("User-Agent", "Corvanta");
  req.headers.set("Accept", stream ? "text/event-stream" : "application/json");
  if (body) {
    req.headers.set("Content-Type", "application/json");
    req.body = http::Body::bytes(body->dump());
  }
  for (const auto& hook : ro.hooks)
    if (hook) hook(req);
  return req;
}

Result<json::Value> Client::call(const Context& ctx, const std::string& method, const std::string& path,
                                 const std::optional<json::Value>& body, const RequestOptions& ro) const {
  // Counts the retries, not the attempts: 2 allows three requests, and a negative value counts as
  // 0.
  const int retries = std::max(0, ro.max_retries.value_or(opts_.max_retries));
  for (int attempt = 0;; ++attempt) {
    http::Request req = build(ctx, method, path, body, ro, false);
    auto resp = http_.Do(req);
    const bool last = attempt >= retries;
    if (!resp) {
      // A failure after the answer's head arrived is not a connection error: not retried.
      if (last || ctx.done() || resp.error().as<http::BodyReadError>()) return fail(resp.error());
      if (!wait(ctx, detail::retry_delay(opts_, attempt, {}))) return fail(resp.error());
      continue;
    }
    if (resp->status >= 200 && resp->status < 300) {
      auto v = json::parse(resp->body);
      if (!v) return fail(errorf("modelapi: decoding the answer: %w", v.error()));
      return v;
    }
    if (!last && retryable_status(resp->status)) {
      if (!wait(ctx, detail::retry_delay(opts_, attempt, resp->headers))) return fail(*ctx.err());
      continue;
    }
    return fail(api_error(resp->status, resp->headers, std::move(resp->body)));
  }
}

Result<std::unique_ptr<EventStream>> Client::stream(const Context& ctx, const std::string& method,
                                                    const std::string& path, const std::optional<json::Value>& body,
                                                    const RequestOptions& ro) const {
  const int retries = std::max(0, ro.max_retries.value_or(opts_.max_retries));
  for (int attempt = 0;; ++attempt) {
    http::Request req = build(ctx, method, path, body, ro, true);
    auto t = Transfer::open(req);
    const bool last = attempt >= retries;
    if (!t) {
      if (last || ctx.done()) return fail(t.error());
      if (!wait(ctx, detail::retry_delay(opts_, attempt, {}))) return fail(t.error());
      continue;
    }
    // A 2xx hands the transfer over to the stream, which closes it; an error answer is read and
    // closed here.
    int status = (*t)->status();
    if (status >= 200 && status < 300)
      return std::unique_ptr<EventStream>(new SSEStream(std::move(*t), opts_.sse_limits));
    // Copied before the transfer is closed, as both the retry delay and the final error need them.
    http::Headers headers = (*t)->headers();
    auto rest = (*t)->read_all(kErrorBodyCap);
    (*t)->close();
    // Checked before `rest`, so a failed read of the error body does not prevent a retry.
    if (!last && retryable_status(status)) {
      if (!wait(ctx, detail::retry_delay(opts_, attempt, headers))) return fail(*ctx.err());
      continue;
    }
    if (!rest) return fail(rest.error());
    return fail(api_error(status, headers, std::move(*rest)));
  }
}

}  // namespace corvanta::modelapi
