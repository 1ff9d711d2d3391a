/*
 * Builds a ContextProvider whose behaviour comes from the callbacks and filters in a
 * ContextProviderConfig. Before a turn, Invoking shows Provide a filtered view of the messages and
 * appends what it returns to the full lists; after the turn, Invoked passes the filtered request
 * and response to Store. The provider holds nothing but its configuration, and an error from a
 * filter or callback goes back to the caller.
 */
#include "agent/context_provider.h"

#include "agent/provider_filters.h"

namespace agent {

namespace {

class defaultContextProvider final : public ContextProvider {
 public:
  explicit defaultContextProvider(ContextProviderConfig c) : c_(std::move(c)) {}

  Result<InvokingResult> Invoking(const Context& ctx, const InvokingContext& ic) override {
    detail::RequireSourceID(c_.SourceID);
    // Without a callback the turn passes through unchanged and the filter is not run.
    if (!c_.Provide) return InvokingResult{ic.Messages, ic.Options};
    auto filtered =
        detail::Filtered(c_.ProvideInputMessageFilter, message::messagefilter::ExternalOnly, ctx, ic.Messages);
    if (!filtered) return corvanta::fail(filtered.error());
    auto provided = c_.Provide(ctx, InvokingContext{std::move(*filtered), ic.Options});
    if (!provided) return corvanta::fail(provided.error());
    // Starts from the unfiltered lists: the filter narrows what Provide sees, not what the turn
    // keeps.
    InvokingResult out{ic.Messages, ic.Options};
    if (!provided->Messages.empty()) {
      out.Messages.reserve(ic.Messages.size() + provided->Messages.size());
      // Additions go last, tagged with this source: 3 incoming and 2 provided messages give 5.
      for (const auto& m : provided->Messages)
        out.Messages.push_back(message::WithSource(m, c_.SourceID, message::SourceTypeContextProvider));
    }
    if (!provided->Options.empty())
      out.Options.insert(out.Options.end(), provided->Options.begin(), provided->Options.end());
    return out;
  }

  Result<void> Invoked(const Context& ctx, const InvokedContext& ic) override {
    detail::RequireSourceID(c_.SourceID);
    // A failed turn stores nothing yet returns success, so Store is only ever called with an empty
    // Err.
    if (ic.Err || !c_.Store) return {};
    auto request = detail::Filtered(c_.StoreInputRequestMessageFilter, message::messagefilter::ExternalOnly, ctx,
                                    ic.RequestMessages);
    if (!request) return corvanta::fail(request.error());
    auto response = detail::Filtered(c_.StoreInputResponseMessageFilter, nullptr, ctx, ic.ResponseMessages);
    if (!response) return corvanta::fail(response.error());
    return c_.Store(ctx, InvokedContext{std::move(*request), std::move(*response), ic.Options, ic.Err});
  }

 private:
  ContextProviderConfig c_;
};

}  // namespace

ContextProviderPtr NewContextProvider(ContextProviderConfig config) {
  detail::RequireSourceID(config.SourceID);
  return std::make_shared<defaultContextProvider>(std::move(config));
}

}  // namespace agent
