// The agent of one turn: the exec mode's system prompt, the session's model on its
// protocol, the canvas and history providers, the skills provider when skills are
// installed, every registry tool and the tool-call middleware.
#include "internal/canvasagent/runtime/turn.h"

#include "agent/internal/slogx/slogx.h"
#include "agent/skills/provider.h"
#include "base/log.h"
#include "internal/canvasagent/providers/providers.h"
#include "internal/canvasagent/runctx/runctx.h"
#include "internal/canvasagent/runtime/runtime.h"
#include "internal/canvasagent/runtime/tool_middleware.h"
#include "internal/credential/credential.h"
#include "internal/skillmgr/manager.h"
#include "internal/skillmgr/source.h"

namespace corvanta::canvasagent {

namespace {

constexpr const char* kAgentName = "画布助理";

}  // namespace

agent::ContextProviderPtr newSkillContextProvider(const std::shared_ptr<skillmgr::Manager>& mgr) {
  if (!mgr || mgr->List().empty()) return nullptr;
  skills::ContextProviderOptions o;
  o.Sources.push_back(std::make_shared<skillmgr::managerSource>(mgr));
  // Running a skill script is confirmed by the runtime's permission manager instead.
  o.DisableLoadSkillApproval = true;
  o.DisableReadSkillResourceApproval = true;
  o.DisableRunSkillScriptApproval = true;
  o.Logger = [](log::Level level, std::string_view msg, const std::vector<log::Attr>& attrs) {
    log::record(level, msg, attrs);
  };
  return skills::NewContextProvider(std::move(o));
}

Result<runner::Runner> buildRunner(const TurnDeps& d, const history::Session& s, const event::Emitter& em) {
  std::optional<credential::UserCredential> cred = d.client ? d.client->Credential() : std::nullopt;
  if (!credential::Valid(cred)) return fail("登录已失效，请重新登录");

  agent::Config cfg;
  cfg.Name = kAgentName;
  cfg.HistoryProvider = providers::NewHistoryProvider(d.repo, s.SessionKey, d.history);
  cfg.ContextProviders.push_back(
      providers::NewCanvasContextProvider(d.store, runctx::CanvasID(s.ProjectID), s.ProjectID));
  if (auto skills = newSkillContextProvider(d.skills)) cfg.ContextProviders.push_back(std::move(skills));
  cfg.Logger = agent::internal::slogx::ProcessLogger();
  cfg.FunctionMiddlewares.push_back(toolMiddleware(s.SessionKey, d.permissions, d.repo, d.registry, em));
  cfg.Tools = d.registry ? d.registry->Tools() : std::vector<agent::tool::ToolPtr>{};

  runner::RunnerConfig rc;
  rc.ServerBaseURL = d.serverBaseURL;
  rc.Token = cred->Token;
  rc.ModelID = s.ModelID;
  rc.ModelFormat = s.ModelFormat;
  rc.ReasoningEffort = runner::NormalizeEffort(s.ReasoningEffort);
  rc.SupportReasoning = s.SupportReasoning;
  rc.Instructions = detail::instructionsFor(s.ExecMode == "confirm" ? "confirm" : "auto");
  rc.Agent = std::move(cfg);
  return runner::NewRunner(std::move(rc));
}

}  // namespace corvanta::canvasagent
