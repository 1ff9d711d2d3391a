// The process-wide backend client and the wiring done when it is first built.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/apiclient/client.h"

namespace corvanta::apiclient {

// Collaborators that join the shared client at its first build; the start-up wiring sets
// them before anything asks for the client. Each may be left empty.
struct SharedHooks {
  // The websocket manager's Init: given the server address and the client's
  // SetCredentialChangedHandler as registration function, it registers its credential
  // handler; from then on every credential change reaches the websocket channel.
  std::function<void(const std::string& base_url, const std::function<void(CredentialChangedHandler)>& register_fn)>
      websocket_init;
  // The brand loader: made process-wide with this client and loaded at once.
  std::function<void(const std::shared_ptr<Client>&)> brand_load;
};
void SetSharedHooks(SharedHooks hooks);

// How a UI event without data reaches the desktop application; unset while there is no
// application (events are then dropped).
void SetEventEmitter(std::function<void(const std::string& name)> emit);

// Emits "auth:unauthorized" when the application exists; the shared client's unauthorized
// handler.
void emitUnauthorized();

// The one client of the process, built on first use (concurrent first callers wait):
// agency identity, credential file store "tarnbridge", the configured server address, the
// unauthorized handler, the websocket manager, a restored login, the brand loader.
std::shared_ptr<Client> SharedClient();

}  // namespace corvanta::apiclient
