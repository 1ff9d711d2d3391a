// Which framework and which of its features a request comes from: a process-wide 128-bit
// feature-usage mask, and the User-Agent rewrite that the OpenAI-protocol provider applies to
// its requests (the framework's product token in front, a feature comment only for HTTPS
// hosts on an allow-list). Every function may be called from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace agent::internal::telemetry {

// The framework's product name and version in the product token "<name>/<version>".
inline constexpr std::string_view kProductName = "corvanta-agent-framework";

// Marks feature `index` (0..127) as used; an index outside that range ends the program.
void MarkUsed(int index);

// `user_agent` without feature comments, with " (feat=<token>)" appended when asked and the
// mask is not empty.
std::string ApplyToUserAgent(std::string_view user_agent, bool include_features);

// An outgoing request as far as the rewrite needs it: its URL and its headers (names
// matched without regard to case).
struct HTTPRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
};
void ApplyToHTTPRequest(HTTPRequest& request);
void ApplyToFoundryHTTPRequest(HTTPRequest& request);
// Puts the User-Agent prefix in front of the headers' User-Agent (added when missing).
void PrependAgentFrameworkToHTTPHeader(std::vector<std::pair<std::string, std::string>>& headers);

namespace detail {
std::string currentFeatureToken();
std::vector<std::pair<size_t, size_t>> topLevelFeatureComments(std::string_view text);
std::string removeFeatureComments(std::string_view text);
bool approvedFeatureOrigin(std::string_view url, const std::vector<std::string_view>& suffixes);
std::string prependUserAgent(std::string_view user_agent);
bool isAgentFrameworkUserAgent(std::string_view field);
std::string userAgentPrefix();
// Clears the mask and forgets the switches, for tests of the environment variables.
void ResetForTest();
}  // namespace detail

}  // namespace agent::internal::telemetry
