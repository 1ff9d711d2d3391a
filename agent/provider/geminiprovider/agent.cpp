// The Gemini generate-content agent: whole calls, streamed calls with one part
// state for the whole stream, and the closing usage update of a stream.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "agent/internal/modelcall/modelcall.h"
#include "agent/provider/geminiprovider/geminiprovider.h"
#include "agent/provider/tool_calling_agent.h"

namespace agent::geminiprovider {

using corvanta::json::Value;

namespace {

// Stays an incomplete type: it serves only as a template argument that gives the configuration
// option a type of its own, apart from other options that may also hold a JSON value.
struct generateContentConfigTag;

std::shared_ptr<message::UsageContent> usageContent(const Value& usage) {
  auto c = std::make_shared<message::UsageContent>();
  c->Details = detail::toUsageDetails(usage);
  return c;
}

// Keeps only the client and the configuration. Whatever a run gathers lives in locals of run or of
// the stream's closure, so one const instance can serve many runs.
class GeminiAgentClient {
 public:
  GeminiAgentClient(GeminiClient client, AgentConfig config) : client_(std::move(client)), config_(std::move(config)) {}

  ResponseStream run(const Context& ctx, const agent::Messages& messages, const Options& opts) const {
    auto built = buildParams(messages, opts);
    // A request that cannot be built ends here as a stream holding one error, before the client is
    // called.
    if (!built) return ErrorStream(built.error());
    // GetOption also tells whether the option was given; without it the call is a whole one.
    auto [stream, hasStream] = GetOption<bool>(opts, Stream);
    if (hasStream && stream) return runStreamed(ctx, std::move(*built));

    auto resp = client_->GenerateContent(ctx, config_.Model, built->contents, built->config);
    if (!resp) return ErrorStream(resp.error());
    internal::modelcall::RecordResponse(ctx, resp->get_string("modelVersion"), resp->get_string("responseId"));
    detail::responsePartState state;
    auto u = std::make_shared<ResponseUpdate>();
    auto contents = detail::responseContents(*resp, state, u->FinishReason);
    if (!contents) return ErrorStream(contents.error());
    u->Contents = std::move(*contents);
    // responseContents leaves usage out, so it is appended here and comes after the answer's
    // parts. Usage that is not an object is skipped.
    if (const Value* usage = resp->find("usageMetadata"); usage && usage->is_object())
      u->Contents.push_back(usageContent(*usage));
    u->Role = message::RoleAssistant;
    u->RawRepresentation = *resp;
    // The answer is already complete here; reading only stamps the time and hands over the shared
    // update.
    return [u](const Yield& yield) {
      u->CreatedAt = std::chrono::system_clock::now();
      yield(u, std::nullopt);
    };
  }

 private:
  ResponseStream runStreamed(const Context& ctx, Params params) const {
    GeminiClient client = client_;
    std::string model = config_.Model;
    // Captures copies instead of this, so the stream can outlive the agent client. Each invocation
    // of the closure opens a stream of its own.
    return [client, ctx, model, params = std::move(params)](const Yield& yield) {
      auto opened = client->GenerateContentStream(ctx, model, params.contents, params.config);
      if (!opened) {
        yield(nullptr, opened.error());
        return;
      }
      auto& chunks = **opened;
      // Declared after opened, so it is destroyed first: the stream is closed on every way out
      // while the object behind the reference still exists.
      struct Closer {
        corvanta::modelapi::GeminiChunkStream& s;
        ~Closer() { s.close(); }
      } closer{chunks};
      // Declared outside the loop because a later chunk may need a call id left pending by an
      // earlier one.
      detail::responsePartState state;
      std::optional<Value> usage, usageChunk;
      while (chunks.next()) {
        const Value& chunk = chunks.current();
        internal::modelcall::RecordResponse(ctx, chunk.get_string("modelVersion"), chunk.get_string("responseId"));
        auto u = std::make_shared<ResponseUpdate>();
        auto contents = detail::responseContents(chunk, state, u->FinishReason);
        if (!contents) {
          yield(nullptr, contents.error());
          return;
        }
        // A later usage replaces the earlier one and is not added to it. Both variables are set
        // together, so usageChunk can be dereferenced whenever usage is set.
        if (const Value* m = chunk.find("usageMetadata"); m && m->is_object()) {
          usage = *m;
          usageChunk = chunk;
        }
        u->Role = message::RoleAssistant;
        u->Contents = std::move(*contents);
        u->CreatedAt = std::chrono::system_clock::now();
        u->RawRepresentation = chunk;
        // False means the consumer has stopped: yield must not be called again, so the closing
        // usage update is dropped too.
        if (!yield(u, std::nullopt)) return;
      }
      // The loop ends in the same way for a finished and a failed stream; only err tells them
      // apart. A failed one ends with its error and no usage update.
      if (chunks.err()) {
        yield(nullptr, *chunks.err());
        return;
      }
      if (!usage) return;
      auto last = std::make_shared<ResponseUpdate>();
      last->Role = message::RoleAssistant;
      last->Contents.push_back(usageContent(*usage));
      last->CreatedAt = std::chrono::system_clock::now();
      last->RawRepresentation = *usageChunk;
      yield(last, std::nullopt);
    };
  }

  GeminiClient client_;
  AgentConfig config_;
};

}  // namespace

// The bare run function, without the tool-calling loop that NewAgent adds. The closure shares
// ownership of the client object, so copies of the function keep it alive.
RunFunc detail::geminiRun(GeminiClient client, AgentConfig config) {
  auto c = std::make_shared<const GeminiAgentClient>(std::move(client), std::move(config));
  return [c](const Context& ctx, const agent::Messages& messages, const Options& opts) {
    return c->run(ctx, messages, opts);
  };
}

OptionPtr GenerateContentConfig(Value config) {
  return std::make_shared<agent::detail::ValueOption<generateContentConfigTag, Value>>(std::move(config));
}

AgentPtr NewAgent(GeminiClient client, AgentConfig config) {
  if (!client) {
    std::fputs("geminiprovider: client cannot be nil\n", stderr);
    std::abort();
  }
  // Passes copies, since config is read again below for the model, the tool loop's settings and
  // the instructions.
  auto c = std::make_shared<const GeminiAgentClient>(client, config);
  const std::string model = config.Model;
  return provider::NewToolCallingAgent(
      "gcp.gemini", config.Config, config.ToolAutoCall, config.Instructions,
      [c](const Context& ctx, const agent::Messages& messages, const Options& opts) {
        return c->run(ctx, messages, opts);
      },
      [model](const Options&) { return model; });
}

}  // namespace agent::geminiprovider
