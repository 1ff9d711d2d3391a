/*
 * Exercises response formats end to end: schemas are inferred from small record types or written
 * by hand, turned into formats, and fed JSON text or values. The records state their JSON shape in
 * json_fields, and the choice of omitempty or null_when_empty there decides what the inferred
 * schema requires and accepts, so many expected outcomes hang on it. Failures are told apart by
 * the start of the message, because each stage puts its own words in front.
 */
#include "agent/format/jsonformat/jsonformat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace agent::format::jsonformat {
namespace {

// Only node_id lacks omitempty, so the inferred schema requires it while count and mode may be
// absent.
struct Args {
  std::string NodeID;
  int64_t Count = 0;
  std::string Mode;
};
inline auto json_fields(const Args*) {
  return corvanta::json::fields(corvanta::json::field(&Args::NodeID, "node_id").desc("节点 id"),
                                corvanta::json::field(&Args::Count, "count").omitempty(),
                                corvanta::json::field(&Args::Mode, "mode").omitempty());
}

// Its one property may be absent, so "{}" is valid for it, yet Normalize refuses the type for that
// same reason.
struct Optional {
  std::string Note;
};
inline auto json_fields(const Optional*) {
  return corvanta::json::fields(corvanta::json::field(&Optional::Note, "note").omitempty());
}

// Both members are written as null when empty. The inferred schema lets the list be null but not
// the map, which NormalizeResults relies on.
struct WithMap {
  std::map<std::string, int> Tags;
  std::vector<std::string> Items;
};
inline auto json_fields(const WithMap*) {
  return corvanta::json::fields(corvanta::json::field(&WithMap::Tags, "tags").null_when_empty(),
                                corvanta::json::field(&WithMap::Items, "items").null_when_empty());
}

// Dereferences the parse result unchecked, so the text must be valid JSON.
Value Parse(std::string_view t) { return *corvanta::json::parse(t); }

bool StartsWith(const corvanta::Error& e, std::string_view prefix) { return e.message().starts_with(prefix); }

// Both results are dereferenced unchecked: `rf` must hold a value and its schema must be one
// FromResponseFormat accepts.
FormatPtr FormatOf(const Result<ResponseFormat>& rf) { return *FromResponseFormat(*rf); }

TEST(JSONFormat, ForTypeNamesAndEmptyFormat) {
  // TypeOf strips the shared_ptr before it takes the name and infers the schema, hence the name
  // "Args".
  auto rf = ForType<std::shared_ptr<Args>>();
  ASSERT_TRUE(rf) << rf.error().message();
  EXPECT_EQ(rf->Kind, "json");
  EXPECT_EQ(rf->Name, "Args");
  EXPECT_TRUE(rf->Strict);
  // Pointer levels add no null at the top.
  EXPECT_EQ(rf->Schema, ForType<Args>()->Schema);

  // No type gives the schema that accepts no value, so even "{}" fails, at validation rather than
  // at parsing.
  auto empty = ForType(std::nullopt);
  EXPECT_EQ(empty->Name, "empty");
  Args a;
  auto r = FormatOf(empty)->Unmarshal("{}", &a);
  ASSERT_FALSE(r);
  EXPECT_TRUE(StartsWith(r.error(), "validation error: ")) << r.error().message();
}

TEST(JSONFormat, UnmarshalArguments) {
  // One format serves all the cases. 3.0 counts as an integer and decodes to 3, while 3.5 does
  // not; two spaces are not an empty text, so they reach the parser and fail there.
  auto f = FormatOf(ForType<Args>());
  struct Case {
    std::string text;
    std::string prefix;  // empty: succeeds
  } cases[] = {
      {R"({"node_id":"n1","count":3.0})", ""},
      {"", "validation error: "},  // read as {}, and node_id is required
      {"  ", "unmarshaling arguments: "},
      {R"({"node_id":"n1","other":1})", "validation error: "},
      {R"({"node_id":7})", "validation error: "},
      {R"({"node_id":"n1","count":3.5})", "validation error: "},
      {R"({"node_id":"n1","count":"3"})", "validation error: "},
  };
  for (const auto& c : cases) {
    Args a;
    // A marker that must survive a failing case: defaults and validation come before typed
    // decoding, so a refused text leaves the target alone.
    a.Mode = "untouched";
    auto r = f->Unmarshal(c.text, &a);
    if (c.prefix.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(a.NodeID, "n1");
      EXPECT_EQ(a.Count, 3);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(StartsWith(r.error(), c.prefix)) << c.text << ": " << r.error().message();
      EXPECT_EQ(a.Mode, "untouched");
    }
  }
  // The empty text becomes "{}", which is valid here, and decoding an object without "note" leaves
  // the member as it was.
  Optional o{"kept"};
  ASSERT_TRUE(FormatOf(ForType<Optional>())->Unmarshal("", &o));
  EXPECT_EQ(o.Note, "kept");

  // Numbers pass through double precision.
  std::map<std::string, double> big;
  auto any = New("any", Value::object({{"type", "object"}}));
  // 9007199254740993 is 2^53 + 1, halfway between two doubles; rounding to even gives
  // 9007199254740992.
  ASSERT_TRUE(any->Unmarshal(R"({"n":9007199254740993})", &big));
  EXPECT_EQ(big["n"], 9007199254740992.0);
}

TEST(JSONFormat, DefaultsFromHandWrittenSchemas) {
  ResponseFormat rf;
  // The kind given here is "text", yet the format made from it reports "json" and Strict true; the
  // description is carried over.
  rf.Kind = "text";
  rf.Name = "hand";
  rf.Description = "d";
  rf.Schema = Parse(
      R"({"type":"object","properties":{"node_id":{"type":"string"},"mode":{"type":"string","default":"fast"}},"required":["node_id"]})");
  auto f = FromResponseFormat(rf);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Kind, "json");
  EXPECT_TRUE((*f)->Strict);
  EXPECT_EQ((*f)->Description, "d");
  Args a;
  // "mode" is missing from the text, so its default is filled in before decoding and reaches the
  // member.
  ASSERT_TRUE((*f)->Unmarshal(R"({"node_id":"x"})", &a));
  EXPECT_EQ(a.Mode, "fast");

  // The default "x" does not fit an integer. Making the format still succeeds because the schema
  // is resolved lazily, so the failure first shows in Unmarshal.
  rf.Schema = Parse(R"({"properties":{"n":{"type":"integer","default":"x"}}})");
  auto bad = *FromResponseFormat(rf);
  auto e1 = bad->Unmarshal("{}", &a);
  auto e2 = bad->Unmarshal("{}", &a);
  ASSERT_FALSE(e1);
  ASSERT_FALSE(e2);
  EXPECT_TRUE(e1.error().same(e2.error()));  // resolved once, the same failure every time

  // A null schema or one that is a string is refused at once, without waiting for the first use.
  rf.Schema = Value();
  EXPECT_EQ(FromResponseFormat(rf).error().message(), "response format schema cannot be nil");
  rf.Schema = Value("x");
  EXPECT_TRUE(StartsWith(FromResponseFormat(rf).error(), "response format schema has type string, want "));
}

TEST(JSONFormat, NormalizeResults) {
  auto f = FormatOf(ForType<WithMap>());
  // The cast gives the template a type to deduce; a bare nullptr has none.
  EXPECT_EQ(f->Normalize(static_cast<WithMap*>(nullptr)).error().message(), "normalizing: nil target");
  WithMap ok{{{"a", 1}}, {}};
  EXPECT_TRUE(f->Normalize(&ok));  // a null list passes
  // Empty Tags encode as null, which the map's schema refuses.
  WithMap nullMap;
  auto r = f->Normalize(&nullMap);
  ASSERT_FALSE(r);
  EXPECT_TRUE(StartsWith(r.error(), "normalizing: validation error: ")) << r.error().message();
  // The value itself would be valid; the refusal comes from the defaults step, hence the different
  // prefix.
  Optional o;
  auto opt = FormatOf(ForType<Optional>())->Normalize(&o);
  ASSERT_FALSE(opt);
  EXPECT_TRUE(StartsWith(opt.error(), "applying schema defaults: "));
}

TEST(JSONFormat, WrapNonObjectSchema) {
  auto wrap = [](std::string_view schema) {
    ResponseFormat rf;
    rf.Kind = "json";
    rf.Name = "n";
    rf.Schema = Parse(schema);
    return WrapNonObjectSchema(rf);
  };
  EXPECT_EQ(wrap(R"({"type":"object"})")->Schema, Parse(R"({"type":"object"})"));
  // An array schema loses "null" on wrapping, and a list of one type becomes a plain string, so
  // both spellings give the same result.
  for (auto list : {R"(["null","array"])", R"(["array"])"}) {
    auto w = wrap(std::string(R"({"type":)") + list + R"(,"items":{"type":"string"}})");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Schema, Parse(R"({"type":"object","properties":{"data":{"type":"array","items":{"type":"string"}}},
                                   "required":["data"],"additionalProperties":false})"));
  }
  // Dropping "null" is limited to arrays: a nullable string keeps both types.
  EXPECT_EQ(*wrap(R"({"type":["null","string"]})")->Schema.find("properties")->find("data"),
            Parse(R"({"type":["null","string"]})"));
  // The empty schema accepts values that are not objects, so it is wrapped too.
  EXPECT_EQ(*wrap("{}")->Schema.find("properties")->find("data"), Parse("{}"));
  // "#/$defs/x" is looked up from the root of the document, so the definitions must move up to the
  // wrapper or the reference would break.
  auto defs = wrap(R"({"$defs":{"x":{"type":"string"}},"type":"array","items":{"$ref":"#/$defs/x"}})");
  EXPECT_TRUE(defs->Schema.find("$defs"));
  EXPECT_FALSE(defs->Schema.find("properties")->find("data")->find("$defs"));
  ResponseFormat text;
  text.Kind = "text";
  text.Schema = Parse("{}");
  EXPECT_EQ(WrapNonObjectSchema(text).error().message(), "response format kind \"text\", want json");
}

TEST(JSONFormat, UnmarshalStructuredOutput) {
  std::vector<std::string> list;
  // The Target holds a pointer to `list`, so `list` must outlive it, and clearing the list resets
  // the target.
  std::any target = TargetFor(&list);
  auto rf = FormatHook(target);
  ASSERT_TRUE(rf) << rf.error().message();
  struct Case {
    std::string answer;
    std::string err;  // empty: fills the list
  } cases[] = {
      {R"({"data":["a","b"]})", ""},
      {R"( ["a","b"] )", ""},
      {R"({"items":["a"]})", "validation error: "},
      {" null ", "structured output is null"},
      {"   ", "structured output is empty"},
      {R"({"data":null})", "structured output data is null"},
  };
  for (const auto& c : cases) {
    // Without this, the items of an earlier success could hide a case that filled nothing.
    list.clear();
    auto r = UnmarshalHook(*rf, c.answer, target);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.answer << ": " << r.error().message();
      EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
    } else {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_TRUE(StartsWith(r.error(), c.err)) << c.answer << ": " << r.error().message();
    }
  }

  Args a;
  std::any rec = TargetFor(&a);
  auto rrf = FormatHook(rec);
  // A record's schema is already an object, so no "data" is expected. Only the first JSON value is
  // read and the words after it are ignored.
  ASSERT_TRUE(UnmarshalHook(*rrf, R"( {"node_id":"n"} and then some words)", rec));
  EXPECT_EQ(a.NodeID, "n");
  // Unlike Unmarshal, this path does not read an empty text as "{}".
  auto empty = UnmarshalHook(*rrf, "", rec);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(StartsWith(empty.error(), "decoding structured output: "));
}

TEST(JSONFormat, ConcurrentFirstUseResolvesOnce) {
  // The format is new, so nothing has resolved its schema before the threads start.
  auto f = FormatOf(ForType<Args>());
  std::vector<const void*> seen(8);
  {
    // The jthreads join when this block ends, so the comparison below runs after every slot is
    // written.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        Args a;
        EXPECT_TRUE(f->Unmarshal(R"({"node_id":"x"})", &a));
        // Each thread writes its own slot of a vector that is already sized, so no lock is needed.
        // Equal addresses show that one compiled schema is shared.
        seen[i] = f->resolvedSchema()->get();
      });
  }
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace agent::format::jsonformat
