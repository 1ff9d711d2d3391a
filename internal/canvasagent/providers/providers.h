// The two providers of a canvas turn: the canvas context in front of every turn, so the
// model starts from what the canvas holds now, and the session's conversation replayed from
// the database, with every assistant answer stored after the turn. Both are made for one
// turn and keep nothing between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/context_provider.h"
#include "agent/history_provider.h"
#include "internal/canvasagent/canvas/store.h"
#include "internal/canvasagent/history/repo.h"

namespace corvanta::providers {

// Puts a system message with the canvas's current summary before the turn's messages.
// Never fails a turn: without a canvas or a summary the messages pass unchanged.
class canvasContextProvider : public agent::ContextProvider {
 public:
  canvasContextProvider(std::shared_ptr<canvas::Store> store, std::string canvas_id, int64_t project_id)
      : store_(std::move(store)), canvasID_(std::move(canvas_id)), projectID_(project_id) {}
  Result<agent::InvokingResult> Invoking(const Context& ctx, const agent::InvokingContext& ic) override;
  Result<void> Invoked(const Context&, const agent::InvokedContext&) override { return {}; }

 private:
  std::shared_ptr<canvas::Store> store_;
  std::string canvasID_;
  int64_t projectID_;
};

// Replays the session's stored user and assistant texts before the turn and stores each
// assistant message of the answer after it.
class historyProvider : public agent::HistoryProvider {
 public:
  historyProvider(std::shared_ptr<history::Repo> repo, std::string session_key)
      : repo_(std::move(repo)), sessionKey_(std::move(session_key)) {}
  Result<agent::Messages> Invoking(const Context& ctx, const agent::InvokingContext& ic) override;
  Result<void> Invoked(const Context& ctx, const agent::InvokedContext& ic) override;

 private:
  std::shared_ptr<history::Repo> repo_;
  std::string sessionKey_;
};

agent::ContextProviderPtr NewCanvasContextProvider(std::shared_ptr<canvas::Store> store, std::string canvas_id,
                                                   int64_t project_id);
agent::HistoryProviderPtr NewHistoryProvider(std::shared_ptr<history::Repo> repo, std::string session_key);

// The stored tool-call list of a message's contents: a JSON array of {"call_id", "name",
// "arguments"} in call order, or empty when the contents hold no function call.
std::string toolCallsOf(const agent::message::Contents& contents);

}  // namespace corvanta::providers
