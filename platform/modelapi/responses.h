// The OpenAI-compatible Responses protocol over the shared client: the create
// request record.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/modelapi/client.h"

namespace corvanta::modelapi {

// A Responses create request: the protocol's members as a JSON object (absent,
// null and set stay apart), plus extra top-level members sent beside them (they
// replace a protocol member of the same name).
struct ResponseNewParams {
  json::Value fields = json::Value::object();
  std::map<std::string, json::Value> extra;

  std::string model() const { return fields.get_string("model"); }
  // The request body.
  json::Value body() const {
    json::Value out = fields.is_object() ? fields : json::Value::object();
    for (const auto& [k, v] : extra) out.set(k, v);
    return out;
  }
};

// The typed events of one streamed response, each a JSON object with "type" and
// "sequence_number"; failures arrive as events the caller reads.
class ResponseEventStream : public JSONEventStream {
 public:
  explicit ResponseEventStream(std::unique_ptr<EventStream> events) : JSONEventStream(std::move(events), "event") {}

 private:
  // Failures come as events of their own, read by the caller; only an index out of range
  // ends the stream here.
  std::optional<Error> inBandError(const Event&, const json::Value& event) const override;
  // A response that completed, failed or stopped incomplete, or an "error" event.
  bool closes(const json::Value& event) const override;
};

class Responses {
 public:
  explicit Responses(std::shared_ptr<const Client> client) : client_(std::move(client)) {}
  // POST responses: the response object.
  Result<json::Value> New(const Context& ctx, const ResponseNewParams& params, const RequestOptions& ro = {}) const;
  // The same with "stream": true.
  Result<std::unique_ptr<ResponseEventStream>> NewStreaming(const Context& ctx, const ResponseNewParams& params,
                                                            const RequestOptions& ro = {}) const;
  // GET responses/{id}.
  Result<json::Value> Get(const Context& ctx, const std::string& id, const RequestOptions& ro = {}) const;
  // GET responses/{id}?stream=true&starting_after=n: the stored stream's events after n.
  Result<std::unique_ptr<ResponseEventStream>> GetStreaming(const Context& ctx, const std::string& id,
                                                            int64_t startingAfter, const RequestOptions& ro = {}) const;

 private:
  std::shared_ptr<const Client> client_;
};

}  // namespace corvanta::modelapi
