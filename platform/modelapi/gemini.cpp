/*
 * Maps a flat configuration record onto the wire request and sends it through the shared client,
 * whole or streamed. Both calls build the same body with requestBody and differ in the suffix of
 * the path. A streamed answer is wrapped in a GeminiChunkStream, whose closes() tells the base
 * stream when the answer is whole.
 */
#include "platform/modelapi/gemini.h"

#include "base/gofmt.h"

namespace corvanta::modelapi {

namespace {

// Configuration members that are top-level members of the wire request;
// "httpOptions" is the client's own and never sent, and everything else is a
// generation setting.
bool topLevel(std::string_view key) {
  return key == "systemInstruction" || key == "tools" || key == "toolConfig" || key == "safetySettings" ||
         key == "cachedContent" || key == "labels";
}

// "qx-1" becomes "models/qx-1", and a name that already has the prefix is kept.
std::string modelPath(const std::string& model) { return model.starts_with("models/") ? model : "models/" + model; }

}  // namespace

// {"temperature":0.2,"tools":[]} becomes a top-level "tools" and a "generationConfig" holding the
// temperature.
json::Value GeminiModels::requestBody(const json::Value& contents, const json::Value& config) {
  json::Value body = json::Value::object({{"contents", contents}});
  json::Value generation = json::Value::object();
  for (const auto& m : config.as_object()) {
    // A null setting counts as not set and is left out.
    if (m.key == "httpOptions" || m.value.is_null()) continue;
    if (topLevel(m.key))
      body.set(m.key, m.value);
    else
      generation.set(m.key, m.value);
  }
  // Left out when no generation setting remains.
  if (generation.size() > 0) body.set("generationConfig", generation);
  return body;
}

Result<json::Value> GeminiModels::GenerateContent(const Context& ctx, const std::string& model,
                                                  const json::Value& contents, const json::Value& config) const {
  return client_->call(ctx, "POST", modelPath(model) + ":generateContent", requestBody(contents, config));
}

bool GeminiChunkStream::closes(const json::Value& chunk) const {
  if (const json::Value* cs = chunk.find("candidates"))
    for (const json::Value& c : cs->as_array())
      if (const json::Value* f = c.find("finishReason"); f && f->is_string() && !f->as_string().empty()) return true;
  // A blocked prompt may bring no candidate with a finish reason, so the block reason ends the
  // answer too.
  const json::Value* feedback = chunk.find("promptFeedback");
  return feedback && !feedback->get_string("blockReason").empty();
}

Result<std::unique_ptr<GeminiChunkStream>> GeminiModels::GenerateContentStream(const Context& ctx,
                                                                               const std::string& model,
                                                                               const json::Value& contents,
                                                                               const json::Value& config) const {
  auto s =
      client_->stream(ctx, "POST", modelPath(model) + ":streamGenerateContent?alt=sse", requestBody(contents, config));
  if (!s) return fail(s.error());
  return std::make_unique<GeminiChunkStream>(std::move(*s));
}

}  // namespace corvanta::modelapi
