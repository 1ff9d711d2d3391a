// The Responses agent: whole and streamed creates, and background responses picked up again
// with a continuation token, fetched whole or resumed as a stream after the last event seen.
#include "agent/format/jsonformat/jsonformat.h"
#include "agent/internal/modelcall/modelcall.h"
#include "agent/internal/telemetry/telemetry.h"
#include "agent/provider/openaiprovider/responses.h"

namespace agent::openaiprovider {

using corvanta::Error;
using corvanta::json::Value;
using corvanta::modelapi::ResponseEventStream;

namespace {

constexpr int kFeatureOpenAICall = 54;

// The conversation the request names, as an object or as its id.
std::string requestConversationID(const ResponsesRequest& req) {
  // An empty string stands for "no conversation named"; a value that is neither object nor string
  // is treated the same way.
  const Value* c = req.fields.find("conversation");
  if (!c) return {};
  if (c->is_object()) return c->get_string("id");
  return c->is_string() ? c->as_string() : std::string();
}

// Gives the response object for the event kinds that carry a whole one, and null for the rest. The
// pointer refers into `event`, so it must not be kept after the stream moves on.
const Value* eventResponse(const Value& event) {
  static const std::set<std::string> kinds = {"response.created",   "response.in_progress", "response.queued",
                                              "response.completed", "response.failed",      "response.incomplete"};
  if (!kinds.contains(event.get_string("type"))) return nullptr;
  const Value* r = event.find("response");
  return r && r->is_object() ? r : nullptr;
}

// Only an explicit false counts. A response without "store" says nothing about storage and must
// not switch it off.
bool storeFalse(const Value& response) {
  const Value* s = response.find("store");
  return s && s->is_bool() && !s->as_bool();
}

// Closes the stream on every way out of readStream, including the early return when the consumer
// stops. It holds only a reference, so the stream has to outlive it.
struct StreamCloser {
  ResponseEventStream& s;
  ~StreamCloser() { s.close(); }
};

class ResponsesClient {
 public:
  ResponsesClient(Responses client, AgentConfig config) : client_(std::move(client)), config_(std::move(config)) {}

  // Returns a function that does the work when it is called with a yield; until then nothing is
  // built or sent. Client, config and arguments are captured by copy, so the stream does not
  // depend on this object staying alive.
  ResponseStream run(const Context& ctx, const Messages& messages, const Options& opts) const {
    Responses client = client_;
    AgentConfig config = config_;
    return [client, config, ctx, messages, opts](const Yield& yield) {
      internal::telemetry::MarkUsed(kFeatureOpenAICall);
      corvanta::modelapi::RequestOptions ro = telemetryRequestOption(config.ProviderName);
      auto [stream, hasStream] = GetOption<bool>(opts, Stream);
      const bool streamed = hasStream && stream;
      // The request is built even when a token is present: its conversation id is needed in both
      // cases, and invalid options fail before any call is made. A continued run does not send it.
      auto built = detail::responsesBuildCompletionParams(config, messages, opts);
      if (!built) {
        yield(nullptr, built.error());
        return;
      }
      const std::string convID = requestConversationID(*built);
      bool storeOff = detail::responsesDisableStoreOutput(opts, config);
      auto [token, hasToken] = GetOption<std::string>(opts, WithContinuationToken);
      // An empty token counts as none and starts a new response.
      if (hasToken && !token.empty()) {
        continueRun(client, ctx, messages, token, streamed, convID, storeOff, ro, yield);
        return;
      }
      if (!streamed) {
        auto resp = client.New(ctx, *built, ro);
        if (!resp) {
          yield(nullptr, resp.error());
          return;
        }
        deliverWhole(ctx, *resp, 0, convID, storeOff, yield);
        return;
      }
      auto opened = client.NewStreaming(ctx, *built, ro);
      if (!opened) {
        yield(nullptr, opened.error());
        return;
      }
      auto [bg, hasBg] = GetOption<bool>(opts, AllowBackgroundResponses);
      // `opened` owns the stream and lives until readStream returns. The response id is still
      // unknown, hence the empty string and fill set to true.
      readStream(ctx, **opened, "", hasBg && bg, convID, storeOff, true, yield);
    };
  }

 private:
  static void deliverWhole(const Context& ctx, const Value& resp, int64_t seq, const std::string& convID, bool storeOff,
                           const Yield& yield) {
    internal::modelcall::RecordResponse(ctx, resp.get_string("model"), resp.get_string("id"));
    auto conv = detail::responsesConversationID(resp, convID, storeOff);
    detail::responsesProcessResponse(resp, seq, [&](const ResponseUpdatePtr& u, const std::optional<Error>& e) {
      // The conversation id is set here because responsesProcessResponse is not given it. An error
      // may come without an update, so the pointer is tested first.
      if (u) u->ConversationID = conv;
      return yield(u, e);
    });
  }

  // Reads every event of a stream; `fill`: give updates the response id and creation time seen
  // first (a resumed stream knows its response id already).
  static void readStream(const Context& ctx, ResponseEventStream& stream, std::string responseID, bool background,
                         const std::string& convID, bool storeOff, bool fill, const Yield& yield) {
    StreamCloser closer{stream};
    detail::responsesStreamingState state;
    std::optional<std::string> conv;
    // A resumed stream may yield updates before any event brings a whole response, so the
    // conversation is set in advance: the request's own id, else the response id, and none when
    // storage is off.
    if (!fill && !storeOff) conv = convID.empty() ? responseID : convID;
    Timestamp created{};
    while (stream.next()) {
      const Value& event = stream.current();
      ResponseUpdatePtr u = detail::responsesProcessStreamingUpdate(responseID, background, state, event);
      if (const Value* r = eventResponse(event)) {
        internal::modelcall::RecordResponse(ctx, r->get_string("model"), r->get_string("id"));
        // Once a response reports that it was not stored, storeOff stays true for the rest of the
        // stream, even if a later event omits the member. It is set before the conversation id is
        // worked out from it.
        if (!storeOff && storeFalse(*r)) storeOff = true;
        conv = detail::responsesConversationID(*r, convID, storeOff);
      }
      if (fill) {
        // The first non-empty id is kept and given to later updates without one: ids "", "r1", ""
        // come out as "", "r1", "r1". The creation time works alike. This relies on one non-null
        // update for each event.
        if (responseID.empty() && !u->ResponseID.empty()) responseID = u->ResponseID;
        if (created == Timestamp{} && u->CreatedAt != Timestamp{}) created = u->CreatedAt;
        if (u->ResponseID.empty()) u->ResponseID = responseID;
        if (u->CreatedAt == Timestamp{}) u->CreatedAt = created;
      }
      u->ConversationID = conv;
      // When the consumer stops, the stream's error is not reported, since yield must not be
      // called again after answering false.
      if (!yield(u, std::nullopt)) return;
    }
    if (stream.err()) yield(nullptr, *stream.err());
  }

  static void continueRun(const Responses& client, const Context& ctx, const Messages& messages,
                          const std::string& text, bool streamed, const std::string& convID, bool storeOff,
                          const corvanta::modelapi::RequestOptions& ro, const Yield& yield) {
    // A continuation only picks up an existing response, so there is no place for new input; it is
    // refused before the token is parsed or a call is made.
    if (!messages.empty()) {
      yield(nullptr,
            Error("messages are not allowed when continuing a background response using a continuation token"));
      return;
    }
    auto token = detail::parseContinuationToken(text);
    if (!token) {
      yield(nullptr, token.error());
      return;
    }
    if (streamed) {
      auto opened = client.GetStreaming(ctx, token->ResponseID, token->SequenceNumber, ro);
      if (!opened) {
        yield(nullptr, opened.error());
        return;
      }
      // The token supplies the response id, so fill is false. Background is true, which lets
      // further updates carry tokens for another resumption.
      readStream(ctx, **opened, token->ResponseID, true, convID, storeOff, false, yield);
      return;
    }
    auto resp = client.Get(ctx, token->ResponseID, ro);
    if (!resp) {
      yield(nullptr, resp.error());
      return;
    }
    // The token's sequence number is passed on, whereas a new whole response starts from 0.
    deliverWhole(ctx, *resp, token->SequenceNumber, convID, storeOff, yield);
  }

  Responses client_;
  AgentConfig config_;
};

}  // namespace

// The returned function shares ownership of the client object, which lives as long as any copy of
// that function.
RunFunc detail::responsesRun(Responses client, AgentConfig config) {
  auto rc = std::make_shared<const ResponsesClient>(std::move(client), std::move(config));
  return
      [rc](const Context& ctx, const Messages& messages, const Options& opts) { return rc->run(ctx, messages, opts); };
}

AgentPtr NewResponsesAgent(Responses client, AgentConfig config) {
  // Client and config are copied, not moved, because config is read again for the model name and
  // for newOpenAIAgent.
  auto rc = std::make_shared<const ResponsesClient>(client, config);
  const std::string model = config.Model;
  return detail::newOpenAIAgent(
      config,
      [rc](const Context& ctx, const Messages& messages, const Options& opts) { return rc->run(ctx, messages, opts); },
      [model](const Options& opts) {
        // A continued background response names no model of its own.
        if (auto [t, ok] = GetOption<std::string>(opts, WithContinuationToken); ok && !t.empty()) return std::string();
        // The base request's model comes before the configured one, so the name reported here
        // follows the base record's choice.
        auto [p, ok] = GetOption<ResponsesRequest>(opts, ResponsesNewParams);
        if (ok && !p.model().empty()) return p.model();
        return model;
      });
}

}  // namespace agent::openaiprovider
