// JSON form of contents, annotations, regions, usage figures and messages. Objects list the
// header's keys first, the kind's own keys next and "Type" last; reading matches keys without
// regard to letter case and keeps contents of unknown kinds as their JSON text.
#include <cmath>

#include "agent/internal/jsonx/jsonx.h"
#include "agent/message/datauri.h"
#include "agent/message/message.h"
#include "base/timefmt.h"

namespace agent::message {

namespace jsonx = agent::internal::jsonx;
using corvanta::fail;
using corvanta::json::Value;
using corvanta::json::Writer;

namespace {

// Skips the four JSON whitespace characters, then looks only at the prefix. No other JSON value
// starts with "null", so the prefix settles it for text whose syntax Decode has already checked.
bool IsNull(std::string_view raw) {
  while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\n' || raw.front() == '\t' || raw.front() == '\r'))
    raw.remove_prefix(1);
  return raw.starts_with("null");
}

// Numbers of generic values read as Go reads them into `any`: double precision.
void FloatNumbers(Value& v) {
  // An integer such as 3 is replaced by the double 3.0. Whole numbers above 2^53 can lose their
  // last digits: 9007199254740993 becomes 9007199254740992.
  if (v.is_number()) {
    v = Value(v.as_double());
  } else if (v.is_array()) {
    // Arrays and objects are changed in place, one recursion per nesting level, so numbers deep
    // inside a property are converted as well.
    for (auto& item : v.as_array()) FloatNumbers(item);
  } else if (v.is_object()) {
    for (auto& m : v.as_object()) FloatNumbers(m.value);
  }
}

// A null succeeds without touching `out`, so the field keeps the value it had before. ReadInt,
// ReadString and ReadTimestamp follow the same rule, while the readers of optional numbers and
// properties reset their target.
Result<void> ReadBool(std::string_view raw, bool& out) {
  if (IsNull(raw)) return {};
  auto v = corvanta::json::parse(raw);
  if (!v) return fail(v.error());
  if (!v->is_bool()) return fail(jsonx::TypeError(raw, "a boolean"));
  out = v->as_bool();
  return {};
}

Result<void> ReadInt(std::string_view raw, int64_t& out) {
  if (IsNull(raw)) return {};
  auto v = corvanta::json::parse(raw);
  if (!v) return fail(v.error());
  // A non-number and a number that as_int cannot return as an integer both end up as nullopt, so
  // one type error covers the two cases.
  auto i = v->is_number() ? v->as_int() : std::nullopt;
  if (!i) return fail(jsonx::TypeError(raw, "an integer"));
  out = *i;
  return {};
}

// Differs from ReadInt on null: the optional is emptied, because for these fields "not given" is a
// state of its own and not the same as 0.
Result<void> ReadOptInt(std::string_view raw, std::optional<int64_t>& out) {
  if (IsNull(raw)) {
    out.reset();
    return {};
  }
  // The number goes into a local first, so text that fails to read leaves `out` as it was.
  int64_t i = 0;
  if (auto r = ReadInt(raw, i); !r) return r;
  out = i;
  return {};
}

// A list of texts; null leaves the list as it is.
Result<void> ReadStrings(std::string_view raw, List<std::string>& out) {
  if (IsNull(raw)) return {};
  auto items = jsonx::ArrayElements(raw);
  if (!items) return fail(items.error());
  // Starts from a fresh list, so earlier items are dropped and not appended to. An error in a
  // later item leaves the list partly filled.
  out = List<std::string>::Empty();
  for (auto item : *items) {
    // The empty text is added before the item is read. A null item leaves it untouched, so ["a",
    // null] gives "a" and "".
    out.emplace_back();
    if (auto r = ReadString(item, out.back()); !r) return r;
  }
  return {};
}

Result<void> ReadUsageValue(std::string_view raw, UsageDetails& out);

template <class T>
Result<void> ReadAnnotatedRegionsValue(std::string_view raw, T& out);
Result<void> ReadAnnotationsValue(std::string_view raw, Annotations& out);

// Reads an object's members into fields named by `names` with `set(index, raw)`.
template <class Set>
Result<void> ReadObject(std::string_view raw, std::span<const std::string_view> names, Set set) {
  auto members = jsonx::ObjectMembers(raw);
  if (!members) return fail(members.error());
  for (const auto& m : *members) {
    // Keys that match no name give a negative index and are skipped, so extra members are no
    // error. This is also how "Type" passes through the readers of known kinds.
    int idx = jsonx::MatchField(m.key, names.data(), names.size());
    if (idx < 0) continue;
    // Members are applied in the order the list gives them, so a repeated key goes to the same
    // field again. The first error stops the loop, and fields set before it stay set.
    if (auto r = set(static_cast<size_t>(idx), m.value); !r) return r;
  }
  return {};
}

// With `omitempty` an empty text writes no key at all. Without it the key is written with "", so
// readers of the JSON see the field even when it is blank.
void WriteString(Writer& w, std::string_view key, const std::string& v, bool omitempty = false) {
  if (omitempty && v.empty()) return;
  w.key(key);
  w.string(v);
}

void WriteBool(Writer& w, std::string_view key, bool v, bool omitempty = false) {
  if (omitempty && !v) return;
  w.key(key);
  w.boolean(v);
}

// Usage figures write all six keys, zeros included, and no "Type". The object is used on its own
// by MarshalUsage and as the "Details" of a usage content.
void WriteUsageValue(Writer& w, const UsageDetails& u) {
  w.begin_object();
  w.key("AdditionalCounts");
  // A missing map is written as null and an empty one as {}. ReadUsageValue keeps the two apart in
  // the same way, so the difference survives a round trip.
  if (u.AdditionalCounts) {
    w.begin_object();
    for (const auto& [k, v] : *u.AdditionalCounts) {
      w.key(k);
      w.integer(v);
    }
    w.end_object();
  } else {
    w.null();
  }
  w.key("InputTokenCount");
  w.integer(u.InputTokenCount);
  w.key("OutputTokenCount");
  w.integer(u.OutputTokenCount);
  w.key("TotalTokenCount");
  w.integer(u.TotalTokenCount);
  w.key("CachedInputTokenCount");
  w.integer(u.CachedInputTokenCount);
  w.key("ReasoningTokenCount");
  w.integer(u.ReasoningTokenCount);
  w.end_object();
}

// The position in this list is the index the switch in ReadUsageValue tests, with the last name
// handled by its default branch. Reordering one without the other would put counts into the wrong
// fields.
constexpr std::string_view kUsageFields[] = {"AdditionalCounts", "InputTokenCount",       "OutputTokenCount",
                                             "TotalTokenCount",  "CachedInputTokenCount", "ReasoningTokenCount"};

Result<void> ReadUsageValue(std::string_view raw, UsageDetails& out) {
  return ReadObject(raw, kUsageFields, [&](size_t i, std::string_view v) -> Result<void> {
    switch (i) {
      case 0: {
        if (IsNull(v)) {
          out.AdditionalCounts.reset();
          return {};
        }
        auto members = jsonx::ObjectMembers(v);
        if (!members) return fail(members.error());
        // The map is created only when there is none, so counts already in it are kept and merged
        // with the new ones. A key that occurs twice ends with the later count.
        if (!out.AdditionalCounts) out.AdditionalCounts.emplace();
        for (const auto& m : *members) {
          // Starting from 0 matters for null: ReadInt leaves `n` alone then, so {"x": null} stores
          // 0 under "x".
          int64_t n = 0;
          if (auto r = ReadInt(m.value, n); !r) return r;
          (*out.AdditionalCounts)[m.key] = n;
        }
        return {};
      }
      case 1:
        return ReadInt(v, out.InputTokenCount);
      case 2:
        return ReadInt(v, out.OutputTokenCount);
      case 3:
        return ReadInt(v, out.TotalTokenCount);
      case 4:
        return ReadInt(v, out.CachedInputTokenCount);
      default:
        return ReadInt(v, out.ReasoningTokenCount);
    }
  });
}

// ---- annotations and regions

void WriteRegion(Writer& w, const AnnotatedRegionPtr& r) {
  if (!r) return w.null();
  // Regions of unknown kinds go back out as the JSON text they were read from, with {} standing in
  // when there is no text. This check comes before begin_object because the stored text is already
  // a complete value.
  if (auto* raw = dynamic_cast<const RawAnnotatedRegion*>(r.get())) {
    return w.raw(raw->RawRepresentation.empty() ? "{}" : raw->RawRepresentation);
  }
  w.begin_object();
  if (auto* span = dynamic_cast<const TextSpanAnnotatedRegion*>(r.get())) {
    // The test is on whether the index is set, not on its value, so a StartIndex of 0 is still
    // written.
    if (span->StartIndex) {
      w.key("StartIndex");
      w.integer(*span->StartIndex);
    }
    if (span->EndIndex) {
      w.key("EndIndex");
      w.integer(*span->EndIndex);
    }
  }
  w.key("Type");
  w.string(r->kind());
  w.end_object();
}

void WriteAnnotation(Writer& w, const AnnotationPtr& a) {
  if (!a) return w.null();
  // As with regions, the kept text is a whole value of its own and must be written before any
  // object is opened.
  if (auto* raw = dynamic_cast<const RawAnnotation*>(a.get())) {
    return w.raw(raw->RawRepresentation.empty() ? "{}" : raw->RawRepresentation);
  }
  w.begin_object();
  if (auto* c = dynamic_cast<const CitationAnnotation*>(a.get())) {
    // An empty property map is left out here, whereas WriteHeader writes one as {}. A citation
    // with an empty map therefore reads back without a map.
    if (c->AdditionalProperties && !c->AdditionalProperties->empty()) {
      w.key("AdditionalProperties");
      WriteProperties(w, *c->AdditionalProperties);
    }
    if (!c->AnnotatedRegions.empty()) {
      w.key("AnnotatedRegions");
      w.begin_array();
      for (const auto& r : c->AnnotatedRegions) WriteRegion(w, r);
      w.end_array();
    }
    WriteString(w, "FileID", c->FileID, true);
    WriteString(w, "Snippet", c->Snippet, true);
    WriteString(w, "Title", c->Title, true);
    WriteString(w, "ToolName", c->ToolName, true);
    WriteString(w, "URL", c->URL, true);
  }
  w.key("Type");
  w.string(a->kind());
  w.end_object();
}

constexpr std::string_view kSpanFields[] = {"StartIndex", "EndIndex"};

// The table is a local static, so it is built on first use, and C++ makes that first use safe
// across threads. It joins the kinds known by "Type", the reader for them and the fallback that
// keeps unknown regions.
const jsonx::UnionTable<AnnotatedRegion>& RegionTable() {
  static const jsonx::UnionTable<AnnotatedRegion> table{
      {{"textSpan", [] { return std::make_shared<TextSpanAnnotatedRegion>(); }}},
      [](AnnotatedRegion& r, std::string_view raw) -> Result<void> {
        // The cast is unchecked and holds because textSpan is the only kind in the table. Adding a
        // second kind means choosing by the actual type here.
        auto& span = static_cast<TextSpanAnnotatedRegion&>(r);
        return ReadObject(raw, kSpanFields, [&](size_t i, std::string_view v) {
          return ReadOptInt(v, i == 0 ? span.StartIndex : span.EndIndex);
        });
      },
      [](std::string_view raw) -> Result<AnnotatedRegionPtr> {
        auto r = std::make_shared<RawAnnotatedRegion>();
        // The view points into the caller's text, so the region takes its own copy to outlive it.
        r->RawRepresentation = std::string(raw);
        return AnnotatedRegionPtr(r);
      }};
  return table;
}

// The new list replaces `out` only after the whole array was read, so an error leaves the old
// regions in place.
template <class T>
Result<void> ReadAnnotatedRegionsValue(std::string_view raw, T& out) {
  auto list = jsonx::UnmarshalDiscriminatedUnionSliceWithFallback(raw, RegionTable());
  if (!list) return fail(list.error());
  out = std::move(*list);
  return {};
}

constexpr std::string_view kCitationFields[] = {
    "AdditionalProperties", "AnnotatedRegions", "FileID", "Snippet", "Title", "ToolName", "URL"};

// Works like RegionTable, one level up: a citation's own regions are read through that table from
// within this one's reader.
const jsonx::UnionTable<Annotation>& AnnotationTable() {
  static const jsonx::UnionTable<Annotation> table{
      {{"citation", [] { return std::make_shared<CitationAnnotation>(); }}},
      [](Annotation& a, std::string_view raw) -> Result<void> {
        // Valid only while citation is the table's sole known kind, since nothing checks the type
        // at run time.
        auto& c = static_cast<CitationAnnotation&>(a);
        return ReadObject(raw, kCitationFields, [&](size_t i, std::string_view v) -> Result<void> {
          switch (i) {
            case 0:
              return ReadProperties(v, c.AdditionalProperties);
            case 1:
              return ReadAnnotatedRegionsValue(v, c.AnnotatedRegions);
            case 2:
              return ReadString(v, c.FileID);
            case 3:
              return ReadString(v, c.Snippet);
            case 4:
              return ReadString(v, c.Title);
            case 5:
              return ReadString(v, c.ToolName);
            default:
              return ReadString(v, c.URL);
          }
        });
      },
      [](std::string_view raw) -> Result<AnnotationPtr> {
        auto a = std::make_shared<RawAnnotation>();
        a->RawRepresentation = std::string(raw);
        return AnnotationPtr(a);
      }};
  return table;
}

Result<void> ReadAnnotationsValue(std::string_view raw, Annotations& out) {
  auto list = jsonx::UnmarshalDiscriminatedUnionSliceWithFallback(raw, AnnotationTable());
  if (!list) return fail(list.error());
  out = std::move(*list);
  return {};
}

// ---- contents

constexpr std::string_view kHeaderFields[] = {"AdditionalProperties", "Annotations"};

// Writes the keys shared by content kinds. Properties that are present but empty appear as {},
// while an empty annotation list writes no key. RawRepresentation is not written here;
// WriteContent uses it for raw contents only.
void WriteHeader(Writer& w, const ContentHeader& h) {
  if (h.AdditionalProperties) {
    w.key("AdditionalProperties");
    WriteProperties(w, *h.AdditionalProperties);
  }
  if (!h.Annotations.empty()) {
    w.key("Annotations");
    w.begin_array();
    for (const auto& a : h.Annotations) WriteAnnotation(w, a);
    w.end_array();
  }
}

// The index follows kHeaderFields: 0 is the properties, and anything else is taken as the
// annotations, so callers must pass only 0 or 1.
Result<void> ReadHeaderField(ContentHeader& h, size_t i, std::string_view v) {
  return i == 0 ? ReadProperties(v, h.AdditionalProperties) : ReadAnnotationsValue(v, h.Annotations);
}

// Reads a content of a known kind: header keys, then the kind's own keys.
Result<void> ReadKnown(Content& c, std::string_view raw) {
  auto own = c.OwnFields();
  // Room for the two header keys and up to ten of the kind's own. The longest list here, that of
  // HostedFileContent, has six and fills eight slots; a kind with more than ten would need a
  // larger array.
  std::string_view names[12];
  names[0] = kHeaderFields[0];
  names[1] = kHeaderFields[1];
  // Own names sit after the header's, so their index is shifted by two. For a function call
  // "CallID" is own field 1, lands in names[3], and comes back to ReadOwn as 3 - 2 = 1.
  for (size_t i = 0; i < own.size(); ++i) names[2 + i] = own[i];
  return ReadObject(raw, std::span<const std::string_view>(names, 2 + own.size()),
                    [&](size_t i, std::string_view v) -> Result<void> {
                      if (i < 2) return ReadHeaderField(c.Header(), i, v);
                      return c.ReadOwn(i - 2, v);
                    });
}

Result<ContentPtr> ReadRaw(std::string_view raw) {
  auto c = std::make_shared<RawContent>();
  // The text is checked here because WriteContent later copies it into the output unchanged, where
  // broken JSON would spoil the whole document.
  if (!jsonx::Valid(raw)) return fail("invalid raw content JSON");
  std::string_view t = raw;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\n' || t.front() == '\t' || t.front() == '\r'))
    t.remove_prefix(1);
  // Only an object can carry header keys. Other values, such as a bare number or text, are kept as
  // their JSON text alone.
  if (t.starts_with("{")) {
    ContentHeader h;
    auto r = ReadObject(raw, kHeaderFields, [&](size_t i, std::string_view v) { return ReadHeaderField(h, i, v); });
    // A header that cannot be read is not an error for an unknown kind: the half-filled local is
    // dropped and the text is still kept.
    if (r) c->Header() = std::move(h);
  }
  // Must follow the move above, which replaces the whole header and would wipe the stored text.
  c->Header().RawRepresentation = std::string(raw);
  return ContentPtr(c);
}

// Gives each kind's factory the same type, a function returning a pointer to the base class, so
// all of them fit in one table.
template <class T>
std::function<std::shared_ptr<Content>()> Make() {
  return [] { return std::make_shared<T>(); };
}

// Declared early because the reading is circular: ContentTable names ReadContent, which calls
// ReadOwn, and that can reach ReadContents and so the table again.
Result<void> ReadContent(Content& c, std::string_view raw);

// Links each "Type" text to a factory for an empty content that ReadContent then fills. A kind
// missing from this list is handled by ReadRaw and becomes a RawContent, so a new kind needs an
// entry to be read as itself.
const jsonx::UnionTable<Content>& ContentTable() {
  static const jsonx::UnionTable<Content> table{
      {
          {"text", Make<TextContent>()},
          {"data", Make<DataContent>()},
          {"error", Make<ErrorContent>()},
          {"functionCall", Make<FunctionCallContent>()},
          {"functionResult", Make<FunctionResultContent>()},
          {"hostedFile", Make<HostedFileContent>()},
          {"hostedVectorStore", Make<HostedVectorStoreContent>()},
          {"imageGenerationToolCall", Make<ImageGenerationToolCallContent>()},
          {"imageGenerationToolResult", Make<ImageGenerationToolResultContent>()},
          {"reasoning", Make<TextReasoningContent>()},
          {"uri", Make<URIContent>()},
          {"usage", Make<UsageContent>()},
          {"toolApprovalRequest", Make<ToolApprovalRequestContent>()},
          {"toolApprovalResponse", Make<ToolApprovalResponseContent>()},
          {"alwaysApproveToolApprovalResponse", Make<AlwaysApproveToolApprovalResponseContent>()},
          {"mcpServerToolCall", Make<MCPServerToolCallContent>()},
          {"codeInterpreterToolCall", Make<CodeInterpreterToolCallContent>()},
          {"codeInterpreterToolResult", Make<CodeInterpreterToolResultContent>()},
          {"mcpServerToolResult", Make<MCPServerToolResultContent>()},
          {"webSearchToolCall", Make<WebSearchToolCallContent>()},
          {"webSearchToolResult", Make<WebSearchToolResultContent>()},
      },
      ReadContent,
      ReadRaw};
  return table;
}

Result<void> ReadContent(Content& c, std::string_view raw) {
  // Has to run first, since the step for data contents works on the URI that this call stores in
  // Data.
  if (auto r = ReadKnown(c, raw); !r) return r;
  if (auto* data = dynamic_cast<DataContent*>(&c)) {
    // The data URI was read into Data; the kind's fields are rebuilt from it.
    auto built = NewDataContentFromURI(data->Data, "");
    // A URI that cannot be taken apart fails the whole content. Otherwise only Data and MediaType
    // are replaced, so the Name read from JSON is kept.
    if (!built) return fail(built.error());
    data->Data = std::move(built->Data);
    data->MediaType = std::move(built->MediaType);
  }
  return {};
}

// The "ToolCall" of an approval: a call kind named by its "Type", or none for null.
Result<void> ReadToolCall(std::string_view raw, std::shared_ptr<ToolCallContent>& out) {
  if (IsNull(raw)) {
    out.reset();
    return {};
  }
  auto type = jsonx::Discriminator(raw);
  if (!type) return fail(type.error());
  // A missing "Type" becomes an empty text, matches none of the names below and ends in the error.
  // Unlike content lists, tool calls have no raw fallback, because `out` can only hold a
  // ToolCallContent.
  std::string t = type->value_or("");
  std::shared_ptr<ToolCallContent> call;
  if (t == "functionCall")
    call = std::make_shared<FunctionCallContent>();
  else if (t == "mcpServerToolCall")
    call = std::make_shared<MCPServerToolCallContent>();
  else if (t == "webSearchToolCall")
    call = std::make_shared<WebSearchToolCallContent>();
  else if (t == "codeInterpreterToolCall")
    call = std::make_shared<CodeInterpreterToolCallContent>();
  else if (t == "imageGenerationToolCall")
    call = std::make_shared<ImageGenerationToolCallContent>();
  else
    return fail("unsupported tool call content type: " + t);
  // ReadContent fills the object by its real type through virtual calls. `out` is set only
  // afterwards, so a failed read keeps the previous call.
  if (auto r = ReadContent(*call, raw); !r) return r;
  out = std::move(call);
  return {};
}

// The key is written even without a call, with null as its value, which ReadToolCall turns back
// into an empty pointer.
void WriteToolCall(Writer& w, const std::shared_ptr<ToolCallContent>& call) {
  w.key("ToolCall");
  WriteContent(w, call);
}

// Writes the key in any case; WriteContents then decides between null for a list that is not
// present and an array, which may be empty.
void WriteList(Writer& w, std::string_view key, const Contents& cs) {
  w.key(key);
  WriteContents(w, cs);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Shared writers and readers.

void WriteProperties(Writer& w, const Properties& p) {
  w.begin_object();
  for (const auto& [k, v] : p) {
    w.key(k);
    w.value(v);
  }
  w.end_object();
}

// An unset time becomes null. Callers in this code test the time first and leave the key out, so
// they do not reach that branch.
void WriteTimestamp(Writer& w, const Timestamp& t) {
  if (!t) return w.null();
  w.string(corvanta::timefmt::rfc3339_nano(*t, true));
}

// Turns one content into JSON: null for no pointer, the kept text for a raw content, and otherwise
// an object with header keys, own keys and "Type" in that order. The virtual WriteOwn supplies the
// middle part and must not open or close the object itself.
void WriteContent(Writer& w, const ContentPtr& c) {
  if (!c) return w.null();
  if (auto* raw = dynamic_cast<const RawContent*>(c.get())) {
    std::string_view text = RawText(*raw);
    // A raw content with text is written from that text alone, so later changes to its header do
    // not show in the output. Only without text is an object with just the header keys written,
    // and it has no "Type".
    if (!text.empty()) return w.raw(text);
    w.begin_object();
    WriteHeader(w, raw->Header());
    w.end_object();
    return;
  }
  w.begin_object();
  WriteHeader(w, c->Header());
  c->WriteOwn(w);
  w.key("Type");
  w.string(c->kind());
  w.end_object();
}

void WriteContents(Writer& w, const Contents& cs) {
  if (!cs.present()) return w.null();
  w.begin_array();
  for (const auto& c : cs) WriteContent(w, c);
  w.end_array();
}

// Null leaves `out` unchanged, so a caller that needs an empty text for null must pass an empty
// one in.
Result<void> ReadString(std::string_view raw, std::string& out) {
  if (IsNull(raw)) return {};
  // Quick path for texts without escapes: what stands between the quotes is the value itself, so
  // no parse is needed. For "abc", five characters long, substr(1, 3) gives abc. The length test
  // keeps a lone quote, which is both front and back, from passing; texts with a backslash go to
  // the parser.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"' && raw.find('\\') == std::string_view::npos) {
    out.assign(raw.substr(1, raw.size() - 2));
    return {};
  }
  auto v = corvanta::json::parse(raw);
  if (!v) return fail(v.error());
  if (!v->is_string()) return fail(jsonx::TypeError(raw, "a string"));
  out = v->as_string();
  return {};
}

// Unlike the typed readers, null is a value here and is stored as such. The result is moved into
// `out` only after parsing and number conversion are done.
Result<void> ReadAny(std::string_view raw, Value& out) {
  auto v = corvanta::json::parse(raw);
  if (!v) return fail(v.error());
  FloatNumbers(*v);
  out = std::move(*v);
  return {};
}

Result<void> ReadProperties(std::string_view raw, std::optional<Properties>& out) {
  if (IsNull(raw)) {
    out.reset();
    return {};
  }
  auto members = jsonx::ObjectMembers(raw);
  if (!members) return fail(members.error());
  // Existing properties are kept and the members read are laid over them, so a key already there
  // gets the new value. Null instead removes the whole map.
  if (!out) out.emplace();
  for (const auto& m : *members) {
    // The entry is created before its value is read, so on an error the map may hold a key whose
    // value was not filled in.
    if (auto r = ReadAny(m.value, (*out)[m.key]); !r) return r;
  }
  return {};
}

// Goes through ReadString to resolve quotes and escapes, then parses RFC 3339. Null keeps the time
// already in `out`.
Result<void> ReadTimestamp(std::string_view raw, Timestamp& out) {
  if (IsNull(raw)) return {};
  std::string s;
  if (auto r = ReadString(raw, s); !r) return r;
  auto t = corvanta::timefmt::parse_rfc3339(s);
  if (!t) return fail(t.error());
  out = *t;
  return {};
}

Result<void> ReadContents(std::string_view raw, Contents& out) {
  // Content lists nest (hosted-tool outputs hold contents); the reader recurses once per
  // level, so the nesting of outside text is bounded to fit any thread's stack.
  static constexpr int kMaxNesting = 64;
  thread_local int nesting = 0;
  // The test comes before the count goes up, so a refused call has nothing to undo. The outermost
  // list sees 0 and the 64th sees 63; a 65th list inside that sees 64 and fails.
  if (nesting >= kMaxNesting) return fail("content lists nested too deeply");
  ++nesting;
  // The destructor lowers the count on every way out, including errors. Without it one failed read
  // would use up depth for later reads on the same thread.
  struct Leave {
    ~Leave() { --nesting; }
  } leave;
  auto list = jsonx::UnmarshalDiscriminatedUnionSliceWithFallback(raw, ContentTable());
  if (!list) return fail(list.error());
  // A list read is there, also an empty one (and null reads as an empty list).
  out = std::move(*list);
  // Marks the list as present so that WriteContents later writes [] and not null for a list that
  // was read empty.
  out.set_present();
  return {};
}

// The pointer form of any_cast gives null when the stored value is of another type or missing, and
// the result is then empty. The returned view refers to the text inside `c`, so it is valid only
// while that text stays unchanged.
std::string_view RawText(const Content& c) {
  if (auto* s = std::any_cast<std::string>(&c.Header().RawRepresentation)) return *s;
  return {};
}

Result<std::string> Content::MarshalJSON() const {
  Writer w;
  // A content is written through its shared form; the object itself is not shared here.
  ContentPtr self(const_cast<Content*>(this), [](Content*) {});
  WriteContent(w, self);
  // Write errors are collected in the writer, not returned by the write calls, so they must be
  // checked before the text is taken.
  if (w.error()) return fail(*w.error());
  return w.take();
}

// ---------------------------------------------------------------------------------------
// The kinds' own fields.

#define OWN_FIELDS(Kind, ...)                                   \
  std::span<const std::string_view> Kind::OwnFields() const {   \
    static constexpr std::string_view kNames[] = {__VA_ARGS__}; \
    return kNames;                                              \
  }

// OWN_FIELDS lists a kind's keys, and a key's place in the list is the index ReadOwn receives.
// List, ReadOwn and WriteOwn must be changed together, or a value would be read into the wrong
// field.
OWN_FIELDS(TextContent, "Text")
void TextContent::WriteOwn(Writer& w) const { WriteString(w, "Text", Text); }
Result<void> TextContent::ReadOwn(size_t, std::string_view raw) { return ReadString(raw, Text); }

OWN_FIELDS(DataContent, "Name", "URI")
void DataContent::WriteOwn(Writer& w) const {
  // A bad media type or bad base64 marks the writer as failed and stops this kind's output.
  // MarshalJSON and Encode then return the error in place of any text.
  if (!IsValidMediaType(MediaType)) return w.set_error(Error("invalid media type: " + MediaType));
  if (!IsValidBase64Data(Data)) return w.set_error(Error("invalid base64 data"));
  WriteString(w, "Name", Name, true);
  WriteString(w, "URI", URI());
}
// The URI is parked in Data for the moment. ReadContent splits it into data and media type once
// all members are read, which makes the order of the keys in the JSON irrelevant.
Result<void> DataContent::ReadOwn(size_t i, std::string_view raw) { return ReadString(raw, i == 0 ? Name : Data); }

OWN_FIELDS(ErrorContent, "Message", "Details", "ErrorCode")
void ErrorContent::WriteOwn(Writer& w) const {
  WriteString(w, "Message", Message);
  WriteString(w, "Details", Details, true);
  WriteString(w, "ErrorCode", ErrorCode, true);
}
Result<void> ErrorContent::ReadOwn(size_t i, std::string_view raw) {
  return ReadString(raw, i == 0 ? Message : i == 1 ? Details : ErrorCode);
}

OWN_FIELDS(FunctionCallContent, "Arguments", "CallID", "Name", "InformationalOnly")
void FunctionCallContent::WriteOwn(Writer& w) const {
  WriteString(w, "Arguments", Arguments);
  WriteString(w, "CallID", CallID);
  WriteString(w, "Name", Name);
  // Written even when false, unlike flags that pass `omitempty`.
  WriteBool(w, "InformationalOnly", InformationalOnly);
}
Result<void> FunctionCallContent::ReadOwn(size_t i, std::string_view raw) {
  switch (i) {
    case 0:
      return ReadString(raw, Arguments);
    case 1:
      return ReadString(raw, CallID);
    case 2:
      return ReadString(raw, Name);
    default:
      return ReadBool(raw, InformationalOnly);
  }
}

OWN_FIELDS(FunctionResultContent, "CallID", "Result")
void FunctionResultContent::WriteOwn(Writer& w) const {
  WriteString(w, "CallID", CallID);
  // No result and a null result look the same in JSON: both leave the key out, and reading null
  // back changes nothing.
  if (Result && !Result->is_null()) {
    w.key("Result");
    w.value(*Result);
  }
}
Result<void> FunctionResultContent::ReadOwn(size_t i, std::string_view raw) {
  if (i == 0) return ReadString(raw, CallID);
  if (IsNull(raw)) return {};
  // Creates the value that ReadAny needs as its target. If the read fails, the result stays
  // present with its default value.
  Result.emplace();
  return ReadAny(raw, *Result);
}

OWN_FIELDS(HostedFileContent, "FileID", "Name", "MediaType", "Scope", "SizeInBytes", "CreatedAt")
void HostedFileContent::WriteOwn(Writer& w) const {
  WriteString(w, "FileID", FileID);
  WriteString(w, "Name", Name, true);
  WriteString(w, "MediaType", MediaType, true);
  WriteString(w, "Scope", Scope, true);
  // The test is on presence, so a known size of 0 is written and differs from an unknown size.
  if (SizeInBytes) {
    w.key("SizeInBytes");
    w.integer(*SizeInBytes);
  }
  if (CreatedAt) {
    w.key("CreatedAt");
    WriteTimestamp(w, CreatedAt);
  }
}
Result<void> HostedFileContent::ReadOwn(size_t i, std::string_view raw) {
  switch (i) {
    case 0:
      return ReadString(raw, FileID);
    case 1:
      return ReadString(raw, Name);
    case 2:
      return ReadString(raw, MediaType);
    case 3:
      return ReadString(raw, Scope);
    case 4:
      return ReadOptInt(raw, SizeInBytes);
    default:
      return ReadTimestamp(raw, CreatedAt);
  }
}

OWN_FIELDS(HostedVectorStoreContent, "VectorStoreID")
void HostedVectorStoreContent::WriteOwn(Writer& w) const { WriteString(w, "VectorStoreID", VectorStoreID); }
Result<void> HostedVectorStoreContent::ReadOwn(size_t, std::string_view raw) { return ReadString(raw, VectorStoreID); }

OWN_FIELDS(ImageGenerationToolCallContent, "CallID")
void ImageGenerationToolCallContent::WriteOwn(Writer& w) const { WriteString(w, "CallID", CallID); }
Result<void> ImageGenerationToolCallContent::ReadOwn(size_t, std::string_view raw) { return ReadString(raw, CallID); }

// Hosted-tool results and code-interpreter records: a call id and a nested content list.
#define CALL_AND_LIST(Kind, ListField, OmitEmpty)                               \
  OWN_FIELDS(Kind, "CallID", #ListField)                                        \
  void Kind::WriteOwn(Writer& w) const {                                        \
    WriteString(w, "CallID", CallID);                                           \
    if (!(OmitEmpty && ListField.empty())) WriteList(w, #ListField, ListField); \
  }                                                                             \
  Result<void> Kind::ReadOwn(size_t i, std::string_view raw) {                  \
    return i == 0 ? ReadString(raw, CallID) : ReadContents(raw, ListField);     \
  }

// CALL_AND_LIST takes the JSON key from the member's name, so renaming the member changes the
// format. The last argument decides on empty lists: false writes null or [], true drops the key.
// Only MCPServerToolResultContent uses true, so an empty list there does not survive a round trip.
CALL_AND_LIST(ImageGenerationToolResultContent, Outputs, false)
CALL_AND_LIST(CodeInterpreterToolCallContent, Inputs, false)
CALL_AND_LIST(CodeInterpreterToolResultContent, Outputs, false)
CALL_AND_LIST(MCPServerToolResultContent, Outputs, true)
CALL_AND_LIST(WebSearchToolResultContent, Outputs, false)

OWN_FIELDS(TextReasoningContent, "ProtectedData", "Text")
void TextReasoningContent::WriteOwn(Writer& w) const {
  WriteString(w, "ProtectedData", ProtectedData, true);
  WriteString(w, "Text", Text);
}
Result<void> TextReasoningContent::ReadOwn(size_t i, std::string_view raw) {
  return ReadString(raw, i == 0 ? ProtectedData : Text);
}

OWN_FIELDS(URIContent, "MediaType", "URI")
void URIContent::WriteOwn(Writer& w) const {
  WriteString(w, "MediaType", MediaType);
  WriteString(w, "URI", URI);
}
Result<void> URIContent::ReadOwn(size_t i, std::string_view raw) { return ReadString(raw, i == 0 ? MediaType : URI); }

OWN_FIELDS(UsageContent, "Details")
void UsageContent::WriteOwn(Writer& w) const {
  w.key("Details");
  // The figures are nested one level down, which keeps their keys apart from the content's own
  // "Type" and header keys.
  WriteUsageValue(w, Details);
}
Result<void> UsageContent::ReadOwn(size_t, std::string_view raw) { return ReadUsageValue(raw, Details); }

OWN_FIELDS(ToolApprovalRequestContent, "RequestID", "ToolCall")
void ToolApprovalRequestContent::WriteOwn(Writer& w) const {
  WriteString(w, "RequestID", RequestID);
  WriteToolCall(w, ToolCall);
}
Result<void> ToolApprovalRequestContent::ReadOwn(size_t i, std::string_view raw) {
  return i == 0 ? ReadString(raw, RequestID) : ReadToolCall(raw, ToolCall);
}

OWN_FIELDS(ToolApprovalResponseContent, "RequestID", "Reason", "Approved", "ToolCall")
void ToolApprovalResponseContent::WriteOwn(Writer& w) const {
  WriteString(w, "RequestID", RequestID);
  WriteString(w, "Reason", Reason, true);
  // A refusal is written out as false, so a reader need not infer it from a missing key.
  WriteBool(w, "Approved", Approved);
  WriteToolCall(w, ToolCall);
}
Result<void> ToolApprovalResponseContent::ReadOwn(size_t i, std::string_view raw) {
  switch (i) {
    case 0:
      return ReadString(raw, RequestID);
    case 1:
      return ReadString(raw, Reason);
    case 2:
      return ReadBool(raw, Approved);
    default:
      return ReadToolCall(raw, ToolCall);
  }
}

// The first key starts with a small letter, unlike the others here. Reading ignores case, but
// writing produces exactly this form.
OWN_FIELDS(AlwaysApproveToolApprovalResponseContent, "innerResponse", "AlwaysApproveTool",
           "AlwaysApproveToolWithArguments")
void AlwaysApproveToolApprovalResponseContent::WriteOwn(Writer& w) const {
  w.key("innerResponse");
  WriteContent(w, InnerResponse);
  WriteBool(w, "AlwaysApproveTool", AlwaysApproveTool, true);
  WriteBool(w, "AlwaysApproveToolWithArguments", AlwaysApproveToolWithArguments, true);
}
Result<void> AlwaysApproveToolApprovalResponseContent::ReadOwn(size_t i, std::string_view raw) {
  switch (i) {
    case 0: {
      if (IsNull(raw)) {
        InnerResponse.reset();
        return {};
      }
      auto inner = std::make_shared<ToolApprovalResponseContent>();
      // The object is read as an approval response without looking at its "Type", which matches no
      // field name and is skipped. InnerResponse is replaced only when the read succeeds.
      if (auto r = ReadContent(*inner, raw); !r) return r;
      InnerResponse = std::move(inner);
      return {};
    }
    case 1:
      return ReadBool(raw, AlwaysApproveTool);
    default:
      return ReadBool(raw, AlwaysApproveToolWithArguments);
  }
}

OWN_FIELDS(MCPServerToolCallContent, "Arguments", "CallID", "Name", "ServerName")
void MCPServerToolCallContent::WriteOwn(Writer& w) const {
  WriteString(w, "Arguments", Arguments);
  WriteString(w, "CallID", CallID);
  WriteString(w, "Name", Name);
  WriteString(w, "ServerName", ServerName, true);
}
Result<void> MCPServerToolCallContent::ReadOwn(size_t i, std::string_view raw) {
  return ReadString(raw, i == 0 ? Arguments : i == 1 ? CallID : i == 2 ? Name : ServerName);
}

OWN_FIELDS(WebSearchToolCallContent, "CallID", "Queries")
void WebSearchToolCallContent::WriteOwn(Writer& w) const {
  WriteString(w, "CallID", CallID);
  w.key("Queries");
  // Keeps a list that was not given (null) apart from one given without entries ([]), in line with
  // content lists.
  if (!Queries.present()) return w.null();
  w.begin_array();
  for (const auto& q : Queries) w.string(q);
  w.end_array();
}
Result<void> WebSearchToolCallContent::ReadOwn(size_t i, std::string_view raw) {
  return i == 0 ? ReadString(raw, CallID) : ReadStrings(raw, Queries);
}

// A raw content has no keys of its own: WriteContent deals with it before it would call WriteOwn,
// and ReadRaw fills it without ReadOwn. These three only satisfy the base class.
std::span<const std::string_view> RawContent::OwnFields() const { return {}; }
void RawContent::WriteOwn(Writer&) const {}
Result<void> RawContent::ReadOwn(size_t, std::string_view) { return {}; }

#undef CALL_AND_LIST
#undef OWN_FIELDS

// ---------------------------------------------------------------------------------------
// Messages and usage.

namespace {

// The order is tied to the switch in ReadMessageValue; "CreatedAt", the last name, is its default
// branch.
constexpr std::string_view kMessageFields[] = {"AdditionalProperties", "Contents", "Role",     "ID",
                                               "AuthorName",           "Source",   "CreatedAt"};
constexpr std::string_view kSourceFields[] = {"ID", "Type"};

Result<void> ReadMessageValue(std::string_view raw, Message& m) {
  return ReadObject(raw, kMessageFields, [&](size_t i, std::string_view v) -> Result<void> {
    switch (i) {
      case 0:
        return ReadProperties(v, m.AdditionalProperties);
      case 1:
        return ReadContents(v, m.Contents);
      case 2:
        return ReadString(v, m.Role);
      case 3:
        return ReadString(v, m.ID);
      case 4:
        return ReadString(v, m.AuthorName);
      case 5:
        // The nested object is read straight into the message's own Source, so a key it lacks
        // leaves that part as it was.
        return ReadObject(v, kSourceFields, [&](size_t j, std::string_view s) {
          return ReadString(s, j == 0 ? m.Source.ID : m.Source.Type);
        });
      default:
        return ReadTimestamp(v, m.CreatedAt);
    }
  });
}

// Runs a writer function and turns an error noted along the way into a failed result, so partial
// JSON is not handed out.
template <class F>
Result<std::string> Encode(F write) {
  Writer w;
  write(w);
  if (w.error()) return fail(*w.error());
  return w.take();
}

Result<void> CheckSyntax(std::string_view text) {
  if (jsonx::Valid(text)) return {};
  // The full parse runs only after the check has failed, to get a precise error. The general text
  // is used if the parser accepts what Valid refused.
  auto v = corvanta::json::parse(text);
  return fail(v ? Error("invalid JSON") : v.error());
}

// Reads a whole document with `read` after checking its syntax once.
template <class T, class Read>
Result<T> Decode(std::string_view text, Read read) {
  if (auto r = CheckSyntax(text); !r) return fail(r.error());
  // Reads into a fresh value, so a failure part way through is discarded with it and the caller
  // gets either a complete result or an error.
  T out{};
  if (auto r = read(text, out); !r) return fail(r.error());
  return out;
}

}  // namespace

// Contents, Role and ID are written even when empty, the other keys only when they hold something.
// A message has no "Type" of its own; the one inside "Source" belongs to the source.
void WriteMessage(Writer& w, const MessagePtr& m) {
  if (!m) return w.null();
  w.begin_object();
  if (m->AdditionalProperties) {
    w.key("AdditionalProperties");
    WriteProperties(w, *m->AdditionalProperties);
  }
  WriteList(w, "Contents", m->Contents);
  WriteString(w, "Role", m->Role);
  WriteString(w, "ID", m->ID);
  WriteString(w, "AuthorName", m->AuthorName, true);
  // The object is opened when at least one part is set, so "Source" does not appear as {}. With
  // only an ID set it is {"ID": ...}.
  if (!m->Source.ID.empty() || !m->Source.Type.empty()) {
    w.key("Source");
    w.begin_object();
    WriteString(w, "ID", m->Source.ID, true);
    WriteString(w, "Type", m->Source.Type, true);
    w.end_object();
  }
  if (m->CreatedAt) {
    w.key("CreatedAt");
    WriteTimestamp(w, m->CreatedAt);
  }
  w.end_object();
}

// Writes an array in every case, [] when there are no messages, since this list has no "not
// present" state as contents do.
void WriteMessages(Writer& w, const Messages& ms) {
  w.begin_array();
  for (const auto& m : ms) WriteMessage(w, m);
  w.end_array();
}

Result<void> ReadMessages(std::string_view raw, Messages& out) {
  auto items = jsonx::ArrayElements(raw);
  if (!items) return fail(items.error());
  // The old messages are dropped only once the text proved to be an array. An error in a later
  // item leaves the ones read so far in `out`.
  out.clear();
  out.reserve(items->size());
  for (auto item : *items) {
    if (IsNull(item)) {
      // Null items keep their place as empty pointers, and WriteMessage writes them as null again,
      // so positions are preserved. Code that walks the list has to allow for them.
      out.push_back(nullptr);
      continue;
    }
    auto m = std::make_shared<Message>();
    if (auto r = ReadMessageValue(item, *m); !r) return r;
    out.push_back(std::move(m));
  }
  return {};
}

Result<std::string> MarshalMessage(const Message& m) {
  // WriteMessage wants a shared pointer, so the message is wrapped in one whose deleter does
  // nothing, and ownership stays with the caller. The const cast is harmless as the writer only
  // reads, and the pointer does not outlive this call.
  MessagePtr self(const_cast<Message*>(&m), [](Message*) {});
  return Encode([&](Writer& w) { WriteMessage(w, self); });
}

Result<MessagePtr> UnmarshalMessage(std::string_view text) {
  return Decode<MessagePtr>(text, [](std::string_view t, MessagePtr& m) {
    // Decode starts with an empty pointer, so the message has to be created before its fields can
    // be read.
    m = std::make_shared<Message>();
    return ReadMessageValue(t, *m);
  });
}

Result<std::string> MarshalMessages(const Messages& ms) {
  return Encode([&](Writer& w) { WriteMessages(w, ms); });
}

Result<Messages> UnmarshalMessages(std::string_view text) { return Decode<Messages>(text, ReadMessages); }

Result<std::string> MarshalContents(const Contents& cs) {
  return Encode([&](Writer& w) { WriteContents(w, cs); });
}

// The syntax is checked once for the whole text, while the depth limit is enforced later, as
// ReadContents meets each nested list.
Result<Contents> UnmarshalContents(std::string_view text) { return Decode<Contents>(text, ReadContents); }

Result<std::string> MarshalUsage(const UsageDetails& u) {
  return Encode([&](Writer& w) { WriteUsageValue(w, u); });
}

// Keys missing from the text keep the initial values of the fresh object that Decode creates.
Result<UsageDetails> UnmarshalUsage(std::string_view text) { return Decode<UsageDetails>(text, ReadUsageValue); }

}  // namespace agent::message
