/*
 * Checks message contents end to end: how fragments are folded together, how contents and messages
 * are read from and written to JSON, how data URIs and media types are parsed, how data is saved
 * to a folder and how messages are filtered by source. Small builders make the contents, and
 * Describe turns a folded list into one string, so a table row can state a whole expected list.
 * The JSON tests compare exact text, which makes key order, escapes and the difference between
 * null and an empty list part of the contract. The tests share no state, and those that save files
 * use a temporary folder of their own.
 */
#include "agent/message/message.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/message/datauri.h"
#include "agent/message/messagefilter/messagefilter.h"
#include "base/base64.h"
#include "base/testing/testing.h"

namespace agent::message {
namespace {

std::shared_ptr<TextContent> T(std::string s) {
  auto t = std::make_shared<TextContent>();
  t->Text = std::move(s);
  return t;
}
std::shared_ptr<TextReasoningContent> R(std::string s, std::string pd = "") {
  auto r = std::make_shared<TextReasoningContent>();
  r->Text = std::move(s);
  r->ProtectedData = std::move(pd);
  return r;
}
// Takes raw bytes and encodes them, because Data holds base64 text: the four bytes "\x89PNG" are
// stored as "iVBORw==".
std::shared_ptr<DataContent> D(std::string bytes, std::string media, std::string name = "") {
  auto d = std::make_shared<DataContent>();
  d->Data = corvanta::base64_encode(bytes);
  d->MediaType = std::move(media);
  d->Name = std::move(name);
  return d;
}

// A short text per content, to compare coalesced lists.
std::string Describe(const Contents& cs) {
  std::string out;
  for (const auto& c : cs) {
    if (!out.empty()) out += "|";
    // A cast of a null pointer gives null, so an empty slot falls through every branch and prints
    // "?". That makes a slot which Coalesce failed to remove show up in the comparison.
    if (auto* t = dynamic_cast<TextContent*>(c.get()))
      out += "T:" + t->Text;
    else if (auto* r = dynamic_cast<TextReasoningContent*>(c.get()))
      out += "R:" + r->Text + "/" + r->ProtectedData;
    else if (auto* d = dynamic_cast<DataContent*>(c.get()))
      out += "D:" + d->Bytes().value_or("?");
    else if (auto* i = dynamic_cast<ImageGenerationToolResultContent*>(c.get()))
      out += "I:" + i->CallID;
    else if (auto* w = dynamic_cast<WebSearchToolCallContent*>(c.get())) {
      out += "W:" + w->CallID;
      // Each query brings its own comma, so a call without queries prints as just "W:b".
      for (auto& q : w->Queries) out += "," + q;
    } else
      out += "?";
  }
  return out;
}

TEST(AgentMessage, CoalesceFoldsFragmentsByKind) {
  // The annotation is what keeps this text apart: neither the text before it nor the one after it
  // may be joined to it, as a joined text would blur what the annotation refers to.
  auto annotated = T("X");
  annotated->Header().Annotations.push_back(std::make_shared<CitationAnnotation>());
  // Results are matched by CallID, not by being neighbours: of a, T, a, b the two a results become
  // one, which stands before T.
  auto img = [](std::string id) {
    auto i = std::make_shared<ImageGenerationToolResultContent>();
    i->CallID = std::move(id);
    return i;
  };
  // Calls with one ID are also matched across other items: q1 from the first "a" and q2, q3 from
  // the second end up in one call, ahead of "b".
  auto web = [](std::string id, std::vector<std::string> q) {
    auto w = std::make_shared<WebSearchToolCallContent>();
    w->CallID = std::move(id);
    w->Queries = std::move(q);
    return w;
  };
  struct Case {
    const char* name;
    Contents in;
    // The Describe text after folding. Reasoning prints as text, a slash and the protected data,
    // so P1, P2 with X, P3 gives "R:P1P2/X|R:P3/": the fragment with protected data still joins
    // the run but closes it.
    std::string want;
  } cases[] = {
      {"texts then reasoning", {T("A"), T("B"), R("R"), T("C")}, "T:AB|R:R/|T:C"},
      {"annotated text stays apart", {T("A"), annotated, T("B")}, "T:A|T:X|T:B"},
      {"protected data ends a reasoning run", {R("P1"), R("P2", "X"), R("P3")}, "R:P1P2/X|R:P3/"},
      {"text data of one name merges", {D("ab", "text/plain"), D("cd", "text/plain")}, "D:abcd"},
      {"image data stays apart", {D("a", "image/png"), D("b", "image/png")}, "D:a|D:b"},
      {"names differ", {D("a", "text/plain", "x"), D("b", "text/plain", "y")}, "D:a|D:b"},
      {"last image result wins at the first place", {img("a"), T("T"), img("a"), img("b")}, "I:a|T:T|I:b"},
      {"web queries gather", {web("a", {"q1"}), web("b", {}), web("a", {"q2", "q3"})}, "W:a,q1,q2,q3|W:b"},
      {"empty slots go", {nullptr, T("A"), nullptr, R("B")}, "T:A|R:B/"},
  };
  for (auto& c : cases) {
    // Coalesce rewrites the list it is given, so it gets a copy of the row's list.
    Contents cs = c.in;
    Coalesce(cs);
    EXPECT_EQ(Describe(cs), c.want) << c.name;
  }
}

TEST(AgentMessage, CoalesceKeepsFirstPropertiesAndLeavesFragmentsAlone) {
  auto a = T("A");
  a->Header().AdditionalProperties = Properties{{"k", corvanta::json::Value("1")}};
  auto b = T("B");
  b->Header().AdditionalProperties = Properties{{"other", corvanta::json::Value("2")}};
  // The list shares a and b with the test, which lets the last check look at a fragment after the
  // merge.
  Contents cs{a, b};
  Coalesce(cs);
  ASSERT_EQ(cs.size(), 1u);
  // Only the first fragment's properties survive. A union of both maps would have two entries, and
  // taking the last fragment's map would lose "k".
  EXPECT_EQ(cs[0]->Header().AdditionalProperties->size(), 1u);
  EXPECT_TRUE(cs[0]->Header().AdditionalProperties->contains("k"));
  EXPECT_EQ(a->Text, "A");  // the fragment itself is unchanged
}

TEST(AgentMessage, CoalesceCodeInterpreterInputs) {
  auto call = std::make_shared<CodeInterpreterToolCallContent>();
  call->CallID = "c";
  call->Inputs = {T("x"), T("y")};
  Contents cs{call};
  Coalesce(cs);
  ASSERT_EQ(cs.size(), 1u);
  // A lone call stays the same object and its own Inputs are folded in place, which is why the
  // result can be read through call.
  EXPECT_EQ(cs[0].get(), call.get());
  EXPECT_EQ(Describe(call->Inputs), "T:xy");

  auto c1 = std::make_shared<CodeInterpreterToolCallContent>();
  c1->CallID = "c";
  c1->Inputs = {T("a")};
  auto c2 = std::make_shared<CodeInterpreterToolCallContent>();
  c2->CallID = "c";
  c2->Inputs = {T("b")};
  Contents two{c1, c2};
  // Two calls with one ID become one call, and the joined inputs are folded as well: {a} and {b}
  // give the single text "ab", not two items.
  Coalesce(two);
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(Describe(static_cast<CodeInterpreterToolCallContent&>(*two[0]).Inputs), "T:ab");
}

TEST(AgentMessage, TextUsageSourceAndClone) {
  // Reasoning is left out of the joined text, and nothing is put between the parts.
  EXPECT_EQ(Text({T("A"), R("X"), T("B")}), "AB");
  EXPECT_EQ(Text({}), "");

  auto u1 = std::make_shared<UsageContent>();
  u1->Details.InputTokenCount = 10;
  u1->Details.OutputTokenCount = 5;
  u1->Details.AdditionalCounts = std::map<std::string, int64_t>{{"a", 1}};
  auto u2 = std::make_shared<UsageContent>();
  u2->Details.InputTokenCount = 3;
  u2->Details.AdditionalCounts = std::map<std::string, int64_t>{{"a", 2}, {"b", 4}};
  // Contents that hold no usage are skipped. Counts are added field by field and key by key: 10 +
  // 3 = 13 input tokens, a = 1 + 2 = 3, and b = 4 although only u2 has it.
  auto sum = Usage({u1, T("x"), u2});
  EXPECT_EQ(sum.InputTokenCount, 13);
  EXPECT_EQ(sum.OutputTokenCount, 5);
  EXPECT_EQ(*sum.AdditionalCounts, (std::map<std::string, int64_t>{{"a", 3}, {"b", 4}}));
  // Without any counts to add, the map stays absent instead of becoming an empty one.
  EXPECT_FALSE(Usage({T("x")}).AdditionalCounts.has_value());

  // An empty type reads as "External", and the colon appears only when there is an ID.
  EXPECT_EQ((Source{"", ""}).String(), "External");
  EXPECT_EQ((Source{"id", ""}).String(), "External:id");
  EXPECT_EQ((Source{"id", "history-provider"}).String(), "history-provider:id");

  auto m = NewText(RoleUser, "hi");
  // The message already has this empty source, so the same object comes back and no clone is made.
  EXPECT_EQ(WithSource(m, "", "").get(), m.get());
  auto tagged = WithSource(m, "s", SourceTypeHistoryProvider);
  EXPECT_NE(tagged.get(), m.get());
  EXPECT_TRUE(m->Source.Type.empty());
  // Writing through the clone is visible in m, because only the message is cloned and both lists
  // point to the same text object.
  static_cast<TextContent&>(*tagged->Contents[0]).Text = "changed";
  EXPECT_EQ(m->String(), "changed");  // contents are shared by clones
}

TEST(AgentMessage, ExternalOnlyKeepsCallersMessages) {
  Messages ms{NewText(RoleUser, "1"), NewText(RoleUser, "2"), NewText(RoleUser, "3"), NewText(RoleUser, "4")};
  ms[1]->Source.Type = SourceTypeHistoryProvider;
  ms[2]->Source.Type = SourceTypeMiddleware;
  // The list is passed by value, so ms itself keeps its four messages.
  auto out = messagefilter::ExternalOnly(corvanta::Context(), ms);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0]->String(), "1");
  EXPECT_EQ((*out)[1]->String(), "4");
}

TEST(AgentMessage, ApprovalAnswersShareTheCall) {
  ToolApprovalRequestContent req;
  req.RequestID = "r";
  req.ToolCall = std::make_shared<FunctionCallContent>();
  req.Header().AdditionalProperties = Properties{{"k", corvanta::json::Value(true)}};
  req.Header().Annotations.push_back(std::make_shared<CitationAnnotation>());
  auto always = req.AlwaysApproveToolResponse();
  EXPECT_TRUE(always->AlwaysApproveTool);
  EXPECT_TRUE(always->InnerResponse->Approved);
  EXPECT_EQ(always->InnerResponse->Reason, "");
  // Compares addresses: the answer must refer to the very call that was asked about, not to an
  // equal copy.
  EXPECT_EQ(always->InnerResponse->ToolCall.get(), req.ToolCall.get());
  EXPECT_TRUE(always->Header().AdditionalProperties.has_value());
  // The additional properties travel from the request to the answer, but its annotations do not.
  EXPECT_TRUE(always->Header().Annotations.empty());
}

TEST(AgentMessage, UnknownKindsAreKeptByteForByte) {
  // The escaped letter, the escaped slash and the number 1.50 would all be likely to change if the
  // object were parsed and written anew, so they show that the original text is kept.
  const std::string unknown = R"({"Type":"hologram","Depth":3,"Name":"caf\u00e9 \/ x","N":1.50})";
  // Keys match without regard to case: "type" and "TEXT" are read as Type and Text.
  auto cs = UnmarshalContents(R"([{"type":"text","TEXT":"a<b"},)" + unknown + R"(,null])");
  ASSERT_TRUE(cs) << cs.error().message();
  ASSERT_EQ(cs->size(), 3u);
  EXPECT_EQ(static_cast<TextContent&>(*(*cs)[0]).Text, "a<b");
  ASSERT_NE(dynamic_cast<RawContent*>((*cs)[1].get()), nullptr);
  EXPECT_EQ(RawText(*(*cs)[1]), unknown);
  // A null item becomes a content whose raw text is "null", so it keeps its place and is written
  // back as null.
  EXPECT_EQ(RawText(*(*cs)[2]), "null");
  auto out = MarshalContents(*cs);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"([{"Text":"a\u003cb","Type":"text"},)" + unknown + ",null]");

  // This is valid JSON, but a list item must be an object or null.
  EXPECT_FALSE(UnmarshalContents(R"([{"Type":"text"},3])"));
  // One syntax error each: an open array, a trailing comma, an unknown escape, a leading zero, a
  // fraction without digits, a cut literal, text after the end and a missing colon.
  for (const char* malformed :
       {"[", R"([{"Type":"text",}])", R"(["a\q"])", "[01]", "[1.]", "[tru]", "[] x", R"([{"a" 1}])"})
    EXPECT_FALSE(UnmarshalContents(malformed)) << malformed;
  // White space is accepted between all tokens, so the failure comes from the second item, and the
  // message quotes the number as it was spelled.
  EXPECT_EQ(UnmarshalContents(R"( [ {"Type" : "text" , "Text" : "\u00e9\n"} , -1.5e+3 ] )").error().message(),
            "json: expected an object, found the number -1.5e+3");
}

TEST(AgentMessage, ContentObjectsFollowTheirForms) {
  auto data = D("\x89PNG", "image/png");
  auto text = data->MarshalJSON();
  ASSERT_TRUE(text);
  // Media type and bytes are not written as fields of their own. They are packed into the URI, and
  // reading has to take them out of it again.
  EXPECT_EQ(*text, R"({"URI":"data:image/png;base64,iVBORw==","Type":"data"})");
  auto back = UnmarshalContents("[" + *text + "]");
  ASSERT_TRUE(back);
  auto& d = static_cast<DataContent&>(*(*back)[0]);
  EXPECT_EQ(d.MediaType, "image/png");
  EXPECT_EQ(d.Data, data->Data);
  // The media type is checked when writing, so an empty one gives an error instead of a URI
  // without a type.
  EXPECT_EQ(D("x", "")->MarshalJSON().error().message(), "invalid media type: ");
  EXPECT_EQ(UnmarshalContents(R"([{"Type":"data"}])").error().message(), "uri cannot be empty");

  auto result = std::make_shared<FunctionResultContent>();
  result->CallID = "c";
  // The error is set but has no part in the expected JSON, which carries just the call ID, the
  // result and the type.
  result->Error = corvanta::Error("boom");
  result->Result = corvanta::json::Value(3);
  EXPECT_EQ(*result->MarshalJSON(), R"({"CallID":"c","Result":3,"Type":"functionResult"})");

  // functionResult is a known content kind, but it is not a tool call, so it is refused in this
  // position.
  auto bad = UnmarshalContents(R"([{"Type":"toolApprovalResponse","ToolCall":{"Type":"functionResult"}}])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported tool call content type: functionResult");
  // An explicit null is accepted where a wrong kind is not, and leaves the pointer null.
  auto none = UnmarshalContents(R"([{"Type":"toolApprovalResponse","ToolCall":null}])");
  ASSERT_TRUE(none);
  EXPECT_EQ(static_cast<ToolApprovalResponseContent&>(*(*none)[0]).ToolCall, nullptr);

  auto cite = std::make_shared<CitationAnnotation>();
  cite->Title = "t";
  auto span = std::make_shared<TextSpanAnnotatedRegion>();
  // A start of 0 must still be written, so zero cannot be used to mean "not set".
  span->StartIndex = 0;
  cite->AnnotatedRegions.push_back(span);
  auto t = T("x");
  t->Header().Annotations.push_back(cite);
  EXPECT_EQ(
      *t->MarshalJSON(),
      R"({"Annotations":[{"AnnotatedRegions":[{"StartIndex":0,"Type":"textSpan"}],"Title":"t","Type":"citation"}],"Text":"x","Type":"text"})");

  // Even a kind that is kept as raw text gets its annotations parsed into the header.
  auto raw = UnmarshalContents(R"([{"Type":"zzz","Annotations":[{"Type":"citation","Title":"q"}]}])");
  ASSERT_TRUE(raw);
  ASSERT_EQ((*raw)[0]->Header().Annotations.size(), 1u);
  EXPECT_EQ(static_cast<CitationAnnotation&>(*(*raw)[0]->Header().Annotations[0]).Title, "q");
}

// A list that is not there is written as null and a list with no items as [].
TEST(AgentMessage, AnAbsentListIsNullAndAnEmptyOneStaysEmpty) {
  // A new message has an absent list, which differs from Contents::Empty() although both hold no
  // items.
  auto message = New(RoleUser);
  EXPECT_EQ(*MarshalMessage(*message), R"({"Contents":null,"Role":"user","ID":""})");
  message->Contents = Contents::Empty();
  EXPECT_EQ(*MarshalMessage(*message), R"({"Contents":[],"Role":"user","ID":""})");

  // The kinds differ on purpose in these rows: null Outputs of a web search result come back as
  // [], null Queries stay null, a missing list of a code interpreter result is written as null,
  // and an empty list of an MCP result loses its key.
  struct Case {
    const char* text;
    const char* written;  // empty: as read
  } cases[] = {
      // A content list read from null is an empty list.
      {R"([{"CallID":"c","Outputs":null,"Type":"webSearchToolResult"}])",
       R"([{"CallID":"c","Outputs":[],"Type":"webSearchToolResult"}])"},
      {R"([{"CallID":"c","Outputs":[],"Type":"webSearchToolResult"}])", ""},
      {R"([{"CallID":"c","Type":"codeInterpreterToolResult"}])",
       R"([{"CallID":"c","Outputs":null,"Type":"codeInterpreterToolResult"}])"},
      {R"([{"CallID":"c","Inputs":[],"Type":"codeInterpreterToolCall"}])", ""},
      {R"([{"CallID":"c","Queries":null,"Type":"webSearchToolCall"}])", ""},
      {R"([{"CallID":"c","Queries":[],"Type":"webSearchToolCall"}])", ""},
      {R"([{"CallID":"c","Outputs":[],"Type":"mcpServerToolResult"}])",
       R"([{"CallID":"c","Type":"mcpServerToolResult"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = UnmarshalContents(c.text);
    ASSERT_TRUE(read) << read.error().message();
    // An empty written string has a zero as its first character, which selects the input text as
    // the expected output.
    EXPECT_EQ(*MarshalContents(*read), *c.written ? c.written : c.text);
  }
  // A message's null list reads as an empty list.
  auto back = UnmarshalMessage(R"({"Contents":null,"Role":"user"})");
  ASSERT_TRUE(back);
  // Reading does not restore the absent state: null comes in and [] goes out, unlike for a message
  // made by New.
  EXPECT_EQ(*MarshalMessage(**back), R"({"Contents":[],"Role":"user","ID":""})");
}

TEST(AgentMessage, DeeplyNestedContentListsAreRefused) {
  std::string text;
  // Each round opens one more content list inside the last. The closing loop matches it, so the
  // text is well formed and only its depth can be the reason for the refusal.
  for (int i = 0; i < 5000; ++i) text += R"([{"Type":"webSearchToolResult","Outputs":)";
  text += "null";
  for (int i = 0; i < 5000; ++i) text += "}]";
  auto r = UnmarshalContents(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "content lists nested too deeply");
  std::string ok = R"([{"Type":"webSearchToolResult","Outputs":[{"Type":"text","Text":"x"}]}])";
  EXPECT_TRUE(UnmarshalContents(ok));
}

TEST(AgentMessage, MessageRoundTrip) {
  auto m = NewText(RoleUser, "hi");
  // The unset source, author and time are left out, while ID is written even when empty.
  EXPECT_EQ(*MarshalMessage(*m), R"({"Contents":[{"Text":"hi","Type":"text"}],"Role":"user","ID":""})");
  m->Source = Source{"", "middleware"};
  m->AuthorName = "bob";
  m->CreatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto text = MarshalMessage(*m);
  ASSERT_TRUE(text);
  auto back = UnmarshalMessage(*text);
  ASSERT_TRUE(back);
  // Writing the message again and comparing the texts covers all written fields at once.
  EXPECT_EQ(*MarshalMessage(**back), *text);
  // Checked by itself, since a field that the writer dropped would still let the two texts agree.
  EXPECT_EQ((*back)->Source.Type, "middleware");
}

TEST(AgentMessage, DataURIs) {
  // With no media type given, the default type applies, and %20 is decoded to a space.
  auto plain = DecodeDataURI("data:,A%20B");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->bytes, "A B");
  EXPECT_EQ(plain->media_type, "text/plain;charset=US-ASCII");
  // The scheme and the base64 marker are matched in any case. MediaType keeps the spelling of the
  // URI, but the top-level type is lowercased.
  auto upper = NewDataContentFromURI("DATA:Image/PNG;BASE64,AAAA", "");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->MediaType, "Image/PNG");
  EXPECT_EQ(upper->TopLevelMediaType(), "image");
  // Parameters before the base64 marker belong to the media type; the marker itself does not.
  EXPECT_EQ(detail::ParseDataURI("data:text/plain;charset=utf-8;base64,AAAA")->MediaType, "text/plain;charset=utf-8");
  EXPECT_EQ(detail::ParseDataURI("data:;base64,AAAA")->MediaType, "text/plain;charset=US-ASCII");
  // Three ways to be invalid: a length that is not a multiple of four, a space inside the data,
  // and padding before the end.
  for (const char* bad : {"data:;base64,AAA", "data:;base64,AA A", "data:;base64,A=AA"})
    EXPECT_EQ(detail::ParseDataURI(bad).error().message(),
              "invalid data URI format: the data URI is base64-encoded, but the data is not a valid base64 string")
        << bad;
  EXPECT_TRUE(DecodeDataURI("data:image/png,%zz")
                  .error()
                  .message()
                  .starts_with("invalid data URI format: failed to decode percent-encoded data: "));
  // DecodeDataURI refuses this URI, but here the undecodable text is itself taken as the bytes, so
  // "%zz" is what gets encoded.
  EXPECT_EQ(NewDataContentFromURI("data:image/png,%zz", "")->Data, corvanta::base64_encode("%zz"));
  // A media type passed by the caller wins over the one in the URI.
  EXPECT_EQ(NewDataContentFromURI("data:image/png;base64,AAAA", "application/pdf")->MediaType, "application/pdf");
  EXPECT_EQ(NewDataContentFromURI("data:image/png;base64,AAAA", "a b c").error().message(),
            "invalid media type: a b c");

  // The type is guessed from the extension of the path, ignoring case and the query, with
  // application/octet-stream when there is none.
  EXPECT_EQ((*NewURIContent("https://x.test/pics/cat.PNG?size=2", ""))->MediaType, "image/png");
  EXPECT_EQ((*NewURIContent("https://x.test/download", ""))->MediaType, "application/octet-stream");
  EXPECT_EQ(NewURIContent("/relative/a.png", "").error().message(), "invalid uri: uri must be absolute");
  EXPECT_EQ(NewURIContent("https:///a.png", "").error().message(), "invalid uri: host is required for https uri");
  // A trailing semicolon is tolerated, but spaces around the slash are not.
  EXPECT_TRUE(IsValidMediaType("foo/bar; a=1;"));
  EXPECT_FALSE(IsValidMediaType("image / png"));
}

TEST(AgentMessage, SaveToFileStaysInTheFolder) {
  corvanta::testkit::TempDir dir;
  // Only the last part of the name may be used, so the steps to the parent folders must not lead
  // out of dir.
  auto d = D("hello", "text/plain", "../../evil.txt");
  auto path = d->SaveToFile(dir.str());
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, dir.str() + "/evil.txt");
  EXPECT_EQ(corvanta::testkit::read_file(*path), "hello");
  EXPECT_FALSE(d->SaveToFile(dir.str()));  // never over an existing file
  // Without a name, one is made up and its extension follows from the media type.
  auto png = D("x", "image/png");
  auto p2 = png->SaveToFile(dir.str());
  ASSERT_TRUE(p2);
  EXPECT_TRUE(p2->ends_with(".png"));
}

TEST(AgentMessage, SaveToFileNamesAnUnnamedContentWithRandomDecimalDigits) {
  corvanta::testkit::TempDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto path = D("x", "image/png")->SaveToFile(dir.str());
    ASSERT_TRUE(path) << path.error().message();
    // Cuts off the folder and the one slash after it, leaving the bare file name.
    std::string name = path->substr(dir.str().size() + 1);
    ASSERT_TRUE(name.ends_with(".png")) << name;
    std::string stem = name.substr(0, name.size() - 4);
    EXPECT_TRUE(!stem.empty() && stem.size() <= 10 && stem.find_first_not_of("0123456789") == std::string::npos)
        << name;
    EXPECT_EQ(corvanta::testkit::read_file(*path), "x");
    names.insert(name);
  }
  // The set drops duplicates, so three entries mean three different names.
  EXPECT_EQ(names.size(), 3u);
}

}  // namespace
}  // namespace agent::message
