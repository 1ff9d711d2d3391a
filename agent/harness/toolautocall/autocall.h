// Inside the tool-calling loop: the middleware record shared by the loop, the function-call
// execution and the approval protocol.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/harness/toolautocall/toolautocall.h"
#include "agent/option.h"
#include "agent/session.h"

namespace agent::harness::toolautocall {

using message::FunctionCallContent;
using message::FunctionResultContent;
using message::ToolApprovalRequestContent;
using message::ToolApprovalResponseContent;
using CallPtr = std::shared_ptr<FunctionCallContent>;
using Calls = std::vector<CallPtr>;
using RequestPtr = std::shared_ptr<ToolApprovalRequestContent>;
using ResponsePtr_ = std::shared_ptr<ToolApprovalResponseContent>;

// The run's tools by name; absent when no tool qualifies.
using ToolsMap = std::shared_ptr<const std::map<std::string, tool::ToolPtr>>;

// Session records of the approval protocol.
struct pendingApprovalRequestsState {
  // A null entry is possible as far as the type goes, since the elements are shared pointers.
  std::vector<RequestPtr> Requests;
};
// The loop stores this in the session only when a run completes with calls in it. A completed run
// that injected stored calls and holds no new ones deletes the stored record.
struct pendingAutoApprovedCallsState {
  Calls Calls_;
  std::vector<std::string> Order;
};
Result<std::string> MarshalState(const pendingApprovalRequestsState& s);
Result<void> UnmarshalState(std::string_view raw, pendingApprovalRequestsState& s);
Result<std::string> MarshalState(const pendingAutoApprovedCallsState& s);
Result<void> UnmarshalState(std::string_view raw, pendingAutoApprovedCallsState& s);

// statusNotFound covers both a name without a tool and a tool that cannot be invoked.
// statusNotInvoked marks a call that was never started, because of cancellation or because an
// earlier call in the batch ended it.
enum functionInvocationStatus : int { statusCompleted = 0, statusNotFound = 1, statusFailed = 2, statusNotInvoked = 3 };

struct functionInvocationResult {
  // Result slots start out as completed, so processFunctionCalls must overwrite the status of
  // calls it never ran.
  int status = statusCompleted;
  CallPtr call;
  // An empty value on a completed call means success without output, not an error.
  std::any result;
  // Empty for completed and not-found calls, and for calls skipped because an earlier one asked to
  // terminate. Only outcomes with an error here count towards the consecutive error limit.
  std::optional<Error> err;
  bool terminate = false;
};

struct approvalPair {  // toolApprovalResultWithRequestMessage
  ResponsePtr_ Response;
  MessagePtr RequestMessage;
};

// Outcome of one batch. When both toolMessage and err are set, the loop yields the message first
// and the error after it.
struct processResult {
  // Null when there was no approved call to run; the loop checks for this on the approval path.
  MessagePtr toolMessage;
  // Consecutive failing iterations so far, to be passed into the next batch.
  int count = 0;
  bool terminate = false;
  std::optional<Error> err;
};

// Must be owned by a shared_ptr, as New arranges, for the streams from Run to keep it alive. State
// of a single run lives in locals of run, not in members.
class autocall final : public Middleware, public std::enable_shared_from_this<autocall> {
 public:
  explicit autocall(Config cfg);
  ResponseStream Run(const RunFunc& next, const Context& ctx, const Messages& messages, const Options& opts) override;

  // The loop; `convPlace` (collected form only) receives the conversation id it ends with.
  void run(const Context& ctx, const RunFunc& next, const Messages& messages, const Options& opts,
           std::optional<std::string>* convPlace, const Yield& yield) const;

  // Function-call execution.
  processResult processFunctionCalls(const Context& ctx, const ToolsMap& tools, const Calls& calls, int count) const;
  // May run on several threads at once when concurrent invocation is on, so it must not change
  // members.
  functionInvocationResult processFunctionCall(const Context& ctx, const ToolsMap& tools, const CallPtr& call) const;
  std::pair<int, std::optional<Error>> updateConsecutiveErrorCountOrThrow(const Context& ctx, const MessagePtr& msg,
                                                                          int count) const;
  std::shared_ptr<FunctionResultContent> createFunctionResultContent(int status, const CallPtr& call,
                                                                     const std::any& result,
                                                                     const std::optional<Error>& err) const;

  // Approval protocol.
  bool checkForApprovalRequiringFCC(const Calls& calls, const ToolsMap& tools) const;
  // An empty return tells the loop to leave the update's contents as they are. `held` is null when
  // bypassing is disabled or the run has no session.
  std::optional<message::Contents> prepareApprovalContents(const Context& ctx, const message::Contents& contents,
                                                           const ToolsMap& tools, pendingAutoApprovedCallsState* held,
                                                           const Calls& calls) const;
  // `ambiguous` is one set per run, passed again for each model update.
  Result<void> recordPendingApprovalRequests(const Session& s, const message::Contents& contents,
                                             std::unordered_set<std::string>& ambiguous) const;
  Result<std::pair<Messages, bool>> bindApprovalResponses(const Session& s, const Messages& messages) const;
  struct injected {
    Messages messages;
    std::vector<std::string> order;
    // Tells the loop that a stored record was used, so it can be deleted once the run completes.
    bool injected = false;
  };
  Result<injected> injectPendingAutoApprovedCalls(const Context& ctx, const Session& s, const Messages& messages,
                                                  const ToolsMap& tools) const;
  struct processedApprovals {
    Messages messages;
    // Messages the loop yields to the caller before it runs the approved calls.
    Messages emit;
    std::vector<approvalPair> approved;
    // Index in `messages` where the result message of the approved calls goes; the loop clamps it
    // to the list size.
    size_t insertAt = 0;
  };
  Result<processedApprovals> processToolApprovalResponses(const Context& ctx, Messages messages,
                                                          const std::vector<std::string>& order,
                                                          const std::string& resultsID, const std::string& fallbackID,
                                                          bool hasServiceID) const;
  processResult invokeApprovedToolApprovalResponses(const Context& ctx, const std::vector<approvalPair>& approved,
                                                    const ToolsMap& tools, int count) const;

  // The members are public because a free function of the loop reads the logger and the
  // unknown-call setting.
  internal::slogx::Logger logger;
  TracerPtr tracer;
  // Used for lookup when a call arrives. They are not added to the options passed to the model
  // call, and a tool from the options wins over one of the same name here.
  std::vector<tool::ToolPtr> additionalTools;
  bool includeDetailedErrors = false;
  bool terminateOnUnknownCalls = false;
  bool allowConcurrentInvocations = false;
  // With 3, three failing iterations in a row are tolerated and the fourth ends the run with an
  // error.
  int maximumConsecutiveErrorsPerRequest = 3;
  // Counts rounds of tool calls. After the last one the model is called once more, with function
  // tools removed from its options; 0 turns the loop off.
  int maximumIterationsPerRequest = 40;
  std::function<std::string()> newID;
  // When set, the loop neither binds incoming approval responses nor records outgoing requests.
  bool disableApprovalResponseBinding = false;
  bool disableApprovalNotRequiredBypassing = false;
};

// Helpers shared by the parts of the loop.
bool mayBypassApproval(const CallPtr& call, const ToolsMap& tools);
bool hasAnyApprovalContent(const Messages& messages);
bool toolCallsEquivalent(const std::shared_ptr<message::ToolCallContent>& a,
                         const std::shared_ptr<message::ToolCallContent>& b);
CallPtr snapshotFunctionCall(const CallPtr& c);
RequestPtr snapshotApprovalRequest(const RequestPtr& r);
ResponseUpdatePtr convertToolResultMsgToUpdate(const MessagePtr& m, const std::string& id);
Options updateOptionsForNextIteration(const Options& opts);

}  // namespace agent::harness::toolautocall
