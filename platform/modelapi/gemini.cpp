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

std::string modelPath(const std::string& model) { return model.starts_with("models/") ? model : "models/" + model; }

}  // namespace

bool GeminiChunkStream::next() {
  if (err_) return false;
  if (!events_->next()) {
    if (events_->err()) err_ = events_->err();
    return false;
  }
  auto v = json::parse(events_->current().data);
  if (!v || !v->is_object()) {
    err_ = v ? Error("modelapi: a stream chunk is not a JSON object")
             : errorf("modelapi: decoding a stream chunk: %w", v.error());
    events_->close();
    return false;
  }
  if (const json::Value* e = v->find("error"); e && !e->is_null()) {
    std::string msg = e->is_object() ? e->get_string("message") : e->as_string();
    err_ = Error::with_payload(sprintf("modelapi: the stream reported an error: %s", msg), *e);
    events_->close();
    return false;
  }
  current_ = std::move(*v);
  return true;
}

json::Value GeminiModels::requestBody(const json::Value& contents, const json::Value& config) {
  json::Value body = json::Value::object({{"contents", contents}});
  json::Value generation = json::Value::object();
  for (const auto& m : config.as_object()) {
    if (m.key == "httpOptions" || m.value.is_null()) continue;
    if (topLevel(m.key))
      body.set(m.key, m.value);
    else
      generation.set(m.key, m.value);
  }
  if (generation.size() > 0) body.set("generationConfig", generation);
  return body;
}

Result<json::Value> GeminiModels::GenerateContent(const Context& ctx, const std::string& model,
                                                  const json::Value& contents, const json::Value& config) const {
  return client_->call(ctx, "POST", modelPath(model) + ":generateContent", requestBody(contents, config));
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
