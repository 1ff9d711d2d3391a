// The two providers of a canvas turn: the canvas context in front of every turn, so the
// model starts from what the canvas holds now, and the session's conversation replayed from
// the database, with every assistant answer stored after the turn. Both are made for one
// turn; what the history provider replays may come from a cache that outlives the turns, so
// a turn reads only the messages stored since the last one.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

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

// The replayed conversations of the sessions last used, each with the mark of what was read,
// so the next turn of a session reads only the messages stored since; a session changed in
// any other way (a message edited or removed, history cut back, a write of another database
// connection) is read whole again. Keeps the `capacity` sessions used last. Thread-safe.
class HistoryCache {
 public:
  explicit HistoryCache(size_t capacity = 16) : capacity_(capacity) {}
  // The session's replayed messages as the history provider gives them, followed by `turn`
  // (the turn's own messages). The list is built once, at its final size: the kept list is
  // the turn's longest part, so nothing of it is copied twice.
  Result<agent::Messages> Replay(history::Repo& repo, const std::string& session_key, const agent::Messages& turn = {});
  size_t size();

 private:
  struct Entry {
    history::MessageMark mark;
    agent::Messages replayed;
    std::list<std::string>::iterator used;
  };
  std::mutex mu_;  // guards the fields below; held across a read, so one session is read once
  size_t capacity_;
  std::list<std::string> order_;  // session keys, last used first
  std::unordered_map<std::string, Entry> entries_;
};

// Replays the session's stored user and assistant texts before the turn and stores each
// assistant message of the answer after it. With a cache, the replay is kept between turns.
class historyProvider : public agent::HistoryProvider {
 public:
  historyProvider(std::shared_ptr<history::Repo> repo, std::string session_key,
                  std::shared_ptr<HistoryCache> cache = nullptr)
      : repo_(std::move(repo)), sessionKey_(std::move(session_key)), cache_(std::move(cache)) {}
  Result<agent::Messages> Invoking(const Context& ctx, const agent::InvokingContext& ic) override;
  Result<void> Invoked(const Context& ctx, const agent::InvokedContext& ic) override;

 private:
  std::shared_ptr<history::Repo> repo_;
  std::string sessionKey_;
  std::shared_ptr<HistoryCache> cache_;
};

agent::ContextProviderPtr NewCanvasContextProvider(std::shared_ptr<canvas::Store> store, std::string canvas_id,
                                                   int64_t project_id);
agent::HistoryProviderPtr NewHistoryProvider(std::shared_ptr<history::Repo> repo, std::string session_key,
                                             std::shared_ptr<HistoryCache> cache = nullptr);

// The stored tool-call list of a message's contents: a JSON array of {"call_id", "name",
// "arguments"} in call order, or empty when the contents hold no function call.
std::string toolCallsOf(const agent::message::Contents& contents);

}  // namespace corvanta::providers
