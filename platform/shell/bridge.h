// The call bridge's logic, apart from its transport (a websocket of the UI server): frames
// in, calls dispatched on threads of their own, results, events and dialog requests out.
// The frames are described in BRIDGE.md beside this file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/shell/frontend.h"

namespace corvanta::shell {

class Bridge;

// Runs a bound method by id (waiting until the application serves calls).
using Dispatcher = std::function<Result<std::string>(uint32_t id, const std::vector<json::Value>& args)>;

enum class DialogKind { Open, Save, Folder, Message };

// One connected page. Its transport's reading thread calls receive, one frame at a time; a
// call frame starts a call thread and returns at once (or, past the bounds on call threads
// in Bridge, answers at once that the system is busy). Every method may be called from any
// thread and returns at once, except ask, which blocks until the page answers or the session
// closes. Lock order: the bridge's lock before a session's.
class BridgeSession : public std::enable_shared_from_this<BridgeSession> {
 public:
  // `send` queues one text frame to the page; it must not block and may be called from any
  // thread (also after the page is gone, when it does nothing).
  using Send = std::function<void(std::string frame)>;

  // One incoming text frame.
  void receive(std::string_view text);
  // The transport is gone: pending dialogs are cancelled, nothing more is sent.
  void close();
  bool is_open() const;

  // Asks this page to answer a dialog; waits for the answer. nullopt = cancelled (also
  // when the page goes away meanwhile).
  std::optional<json::Value> ask(DialogKind kind, const DialogOptions& opts);

 private:
  friend class Bridge;
  struct Core;
  BridgeSession(std::shared_ptr<Core> core, Send send) : core_(std::move(core)), send_(std::move(send)) {}
  void send(std::string frame);

  std::shared_ptr<Core> core_;
  Send send_;
  int calls_ = 0;          // call threads of this page running; guarded by the bridge's lock
  mutable std::mutex mu_;  // guards open_, dialog_seq_, dialogs_ and each Pending
  std::condition_variable cv_;
  bool open_ = true;
  int64_t dialog_seq_ = 0;
  struct Pending {
    bool done = false;
    std::optional<json::Value> value;
  };
  std::map<int64_t, std::shared_ptr<Pending>> dialogs_;
};

// Every method may be called from any thread, also from a call thread, and returns at once,
// except ask, which blocks until a page answers, and wait_idle and the destructor, which block
// until the call threads have ended (so never from a call thread). broadcast sends on the
// caller's thread through each page's non-blocking send.
class Bridge {
 public:
  // Call threads running at once, in all and for one page: a page that piles up calls
  // which never end (each waiting for a dialog, say) gets "系统繁忙" for the calls beyond
  // its share, at once and without a thread, and leaves room for the other pages.
  static constexpr int kMaxCalls = 256;
  static constexpr int kMaxCallsPerPage = 128;

  // `tag`: crash-log source tag for the call threads (an escaping exception is reported
  // and rejects the call).
  Bridge(Dispatcher dispatch, std::function<void(const std::string&, const json::Value&)> on_ui_event, std::string tag);
  ~Bridge();

  // A page connected.
  std::shared_ptr<BridgeSession> open(BridgeSession::Send send);
  // Sends a frame to every connected page.
  void broadcast(const std::string& frame);
  size_t session_count() const;

  // Asks a page for a dialog answer: the page whose call is running on this thread, else the
  // page that connected last. nullopt = cancelled or no page to ask.
  std::optional<json::Value> ask(DialogKind kind, const DialogOptions& opts);

  // Cancels every pending dialog and drops all sessions (application quit).
  void shutdown();
  // Waits until no call thread runs any more (the dispatcher's owner is going away).
  void wait_idle();

  // The frame of a result.
  static std::string result_frame(int64_t seq, Result<std::string> r);

 private:
  std::shared_ptr<BridgeSession::Core> core_;
};

}  // namespace corvanta::shell
