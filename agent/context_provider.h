// Context providers add messages and options to a turn before the model is called and are
// told afterwards what was asked and answered.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "agent/message/messagefilter/messagefilter.h"
#include "agent/option.h"
#include "base/context.h"

namespace agent {

using corvanta::Context;
using message::Messages;

struct InvokingContext {
  message::Messages Messages;  // the messages as they stand
  agent::Options Options;
};

struct InvokedContext {
  message::Messages RequestMessages;
  message::Messages ResponseMessages;
  agent::Options Options;    // without continuation-token options
  std::optional<Error> Err;  // the error that ended the model output
};

struct InvokingResult {
  message::Messages Messages;
  agent::Options Options;
};

class ContextProvider {
 public:
  virtual ~ContextProvider() = default;
  // After a turn (or model call): remember what is worth keeping.
  virtual Result<void> Invoked(const Context& ctx, const InvokedContext& ic) = 0;
  // Before a turn: the complete message and option lists to use from now on.
  virtual Result<InvokingResult> Invoking(const Context& ctx, const InvokingContext& ic) = 0;
};
using ContextProviderPtr = std::shared_ptr<ContextProvider>;

struct ProvideResult {
  message::Messages Messages;
  agent::Options Options;
};

struct ContextProviderConfig {
  std::string SourceID;                                                                  // required
  message::messagefilter::Filter ProvideInputMessageFilter;                              // none: ExternalOnly
  message::messagefilter::Filter StoreInputRequestMessageFilter;                         // none: ExternalOnly
  message::messagefilter::Filter StoreInputResponseMessageFilter;                        // none: all
  std::function<Result<ProvideResult>(const Context&, const InvokingContext&)> Provide;  // only the additions
  std::function<Result<void>(const Context&, const InvokedContext&)> Store;
};

// A provider built from a configuration; an empty SourceID ends the program.
ContextProviderPtr NewContextProvider(ContextProviderConfig config);

}  // namespace agent
