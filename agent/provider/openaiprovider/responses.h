// The Responses side of the OpenAI provider: run options, the request of one
// model call and the input items the framework's conversation becomes. Pure
// mapping: nothing is sent here.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/provider/openaiprovider/openaiprovider.h"
#include "platform/modelapi/responses.h"

namespace agent::openaiprovider {

using ResponsesRequest = corvanta::modelapi::ResponseNewParams;

// A protocol output item kept as a content's RawRepresentation, so that a later
// request can replay it as the matching input item.
struct ResponsesOutputItem {
  corvanta::json::Value item;
};

using corvanta::modelapi::Responses;

// An agent over the Responses protocol: whole and streamed calls, and background responses
// picked up again with a continuation token. Never fails.
AgentPtr NewResponsesAgent(Responses client, AgentConfig config);

// A run option holding the base of every request of the call (the last one
// wins).
OptionPtr ResponsesNewParams(ResponsesRequest params);
// Whether reasoning comes back encrypted when storage is off (default: yes).
OptionPtr ResponsesIncludeReasoningEncryptedContent(bool include);

namespace detail {
corvanta::Result<ResponsesRequest> responsesBuildCompletionParams(const AgentConfig &config, const Messages &messages,
                                                                  const Options &opts);
bool responsesDisableStoreOutput(const Options &opts, const AgentConfig &config);
std::string responsesServiceID(const Options &opts);
// The conversation id every update of `response` carries; none when storage is
// off.
std::optional<std::string> responsesConversationID(const corvanta::json::Value &response,
                                                   const std::string &requestConversationID, bool storageOff);
// `items` with the message's input items appended.
corvanta::Result<std::vector<corvanta::json::Value>> responsesBuildMessageParam(
    const message::MessagePtr &m, std::vector<corvanta::json::Value> items);
// The input item an earlier response's output item replays as, if any.
std::optional<corvanta::json::Value> responsesRawInputItem(const std::any &raw);
corvanta::json::Value annotationsToOutputText(const message::Annotations &annotations);
// The provider's model call alone, without the agent around it (for tests).
RunFunc responsesRun(Responses client, AgentConfig config);

// Where a background response stands: its id and the last stream event seen.
struct continuationToken {
  std::string ResponseID;
  int64_t SequenceNumber = 0;
};
// Empty when background is not allowed or the response is finished.
std::string createContinuationToken(const std::string &responseID, int64_t sequenceNumber, const std::string &status,
                                    bool backgroundAllowed);
corvanta::Result<continuationToken> parseContinuationToken(const std::string &text);
// The media type an image address names by its extension; "image/*" when it names none.
std::string imageURIToMediaType(const std::string &uri);
std::string responsesFinishReason(const corvanta::json::Value &response);

// Updates of a whole response; stops when `yield` answers false.
void responsesProcessResponse(const corvanta::json::Value &response, int64_t sequenceNumber, const Yield &yield);

struct responsesStreamingState {
  std::map<std::string, std::shared_ptr<message::ToolApprovalRequestContent>> pendingApprovals;
  std::string messageID;
  std::string role;
  bool sawFunctionCall = false;
  std::set<std::string> partialImageItems;
};
// Exactly one update for each stream event.
ResponseUpdatePtr responsesProcessStreamingUpdate(const std::string &responseID, bool backgroundAllowed,
                                                  responsesStreamingState &state, const corvanta::json::Value &event);
}  // namespace detail

}  // namespace agent::openaiprovider
