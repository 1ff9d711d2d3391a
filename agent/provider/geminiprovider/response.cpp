// The answer side: parts of the first candidate as framework contents (with
// generated call ids where the answer has none), its citations and grounding, a
// blocked prompt, the finish reason and the usage.
#include "agent/provider/geminiprovider/geminiprovider.h"
#include "agent/provider/wire.h"
#include "base/base64.h"
#include "base/gofmt.h"
#include "platform/httpserver/httpserver.h"

namespace agent::geminiprovider::detail {

using corvanta::Error;
using corvanta::Result;
using corvanta::json::Value;

namespace {

using provider::count;
using provider::withRaw;

// Missing and null arguments become "{}", so they still form a JSON object that can be parsed when
// the call is sent back.
std::string argsText(const Value* args) { return args && !args->is_null() ? args->dump() : std::string("{}"); }

// Infers a media type from the extension of the URI's path: "/d/a.pdf?x=1" loses its query and is
// looked up as ".pdf". Without a known extension the result is application/octet-stream.
std::string inferMediaTypeFromURI(const std::string& uri) {
  std::string path = uri;
  // Scheme and host are cut off first, otherwise the dot in a host name could pass for an
  // extension. A URI with no slash after the host leaves an empty path.
  if (size_t scheme = path.find("://"); scheme != std::string::npos) {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string::npos ? std::string() : path.substr(slash);
  }
  path = path.substr(0, path.find_first_of("?#"));
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a directory, as in "/v1.2/page", and not to an
  // extension.
  if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) return "application/octet-stream";
  std::string type = corvanta::httpserver::mime_type_by_extension(path.substr(dot));
  if (type.empty()) return "application/octet-stream";
  // Drops parameters after a semicolon, such as a charset, and keeps the bare type.
  return type.substr(0, type.find(';'));
}

// The citations go onto the first text content, and the return after it keeps them from being
// repeated on later texts. Without a text content nothing is annotated.
void addCitationAnnotations(message::Contents& contents, const Value* metadata) {
  const Value* citations = metadata ? metadata->find("citations") : nullptr;
  if (!citations || citations->size() == 0) return;
  for (auto& c : contents) {
    if (!dynamic_cast<message::TextContent*>(c.get())) continue;
    for (const Value& cit : citations->as_array()) {
      if (cit.is_null()) continue;
      auto a = std::make_shared<message::CitationAnnotation>();
      a->Title = cit.get_string("title");
      a->URL = cit.get_string("uri");
      auto region = std::make_shared<message::TextSpanAnnotatedRegion>();
      region->StartIndex = count(&cit, "startIndex");
      region->EndIndex = count(&cit, "endIndex");
      a->AnnotatedRegions.push_back(std::move(region));
      c->Header().Annotations.push_back(std::move(a));
    }
    return;
  }
}

// Presents the grounding as a web search call followed by its result, tied together by the shared
// id. Either queries or chunks are enough to produce both contents; with neither, nothing is
// added.
void groundingContents(message::Contents& out, const Value* metadata, const std::string& id) {
  if (!metadata || (!metadata->find("webSearchQueries") && !metadata->find("groundingChunks"))) return;
  auto call = std::make_shared<message::WebSearchToolCallContent>();
  call->CallID = id;
  if (const Value* q = metadata->find("webSearchQueries"); q && q->is_array()) {
    call->Queries.set_present();  // a copy of the list, also when it is empty
    for (const Value& s : q->as_array()) call->Queries.push_back(s.as_string());
  }
  auto result = std::make_shared<message::WebSearchToolResultContent>();
  result->CallID = id;
  if (const Value* chunks = metadata->find("groundingChunks"))
    for (const Value& chunk : chunks->as_array()) {
      const Value* web = chunk.find("web");
      // A chunk without a web URI has nothing to link to and is skipped.
      if (!web || web->get_string("uri").empty()) continue;
      auto u = std::make_shared<message::URIContent>();
      u->URI = web->get_string("uri");
      u->MediaType = inferMediaTypeFromURI(u->URI);
      if (std::string title = web->get_string("title"); !title.empty())
        u->Header().AdditionalProperties = message::Properties{{"title", Value(title)}};
      result->Outputs.push_back(withRaw(u, *web));
    }
  out.push_back(withRaw(call, *metadata));
  out.push_back(std::move(result));
}

// Moves the text run past the contents appended from `from` on: a plain text continues the run
// (or starts one), anything else ends it.
void followTextRun(responsePartState& state, const message::Contents& out, size_t from) {
  // The run points at the first text of a series and shares that object with the contents already
  // returned, so a signature that comes later can still be put on it. An annotated text ends the
  // run too.
  for (size_t i = from; i < out.size(); ++i) {
    auto t = std::dynamic_pointer_cast<message::TextContent>(out[i]);
    if (!t || !t->Header().Annotations.empty())
      state.textRun = nullptr;
    else if (!state.textRun)
      state.textRun = std::move(t);
  }
}

}  // namespace

// Appends the contents of one part to out. Apart from thought and text, which exclude each other,
// the fields are tested independently, so a part with text and a function call gives two contents.
// The state has to be the same object for a whole answer, as an ID remembered from one part serves
// a later one. The text run is not advanced here; responseContents does that afterwards through
// followTextRun.
Result<void> buildResponsePart(const Value& part, message::Contents& out, responsePartState& state) {
  const std::string signature = part.get_string("thoughtSignature");
  const Value* thought = part.find("thought");
  const std::string text = part.get_string("text");
  if (thought && thought->as_bool()) {
    // A thought without text is kept when it has a signature, which has to go back to the service;
    // with neither it is dropped.
    if (!text.empty() || !signature.empty()) {
      auto r = std::make_shared<message::TextReasoningContent>();
      r->Text = text;
      r->ProtectedData = signature;
      out.push_back(withRaw(r, part));
    }
  } else if (!text.empty() || (!signature.empty() && !part.find("functionCall"))) {
    // A text part's signature goes back on that text part: it is kept in the properties of
    // the text it belongs to (a piece with only a signature still makes a text, possibly
    // empty, when no text came before it).
    std::shared_ptr<message::TextContent> t;
    // A signature alone adds no content while a text run is open, because the text of the run
    // takes it.
    if (!text.empty() || !state.textRun) {
      t = std::make_shared<message::TextContent>();
      t->Text = text;
      out.push_back(withRaw(t, part));
    }
    if (!signature.empty() && !part.find("functionCall")) {
      // The run still describes the parts before this one: after "A", a signed "B" puts its
      // signature on the content of "A". Without a run, the condition above has created t, so
      // owner is not null.
      auto& owner = state.textRun ? state.textRun : t;
      if (!owner->Header().AdditionalProperties) owner->Header().AdditionalProperties.emplace();
      (*owner->Header().AdditionalProperties)[std::string(kThoughtSignature)] = Value(signature);
    }
  }
  if (const Value* fc = part.find("functionCall"); fc && fc->is_object()) {
    auto f = std::make_shared<message::FunctionCallContent>();
    f->CallID = fc->get_string("id");
    // Results are matched to calls by ID, and buildRequestParts rejects a result whose ID is
    // empty, so a missing one is generated.
    if (f->CallID.empty()) f->CallID = "tool-call-" + NewUUID();
    f->Name = fc->get_string("name");
    f->Arguments = argsText(fc->find("args"));
    // The service wants a call's signature back on that very call's part, so it travels
    // with the call rather than as a reasoning content of its own.
    if (!signature.empty())
      f->Header().AdditionalProperties = message::Properties{{std::string(kThoughtSignature), Value(signature)}};
    out.push_back(withRaw(f, part));
  }
  if (const Value* tc = part.find("toolCall"); tc && tc->is_object()) {
    auto f = std::make_shared<message::FunctionCallContent>();
    f->CallID = tc->get_string("id");
    if (f->CallID.empty()) f->CallID = "tool-call-" + NewUUID();
    // Remembered for a toolResponse that arrives without an ID, possibly in a later chunk.
    state.pendingToolCallID = f->CallID;
    f->Name = tc->get_string("toolType");
    if (f->Name.empty()) f->Name = "tool_call";
    f->Arguments = argsText(tc->find("args"));
    f->InformationalOnly = true;
    out.push_back(withRaw(f, part));
  }
  if (const Value* tr = part.find("toolResponse"); tr && tr->is_object()) {
    auto r = std::make_shared<message::FunctionResultContent>();
    r->CallID = tr->get_string("id");
    // The response's own ID comes first, then that of the latest tool call, and a generated one is
    // the last resort.
    if (r->CallID.empty()) r->CallID = state.pendingToolCallID;
    if (r->CallID.empty()) r->CallID = "tool-call-" + NewUUID();
    if (const Value* resp = tr->find("response")) r->Result = *resp;
    out.push_back(withRaw(r, part));
  }
  if (const Value* d = part.find("inlineData"); d && d->is_object()) {
    auto c = std::make_shared<message::DataContent>();
    c->Data = d->get_string("data");
    c->MediaType = d->get_string("mimeType");
    out.push_back(withRaw(c, part));
  }
  if (const Value* fd = part.find("fileData"); fd && fd->is_object()) {
    auto u = std::make_shared<message::URIContent>();
    u->URI = fd->get_string("fileUri");
    u->MediaType = fd->get_string("mimeType");
    if (std::string name = fd->get_string("displayName"); !name.empty())
      u->Header().AdditionalProperties = message::Properties{{"displayName", Value(name)}};
    out.push_back(withRaw(u, part));
  }
  if (const Value* code = part.find("executableCode"); code && code->is_object()) {
    auto c = std::make_shared<message::CodeInterpreterToolCallContent>();
    c->CallID = code->get_string("id");
    if (c->CallID.empty()) c->CallID = "code-call-" + NewUUID();
    // Kept for the result, which may come without an ID in a later part or chunk.
    state.pendingCodeCallID = c->CallID;
    auto d = std::make_shared<message::DataContent>();
    // The source arrives as plain text, while DataContent holds base64.
    d->Data = corvanta::base64_encode(code->get_string("code"));
    d->MediaType = code->get_string("language") == "PYTHON" ? "text/x-python" : "text/x-source-code";
    c->Inputs.push_back(std::move(d));
    out.push_back(withRaw(c, part));
  }
  if (const Value* res = part.find("codeExecutionResult"); res && res->is_object()) {
    auto r = std::make_shared<message::CodeInterpreterToolResultContent>();
    r->CallID = res->get_string("id");
    if (r->CallID.empty()) r->CallID = state.pendingCodeCallID;
    if (r->CallID.empty()) r->CallID = "code-call-" + NewUUID();
    // Cleared once a result has come, so that a later result without an ID is not attached to this
    // finished call.
    state.pendingCodeCallID.clear();
    const std::string outcome = res->get_string("outcome");
    // A missing outcome counts as success. With another outcome, such as OUTCOME_FAILED, the
    // output becomes the message of an error and the outcome its code.
    if (outcome.empty() || outcome == "OUTCOME_OK") {
      auto t = std::make_shared<message::TextContent>();
      t->Text = res->get_string("output");
      r->Outputs.push_back(withRaw(t, part));
    } else {
      auto e = std::make_shared<message::ErrorContent>();
      e->Message = res->get_string("output");
      e->ErrorCode = outcome;
      r->Outputs.push_back(withRaw(e, part));
    }
    out.push_back(withRaw(r, part));
  }
  return {};
}

// Translates the service's reason into the framework's terms; a malformed or unexpected call also
// counts as "tool_calls". A reason not listed here, or none, gives an empty string.
std::string toFinishReason(const std::string& reason) {
  if (reason == "STOP") return "stop";
  if (reason == "MAX_TOKENS") return "length";
  for (const char* filtered : {"SAFETY", "RECITATION", "LANGUAGE", "BLOCKLIST", "PROHIBITED_CONTENT", "SPII",
                               "IMAGE_SAFETY", "IMAGE_RECITATION", "IMAGE_PROHIBITED_CONTENT"})
    if (reason == filtered) return "content_filter";
  if (reason == "TOO_MANY_TOOL_CALLS" || reason == "UNEXPECTED_TOOL_CALL" || reason == "MALFORMED_FUNCTION_CALL")
    return "tool_calls";
  return {};
}

// Maps one complete answer or one streamed chunk. The parts come first, then citations are put on
// the text they produced, then the grounding contents follow, and a blocked prompt comes last. The
// caller passes the same state for the chunks of one answer and gets back only the contents of the
// current chunk.
Result<message::Contents> responseContents(const Value& response, responsePartState& state, std::string& finishReason) {
  message::Contents out;
  // Reset so that a chunk without a reason does not report the caller's previous value.
  finishReason.clear();
  const Value* candidates = response.find("candidates");
  // The list may be left out or null; anything else that is not a list is not an answer of
  // the protocol, and the turn ends with an error rather than reading members as items.
  if (candidates && !candidates->is_null() && !candidates->is_array())
    return corvanta::fail(corvanta::sprintf("geminiprovider: malformed answer: \"candidates\" is a JSON %s, not a list",
                                            std::string(corvanta::json::detail::json_type_word(*candidates))));
  // Only the first candidate is read, and a null one counts as missing.
  if (candidates && !candidates->as_array().empty() && !candidates->as_array()[0].is_null()) {
    const Value& cand = candidates->as_array()[0];
    finishReason = toFinishReason(cand.get_string("finishReason"));
    if (const Value* content = cand.find("content"); content && content->find("parts"))
      for (const Value& part : content->find("parts")->as_array()) {
        if (part.is_null()) continue;
        // Marks where the contents of this part begin, so that followTextRun looks at the new ones
        // alone.
        const size_t before = out.size();
        if (auto r = buildResponsePart(part, out, state); !r) return corvanta::fail(r.error());
        followTextRun(state, out, before);
      }
    // Has to follow the loop, since it searches the finished contents for a text to annotate.
    addCitationAnnotations(out, cand.find("citationMetadata"));
    const size_t before = out.size();
    groundingContents(out, cand.find("groundingMetadata"), "web-search-" + NewUUID());
    // Grounding contents are not texts, so they close the run, and a text in the next chunk starts
    // a new one.
    followTextRun(state, out, before);
  }
  // Checked apart from the candidates, because a blocked prompt may come without them.
  if (const Value* feedback = response.find("promptFeedback"))
    if (std::string reason = feedback->get_string("blockReason"); !reason.empty()) {
      // The error stands between earlier and later text, so a signature that follows must not
      // reach back across it.
      state.textRun = nullptr;
      auto e = std::make_shared<message::ErrorContent>();
      e->Message = feedback->get_string("blockReasonMessage");
      if (e->Message.empty()) e->Message = "prompt blocked by Gemini content filter";
      e->ErrorCode = reason;
      out.push_back(withRaw(e, response));
    }
  return out;
}

message::UsageDetails toUsageDetails(const Value& usage) {
  message::UsageDetails d;
  d.InputTokenCount = count(&usage, "promptTokenCount");
  d.OutputTokenCount = count(&usage, "candidatesTokenCount");
  d.TotalTokenCount = count(&usage, "totalTokenCount");
  d.CachedInputTokenCount = count(&usage, "cachedContentTokenCount");
  d.ReasoningTokenCount = count(&usage, "thoughtsTokenCount");
  // Zero leaves AdditionalCounts unset, so its presence means that tool use added prompt tokens.
  if (int64_t n = count(&usage, "toolUsePromptTokenCount"))
    d.AdditionalCounts = std::map<std::string, int64_t>{{"ToolUsePromptTokenCount", n}};
  return d;
}

}  // namespace agent::geminiprovider::detail
