// The content kinds of a message: text, reasoning, inline data, links, errors, usage,
// function calls and results, hosted-tool calls and results, and the tool-approval records.
// Contents are shared objects: a message, its clones and the updates of a stream may hold the
// same content, and a change made through one holder is seen by all.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace agent::message {

using corvanta::Error;
using corvanta::Result;

// A list that tells "no list" from "an empty list", which JSON writes as null and []. A list
// is there once it holds an item or was made or read as a list (List::Empty, "[]"); a
// default-made empty one is none. Copies keep the mark.
template <class T>
class List : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> items) : std::vector<T>(std::move(items)) {}
  // A list with no items that is there.
  static List Empty() {
    List l;
    l.present_ = true;
    return l;
  }
  bool present() const { return present_ || !this->empty(); }
  void set_present() { present_ = true; }

 private:
  bool present_ = false;
};

// Free-form extra data; keys are written sorted.
using Properties = std::map<std::string, corvanta::json::Value>;
// A point in time; none is the zero timestamp.
using Timestamp = std::optional<std::chrono::system_clock::time_point>;

// ---------------------------------------------------------------------------------------
// Annotations and the regions they cover.

class AnnotatedRegion {
 public:
  virtual ~AnnotatedRegion() = default;
  // The discriminator written under "Type"; empty for a region of an unknown kind.
  virtual std::string_view kind() const = 0;
};
using AnnotatedRegionPtr = std::shared_ptr<AnnotatedRegion>;
using AnnotatedRegions = std::vector<AnnotatedRegionPtr>;

struct TextSpanAnnotatedRegion : AnnotatedRegion {
  std::optional<int64_t> StartIndex;
  std::optional<int64_t> EndIndex;
  std::string_view kind() const override { return "textSpan"; }
};

// A region whose kind is not known: its JSON text, kept as read.
struct RawAnnotatedRegion : AnnotatedRegion {
  std::string RawRepresentation;
  std::string_view kind() const override { return ""; }
};

class Annotation {
 public:
  virtual ~Annotation() = default;
  virtual std::string_view kind() const = 0;
};
using AnnotationPtr = std::shared_ptr<Annotation>;
using Annotations = std::vector<AnnotationPtr>;

struct CitationAnnotation : Annotation {
  std::optional<Properties> AdditionalProperties;
  message::AnnotatedRegions AnnotatedRegions;
  std::any RawRepresentation;
  std::string FileID, Snippet, Title, ToolName, URL;
  std::string_view kind() const override { return "citation"; }
};

struct RawAnnotation : Annotation {
  std::string RawRepresentation;
  std::string_view kind() const override { return ""; }
};

// ---------------------------------------------------------------------------------------
// Usage figures of one or more model calls.

struct UsageDetails {
  std::optional<std::map<std::string, int64_t>> AdditionalCounts;
  int64_t InputTokenCount = 0;
  int64_t OutputTokenCount = 0;
  int64_t TotalTokenCount = 0;
  int64_t CachedInputTokenCount = 0;
  int64_t ReasoningTokenCount = 0;

  // Adds other's counters; other's additional counts are added by name (a map is made when
  // other has one and this has none).
  void Add(const UsageDetails& other);
  bool operator==(const UsageDetails&) const = default;
};

// ---------------------------------------------------------------------------------------
// Contents.

// The part every content kind starts with; its fields count as the kind's own in JSON.
struct ContentHeader {
  std::optional<Properties> AdditionalProperties;
  message::Annotations Annotations;
  // The provider's own object (for a RawContent: the JSON text it was read from, as a
  // std::string). Never written as JSON.
  std::any RawRepresentation;
};

class Content;
using ContentPtr = std::shared_ptr<Content>;
// An ordered list of contents; it may hold empty slots until coalesced.
using Contents = List<ContentPtr>;

class Content {
 public:
  virtual ~Content() = default;
  ContentHeader& Header() { return header_; }
  const ContentHeader& Header() const { return header_; }
  // The kind's discriminator ("text", "functionCall", ...); empty for a RawContent.
  virtual std::string_view kind() const = 0;

  // JSON form: the content as an object with its discriminator under "Type".
  Result<std::string> MarshalJSON() const;

  // The JSON names of the kind's own fields in order (after the header's); the JSON
  // codec reads and writes a kind through these two hooks.
  virtual std::span<const std::string_view> OwnFields() const = 0;
  virtual void WriteOwn(corvanta::json::Writer& w) const = 0;
  virtual Result<void> ReadOwn(size_t field, std::string_view raw) = 0;

 private:
  ContentHeader header_;
};

// The contents that answer a call id (function and hosted-tool calls and results).
class ToolCallContent : public Content {
 public:
  virtual const std::string& GetCallID() const = 0;
};

#define AGENT_CONTENT_CODEC(discriminator)                         \
  std::string_view kind() const override { return discriminator; } \
  std::span<const std::string_view> OwnFields() const override;    \
  void WriteOwn(corvanta::json::Writer& w) const override;         \
  corvanta::Result<void> ReadOwn(size_t field, std::string_view raw) override;

#define AGENT_CALL_ID \
  const std::string& GetCallID() const override { return CallID; }

struct TextContent : Content {
  std::string Text;
  const std::string& String() const { return Text; }
  AGENT_CONTENT_CODEC("text")
};

struct DataContent : Content {
  std::string Name;       // file name; may be empty
  std::string Data;       // the bytes in standard base64 with padding
  std::string MediaType;  // with its parameters
  // "data:<media type>;base64,<data>".
  std::string URI() const;
  // The decoded bytes.
  Result<std::string> Bytes() const;
  std::string TopLevelMediaType() const;
  bool HasTopLevelMediaType(std::string_view name) const;
  // Writes the bytes to a new file (never over an existing one): into the folder `path`
  // names (under the content's own file name, or a random one), into "." when empty, or
  // to `path` itself. Returns the written file's path.
  Result<std::string> SaveToFile(const std::string& path) const;
  AGENT_CONTENT_CODEC("data")
};

struct ErrorContent : Content {
  std::string Message, Details, ErrorCode;
  AGENT_CONTENT_CODEC("error")
};

struct FunctionCallContent : ToolCallContent {
  std::string Arguments;  // the arguments as JSON text
  std::string CallID;
  std::optional<corvanta::Error> Error;  // kept in memory only
  std::string Name;
  bool InformationalOnly = false;  // recorded for information, not to be invoked
  AGENT_CALL_ID
  AGENT_CONTENT_CODEC("functionCall")
};

struct FunctionResultContent : ToolCallContent {
  std::string CallID;
  std::optional<corvanta::Error> Error;         // kept in memory only
  std::optional<corvanta::json::Value> Result;  // none: no result
  AGENT_CALL_ID
  AGENT_CONTENT_CODEC("functionResult")
};

struct HostedFileContent : Content {
  std::string FileID, Name, MediaType, Scope;
  std::optional<int64_t> SizeInBytes;
  Timestamp CreatedAt;
  std::string TopLevelMediaType() const;
  bool HasTopLevelMediaType(std::string_view name) const;
  AGENT_CONTENT_CODEC("hostedFile")
};

struct HostedVectorStoreContent : Content {
  std::string VectorStoreID;
  AGENT_CONTENT_CODEC("hostedVectorStore")
};

struct ImageGenerationToolCallContent : ToolCallContent {
  std::string CallID;
  AGENT_CALL_ID
  AGENT_CONTENT_CODEC("imageGenerationToolCall")
};

struct ImageGenerationToolResultContent : ToolCallContent {
  std::string CallID;
  Contents Outputs;
  AGENT_CALL_ID
  AGENT_CONTENT_CODEC("imageGenerationToolResult")
};

struct TextReasoningContent : Content {
  std::string ProtectedData;  // provider's opaque data, sent back unchanged
  std::string Text;
  const std::string& String() const { return Text; }
  AGENT_CONTENT_CODEC("reasoning")
};

struct URIContent : Content {
  std::string MediaType, URI;
  std::string TopLevelMediaType() const;
  bool HasTopLevelMediaType(std::string_view name) const;
  AGENT_CONTENT_CODEC("uri")
};

struct UsageContent : Content {
  UsageDetails Details;
  AGENT_CONTENT_CODEC("usage")
};

struct ToolApprovalResponseContent;
struct AlwaysApproveToolApprovalResponseContent;

struct ToolApprovalRequestContent : Content {
  std::string RequestID;
  std::shared_ptr<ToolCallContent> ToolCall;  // the call waiting for approval
  const std::string& GetRequestID() const { return RequestID; }
  // An answer for this request (same request id and the same call object), empty header.
  std::shared_ptr<ToolApprovalResponseContent> CreateResponse(bool approved, std::string reason) const;
  std::shared_ptr<AlwaysApproveToolApprovalResponseContent> AlwaysApproveToolResponse() const;
  std::shared_ptr<AlwaysApproveToolApprovalResponseContent> AlwaysApproveToolWithArgumentsResponse() const;
  AGENT_CONTENT_CODEC("toolApprovalRequest")
};

struct ToolApprovalResponseContent : Content {
  std::string RequestID, Reason;
  bool Approved = false;
  std::shared_ptr<ToolCallContent> ToolCall;
  const std::string& GetRequestID() const { return RequestID; }
  AGENT_CONTENT_CODEC("toolApprovalResponse")
};

struct AlwaysApproveToolApprovalResponseContent : Content {
  std::shared_ptr<ToolApprovalResponseContent> InnerResponse;
  bool AlwaysApproveTool = false;
  bool AlwaysApproveToolWithArguments = false;
  AGENT_CONTENT_CODEC("alwaysApproveToolApprovalResponse")
};

struct MCPServerToolCallContent : ToolCallContent {
  std::string Arguments, CallID, Name, ServerName;
  AGENT_CALL_ID
  AGENT_CONTENT_CODEC("mcpServerToolCall")
};

struct CodeInterpreterToolCallContent : ToolCallContent {
  std::string CallID;
  Contents Inputs;
  AGENT_CALL_ID
  AGENT_CONTENT_CODEC("codeInterpreterToolCall")
};

struct CodeInterpreterToolResultContent : ToolCallContent {
  std::string CallID;
  Contents Outputs;
  AGENT_CALL_ID
  AGENT_CONTENT_CODEC("codeInterpreterToolResult")
};

struct MCPServerToolResultContent : ToolCallContent {
  std::string CallID;
  Contents Outputs;
  AGENT_CALL_ID
  AGENT_CONTENT_CODEC("mcpServerToolResult")
};

struct WebSearchToolCallContent : ToolCallContent {
  std::string CallID;
  List<std::string> Queries;
  AGENT_CALL_ID
  AGENT_CONTENT_CODEC("webSearchToolCall")
};

struct WebSearchToolResultContent : ToolCallContent {
  std::string CallID;
  Contents Outputs;
  AGENT_CALL_ID
  AGENT_CONTENT_CODEC("webSearchToolResult")
};

// A content whose discriminator is missing or unknown. Its header's RawRepresentation holds
// the JSON text it was read from (a std::string), written back unchanged.
struct RawContent : Content {
  AGENT_CONTENT_CODEC("")
};

#undef AGENT_CONTENT_CODEC
#undef AGENT_CALL_ID

// The JSON text a RawContent was read from; empty when it holds none.
std::string_view RawText(const Content& c);

// Contents operations.
std::string Text(const Contents& contents);    // every TextContent's text, joined
UsageDetails Usage(const Contents& contents);  // every UsageContent's details, added
// Folds streamed fragments into whole contents, in place; empty slots are removed.
void Coalesce(Contents& contents);

}  // namespace agent::message
