/*
 * Holds the hooks and event emitter behind one mutex and builds the process's single Client on
 * first request. Hooks must be set before the first SharedClient call, because they are copied
 * once during the build.
 */
#include "internal/apiclient/shared.h"

#include <mutex>

#include "internal/config/config.h"

namespace corvanta::apiclient {

namespace {

std::mutex g_mu;
SharedHooks g_hooks;
std::function<void(const std::string&)> g_emit;

}  // namespace

void SetSharedHooks(SharedHooks hooks) {
  std::lock_guard lk(g_mu);
  g_hooks = std::move(hooks);
}

void SetEventEmitter(std::function<void(const std::string& name)> emit) {
  std::lock_guard lk(g_mu);
  g_emit = std::move(emit);
}

void emitUnauthorized() {
  // Copied under the lock but called after it is released, so an emitter may itself call
  // SetEventEmitter without deadlocking.
  std::function<void(const std::string&)> emit;
  {
    std::lock_guard lk(g_mu);
    emit = g_emit;
  }
  if (emit) emit("auth:unauthorized");
}

std::shared_ptr<Client> SharedClient() {
  static std::once_flag once;
  static std::shared_ptr<Client> client;
  // Hooks run inside call_once and must not call SharedClient, which would wait on itself.
  std::call_once(once, [] {
    SharedHooks hooks;
    {
      std::lock_guard lk(g_mu);
      hooks = g_hooks;
    }
    credential::Init();
    auto store = credential::NewStore("tarnbridge");
    const std::string base = config::Get()->ServerBaseURL;
    auto c = Client::New(base, store);
    c->SetUnauthorizedHandler(emitUnauthorized);

    // The websocket manager registers its credential handler through the client; the same
    // handler restores a remembered, still valid login at once.
    CredentialChangedHandler ws_handler;
    if (hooks.websocket_init) {
      // The lambda refers to locals of this build, so websocket_init must use it before returning
      // and not keep it.
      hooks.websocket_init(base, [&c, &ws_handler](CredentialChangedHandler h) {
        ws_handler = h;
        c->SetCredentialChangedHandler(std::move(h));
      });
    }
    if (ws_handler) {
      auto held = c->Credential();
      if (held && !held->Token.empty() && !held->Expired()) ws_handler(held->Token);
    }
    if (hooks.brand_load) hooks.brand_load(c);
    client = c;
  });
  return client;
}

}  // namespace corvanta::apiclient
