/*
 * Asks a model one question and returns its trimmed answer. The settings are checked first, an
 * optional time limit is put on the context, and the agent comes from the same protocolAgent that
 * NewRunner uses.
 */
#include "internal/canvasagent/runner/complete.h"

#include "agent/message/content.h"
#include "base/ascii.h"
#include "base/gofmt.h"
#include "internal/canvasagent/runner/runner.h"

namespace corvanta::runner {

namespace {

// A plain agent for the model: no tools, providers or reasoning settings.
Result<agent::AgentPtr> newOneShotAgent(const CompleteRequest& req) {
  const std::string format = req.ModelFormat.empty() ? kFormatOpenAI : req.ModelFormat;
  agent::Config config;
  config.Name = "模板文案";
  return detail::protocolAgent(format, req.ServerBaseURL, req.Token, ModelIdentifier(req.ModelID), req.Instructions,
                               std::move(config), "");
}

}  // namespace

Result<std::string> Complete(const Context& ctx, const CompleteRequest& req) {
  if (req.ServerBaseURL.empty()) return fail("缺少服务端地址");
  if (req.Token.empty()) return fail("登录已失效，请重新登录");
  if (req.ModelID <= 0) return fail("未选择推理模型");
  Context run = ctx;
  CancelableContext limited;
  if (req.Timeout.count() > 0) {
    limited = with_timeout(ctx, req.Timeout);
    run = limited.ctx;
  }
  // Cancels the timed context on every return path. The test covers requests without a time-out,
  // where limited was never assigned.
  struct Release {
    CancelableContext& c;
    ~Release() {
      if (c.cancel) c.cancel();
    }
  } release{limited};

  auto ag = newOneShotAgent(req);
  if (!ag) return fail(ag.error());
  auto resp = agent::Collect((*ag)->RunText(run, req.Prompt));
  if (!resp) return fail(errorf("模型调用失败: %w", resp.error()));
  std::string text;
  // Only text parts are joined, across all messages and in order; parts of other types, such as
  // reasoning, stay out of the answer.
  for (const auto& m : (*resp)->Messages) {
    if (!m) continue;
    for (const auto& c : m->Contents)
      if (const auto* t = dynamic_cast<const agent::message::TextContent*>(c.get())) text += t->Text;
  }
  std::string out(ascii::trim_space(text));
  if (out.empty()) return fail("模型未返回文本");
  return out;
}

}  // namespace corvanta::runner
