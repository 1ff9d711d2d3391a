/*
 * Creates responses and fetches stored ones by id through the shared client, either as one JSON
 * object or as a stream of events. The streaming calls wrap the client's raw event stream, and the
 * two overrides tell that wrapper which events are errors and which one completes the answer. An
 * id is checked before it is joined into a path, so a bad one fails without a request.
 */
#include "platform/modelapi/responses.h"

#include "base/gofmt.h"

namespace corvanta::modelapi {

namespace {
// A response id goes into the path: anything but an id's own characters is refused, so an
// answer from the server can never steer the request elsewhere.
std::optional<Error> checkID(const std::string& id) {
  if (id.empty()) return Error("modelapi: empty response id");
  // The unsigned type matters: std::isalnum is undefined for the negative values a plain char can
  // give.
  for (unsigned char c : id)
    if (!(std::isalnum(c) || c == '_' || c == '-')) return Error("modelapi: invalid response id");
  return std::nullopt;
}
}  // namespace

std::optional<Error> ResponseEventStream::inBandError(const Event&, const json::Value& event) const {
  for (std::string_view key : {"output_index", "content_index", "summary_index", "partial_image_index"})
    if (auto e = badIndex(event, key, "event")) return e;
  return std::nullopt;
}

// The failure endings close the stream too, so the caller reads that event and gets no further
// error about an incomplete answer. An event without a text "type" leaves the stream open.
bool ResponseEventStream::closes(const json::Value& event) const {
  const json::Value* type = event.find("type");
  if (!type || !type->is_string()) return false;
  const std::string& t = type->as_string();
  return t == "response.completed" || t == "response.failed" || t == "response.incomplete" || t == "error";
}

Result<json::Value> Responses::New(const Context& ctx, const ResponseNewParams& params,
                                   const RequestOptions& ro) const {
  return client_->call(ctx, "POST", "responses", params.body(), ro);
}

Result<std::unique_ptr<ResponseEventStream>> Responses::NewStreaming(const Context& ctx,
                                                                     const ResponseNewParams& params,
                                                                     const RequestOptions& ro) const {
  json::Value body = params.body();
  // Set after the extra members are merged, so an extra "stream": false cannot turn streaming off;
  // body() returned a copy, so params stays unchanged.
  body.set("stream", true);
  auto s = client_->stream(ctx, "POST", "responses", body, ro);
  if (!s) return fail(s.error());
  return std::make_unique<ResponseEventStream>(std::move(*s));
}

Result<json::Value> Responses::Get(const Context& ctx, const std::string& id, const RequestOptions& ro) const {
  if (auto bad = checkID(id)) return fail(*bad);
  return client_->call(ctx, "GET", "responses/" + id, std::nullopt, ro);
}

Result<std::unique_ptr<ResponseEventStream>> Responses::GetStreaming(const Context& ctx, const std::string& id,
                                                                     int64_t startingAfter,
                                                                     const RequestOptions& ro) const {
  if (auto bad = checkID(id)) return fail(*bad);
  auto s = client_->stream(ctx, "GET", sprintf("responses/%s?stream=true&starting_after=%d", id, startingAfter),
                           std::nullopt, ro);
  if (!s) return fail(s.error());
  return std::make_unique<ResponseEventStream>(std::move(*s));
}

}  // namespace corvanta::modelapi
