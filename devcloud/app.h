// The stand-in backend as one object: state, routes and the HTTP server.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "devcloud/router.h"
#include "devcloud/state.h"
#include "platform/httpserver/httpserver.h"

namespace corvanta::devcloud {

class App {
 public:
  explicit App(Settings settings);
  ~App();

  // Opens the state and listens on `listen` ("127.0.0.1:<port>", 0 = a free port). Only the
  // loopback address is accepted: the admin interface must never face a network.
  Result<void> start(const std::string& listen);
  std::string base_url() const;
  void stop();
  State& state() { return state_; }

 private:
  httpserver::Response serve(httpserver::Request& req);
  State state_;
  Router router_;
  std::unique_ptr<httpserver::Server> server_;
};

}  // namespace corvanta::devcloud
