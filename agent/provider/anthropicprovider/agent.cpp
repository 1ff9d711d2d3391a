// The Anthropic messages agent: whole calls, streamed calls folded event by
// event with the protocol's accumulator, and the closing usage update of a
// stream.
#include <chrono>

#include "agent/internal/modelcall/modelcall.h"
#include "agent/internal/telemetry/telemetry.h"
#include "agent/provider/anthropicprovider/anthropicprovider.h"
#include "agent/provider/tool_calling_agent.h"
#include "base/gofmt.h"

namespace agent::anthropicprovider {

using corvanta::json::Value;

namespace {

// Sets request-record options apart from other options that also carry a JSON value; it needs no
// definition, as it is only a template argument.
struct messageNewParamsTag;
constexpr int kFeatureAnthropicCall = 55;

ResponseUpdatePtr newUpdate(const std::string& id) {
  auto u = std::make_shared<ResponseUpdate>();
  u->Role = message::RoleAssistant;
  u->MessageID = u->ResponseID = id;
  u->CreatedAt = std::chrono::system_clock::now();
  return u;
}

// Gives a content even when the answer has no usage; Details then keeps its defaults.
std::shared_ptr<message::UsageContent> usageContent(const Value* usage) {
  auto c = std::make_shared<message::UsageContent>();
  if (usage) c->Details = detail::toUsageDetails(*usage);
  return c;
}

// A "content" that is there but not a list is not an answer of the protocol: the turn ends
// with an error rather than reading members as blocks.
corvanta::Result<ResponseUpdatePtr> wholeUpdate(const Value& msg) {
  auto u = newUpdate(msg.get_string("id"));
  // Calls are gathered by block position and appended after the other contents. Blocks text,
  // tool_use, text thus become text, text, call, with the usage last.
  detail::CallTable calls;
  const Value* content = msg.find("content");
  if (content && !content->is_null() && !content->is_array())
    return corvanta::fail(corvanta::sprintf("anthropicprovider: malformed answer: \"content\" is a JSON %s, not a list",
                                            std::string(corvanta::json::detail::json_type_word(*content))));
  if (content)
    for (size_t i = 0; i < content->as_array().size(); ++i)
      detail::buildBlock(static_cast<int64_t>(i), content->as_array()[i], u->Contents, &calls);
  for (auto& [position, call] : calls) u->Contents.push_back(call);
  u->Contents.push_back(usageContent(msg.find("usage")));
  u->FinishReason = detail::mapStopReason(msg.get_string("stop_reason"));
  u->RawRepresentation = msg;
  return u;
}

// The contents one stream event gives, read after the accumulator took it.
message::Contents eventContents(const Value& event, const corvanta::modelapi::MessageAccumulator& acc) {
  const Value& accumulated = acc.message();
  message::Contents out;
  const std::string type = event.get_string("type");
  const Value* index = event.find("index");
  // A missing or non-integer index reads as position 0.
  const int64_t position = index ? index->as_int().value_or(0) : 0;
  if (type == "content_block_start") {
    const Value* block = event.find("content_block");
    const std::string kind = block ? block->get_string("type") : std::string();
    // Tool blocks are held back here because their input is still to come in later deltas; they
    // are emitted at content_block_stop from the accumulated message. Other kinds go out at once.
    if (block && kind != "tool_use" && kind != "server_tool_use") detail::buildBlock(position, *block, out, nullptr);
  } else if (type == "content_block_delta") {
    const Value* delta = event.find("delta");
    const std::string kind = delta ? delta->get_string("type") : std::string();
    // Other delta kinds give no contents here. Their effect shows only through the accumulator,
    // when the block stops.
    if (kind == "text_delta") {
      auto t = std::make_shared<message::TextContent>();
      t->Text = delta->get_string("text");
      t->Header().RawRepresentation = *delta;
      out.push_back(std::move(t));
    } else if (kind == "thinking_delta" || kind == "signature_delta") {
      auto r = std::make_shared<message::TextReasoningContent>();
      if (kind == "thinking_delta")
        r->Text = delta->get_string("thinking");
      else
        r->ProtectedData = delta->get_string("signature");
      r->Header().RawRepresentation = *delta;
      out.push_back(std::move(r));
    }
  } else if (type == "content_block_stop") {
    const Value* content = accumulated.find("content");
    // The stop event names its block by index alone, so the index is checked against the
    // accumulated list before use.
    if (!content || position < 0 || static_cast<size_t>(position) >= content->as_array().size()) return out;
    const Value& block = content->as_array()[static_cast<size_t>(position)];
    const std::string kind = block.get_string("type");
    if (kind == "tool_use") {
      detail::CallTable calls;
      // This call fills in the id and name; the arguments written from the accumulated input are
      // then replaced when the accumulator has the input's text for this position.
      detail::buildBlock(position, block, out, &calls);
      // The arguments are the input's text as the pieces spelled it, not the input written again.
      if (const std::string* text = acc.InputText(position))
        for (auto& [p, call] : calls) call->Arguments = *text;
      for (auto& [p, call] : calls) out.push_back(call);
    } else if (kind == "text") {
      message::Annotations annotations = detail::citationAnnotations(block.find("citations"));
      // The text itself already went out with the start and delta events, so this content carries
      // only the citations and leaves Text empty. Sending the text again would double it for a
      // reader that joins the updates.
      if (!annotations.empty()) {
        auto t = std::make_shared<message::TextContent>();
        t->Header().Annotations = std::move(annotations);
        t->Header().RawRepresentation = block;
        out.push_back(std::move(t));
      }
    } else if (kind == "server_tool_use") {
      detail::buildBlock(position, block, out, nullptr);
    }
  }
  return out;
}

// Holds the client and settings for model calls. Its methods are const and change no member, so
// one instance serves the many run functions that share it.
class MessagesAgentClient {
 public:
  MessagesAgentClient(MessagesClient client, AgentConfig config)
      : client_(std::move(client)), config_(std::move(config)) {}

  ResponseStream run(const Context& ctx, const agent::Messages& messages, const Options& opts) const {
    internal::telemetry::MarkUsed(kFeatureAnthropicCall);
    // The request is built before the choice between whole and streamed, so a bad request ends
    // both ways in an error stream with nothing sent.
    auto built = buildMessageParams(config_.Model, messages, opts);
    if (!built) return ErrorStream(built.error());
    auto [stream, hasStream] = GetOption<bool>(opts, Stream);
    // Without a Stream option, or with Stream(false), the whole call below is made.
    if (hasStream && stream) return runStreamed(ctx, std::move(*built));

    auto msg = client_.New(ctx, *built);
    if (!msg) return ErrorStream(msg.error());
    internal::modelcall::RecordResponse(ctx, msg->get_string("model"), msg->get_string("id"));
    auto whole = wholeUpdate(*msg);
    if (!whole) return ErrorStream(whole.error());
    return [u = std::move(*whole)](const Yield& yield) {
      // Replaces the time set when the answer was converted with the time the stream is read.
      u->CreatedAt = std::chrono::system_clock::now();
      yield(u, std::nullopt);
    };
  }

 private:
  ResponseStream runStreamed(const Context& ctx, Value req) const {
    // The lambda takes copies of the client, context and request rather than this, so the stream
    // can be read after this object is gone. Each read of the stream opens a new request.
    MessagesClient client = client_;
    return [client, ctx, req = std::move(req)](const Yield& yield) {
      auto opened = client.NewStreaming(ctx, req);
      if (!opened) {
        yield(nullptr, opened.error());
        return;
      }
      auto& events = **opened;
      // Closes the event stream on every way out of the lambda: an accumulator error, a consumer
      // that stops early, an exception from yield, or the normal end.
      struct Closer {
        corvanta::modelapi::MessageEventStream& s;
        ~Closer() { s.close(); }
      } closer{events};
      corvanta::modelapi::MessageAccumulator acc;
      std::string responseID, finishReason;
      bool delivered = false;
      while (events.next()) {
        const Value& event = events.current();
        // Folding comes before reading the event, because eventContents looks up the finished
        // block in the accumulated message when a block stops.
        if (auto folded = acc.Accumulate(event); !folded) {
          yield(nullptr, folded.error());
          return;
        }
        const std::string type = event.get_string("type");
        if (type == "message_start") {
          const Value* m = event.find("message");
          std::string id = m ? m->get_string("id") : std::string();
          internal::modelcall::RecordResponse(ctx, m ? m->get_string("model") : std::string(), id);
          // The first id that is not empty stays for the rest of the stream; updates sent before
          // it carry an empty id.
          if (responseID.empty()) responseID = id;
        } else if (type == "message_delta") {
          const Value* d = event.find("delta");
          // An empty stop reason does not erase an earlier one. The value is kept for the closing
          // update instead of being put on this event's update.
          if (std::string r = d ? d->get_string("stop_reason") : std::string(); !r.empty())
            finishReason = detail::mapStopReason(r);
        }
        auto u = newUpdate(responseID);
        // Events that give no contents still produce an update, so the consumer sees each folded
        // event through RawRepresentation.
        u->Contents = eventContents(event, acc);
        u->RawRepresentation = event;
        delivered = true;
        // A consumer that returns false gets nothing more, not even the closing usage update.
        if (!yield(u, std::nullopt)) return;
      }
      // A failed stream ends with the error and no closing update, so partial usage is not
      // reported as final.
      if (events.err()) {
        yield(nullptr, *events.err());
        return;
      }
      if (!delivered) return;
      auto last = std::make_shared<ResponseUpdate>();
      last->Role = message::RoleAssistant;
      last->MessageID = responseID;
      last->FinishReason = finishReason;
      last->CreatedAt = std::chrono::system_clock::now();
      // Usage is taken from the accumulated message rather than from a single event, so it
      // reflects what the accumulator folded over the whole stream.
      last->Contents.push_back(usageContent(acc.message().find("usage")));
      yield(last, std::nullopt);
    };
  }

  MessagesClient client_;
  AgentConfig config_;
};

}  // namespace

RunFunc detail::messagesRun(MessagesClient client, AgentConfig config) {
  // Copies of the returned function share this one client through the pointer.
  auto c = std::make_shared<const MessagesAgentClient>(std::move(client), std::move(config));
  return [c](const Context& ctx, const agent::Messages& messages, const Options& opts) {
    return c->run(ctx, messages, opts);
  };
}

OptionPtr MessageNewParams(Value params) {
  return std::make_shared<agent::detail::ValueOption<messageNewParamsTag, Value>>(std::move(params));
}

AgentPtr NewAgent(MessagesClient client, AgentConfig config) {
  // Both arguments are copied, not moved, because config is still read below.
  auto c = std::make_shared<const MessagesAgentClient>(client, config);
  const std::string model = config.Model;
  return provider::NewToolCallingAgent(
      "anthropic", config.Config, config.ToolAutoCall, config.Instructions,
      [c](const Context& ctx, const agent::Messages& messages, const Options& opts) {
        return c->run(ctx, messages, opts);
      },
      [model](const Options& opts) {
        // Names the model for a set of options by the run's own request record first. With "a" in
        // the settings and a record naming "b" the result is "b"; a record with no model gives
        // "a".
        auto [p, ok] = GetOption<Value>(opts, MessageNewParams);
        if (ok && !p.get_string("model").empty()) return p.get_string("model");
        return model;
      });
}

}  // namespace agent::anthropicprovider
