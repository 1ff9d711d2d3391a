// Data URIs (RFC 2397, base64 or percent-encoded payload) and the checks of media types,
// base64 payloads and URIs that data and link contents go through.
#pragma once

#include <string>
#include <string_view>

#include "agent/message/content.h"

namespace agent::message {

// The bytes and media type a data URI carries.
struct DecodedDataURI {
  std::string bytes;
  std::string media_type;
};
Result<DecodedDataURI> DecodeDataURI(std::string_view uri);

// A DataContent from a data URI; a non-empty `media_type` replaces the URI's.
Result<DataContent> NewDataContentFromURI(std::string_view uri, std::string_view media_type);
// A URIContent; without a media type it is taken from a data URI or inferred from the
// address's file extension.
Result<std::shared_ptr<URIContent>> NewURIContent(std::string_view uri, std::string_view media_type);

// RFC 2045 media type with parameters (a bare type passes; no registry is consulted).
bool IsValidMediaType(std::string_view media_type);
// Standard base64 with padding, no white space; the empty text passes.
bool IsValidBase64Data(std::string_view data);
// The part before the first "/", trimmed and lower-cased; empty for an empty media type.
std::string TopLevelMediaType(std::string_view media_type);

namespace detail {
struct DataURI {
  std::string Data;  // the payload after the comma, still encoded
  bool IsBase64 = false;
  std::string MediaType;
};
Result<DataURI> ParseDataURI(std::string_view uri);
std::string InferMediaTypeFromURI(std::string_view uri);
std::string ExtensionForMediaType(std::string_view media_type);
}  // namespace detail

}  // namespace agent::message
