// The stand-in backend's state: settings, a key/value store (memory, optionally written
// through to a SQLite file), logins, the requests received, forced answers, and the
// websocket connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/httpserver/httpserver.h"

namespace corvanta::devcloud {

struct Settings {
  std::string demo_phone = "13800000000";
  std::string demo_password = "corvanta-demo";
  std::string state_file;  // empty: memory only
  int64_t token_ttl_seconds = 7 * 24 * 3600;
};

class Hub;
class KvStore;

// A request as received, for the admin interface.
struct RecordedRequest {
  int64_t seq = 0;
  std::string method, path, query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // up to 1 MiB kept
  uint64_t body_size = 0;
};

// A forced answer (or delay) for requests to a path.
struct ForcedAnswer {
  std::string method;  // empty: any
  std::string path;    // exact path
  int status = 0;      // 0: no forced answer, only the delay
  std::string body;
  std::string content_type;
  int64_t delay_ms = 0;
  int64_t times = 0;  // how many requests it applies to; 0: until cleared
};

// Shared by the server's handler threads: open is called once, before serving; every other
// method may be called from any thread and returns at once (the store writes through to its
// file under the lock), except sleep, which waits up to its span, and stopping, which waits
// for the run_later threads and so must not be called from one.
class State {
 public:
  explicit State(Settings settings);
  ~State();

  // Opens the SQLite file when one is set and loads what it holds.
  Result<void> open();
  const Settings& settings() const { return settings_; }

  // Key/value persistence: values are texts (JSON by convention).
  std::optional<std::string> get(const std::string& key) const;
  void put(const std::string& key, const std::string& value);
  void erase(const std::string& key);
  // Every pair whose key starts with `prefix`, in key order.
  std::vector<std::pair<std::string, std::string>> list(const std::string& prefix) const;
  // A counter kept in the store ("seq:<name>"), starting at `first`.
  int64_t next_id(const std::string& name, int64_t first = 1);

  // Logins: a new random token for a user, and its expiry (Unix seconds).
  struct Token {
    std::string token;
    int64_t user_id = 0;
    int64_t expires_at = 0;
  };
  Token issue_token(int64_t user_id);
  void revoke_token(const std::string& token);
  // The user of a valid token.
  std::optional<int64_t> user_for_token(const std::string& token) const;
  // The bearer token of a request ("Authorization: Bearer ..."), or empty.
  static std::string bearer(const httpserver::Request& req);
  // The user of the request's bearer token.
  std::optional<int64_t> authenticate(const httpserver::Request& req) const;

  // The demo account's user record (JSON object with the profile members).
  int64_t demo_user_id() const { return 1; }
  json::Value user_profile(int64_t user_id) const;

  // Requests received (every path except the admin interface).
  void record(const httpserver::Request& req);
  std::vector<RecordedRequest> requests() const;
  void clear_requests();

  // Forced answers.
  void force(ForcedAnswer f);
  void clear_forced(const std::string& path);  // empty: all
  // The forced answer for this request (consuming one use), if any.
  std::optional<ForcedAnswer> take_forced(const httpserver::Request& req);

  // Waits up to `d`; false when the server is stopping.
  bool sleep(std::chrono::milliseconds d);
  // Runs `fn` on a thread of its own (simulated work that goes on after a reply); it should
  // wait with sleep() so that stopping ends it.
  void run_later(std::function<void()> fn);
  // Wakes every sleep and waits for the run_later threads.
  void stopping();

  Hub& hub() { return *hub_; }

 private:
  Settings settings_;
  std::unique_ptr<KvStore> kv_;
  std::unique_ptr<Hub> hub_;
  mutable std::mutex mu_;  // guards requests_, request_seq_, forced_, stopping_ and every use of kv_
  std::vector<RecordedRequest> requests_;
  int64_t request_seq_ = 0;
  std::vector<ForcedAnswer> forced_;
  std::condition_variable stop_cv_;  // signalled when stopping begins
  bool stopping_ = false;
  std::mutex workers_mu_;  // guards workers_
  std::vector<std::thread> workers_;
};

}  // namespace corvanta::devcloud
