// Helpers of the request mapping that the Responses request builder shares.
#pragma once

#include <optional>
#include <string>

#include "agent/message/message.h"
#include "base/error.h"
#include "base/json.h"

namespace agent::openaiprovider::detail {

// The text a tool result is sent as: the error's message, the text itself, or its JSON.
std::string toolResultText(const message::FunctionResultContent& r);
// The "detail" property when it is text, else empty.
std::string imageDetail(const std::optional<message::Properties>& props);
// What follows the first "," of a data URI, as written; none for another URI.
std::optional<std::string> dataURIPayload(const std::string& uri);
// The content part of base64 data: input audio, an image or a file.
corvanta::json::Value dataContentPart(const std::string& name, const std::string& data, const std::string& mediaType,
                                      const std::optional<message::Properties>& props);
// The name a generic JSON value's type has in the error texts of the protocol's clients.
std::string goTypeName(const corvanta::json::Value& v);
// A tool's schema as an object: none for null, the object itself, an error for other kinds.
corvanta::Result<std::optional<corvanta::json::Value>> schemaToMap(const corvanta::json::Value& schema);

}  // namespace agent::openaiprovider::detail
