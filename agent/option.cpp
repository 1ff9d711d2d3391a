/*
 * Makes each kind of run option as a ValueOption told apart by a tag type, so that two kinds with
 * a bool payload still differ by typeid. GetOption and AllOptions call these same factories with a
 * default value to learn which kind to look for.
 */
#include "agent/option.h"

#include "base/utf8.h"

namespace agent {

namespace {
struct serviceIDOpt;
struct structuredOutputOpt;
struct toolOpt;
struct toolModeOpt;
struct streamOpt;
struct responseFormatOpt;
struct sessionOpt;
struct continuationTokenOpt;
struct instructionsOpt;
struct allowBackgroundResponsesOpt;
struct noSessionOpt;

template <class Tag, class P>
OptionPtr Make(P v) {
  return std::make_shared<detail::ValueOption<Tag, P>>(std::move(v));
}
}  // namespace

OptionPtr WithServiceID(std::string id) { return Make<serviceIDOpt>(std::move(id)); }
// MAFValue copies a stored std::any rather than nesting it, so GetOption sees the caller's own
// value.
OptionPtr WithStructuredOutput(std::any value) { return Make<structuredOutputOpt>(std::move(value)); }
OptionPtr WithTool(tool::ToolPtr tool) { return Make<toolOpt>(std::move(tool)); }
OptionPtr WithToolMode(tool::ToolMode mode) { return Make<toolModeOpt>(std::move(mode)); }
OptionPtr Stream(bool stream) { return Make<streamOpt>(stream); }
OptionPtr WithResponseFormat(format::ResponseFormat format) { return Make<responseFormatOpt>(std::move(format)); }
OptionPtr WithSession(Session session) { return Make<sessionOpt>(std::move(session)); }
OptionPtr WithContinuationToken(std::string token) { return Make<continuationTokenOpt>(std::move(token)); }
OptionPtr WithInstructions(std::string text) {
  // The explicit std::string fixes the payload type, because GetOption and AllOptions cast to the
  // exact type and pass over a mismatch.
  return Make<instructionsOpt>(std::string(corvanta::utf8::trim_space(text)));
}
OptionPtr AllowBackgroundResponses(bool allow) { return Make<allowBackgroundResponsesOpt>(allow); }

namespace detail {
OptionPtr noSessionProvided(bool value) { return Make<noSessionOpt>(value); }
}  // namespace detail

Options Append(const Options& opts, std::initializer_list<OptionPtr> more) {
  Options out;
  out.reserve(opts.size() + more.size());
  out.insert(out.end(), opts.begin(), opts.end());
  out.insert(out.end(), more.begin(), more.end());
  return out;
}

}  // namespace agent
