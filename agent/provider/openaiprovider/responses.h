// The Responses side of the OpenAI provider: run options, the request of one
// model call and the input items the framework's conversation becomes. Pure
// mapping: nothing is sent here.
#pragma once

#include <optional>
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

// A run option holding the base of every request of the call (the last one
// wins).
OptionPtr ResponsesNewParams(ResponsesRequest params);
// Whether reasoning comes back encrypted when storage is off (default: yes).
OptionPtr ResponsesIncludeReasoningEncryptedContent(bool include);

namespace detail {
corvanta::Result<ResponsesRequest>
responsesBuildCompletionParams(const AgentConfig &config,
                               const Messages &messages, const Options &opts);
bool responsesDisableStoreOutput(const Options &opts,
                                 const AgentConfig &config);
std::string responsesServiceID(const Options &opts);
// The conversation id every update of `response` carries; none when storage is
// off.
std::optional<std::string>
responsesConversationID(const corvanta::json::Value &response,
                        const std::string &requestConversationID,
                        bool storageOff);
// `items` with the message's input items appended.
corvanta::Result<std::vector<corvanta::json::Value>>
responsesBuildMessageParam(const message::MessagePtr &m,
                           std::vector<corvanta::json::Value> items);
// The input item an earlier response's output item replays as, if any.
std::optional<corvanta::json::Value> responsesRawInputItem(const std::any &raw);
corvanta::json::Value
annotationsToOutputText(const message::Annotations &annotations);
} // namespace detail

} // namespace agent::openaiprovider
