// The one websocket connection of the process: the manager holds the client and its bus,
// follows the backend client's login token (a token connects, an empty one closes) and the
// configured server address, and, once the desktop shell has started, forwards every event
// and status change to the web UI as "ws:event" {id, topic, data, ts} and "ws:status"
// {status}.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"
#include "internal/credential/credential.h"
#include "internal/wsclient/client.h"

namespace corvanta::wsclient {

// Emits a named UI event with one payload.
using Emitter = std::function<void(const std::string& name, const json::Value& payload)>;

// Every method may be called from any thread and returns without waiting for the network.
// `emit` runs on the connection's reading thread for events, on the thread that changed the
// status for status changes, and once on AttachUIEvents' caller; never under a lock.
class Manager {
 public:
  Manager(std::unique_ptr<Client> client, std::shared_ptr<Bus> bus, bool followConfig);

  // The credential handler: an empty token closes; any other takes the configured address
  // and connects.
  void handleCredential(const std::string& token);
  // A held, unexpired login connects.
  void Restore(const std::optional<credential::UserCredential>& cred);
  // Drops the connection and dials again with `token`; false (nothing done) for an empty one.
  bool Reconnect(const std::string& token);
  wsclient::Status Status();
  void Disconnect();

  // Forwards events ("*" subscribed once) and status changes to the UI through `emit`, and
  // emits the current status once. Only the first call acts.
  void AttachUIEvents(Emitter emit);

  Client& client() { return *client_; }

 private:
  void applyBaseURL();

  std::unique_ptr<Client> client_;
  std::shared_ptr<Bus> bus_;
  bool followConfig_;
  std::mutex mu_;  // guards ready_
  bool ready_ = false;
};

// The process-wide manager, built by the first call (concurrent first callers wait) over
// `baseURL`; later calls return it and ignore their arguments. `registerFn`, when given, is
// called once with the manager's credential handler (the backend client passes its
// SetCredentialChangedHandler here).
Manager* Init(const std::string& baseURL,
              const std::function<void(std::function<void(const std::string&)>)>& registerFn = {});
// The process-wide manager, or null before Init.
Manager* Current();

// The payload of "ws:event".
json::Value EventPayload(const Event& e);

}  // namespace corvanta::wsclient
