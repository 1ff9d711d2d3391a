// The content blocks of an answer as framework contents: text with its
// citations, thinking, tool calls, the server's own tools with their results,
// and uploaded container files.
#include <map>

#include "agent/provider/anthropicprovider/anthropicprovider.h"
#include "agent/provider/wire.h"
#include "base/base64.h"
#include "base/gofmt.h"
#include "platform/httpserver/httpserver.h"

namespace agent::anthropicprovider::detail {

using corvanta::json::Value;

namespace {

using provider::count;
using provider::withRaw;

std::shared_ptr<message::ErrorContent> errorContent(std::string code, std::string text = {}) {
  auto e = std::make_shared<message::ErrorContent>();
  e->ErrorCode = std::move(code);
  e->Message = std::move(text);
  return e;
}

// A value written back as the answer spelled it: members in their order, numbers as their
// literals, nothing HTML-escaped (only white space between tokens is not kept).
std::string receivedText(const Value& v) {
  corvanta::json::EncodeOptions opts;
  opts.escape_html = false;
  opts.sort_value_keys = false;
  corvanta::json::Writer w(opts);
  w.value(v);
  return w.take();
}

// An empty string counts as blank too, since no other character is found in it.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

// Appends text, then an error, then files. A non-zero return code gives an error even when stderr
// is blank, and stderr text gives one even when the code is 0. So stdout "hi", empty stderr and
// code 1 give the text "hi" and an error with code "1" and no message.
void appendCodeExecutionOutputs(message::Contents& outputs, const std::string& stdoutText,
                                const std::string& stderrText, int64_t returnCode, const Value* files) {
  if (!blank(stdoutText)) {
    auto t = std::make_shared<message::TextContent>();
    t->Text = stdoutText;
    outputs.push_back(std::move(t));
  }
  if (!blank(stderrText) || returnCode != 0) outputs.push_back(errorContent(std::to_string(returnCode), stderrText));
  if (files)
    for (const Value& f : files->as_array()) {
      auto h = std::make_shared<message::HostedFileContent>();
      h->FileID = f.get_string("file_id");
      outputs.push_back(std::move(h));
    }
}

// Gives an empty string when the input is missing or not an object, or when the key is absent or
// not a string, so callers need only test for empty.
std::string serverToolInputString(const Value* input, std::string_view key) {
  if (!input || !input->is_object()) return {};
  const Value* v = input->find(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// Keeps a block that has no typed content here as its dumped JSON, so that it still reaches the
// consumer.
message::ContentPtr rawContent(const Value& block) {
  auto r = std::make_shared<message::RawContent>();
  r->Header().RawRepresentation = block.dump();
  return r;
}

// Sorts the server's own tools by name into web calls and code calls; a name in neither group
// falls back to rawContent.
message::ContentPtr serverToolCallContent(const Value& block) {
  const std::string name = block.get_string("name");
  const Value* input = block.find("input");
  if (name == "web_search" || name == "web_fetch") {
    auto c = std::make_shared<message::WebSearchToolCallContent>();
    c->CallID = block.get_string("id");
    if (std::string q = serverToolInputString(input, "query"); !q.empty()) c->Queries.push_back(q);
    return withRaw(c, block);
  }
  // The media type of the source each code tool runs. It also serves as the list of names treated
  // as code calls.
  static const std::map<std::string, std::string, std::less<>> kSourceTypes = {
      {"code_execution", "text/x-python"},
      {"bash_code_execution", "application/x-sh"},
      {"text_editor_code_execution", "text/plain"}};
  if (auto it = kSourceTypes.find(name); it != kSourceTypes.end()) {
    auto c = std::make_shared<message::CodeInterpreterToolCallContent>();
    c->CallID = block.get_string("id");
    // The source is looked for under "code" first and then under "command". For
    // bash_code_execution with command "ls" the input becomes Data "bHM=" with type
    // application/x-sh. When neither is there, the call is kept without inputs.
    std::string source = serverToolInputString(input, "code");
    if (source.empty()) source = serverToolInputString(input, "command");
    if (!source.empty()) {
      auto d = std::make_shared<message::DataContent>();
      d->Data = corvanta::base64_encode(source);
      d->MediaType = it->second;
      c->Inputs.push_back(std::move(d));
    }
    return withRaw(c, block);
  }
  return rawContent(block);
}

// The media type is inferred from the address alone; a type stated in the result is not consulted,
// though the raw result is attached.
std::shared_ptr<message::URIContent> uriOutput(const Value& result) {
  auto u = std::make_shared<message::URIContent>();
  u->URI = result.get_string("url");
  u->MediaType = inferMediaTypeFromURI(u->URI);
  return withRaw(u, result);
}

// A fetch carries one object, read as a page if it has a url and otherwise as an error if it has
// an error_code. A search carries a list of results, or an object with an error_code in its place,
// so both shapes are tried in turn. A block without content still gives a result that keeps its
// call id.
message::ContentPtr webResult(const Value& block, bool fetch) {
  auto r = std::make_shared<message::WebSearchToolResultContent>();
  r->CallID = block.get_string("tool_use_id");
  const Value* content = block.find("content");
  if (content && fetch) {
    if (!content->get_string("url").empty())
      r->Outputs.push_back(uriOutput(*content));
    else if (std::string code = content->get_string("error_code"); !code.empty())
      r->Outputs.push_back(withRaw(errorContent(code), *content));
  } else if (content) {
    for (const Value& item : content->as_array()) r->Outputs.push_back(uriOutput(item));
    if (std::string code = content->get_string("error_code"); !code.empty())
      r->Outputs.push_back(withRaw(errorContent(code), *content));
  }
  return withRaw(r, block);
}

std::shared_ptr<message::TextContent> textOutput(std::string text, const Value& raw) {
  auto t = std::make_shared<message::TextContent>();
  t->Text = std::move(text);
  return withRaw(t, raw);
}

message::ContentPtr codeResult(const Value& block) {
  auto r = std::make_shared<message::CodeInterpreterToolResultContent>();
  r->CallID = block.get_string("tool_use_id");
  const Value* c = block.find("content");
  // Missing content leaves the type empty. No branch below matches an empty type, which is what
  // keeps c from being dereferenced when it is null.
  const std::string type = c ? c->get_string("type") : std::string();
  const std::string kind = block.get_string("type");
  auto& out = r->Outputs;
  // Each result block reads only the content types of its own tool; another tool's type in
  // it gives no output.
  const bool code = kind == "code_execution_tool_result", bash = kind == "bash_code_execution_tool_result",
             editor = kind == "text_editor_code_execution_tool_result";
  if ((code && type == "code_execution_result") || (bash && type == "bash_code_execution_result")) {
    appendCodeExecutionOutputs(out, c->get_string("stdout"), c->get_string("stderr"), count(c, "return_code"),
                               c->find("content"));
  } else if (code && type == "encrypted_code_execution_result") {
    // The readable stdout is passed as empty here, so only stderr, the return code and files can
    // give outputs. The full block stays in the raw representation.
    appendCodeExecutionOutputs(out, "", c->get_string("stderr"), count(c, "return_code"), c->find("content"));
  } else if ((code && type == "code_execution_tool_result_error") ||
             (bash && type == "bash_code_execution_tool_result_error")) {
    out.push_back(errorContent(c->get_string("error_code")));
  } else if (!editor) {
  } else if (type == "text_editor_code_execution_view_result") {
    out.push_back(textOutput(c->get_string("content"), *c));
  } else if (type == "text_editor_code_execution_create_result") {
    const Value* update = c->find("is_file_update");
    // The result holds no text of its own, so a fixed sentence tells an update from a creation; a
    // missing flag reads as a creation.
    out.push_back(textOutput(update && update->as_bool() ? "File updated" : "File created", *c));
  } else if (type == "text_editor_code_execution_str_replace_result") {
    std::string joined;
    const Value* lines = c->find("lines");
    for (const Value& l : lines ? lines->as_array() : Value::Array{})
      joined += (joined.empty() ? "" : "\n") + l.as_string();
    // An absent or empty list would leave an empty output, so a fixed sentence reports the
    // replacement instead.
    if (!lines || lines->size() == 0) joined = "String replacement applied";
    out.push_back(textOutput(joined, *c));
  } else if (type == "text_editor_code_execution_tool_result_error") {
    out.push_back(withRaw(errorContent(c->get_string("error_code"), c->get_string("error_message")), *c));
  }
  return withRaw(r, block);
}

}  // namespace

// Falls back to application/octet-stream both when the address has no extension and when the
// extension is unknown, so the result is not empty in either case.
std::string inferMediaTypeFromURI(const std::string& uri) {
  std::string ext = provider::uriExtension(uri);
  if (ext.empty()) return "application/octet-stream";
  std::string type = corvanta::httpserver::mime_type_by_extension(ext);
  if (type.empty()) return "application/octet-stream";
  // Drops parameters: "text/html; charset=utf-8" becomes "text/html". With no semicolon, find
  // gives npos and the whole string is kept.
  return type.substr(0, type.find(';'));
}

message::Annotations citationAnnotations(const Value* citations) {
  message::Annotations out;
  if (!citations) return out;
  for (const Value& c : citations->as_array()) {
    auto a = std::make_shared<message::CitationAnnotation>();
    a->Snippet = c.get_string("cited_text");
    a->FileID = c.get_string("file_id");
    a->Title = c.get_string("document_title");
    // Citation kinds name their source differently, so the title falls back from document_title to
    // title, and the URL below from url to source.
    if (a->Title.empty()) a->Title = c.get_string("title");
    a->URL = c.get_string("url");
    if (a->URL.empty()) a->URL = c.get_string("source");
    a->RawRepresentation = c;
    const std::string type = c.get_string("type");
    // The pair of members that bounds the cited span, chosen by citation type. The unit follows
    // the type: characters, pages or blocks. Other types leave both null and get no region, but
    // their annotation is still added.
    const char* from = nullptr;
    const char* to = nullptr;
    if (type == "char_location") from = "start_char_index", to = "end_char_index";
    if (type == "page_location") from = "start_page_number", to = "end_page_number";
    if (type == "content_block_location" || type == "search_result_location")
      from = "start_block_index", to = "end_block_index";
    if (from) {
      auto region = std::make_shared<message::TextSpanAnnotatedRegion>();
      region->StartIndex = count(&c, from);
      region->EndIndex = count(&c, to);
      a->AnnotatedRegions.push_back(std::move(region));
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Turns one block into contents by its type. The position matters only for tool_use, where it is
// the key in calls and so sets the order of the calls. A type not listed adds nothing.
void buildBlock(int64_t position, const Value& block, message::Contents& out, CallTable* calls) {
  const std::string type = block.get_string("type");
  if (type == "text") {
    auto t = textOutput(block.get_string("text"), block);
    t->Header().Annotations = citationAnnotations(block.find("citations"));
    out.push_back(std::move(t));
  } else if (type == "thinking" || type == "redacted_thinking") {
    auto r = std::make_shared<message::TextReasoningContent>();
    if (type == "thinking") {
      r->Text = block.get_string("thinking");
      r->ProtectedData = block.get_string("signature");
    } else {
      r->ProtectedData = block.get_string("data");
    }
    out.push_back(withRaw(r, block));
  } else if (type == "tool_use") {
    auto f = std::make_shared<message::FunctionCallContent>();
    f->CallID = block.get_string("id");
    f->Name = block.get_string("name");
    const Value* input = block.find("input");
    // Keeps the input's own spelling of numbers and member order. A block without input gets an
    // empty object, so the arguments stay valid JSON.
    f->Arguments = input ? receivedText(*input) : std::string("{}");
    // With a null table the call is dropped, so a caller that wants tool calls must pass one. A
    // second block at the same position replaces the first.
    if (calls) (*calls)[position] = std::move(f);
  } else if (type == "server_tool_use") {
    out.push_back(serverToolCallContent(block));
  } else if (type == "web_search_tool_result" || type == "web_fetch_tool_result") {
    out.push_back(webResult(block, type == "web_fetch_tool_result"));
  } else if (type == "code_execution_tool_result" || type == "bash_code_execution_tool_result" ||
             type == "text_editor_code_execution_tool_result") {
    out.push_back(codeResult(block));
  } else if (type == "container_upload") {
    auto h = std::make_shared<message::HostedFileContent>();
    h->FileID = block.get_string("file_id");
    out.push_back(withRaw(h, block));
  } else if (type == "tool_search_tool_result") {
    out.push_back(rawContent(block));
  }
}

// Maps protocol reasons to the framework's words. A reason not listed, the empty one included, is
// passed through unchanged.
std::string mapStopReason(const std::string& reason) {
  if (reason == "end_turn" || reason == "stop_sequence" || reason == "pause_turn") return "stop";
  if (reason == "tool_use") return "tool_calls";
  if (reason == "max_tokens") return "length";
  if (reason == "refusal") return "content_filter";
  return reason;
}

message::UsageDetails toUsageDetails(const Value& usage) {
  message::UsageDetails d;
  const int64_t creation = count(&usage, "cache_creation_input_tokens");
  const int64_t read = count(&usage, "cache_read_input_tokens");
  // The cached parts are added in, as input_tokens is counted apart from them. With input 10,
  // creation 3, read 5 and output 7, the input count is 18, the total 25 and the cached count 5.
  d.InputTokenCount = count(&usage, "input_tokens") + creation + read;
  d.OutputTokenCount = count(&usage, "output_tokens");
  d.TotalTokenCount = d.InputTokenCount + d.OutputTokenCount;
  d.CachedInputTokenCount = read;
  // Reported beside the output count and not added to the total.
  d.ReasoningTokenCount = count(usage.find("output_tokens_details"), "thinking_tokens");
  std::map<std::string, int64_t> extra;
  const Value* server = usage.find("server_tool_use");
  // Only counts other than zero are entered, and AdditionalCounts is left untouched when there are
  // none.
  if (creation) extra["cache_creation_input_tokens"] = creation;
  if (int64_t n = count(server, "web_fetch_requests")) extra["web_fetch_requests"] = n;
  if (int64_t n = count(server, "web_search_requests")) extra["web_search_requests"] = n;
  if (!extra.empty()) d.AdditionalCounts = std::move(extra);
  return d;
}

}  // namespace agent::anthropicprovider::detail
