// The chat-completions agent: whole calls, streamed calls with their closing update, and the
// mapping of completions and chunks to response updates.
#include <chrono>

#include "agent/internal/modelcall/modelcall.h"
#include "agent/internal/telemetry/telemetry.h"
#include "agent/provider/openaiprovider/openaiprovider.h"
#include "agent/provider/tool_calling_agent.h"
#include "agent/provider/wire.h"
#include "base/gofmt.h"

namespace agent::openaiprovider {

using corvanta::Error;
using corvanta::Result;
using corvanta::json::Value;

namespace {

// Only declared, never defined: ValueOption needs the name as a template argument to give this
// option a type of its own, which is how ChatCompletionNewParams marks the request it wraps.
struct chatCompletionNewParamsTag;
constexpr int kFeatureOpenAICall = 54;

using provider::count;

// Roles outside the three named ones, including an empty string and "developer", become assistant.
// That suits stream chunks, where a delta often carries no role at all.
message::Role mapRole(const std::string& role) {
  if (role == "tool" || role == "user" || role == "system") return role;
  return message::RoleAssistant;
}

// "function_call" is the protocol's older name for stopping to call a tool. Folding it into
// "tool_calls" gives consumers one value to test for; other reasons, the empty one included, pass
// through unchanged.
std::string normalizeChatFinishReason(const std::string& reason) {
  return reason == "function_call" ? std::string("tool_calls") : reason;
}

// Appends one UsageContent to contents. The two details objects are optional in the answer, so pd
// and cd may be null and are handed to count as they are.
void addUsage(message::Contents& contents, const Value& usage) {
  auto u = std::make_shared<message::UsageContent>();
  const Value* pd = usage.find("prompt_tokens_details");
  const Value* cd = usage.find("completion_tokens_details");
  u->Details.InputTokenCount = count(&usage, "prompt_tokens");
  u->Details.OutputTokenCount = count(&usage, "completion_tokens");
  u->Details.TotalTokenCount = count(&usage, "total_tokens");
  u->Details.CachedInputTokenCount = count(pd, "cached_tokens");
  u->Details.ReasoningTokenCount = count(cd, "reasoning_tokens");
  std::map<std::string, int64_t> extra;
  auto add = [&](const char* name, const Value* from, const char* key) {
    // A zero count adds no entry, so "audio_tokens": 0 leaves no trace in the extra counts, while
    // "accepted_prediction_tokens": 3 is stored as 3.
    if (int64_t n = count(from, key)) extra[name] = n;
  };
  add("PromptTokensDetails.CacheWriteTokens", pd, "cache_write_tokens");
  add("PromptTokensDetails.AudioTokens", pd, "audio_tokens");
  add("CompletionTokensDetails.AudioTokens", cd, "audio_tokens");
  add("CompletionTokensDetails.AcceptedPredictionTokens", cd, "accepted_prediction_tokens");
  add("CompletionTokensDetails.RejectedPredictionTokens", cd, "rejected_prediction_tokens");
  // AdditionalCounts stays unset, rather than set to an empty map, when no extra count was above
  // zero.
  if (!extra.empty()) u->Details.AdditionalCounts = std::move(extra);
  contents.push_back(std::move(u));
}

// Keeps only URL citations that have a non-empty URL. Other annotation types and incomplete
// citations are skipped without an error, so the result can be shorter than the input or empty.
message::Annotations populateChatAnnotations(const Value* annotations) {
  message::Annotations out;
  if (!annotations) return out;
  for (const Value& a : annotations->as_array()) {
    if (a.get_string("type") != "url_citation") continue;
    const Value* c = a.find("url_citation");
    if (!c || c->get_string("url").empty()) continue;
    auto cit = std::make_shared<message::CitationAnnotation>();
    cit->URL = c->get_string("url");
    cit->Title = c->get_string("title");
    auto region = std::make_shared<message::TextSpanAnnotatedRegion>();
    region->StartIndex = count(c, "start_index");
    region->EndIndex = count(c, "end_index");
    cit->AnnotatedRegions.push_back(region);
    // The raw value is the whole annotation, with its type field, and not just the inner
    // url_citation object that the other fields are read from.
    cit->RawRepresentation = a;
    out.push_back(std::move(cit));
  }
  return out;
}

Timestamp createdAt(int64_t seconds) { return provider::unixTime(seconds); }

// Arguments stay the JSON text the model wrote; nothing is parsed here, so malformed arguments are
// passed on as they came. Without a "function" object, the name and arguments keep their defaults.
std::shared_ptr<message::FunctionCallContent> functionCall(const Value& call) {
  auto f = std::make_shared<message::FunctionCallContent>();
  f->CallID = call.get_string("id");
  const Value* fn = call.find("function");
  if (fn) {
    f->Name = fn->get_string("name");
    f->Arguments = fn->get_string("arguments");
  }
  return f;
}

// A refusal becomes content inside an ordinary update, not an error of the stream, so the consumer
// still receives the tool calls or usage that came with it.
std::shared_ptr<message::ErrorContent> refusalContent(const std::string& text) {
  auto e = std::make_shared<message::ErrorContent>();
  e->Message = text;
  e->ErrorCode = "Refusal";
  return e;
}

// Returns a pointer into v, so v must outlive its use. Null means that choices is missing or
// empty, as in the usage chunk at the end of a stream; later choices are ignored throughout.
const Value* firstChoice(const Value& v) {
  const Value* cs = v.find("choices");
  if (!cs || cs->as_array().empty()) return nullptr;
  return &cs->as_array().front();
}

// Maps a finished completion to a single update. Contents are appended in a fixed order: tool
// calls, text, refusal, usage.
ResponseUpdatePtr wholeUpdate(const Value& completion) {
  auto u = std::make_shared<ResponseUpdate>();
  if (const Value* choice = firstChoice(completion)) {
    if (const Value* msg = choice->find("message")) {
      if (const Value* calls = msg->find("tool_calls"))
        for (const Value& c : calls->as_array()) u->Contents.push_back(functionCall(c));
      const Value* annotations = msg->find("annotations");
      std::string text = msg->get_string("content");
      // Annotations hang on a text content, so one is created even for empty text when the
      // annotations array has entries; otherwise the citations would have nowhere to go.
      if (!text.empty() || (annotations && annotations->size() > 0)) {
        auto t = std::make_shared<message::TextContent>();
        t->Text = text;
        t->Header().Annotations = populateChatAnnotations(annotations);
        u->Contents.push_back(std::move(t));
      }
      if (std::string r = msg->get_string("refusal"); !r.empty()) u->Contents.push_back(refusalContent(r));
    }
    u->FinishReason = normalizeChatFinishReason(choice->get_string("finish_reason"));
  }
  // The field can be present as JSON null, which find still returns, hence the check for an
  // object.
  if (const Value* usage = completion.find("usage"); usage && usage->is_object()) addUsage(u->Contents, *usage);
  u->Role = message::RoleAssistant;
  u->ResponseID = u->MessageID = completion.get_string("id");
  u->CreatedAt = createdAt(count(&completion, "created"));
  u->RawRepresentation = completion;
  return u;
}

// Maps one chunk by itself. Tool-call and refusal fragments in the delta are not copied, because a
// fragment is of no use alone; closingUpdate delivers them assembled. A chunk with only such
// fragments therefore yields an update with empty Contents.
ResponseUpdatePtr chunkUpdate(const Value& chunk) {
  auto u = std::make_shared<ResponseUpdate>();
  const Value* choice = firstChoice(chunk);
  u->Role = message::RoleAssistant;
  if (choice) {
    if (const Value* delta = choice->find("delta")) {
      if (std::string text = delta->get_string("content"); !text.empty()) {
        auto t = std::make_shared<message::TextContent>();
        t->Text = std::move(text);
        u->Contents.push_back(std::move(t));
      }
      u->Role = mapRole(delta->get_string("role"));
    } else {
      u->Role = mapRole("");
    }
    u->FinishReason = normalizeChatFinishReason(choice->get_string("finish_reason"));
  }
  if (const Value* usage = chunk.find("usage"); usage && usage->is_object()) addUsage(u->Contents, *usage);
  u->ResponseID = u->MessageID = chunk.get_string("id");
  u->CreatedAt = createdAt(count(&chunk, "created"));
  u->RawRepresentation = chunk;
  return u;
}

// The update that closes a stream: the assembled tool calls and refusal, when there are any.
ResponseUpdatePtr closingUpdate(const Value& assembled, int64_t created) {
  const Value* choice = firstChoice(assembled);
  // No choice was assembled, so there is nothing to close with and the stream simply ends.
  if (!choice) return nullptr;
  auto u = std::make_shared<ResponseUpdate>();
  const Value* msg = choice->find("message");
  if (msg) {
    if (const Value* calls = msg->find("tool_calls"))
      for (const Value& c : calls->as_array()) u->Contents.push_back(functionCall(c));
    if (std::string r = msg->get_string("refusal"); !r.empty()) u->Contents.push_back(refusalContent(r));
  }
  // A plain text answer ends here: its text already went out chunk by chunk, and repeating it
  // would double it for a consumer that joins the updates.
  if (u->Contents.empty()) return nullptr;
  u->Role = mapRole(msg ? msg->get_string("role") : std::string());
  u->ResponseID = u->MessageID = assembled.get_string("id");
  u->FinishReason = normalizeChatFinishReason(choice->get_string("finish_reason"));
  // The time comes from the chunks, as tracked by runStreamed. RawRepresentation stays unset
  // because no single server message corresponds to this update.
  u->CreatedAt = createdAt(created);
  return u;
}

// Holds what a run needs and changes none of it: run is const, and the run functions share one
// instance through a shared_ptr to const.
class ChatClient {
 public:
  ChatClient(ChatCompletions client, AgentConfig config) : client_(std::move(client)), config_(std::move(config)) {}

  // Builds the request first, then either makes the whole call before returning or hands over to
  // runStreamed, which defers it. Failures come back as a stream carrying the error, so callers
  // have one path to handle.
  ResponseStream run(const Context& ctx, const Messages& messages, const Options& opts) const {
    internal::telemetry::MarkUsed(kFeatureOpenAICall);
    corvanta::modelapi::RequestOptions ro = telemetryRequestOption(config_.ProviderName);
    auto built = buildCompletionParams(config_.Model, messages, opts);
    if (!built) return ErrorStream(built.error());
    ChatRequest req = std::move(*built);
    auto [stream, hasStream] = GetOption<bool>(opts, Stream);
    if (hasStream && stream) return runStreamed(ctx, std::move(req), std::move(ro));

    auto completion = client_.New(ctx, req, ro);
    if (!completion) return ErrorStream(completion.error());
    internal::modelcall::RecordResponse(ctx, completion->get_string("model"), completion->get_string("id"));
    ResponseUpdatePtr u = wholeUpdate(*completion);
    // The answer is already here, so reading the stream again replays the same update without
    // another call. The result of yield is ignored because nothing follows.
    return [u](const Yield& yield) { yield(u, std::nullopt); };
  }

 private:
  // Prepares the request now but sends nothing until the returned function is invoked; each
  // invocation opens its own stream.
  ResponseStream runStreamed(const Context& ctx, ChatRequest req, corvanta::modelapi::RequestOptions ro) const {
    Value& so = req.fields["stream_options"];
    if (!so.is_object()) so = Value::object();
    // Asks for the usage chunk by default, yet leaves a value set by the caller alone, even false.
    if (!so.find("include_usage")) so.set("include_usage", true);
    // The lambda captures this copy instead of the ChatClient itself, so the stream can be read
    // after the ChatClient is gone.
    ChatCompletions client = client_;
    return [client, ctx, req = std::move(req), ro = std::move(ro)](const Yield& yield) {
      auto opened = client.NewStreaming(ctx, req, ro);
      if (!opened) {
        yield(nullptr, opened.error());
        return;
      }
      auto& stream = **opened;
      // Closes the stream on every way out of the lambda, including when the consumer stops early.
      // It is declared after opened and so is destroyed first, while the stream still exists.
      struct Closer {
        corvanta::modelapi::ChatChunkStream& s;
        ~Closer() { s.close(); }
      } closer{stream};
      corvanta::modelapi::ChatCompletionAccumulator acc;
      int64_t created = 0;
      while (stream.next()) {
        const Value& chunk = stream.current();
        internal::modelcall::RecordResponse(ctx, chunk.get_string("model"), chunk.get_string("id"));
        // A chunk the accumulator does not accept is skipped, so the updates passed on and the
        // assembled completion rest on the same chunks.
        if (!acc.AddChunk(chunk)) continue;
        // Keeps the first positive time seen: with created values 0, 1700000000, 1700000005 the
        // closing update gets 1700000000.
        if (created < 1) {
          if (int64_t c = count(&chunk, "created"); c > 0) created = c;
        }
        if (!yield(chunkUpdate(chunk), std::nullopt)) return;
      }
      // Must come before closingUpdate: after a broken stream the assembled tool calls may have
      // cut-off arguments, and they must not reach the tool-calling loop.
      if (stream.err()) {
        yield(nullptr, *stream.err());
        return;
      }
      if (ResponseUpdatePtr last = closingUpdate(acc.completion(), created)) yield(last, std::nullopt);
    };
  }

  ChatCompletions client_;
  AgentConfig config_;
};

}  // namespace

// The shared_ptr in the lambda keeps the client alive for as long as any copy of the returned
// function exists.
RunFunc detail::chatRun(ChatCompletions client, AgentConfig config) {
  auto chat = std::make_shared<const ChatClient>(std::move(client), std::move(config));
  return [chat](const Context& ctx, const Messages& messages, const Options& opts) {
    return chat->run(ctx, messages, opts);
  };
}

OptionPtr ChatCompletionNewParams(ChatRequest params) {
  return std::make_shared<agent::detail::ValueOption<chatCompletionNewParamsTag, ChatRequest>>(std::move(params));
}

corvanta::modelapi::RequestOptions telemetryRequestOption(const std::string& providerName) {
  const bool foundry = providerName == "microsoft.foundry";
  corvanta::modelapi::RequestOptions ro;
  // The hook works on the request's header entries and then replaces the headers as a whole with
  // the result. Only headers are written back; the URL is passed in for the telemetry call to see.
  ro.hooks.push_back([foundry](corvanta::http::Request& req) {
    internal::telemetry::HTTPRequest r{req.url, req.headers.entries()};
    if (foundry)
      internal::telemetry::ApplyToFoundryHTTPRequest(r);
    else
      internal::telemetry::ApplyToHTTPRequest(r);
    corvanta::http::Headers h;
    for (const auto& [k, v] : r.headers) h.add(k, v);
    req.headers = std::move(h);
  });
  return ro;
}

// The "openai" default is applied only to the agent's name. ChatClient passes the configured name
// to telemetryRequestOption unchanged, where an empty one selects the standard variant.
AgentPtr detail::newOpenAIAgent(const AgentConfig& config, RunFunc run,
                                std::function<std::string(const Options&)> modelID) {
  return provider::NewToolCallingAgent(config.ProviderName.empty() ? std::string("openai") : config.ProviderName,
                                       config.Config, config.ToolAutoCall, config.Instructions, std::move(run),
                                       std::move(modelID));
}

AgentPtr NewChatCompletionsAgent(ChatCompletions client, AgentConfig config) {
  // Client and config are copied, not moved, because config is read again below for the model and
  // the agent.
  auto chat = std::make_shared<const ChatClient>(client, config);
  const std::string model = config.Model;
  return detail::newOpenAIAgent(
      config,
      [chat](const Context& ctx, const Messages& messages, const Options& opts) {
        return chat->run(ctx, messages, opts);
      },
      [model](const Options& opts) {
        // Must agree with the model the request is built with: a model set in the request option
        // beats the agent's, and an option without one falls back to it.
        auto [p, ok] = GetOption<ChatRequest>(opts, ChatCompletionNewParams);
        if (ok && !p.model().empty()) return p.model();
        return model;
      });
}

}  // namespace agent::openaiprovider
