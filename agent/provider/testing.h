// The stand-in backend's scripted model for tests of the model providers and their users: a
// running devcloud with the demo user logged in, its model script and its request log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "devcloud/testing.h"
#include "platform/http/http.h"
#include "platform/modelapi/client.h"

namespace agent::provider::testing {

class ModelCloud {
 public:
  // Starts devcloud and logs the demo user in (test failures when either goes wrong).
  ModelCloud();

  const std::string& url() const { return dc_.url(); }
  // The demo user's token: the model clients' key.
  const std::string& token() const { return token_; }

  // Queues the scripted model's turns (a JSON array, see devcloud's /admin/model/script).
  void script(std::string_view turns);
  // Forgets queued turns and the request log.
  void reset();
  // The logged requests whose path starts with `prefix`, oldest first.
  std::vector<corvanta::json::Value> requests(std::string_view prefix);
  // Answers the next `times` requests to `path` with `status` and `body`.
  void force(std::string_view path, int status, int times, std::string_view body);
  // Streams the model endpoints saw cut off by their client.
  int64_t disconnects();
  // Options of a client of this devcloud: base address `url() + path`, the token as key, no retries.
  corvanta::modelapi::ClientOptions options(std::string_view path) const;

 private:
  corvanta::devcloud::testing::Devcloud dc_;
  corvanta::http::Client http_;
  std::string token_;
};

}  // namespace agent::provider::testing
