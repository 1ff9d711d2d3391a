// Turn assembly: the agent a session's turn runs with.
#pragma once

#include <memory>
#include <string>

#include "agent/context_provider.h"
#include "internal/apiclient/client.h"
#include "internal/canvasagent/canvas/store.h"
#include "internal/canvasagent/event/emitter.h"
#include "internal/canvasagent/history/repo.h"
#include "internal/canvasagent/permission/manager.h"
#include "internal/canvasagent/providers/providers.h"
#include "internal/canvasagent/runner/runner.h"
#include "internal/canvasagent/tool/registry.h"

namespace corvanta::skillmgr {
class Manager;
}

namespace corvanta::canvasagent {

// What a turn is assembled from; each may be absent but the store.
struct TurnDeps {
  std::shared_ptr<apiclient::Client> client;
  std::shared_ptr<history::Repo> repo;
  std::shared_ptr<canvas::Store> store;
  std::shared_ptr<canvastools::Registry> registry;
  std::shared_ptr<permission::Manager> permissions;
  std::shared_ptr<skillmgr::Manager> skills;
  std::string serverBaseURL;
  std::shared_ptr<providers::HistoryCache> history;  // the replayed conversations kept between turns
};

// The session's agent for one turn, built anew each turn so installed skills and login
// changes are seen. Errors: "登录已失效，请重新登录" and those of the protocol runner.
Result<runner::Runner> buildRunner(const TurnDeps& d, const history::Session& s, const event::Emitter& em);

// The skills provider over the installed skills; none when no skill is installed.
agent::ContextProviderPtr newSkillContextProvider(const std::shared_ptr<skillmgr::Manager>& mgr);

}  // namespace corvanta::canvasagent
