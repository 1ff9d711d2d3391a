/*
 * Checks schema inference, compilation, validation and default filling against schemas and values
 * written out as JSON text. The records below feed inference through json_fields overloads, which
 * For finds by argument lookup, and Parse builds the expected values. The later tests pass their
 * schemas through Resolve first, since Validate and ApplyDefaults work on its compiled result. A
 * malformed pattern, a reference with no target and a default of the wrong type must fail in
 * Resolve, before any value is checked.
 */
#include "platform/jsonschema/jsonschema.h"

#include <gtest/gtest.h>

namespace corvanta::jsonschema {
namespace {

struct NodeRef {
  std::string NodeID;
  std::vector<std::string> NodeIDs;
};
// omitempty takes node_ids out of "required" but leaves its type alone: a vector still infers as
// ["null","array"].
inline auto json_fields(const NodeRef*) {
  return json::fields(json::field(&NodeRef::NodeID, "node_id").desc("节点 id"),
                      json::field(&NodeRef::NodeIDs, "node_ids").omitempty());
}

// The members reach different branches of Infer: integers under 8 bytes carry their limits,
// int64_t carries none, and the optional gains "null".
struct Bounds {
  int8_t Small = 0;
  uint32_t Count = 0;
  int64_t Big = 0;
  double Ratio = 0;
  bool On = false;
  std::map<std::string, int> Tags;
  std::optional<std::string> Note;
  json::Value Any;
};
inline auto json_fields(const Bounds*) {
  return json::fields(json::field(&Bounds::Small, "small"), json::field(&Bounds::Count, "count"),
                      json::field(&Bounds::Big, "big"), json::field(&Bounds::Ratio, "ratio"),
                      json::field(&Bounds::On, "on"), json::field(&Bounds::Tags, "tags"),
                      json::field(&Bounds::Note, "note").omitzero(), json::field(&Bounds::Any, "any"));
}

struct Loop;
struct Loop {
  // Infer goes from Loop through the vector back to Loop, which is still on the stack of records
  // being inferred, so it fails instead of recursing without end.
  std::vector<Loop> Children;
};
inline auto json_fields(const Loop*) { return json::fields(json::field(&Loop::Children, "children")); }

struct BadDesc {
  int N = 0;
};
inline auto json_fields(const BadDesc*) { return json::fields(json::field(&BadDesc::N, "n").desc("default=3")); }

// A number kept whole as its decimal text.
struct BigNumber {
  std::string digits;
};
// TextForm tests only that this call compiles, and the value returned is not read. The function
// must stay in BigNumber's namespace for argument lookup to find it.
constexpr bool json_text_form(const BigNumber*) { return true; }

struct Shapes {
  // The array's size becomes both minItems and maxItems, here 3, and unlike a vector the type does
  // not admit null.
  std::array<double, 3> Color{};
  std::chrono::system_clock::time_point At;
  BigNumber Amount;
};
inline auto json_fields(const Shapes*) {
  return json::fields(json::field(&Shapes::Color, "color"), json::field(&Shapes::At, "at"),
                      json::field(&Shapes::Amount, "amount"));
}

// The parse result is dereferenced unchecked, so `text` must be valid JSON.
Value Parse(std::string_view text) { return *json::parse(text); }

TEST(JSONSchemaInfer, RecordWithDescriptionAndOptionalList) {
  auto s = For<NodeRef>();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, Parse(R"({"type":"object","properties":{
      "node_id":{"type":"string","description":"节点 id"},
      "node_ids":{"type":["null","array"],"items":{"type":"string"}}},
      "required":["node_id"],"additionalProperties":false})"));
  // Properties keep field order.
  EXPECT_EQ(s->find("properties")->as_object()[0].key, "node_id");
}

TEST(JSONSchemaInfer, ScalarsMapsOptionalsAndErrors) {
  auto s = For<Bounds>();
  ASSERT_TRUE(s) << s.error().message();
  const Value& p = *s->find("properties");
  EXPECT_EQ(*p.find("small"), Parse(R"({"type":"integer","minimum":-128,"maximum":127})"));
  EXPECT_EQ(*p.find("count"), Parse(R"({"type":"integer","minimum":0,"maximum":4294967295})"));
  EXPECT_EQ(*p.find("big"), Parse(R"({"type":"integer"})"));
  EXPECT_EQ(*p.find("ratio"), Parse(R"({"type":"number"})"));
  // The limits of a 4-byte int travel with the element schema into additionalProperties, so they
  // bind each map value; the keys get no constraint.
  EXPECT_EQ(
      *p.find("tags"),
      Parse(
          R"({"type":"object","additionalProperties":{"type":"integer","minimum":-2147483648,"maximum":2147483647}})"));
  EXPECT_EQ(*p.find("note"), Parse(R"({"type":["null","string"]})"));
  EXPECT_EQ(*p.find("any"), Parse("true"));
  // Only note is missing, because of its omitzero flag. A member of type Value accepts anything
  // but must still be present.
  EXPECT_EQ(*s->find("required"), Parse(R"(["small","count","big","ratio","on","tags","any"])"));

  EXPECT_FALSE(For<Loop>());
  // The error has to quote the rejected description, so that the field at fault can be found.
  auto bad = For<BadDesc>();
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("default=3"), std::string::npos);
}

TEST(JSONSchemaInfer, FixedArraysTimestampsAndBigNumbers) {
  auto s = For<Shapes>();
  ASSERT_TRUE(s) << s.error().message();
  const Value& p = *s->find("properties");
  EXPECT_EQ(*p.find("color"), Parse(R"({"type":"array","items":{"type":"number"},"minItems":3,"maxItems":3})"));
  EXPECT_EQ(*p.find("at"), Parse(R"({"type":"string"})"));
  EXPECT_EQ(*p.find("amount"), Parse(R"({"type":"string"})"));
}

TEST(JSONSchemaValidate, Violations) {
  // An inferred schema goes straight into the validator. {} fails on "required", the extra member
  // on additionalProperties being false, and [1] on the item type inside node_ids.
  auto r = Resolve(*For<NodeRef>());
  ASSERT_TRUE(r) << r.error().message();
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"node_id":"a"})", true},
      {R"({"node_id":"a","node_ids":null})", true},
      {R"({"node_id":"a","node_ids":["x"]})", true},
      {R"({})", false},
      {R"({"node_id":1})", false},
      {R"({"node_id":"a","extra":1})", false},
      {R"({"node_id":"a","node_ids":[1]})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) EXPECT_EQ((*r)->Validate(Parse(c.json)).has_value(), c.ok) << c.json;

  // An integer is judged by value, not spelling: 3.0 passes as it has no fraction, while the text
  // "3" is not converted to a number.
  auto ints = Resolve(Parse(R"({"type":"integer","maximum":10})"));
  EXPECT_TRUE((*ints)->Validate(Parse("3.0")));
  EXPECT_FALSE((*ints)->Validate(Parse("3.5")));
  EXPECT_FALSE((*ints)->Validate(Parse("11")));
  EXPECT_FALSE((*ints)->Validate(Parse(R"("3")")));

  // The doubled backslash is JSON escaping, so the pattern ends in \d$. The ^ anchor makes the
  // capital in "Ab1" fail, although "b1" alone would match.
  auto pat = Resolve(Parse(R"({"type":"string","pattern":"^[a-z]+\\d$","minLength":2})"));
  EXPECT_TRUE((*pat)->Validate(Parse(R"("ab1")")));
  EXPECT_FALSE((*pat)->Validate(Parse(R"("Ab1")")));
  EXPECT_FALSE(Resolve(Parse(R"({"pattern":"("})")));

  // The boolean schemas compile like objects do: true takes even null, false refuses even an empty
  // object.
  EXPECT_TRUE((*Resolve(Empty()))->Validate(Parse("null")));
  EXPECT_FALSE((*Resolve(Nothing()))->Validate(Parse("{}")));
  auto ref =
      Resolve(Parse(R"({"$defs":{"n":{"type":"number"}},"type":"object","properties":{"x":{"$ref":"#/$defs/n"}}})"));
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_TRUE((*ref)->Validate(Parse(R"({"x":1})")));
  EXPECT_FALSE((*ref)->Validate(Parse(R"({"x":"1"})")));
  // A reference is looked up while compiling, so one without a target yields no validator at all.
  EXPECT_FALSE(Resolve(Parse(R"({"$ref":"#/$defs/missing"})")));
}

TEST(JSONSchemaDefaults, OptionalPropertiesOnlyAndCheckedAtResolution) {
  // Starting from {}, a stays absent because it is required, and b becomes 2. The property c has
  // no default of its own, yet it is created to hold the default of d, giving
  // {"b":2,"c":{"d":"x"}}.
  auto r = Resolve(Parse(R"({"type":"object","required":["a"],"properties":{
      "a":{"type":"integer","default":1},
      "b":{"type":"integer","default":2},
      "c":{"type":"object","properties":{"d":{"type":"string","default":"x"}}}}})"));
  ASSERT_TRUE(r) << r.error().message();
  Value v = Parse("{}");
  ASSERT_TRUE((*r)->ApplyDefaults(v));
  EXPECT_EQ(v, Parse(R"({"b":2,"c":{"d":"x"}})"));
  // A value that is not an object is left as it was, and the call still succeeds: type errors are
  // for Validate to report.
  Value arr = Parse("[1]");
  ASSERT_TRUE((*r)->ApplyDefaults(arr));
  EXPECT_EQ(arr, Parse("[1]"));
  EXPECT_TRUE((*r)->HasOptionalProperties());

  EXPECT_FALSE(Resolve(Parse(R"({"properties":{"a":{"type":"integer","default":"no"}}})")));
}

TEST(JSONSchemaNumbers, DoublesRoundBigIntegers) {
  // The integer is 2^53 + 1, which a double cannot hold. It lies halfway between two doubles and
  // rounds to the even one, 9007199254740992.
  Value v = Parse(R"({"n":9007199254740993,"f":3.0})");
  NumbersToDoubles(v);
  EXPECT_EQ(v.find("n")->dump(), "9007199254740992");
  EXPECT_EQ(v.find("f")->dump(), "3");
}

}  // namespace
}  // namespace corvanta::jsonschema
