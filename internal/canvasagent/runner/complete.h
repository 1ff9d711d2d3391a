// The one-shot completion: one question to a model through the maker's API server and its
// whole text answer, with no tools, history or streaming. Frame-template text fill uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace corvanta::runner {

struct CompleteRequest {
  std::string ServerBaseURL;
  std::string Token;
  int64_t ModelID = 0;
  std::string ModelFormat;               // empty counts as "openai"
  std::string ReasoningEffort;           // accepted and ignored
  bool SupportReasoning = false;         // accepted and ignored
  std::string Instructions;              // the system prompt
  std::string Prompt;                    // the user message
  std::chrono::milliseconds Timeout{0};  // 0 or less: bounded only by `ctx`
};

// The answer's text, trimmed. Blocks the calling thread until the answer, the time-out or
// the end of `ctx`. Errors: "缺少服务端地址", "登录已失效，请重新登录", "未选择推理模型",
// "模型调用失败: %w", "模型未返回文本" and the protocol setup's.
Result<std::string> Complete(const Context& ctx, const CompleteRequest& req);

}  // namespace corvanta::runner
