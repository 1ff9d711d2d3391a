// Agent continuation tokens: a provider's own token for a background response, wrapped with
// the turn's input messages and the updates received so far, so that a turn can be resumed
// later and the history still gets the whole exchange.
#pragma once

#include <string>
#include <vector>

#include "agent/response.h"

namespace agent::detail {

struct continuationTokenState {
  std::string Type;
  std::string InnerToken;
  Messages InputMessages;
  std::vector<ResponseUpdatePtr> ResponseUpdates;
};

// An empty token gives an empty state; anything but a valid agent token is an error.
Result<continuationTokenState> parseContinuationToken(std::string_view token);
// Empty for an empty inner token.
Result<std::string> wrapContinuationToken(const std::string& inner, const Messages& input,
                                          const std::vector<ResponseUpdatePtr>& updates);
Messages inputMessagesForContinuation(const Messages& messages, const continuationTokenState& state);
ResponseUpdatePtr cloneResponseUpdate(const ResponseUpdatePtr& u);
ResponsePtr responseFromUpdates(const std::vector<ResponseUpdatePtr>& updates);

}  // namespace agent::detail
