// The shared core of the model-API clients: JSON requests to a model server, whole or
// streamed as server-sent events, with the key sent the protocol's way, hooks that see each
// outgoing request just before it is sent, and the retries the vendors' own clients make by
// default. Request and answer bodies are JSON values, so members the caller did not set stay
// absent, an explicit null stays null and members unknown to us pass through. Neither
// request headers nor keys are ever logged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/http/http.h"
#include "platform/modelapi/sse.h"

namespace corvanta::modelapi {

// How the key travels.
enum class KeyStyle {
  Bearer,     // "Authorization: Bearer <key>"
  Anthropic,  // "x-api-key: <key>" and "anthropic-version"
  Google,     // "x-goog-api-key: <key>" (never in the query)
};

struct ClientOptions {
  std::string base_url;  // requests go to base_url + path; a trailing "/" is optional
  std::string api_key;
  KeyStyle key_style = KeyStyle::Bearer;
  std::string anthropic_version = "2023-06-01";
  http::Headers headers;  // sent with every request
  int max_retries = 2;
  // Back-off of the first retry, doubled for each further one (at most 8 s), minus up to a
  // quarter of jitter; a "retry-after" of the server (at most 60 s) takes precedence.
  std::chrono::milliseconds initial_backoff{500};
  std::chrono::milliseconds timeout{0};  // whole calls only; zero = none
  std::shared_ptr<http::Transport> transport;
  SSELimits sse_limits;
};

// Called on every outgoing request (each retry too), just before it is sent.
using RequestHook = std::function<void(http::Request&)>;

struct RequestOptions {
  std::vector<RequestHook> hooks;
  std::optional<int> max_retries;  // overrides the client's
};

// A server's answer outside 2xx. The error's text is "<status> <status text>: <message>"
// with the server's own error message when its body carries one.
struct APIError {
  int status = 0;
  std::string body;  // at most 64 KiB of it
  http::Headers headers;
};

// Events of one streamed answer, read on the caller's thread: next() advances (false at the
// end or on failure), current() is the event just read, err() why it failed, close() aborts
// the transfer at once. A body cut short is an error, never a normal end. The stream ends
// at a "[DONE]" data line, which done() then tells.
class EventStream {
 public:
  virtual ~EventStream() = default;
  virtual bool next() = 0;
  virtual const Event& current() const = 0;
  virtual const std::optional<Error>& err() const = 0;
  virtual void close() = 0;
  // Whether the stream ended at a "[DONE]" data line.
  virtual bool done() const { return false; }
};

// "模型回复不完整": a stream that ended cleanly before the protocol's closing event, so the
// answer read is not whole.
const Error& ErrIncompleteAnswer();

// A protocol's stream of JSON objects, one per server-sent event. A data line that is not a
// JSON object, or what the protocol counts as an in-band error, ends the stream with an error;
// so does an end before the protocol's closing event (ErrIncompleteAnswer). Closing the
// stream ends it without an error.
class JSONEventStream {
 public:
  // Advances to the next object; false at the end or on failure.
  bool next();
  const json::Value& current() const { return current_; }
  const std::optional<Error>& err() const { return err_; }
  void close() {
    closed_ = true;
    events_->close();
  }

 protected:
  // `unit` names one object in errors ("chunk", "event").
  JSONEventStream(std::unique_ptr<EventStream> events, std::string unit)
      : events_(std::move(events)), unit_(std::move(unit)) {}
  ~JSONEventStream() = default;
  // The error an object reports in band, if any.
  virtual std::optional<Error> inBandError(const Event& event, const json::Value& object) const = 0;
  // Whether the object is the protocol's closing event, after which the answer is whole
  // ("[DONE]" counts as one for every protocol).
  virtual bool closes(const json::Value& object) const = 0;

 private:
  std::unique_ptr<EventStream> events_;
  std::string unit_;
  json::Value current_;
  std::optional<Error> err_;
  bool closed_ = false;    // by the caller: no further error
  bool complete_ = false;  // the closing event was read
};

// An in-band "error" member (an object with "message", or a text) as a stream error.
std::optional<Error> errorMember(const json::Value& object);

// The value of an index member ("index", "output_index") of a stream object: 0 when absent or
// null, none when it is not a whole number from 0 to 2^63-1 (as the vendors' clients read it).
std::optional<int64_t> indexMember(const json::Value& object, std::string_view key);
// The error of a stream object whose index member is out of range, if it has one.
std::optional<Error> badIndex(const json::Value& object, std::string_view key, std::string_view unit);

class Client {
 public:
  explicit Client(ClientOptions opts);

  // Sends a JSON body (none for GET) and decodes the whole JSON answer.
  Result<json::Value> call(const Context& ctx, const std::string& method, const std::string& path,
                           const std::optional<json::Value>& body, const RequestOptions& ro = {}) const;
  // Sends the request and returns its event stream once the answer's headers arrived. An
  // error answer is read whole and returned as an error. Retries happen only here, before
  // any event was read.
  Result<std::unique_ptr<EventStream>> stream(const Context& ctx, const std::string& method, const std::string& path,
                                              const std::optional<json::Value>& body,
                                              const RequestOptions& ro = {}) const;

  const ClientOptions& options() const { return opts_; }

 private:
  http::Request build(const Context& ctx, const std::string& method, const std::string& path,
                      const std::optional<json::Value>& body, const RequestOptions& ro, bool stream) const;
  ClientOptions opts_;
  http::Client http_;
};

// The error made of an answer outside 2xx (carries APIError as payload).
Error api_error(int status, const http::Headers& headers, std::string body);
// Whether a status is retried: 408, 409, 429 and 500 or above.
bool retryable_status(int status);

namespace detail {
// The wait before retry number `attempt` (0 for the first).
std::chrono::milliseconds retry_delay(const ClientOptions& o, int attempt, const http::Headers& answer);
}  // namespace detail

}  // namespace corvanta::modelapi
