/*
 * Builds tools with New and MustNew from small record, list, map, array and pointer types and
 * checks their published schemas, call results and error texts. A call passes its JSON text
 * through validation into the handler, and the handler's result through normalising and validation
 * into a std::any. Dump turns each ending of that path, a value, no value or an error, into one
 * string to compare. Handlers that count calls or return fixed results show which stage an outcome
 * came from.
 */
#include "agent/tool/functool/functool.h"

#include <gtest/gtest.h>

namespace agent::tool::functool {
namespace {

using corvanta::json::field;
using corvanta::json::fields;

// With no fields, the schema has neither "properties" nor "required", so both an empty text and
// "{}" reach the handler.
struct EmptyIn {};
inline auto json_fields(const EmptyIn*) { return fields(); }

struct ReadNodeIn {
  std::string NodeID;
  std::vector<std::string> NodeIDs;
};
inline auto json_fields(const ReadNodeIn*) {
  // Without omitempty node_id goes into the schema's "required" list; node_ids stays out of it and
  // may be left out of the arguments.
  return fields(field(&ReadNodeIn::NodeID, "node_id").desc("节点 id"),
                field(&ReadNodeIn::NodeIDs, "node_ids").omitempty());
}

struct WriteOut {
  bool OK = false;
  std::map<std::string, std::string> Fields;
};
inline auto json_fields(const WriteOut*) {
  // An empty map is written as null while "fields" stays required, so a default WriteOut fails
  // validation of the output. EmptyRecordAndResultChecks depends on this.
  return fields(field(&WriteOut::OK, "ok"), field(&WriteOut::Fields, "fields").null_when_empty());
}

struct Detail {
  std::string ID;
};
inline auto json_fields(const Detail*) { return fields(field(&Detail::ID, "id")); }

// Pairs a time, published as a plain string, with a fixed array, published with equal minItems and
// maxItems.
struct Stamp {
  std::chrono::system_clock::time_point At;
  std::array<int64_t, 2> Size{};
};
inline auto json_fields(const Stamp*) { return fields(field(&Stamp::At, "at"), field(&Stamp::Size, "size")); }

// Dereferences the parse result unchecked, so it is only for literals known to be valid JSON.
Value Parse(std::string_view t) { return *corvanta::json::parse(t); }
// The cast expects a Value inside the std::any, which is what funcTool returns when it has a
// result; another type would throw std::bad_any_cast.
std::string Dump(const Result<std::any>& r) {
  if (!r) return "error: " + r.error().message();
  if (!r->has_value()) return "<none>";
  return std::any_cast<Value>(*r).dump();
}

TEST(FuncTool, RecordInputSchemaAndCall) {
  int calls = 0;
  auto t = MustNew<ReadNodeIn, WriteOut>({"canvas_read_node", "读取节点", ""},
                                         [&](const Context&, ReadNodeIn in) -> Result<WriteOut> {
                                           ++calls;
                                           return WriteOut{true, {{"id", in.NodeID}}};
                                         });
  EXPECT_EQ(t->Name(), "canvas_read_node");
  EXPECT_EQ(t->Description(), "读取节点");
  EXPECT_EQ(t->Schema(), Parse(R"({"type":"object","properties":{
      "node_id":{"type":"string","description":"节点 id"},
      "node_ids":{"type":["null","array"],"items":{"type":"string"}}},
      "required":["node_id"],"additionalProperties":false})"));
  EXPECT_EQ(*t->ReturnSchema().find("required"), Parse(R"(["ok","fields"])"));

  // node_ids is absent and the call still succeeds. The expected text has "fields" before "ok",
  // although json_fields lists them the other way round.
  EXPECT_EQ(Dump(t->Call({}, R"({"node_id":"n1"})")), R"({"fields":{"id":"n1"},"ok":true})");
  // An empty text lacks the required node_id, the second has the undeclared property "x", and the
  // third gives only the optional list.
  for (auto bad : {"", R"({"node_id":"n1","x":1})", R"({"node_ids":["a"]})"}) {
    auto r = t->Call({}, bad);
    // Stops the test on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("validation error: ")) << r.error().message();
  }
  EXPECT_EQ(calls, 1);  // arguments are checked before the handler runs
}

TEST(FuncTool, EmptyRecordAndResultChecks) {
  auto t = MustNew<EmptyIn, WriteOut>({"canvas_auto_arrange", "", ""}, [](const Context&, EmptyIn) -> Result<WriteOut> {
    return WriteOut{};  // its map serialises as null
  });
  EXPECT_EQ(t->Schema(), Parse(R"({"type":"object","additionalProperties":false})"));
  for (auto args : {"", "{}"}) {
    auto r = t->Call({}, args);
    ASSERT_FALSE(r);
    // The prefix is built in layers: Call puts "normalizing output: " in front of the message that
    // Normalize returned. It proves that the arguments passed and the result was refused.
    EXPECT_TRUE(r.error().message().starts_with("normalizing output: normalizing: validation error: "))
        << r.error().message();
  }
  EXPECT_TRUE(t->Call({}, R"({"a":1})").error().message().starts_with("validation error: "));

  Error sentinel = Error::sentinel("boom");
  auto failing = MustNew<EmptyIn, WriteOut>(
      {"f", "", ""}, [&](const Context&, EmptyIn) -> Result<WriteOut> { return corvanta::fail(sentinel); });
  auto r = failing->Call({}, "{}");
  ASSERT_FALSE(r);
  // Call hands on a handler's error without wrapping it, so callers can still compare its identity
  // and not just its text.
  EXPECT_TRUE(r.error().same(sentinel));
}

TEST(FuncTool, NonObjectInputsAreWrapped) {
  // A vector is wrapped under "values" when ArgName is empty; Call takes the list out of that
  // property before the handler sees it.
  auto list = MustNew<std::vector<std::string>, int>(
      {"l", "", ""},
      [](const Context&, std::vector<std::string> v) -> Result<int> { return static_cast<int>(v.size()); });
  EXPECT_EQ(list->Schema(),
            Parse(R"({"type":"object","properties":{"values":{"type":["null","array"],"items":{"type":"string"}}},
                                     "required":["values"],"additionalProperties":false})"));
  EXPECT_EQ(Dump(list->Call({}, R"({"values":["a","b"]})")), "2");

  // A given ArgName replaces the name chosen from the input's kind, here "ids" instead of
  // "values".
  auto named = MustNew<std::vector<int>, int>({"n", "", "ids"},
                                              [](const Context&, std::vector<int>) -> Result<int> { return 0; });
  EXPECT_TRUE(named->Schema().find("properties")->find("ids"));
  // An input that is neither list, array nor map falls through to the name "value".
  auto text = MustNew<std::string, std::string>({"t", "", ""},
                                                [](const Context&, std::string s) -> Result<std::string> { return s; });
  EXPECT_EQ(Dump(text->Call({}, R"({"value":"hi"})")), R"("hi")");
  auto map = MustNew<std::map<std::string, int>, int>(
      {"m", "", ""}, [](const Context&, std::map<std::string, int>) -> Result<int> { return 0; });
  EXPECT_TRUE(map->Schema().find("properties")->find("entries"));
  // The pointer is stripped for the schema, so the property is still "values"; Call then makes a
  // new shared vector from the decoded one. A result of -1 would mean that the handler got a null
  // pointer.
  auto ptrList = MustNew<std::shared_ptr<std::vector<int>>, int>(
      {"p", "", ""}, [](const Context&, std::shared_ptr<std::vector<int>> v) -> Result<int> {
        return v ? static_cast<int>(v->size()) : -1;
      });
  EXPECT_EQ(Dump(ptrList->Call({}, R"({"values":[1,2,3]})")), "3");
}

// Fixed-size arrays and points in time have a JSON form: as a wrapped input, as record fields
// of an input and of an output.
TEST(FuncTool, FixedArraysAndTimesAreToolTypes) {
  auto sum = MustNew<std::array<double, 3>, double>(
      {"s", "", ""}, [](const Context&, std::array<double, 3> v) -> Result<double> { return v[0] + v[1] + v[2]; });
  EXPECT_EQ(sum->Schema(), Parse(R"({"type":"object","properties":{"values":{"type":"array","items":{"type":"number"},
                                     "minItems":3,"maxItems":3}},"required":["values"],"additionalProperties":false})"));
  EXPECT_EQ(Dump(sum->Call({}, R"({"values":[1,2,3.5]})")), "6.5");
  // Two elements break minItems 3, so validation refuses them before the array is filled.
  EXPECT_TRUE(Dump(sum->Call({}, R"({"values":[1,2]})")).starts_with("error: validation error: "));

  auto later = MustNew<Stamp, Stamp>({"t", "", ""}, [](const Context&, Stamp in) -> Result<Stamp> {
    in.At += std::chrono::milliseconds(1500);
    // The braced list builds a complete temporary array before the assignment, so the swap never
    // reads an element already overwritten.
    in.Size = {in.Size[1], in.Size[0]};
    return in;
  });
  EXPECT_EQ(later->Schema().dump(), Parse(R"({"type":"object","properties":{"at":{"type":"string"},
              "size":{"type":"array","items":{"type":"integer"},"minItems":2,"maxItems":2}},
              "required":["at","size"],"additionalProperties":false})")
                                        .dump());
  // 14:05:09.25 at +08:00 is 06:05:09.25 in UTC, and the handler's 1500 ms make it 06:05:10.75.
  // The output is written in UTC whatever offset came in.
  EXPECT_EQ(Dump(later->Call({}, R"({"at":"2025-03-07T14:05:09.25+08:00","size":[3,4]})")),
            R"({"at":"2025-03-07T06:05:10.75Z","size":[4,3]})");
  // The schema asks only for a string, so "yesterday" passes validation and fails later, when it
  // is converted to a time; hence the different prefix.
  EXPECT_TRUE(Dump(later->Call({}, R"({"at":"yesterday","size":[3,4]})")).starts_with("error: unmarshaling: "));
}

TEST(FuncTool, BuildErrors) {
  // ArgName is "v" here, but a record input is published as it is and has no wrapping property to
  // name.
  auto argName = New<ReadNodeIn, int>({"x", "", "v"}, [](const Context&, ReadNodeIn) -> Result<int> { return 0; });
  EXPECT_EQ(argName.error().message(), "input schema: ArgName cannot be used with object-shaped struct inputs");
  auto any = New<Value, int>({"x", "", ""}, [](const Context&, Value) -> Result<int> { return 0; });
  EXPECT_EQ(any.error().message(),
            "input schema: input type any is not supported by HandlerFor; use Handler for dynamic inputs");
  // Value is also an unsupported input type, but New checks the handler first, so this message
  // wins.
  auto none = New<Value, int>({"x", "", ""}, nullptr);
  EXPECT_EQ(none.error().message(), "functool: handler is required");
  try {
    MustNew<ReadNodeIn, int>({"x", "", "v"}, [](const Context&, ReadNodeIn) -> Result<int> { return 0; });
    FAIL() << "MustNew returned";
  } catch (const BuildError& e) {
    EXPECT_STREQ(e.what(), "input schema: ArgName cannot be used with object-shaped struct inputs");
  }
}

TEST(FuncTool, PointerAndDynamicOutputs) {
  // The handler's null pointer is replaced by the tool's default Detail before normalising, which
  // gives an empty id instead of null.
  auto ptr = MustNew<EmptyIn, std::shared_ptr<Detail>>(
      {"p", "", ""}, [](const Context&, EmptyIn) -> Result<std::shared_ptr<Detail>> { return nullptr; });
  EXPECT_EQ(Dump(ptr->Call({}, "{}")), R"({"id":""})");
  // The cast succeeds only if both template arguments match those given to MustNew exactly.
  auto* ft = dynamic_cast<detail::funcTool<EmptyIn, std::shared_ptr<Detail>>*>(ptr.get());
  ASSERT_NE(ft, nullptr);
  EXPECT_NE(ft->substitute(), nullptr);  // one object for every null result
  auto dyn = MustNew<EmptyIn, Value>({"d", "", ""}, [](const Context&, EmptyIn) -> Result<Value> { return Value(); });
  EXPECT_EQ(dyn->ReturnSchema(), Parse("true"));
  EXPECT_EQ(Dump(dyn->Call({}, "{}")), "<none>");
}

}  // namespace
}  // namespace agent::tool::functool
