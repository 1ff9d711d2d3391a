// The permission manager: asks the user before a tool on the approval list runs, waits for
// the answer (or the time-out, or the end of the run) and remembers tools the user allowed
// for the rest of a session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/canvasagent/event/emitter.h"
#include "internal/canvasagent/permission/checker.h"

namespace corvanta::permission {

// Approval statuses, also stored with each tool call.
inline constexpr const char* kStatusAuto = "auto";
inline constexpr const char* kStatusApproved = "approved";
inline constexpr const char* kStatusDenied = "denied";
inline constexpr const char* kStatusTimeout = "timeout";

// The answer scope that remembers the tool for the rest of the session.
inline constexpr const char* kScopeSession = "session";

// "用户拒绝了该操作": wrapped by every refusal, interruption and time-out of Require.
const Error& ErrDenied();

// Where questions and their outcomes are announced; the run's event emitter serves it.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void PermissionRequest(const std::string& call_id, const std::string& tool_name,
                                 const std::string& display_name, const json::Value& arguments,
                                 const std::string& reason) const = 0;
  virtual void PermissionResponse(const std::string& call_id, bool allowed) const = 0;
};

// The run emitter as a permission emitter.
class RunEmitter : public Emitter {
 public:
  explicit RunEmitter(event::Emitter em) : em_(std::move(em)) {}
  void PermissionRequest(const std::string& call_id, const std::string& tool_name, const std::string& display_name,
                         const json::Value& arguments, const std::string& reason) const override {
    em_.PermissionRequest(call_id, tool_name, display_name, arguments, reason);
  }
  void PermissionResponse(const std::string& call_id, bool allowed) const override {
    em_.PermissionResponse(call_id, allowed);
  }

 private:
  event::Emitter em_;
};

// What Require decided: the approval status, and the error when the call must not run.
struct Outcome {
  std::string Status;
  std::optional<Error> Err;
  bool ok() const { return !Err; }
};

// One per process. Every method may be called from any thread and returns at once, except
// Require, which blocks its caller (a tool on a run thread) while the user is asked. The
// checkers and the emitter are called on Require's thread, never under a lock.
class Manager {
 public:
  // `blacklist` is the approval list: tool name → display name shown to the user.
  Manager(std::vector<std::shared_ptr<Checker>> checkers, std::map<std::string, std::string> blacklist);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Whether the call may run, with its approval status. No error exactly for "auto" and
  // "approved"; every failure wraps ErrDenied. Blocks the calling run thread while the
  // user is asked, for at most the time-out. `emitter` may be null (nothing announced).
  Outcome Require(const Context& ctx, const Request& req, const Emitter* emitter);
  // The same, announcing through the run's emitter (an absent one announces nothing).
  Outcome Require(const Context& ctx, const Request& req, const event::Emitter& emitter);

  // Hands the user's answer to the open question of the call; returns the asking session
  // and true, or an empty key and false when there is no open question or it already has
  // an answer.
  std::pair<std::string, bool> Submit(const std::string& call_id, bool allowed, const std::string& scope);
  // Refuses every open question of the session.
  void CancelSession(const std::string& session_key);

  // The listed display name, or the tool name when the tool has none.
  std::string DisplayName(const std::string& tool_name) const;
  // Tools remembered for the session, in no particular order.
  std::vector<std::string> RememberedTools(const std::string& session_key) const;
  // Makes the session's remembered set exactly `tools`; an empty list removes it.
  void RestoreRemembered(const std::string& session_key, const std::vector<std::string>& tools);
  void ForgetSession(const std::string& session_key);

  // --- For tests ---

  // How long a question waits for the user; 300 s otherwise. Unguarded: set it before
  // any question is asked.
  void SetTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  struct Decision {
    bool allowed = false;
    std::string scope;
  };
  // One open question: room for exactly one answer.
  struct Waiter {
    std::mutex mu;                   // guards answer
    std::condition_variable_any cv;  // signalled when the answer arrives
    std::optional<Decision> answer;
    std::string session_key;  // fixed before the waiter is shared
    // Takes the answer unless one is already held.
    bool offer(Decision d);
  };

  CheckResult check(const Context& ctx, const Request& req) const;
  void remember(const std::string& session_key, const std::string& tool);
  bool isRemembered(const std::string& session_key, const std::string& tool) const;

  mutable std::mutex mu_;  // guards pending_ and remembered_
  std::map<std::string, std::shared_ptr<Waiter>> pending_;
  std::map<std::string, std::set<std::string>> remembered_;
  const std::vector<std::shared_ptr<Checker>> checkers_;
  const std::map<std::string, std::string> blacklist_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(300)};
};

}  // namespace corvanta::permission
