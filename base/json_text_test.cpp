/*
 * Runs the direct text decoder and the tree decoder over the same JSON and requires equal results
 * wherever the direct one accepts the text. One record type with a wide mix of field kinds is the
 * shared target, and a helper supplies the tree's answer by parsing, dropping null items from
 * named lists, then decoding. Results are compared in encoded form. The three tests cover when the
 * direct decoder accepts or gives up, which lists lose their null items, and how members are
 * matched when records of one list differ in order.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanta {
namespace {

struct Item {
  std::string name;
  int64_t n = 0;
};
// The pointer only selects this overload by its type and is never read, so callers pass null. The
// order here sets the field indexes: name is 0 and n is 1.
inline auto json_fields(const Item*) {
  return json::fields(json::field(&Item::name, "name"), json::field(&Item::n, "n"));
}

// A field of every kind decode_text reads, with values other than zero where null must leave
// them as they are.
struct Probe {
  std::string name = "keep";
  int64_t count = 7;
  uint8_t small = 1;
  uint64_t big = 0;
  int32_t mid = 0;
  double ratio = 0.5;
  float f = 0;
  bool on = true;
  // Null resets this one instead of leaving it, so starting from 3 shows that the reset happened.
  std::optional<int64_t> maybe = 3;
  std::vector<std::string> tags{"t"};
  std::vector<double> levels;
  std::vector<Item> items;
  std::optional<Item> inner;
  std::vector<std::vector<int64_t>> grid;
  // Registered with as_string() below, so meeting this member at all makes the direct decoder give
  // up. Texts that omit it are unaffected.
  int64_t quoted = 0;
  Item kind;
};
inline auto json_fields(const Probe*) {
  using T = Probe;
  return json::fields(json::field(&T::name, "name"), json::field(&T::count, "count"), json::field(&T::small, "small"),
                      json::field(&T::big, "big"), json::field(&T::mid, "mid"), json::field(&T::ratio, "ratio"),
                      json::field(&T::f, "f"), json::field(&T::on, "on"), json::field(&T::maybe, "maybe"),
                      json::field(&T::tags, "tags"), json::field(&T::levels, "levels"), json::field(&T::items, "items"),
                      json::field(&T::inner, "inner"), json::field(&T::grid, "grid"),
                      json::field(&T::quoted, "quoted").as_string(), json::field(&T::kind, "kind"));
}
static_assert(json::text_decodable<Probe>());
static_assert(!json::text_decodable<json::Value>() && !json::text_decodable<std::map<std::string, int>>());

// What the tree gives: the text parsed, null items dropped from the lists named (as the API
// client's list decoding does), then decoded.
template <class T>
Result<T> by_tree(std::string_view text, json::NullFreeLists lists) {
  // Nulls must go before from_value: afterwards a null item of a list of records is a zero record,
  // no longer distinct from one written as {}.
  auto v = json::parse(text);
  if (!v) return fail(v.error());
  for (auto k : lists) {
    json::Value* list = k.empty() ? &*v : v->find(k);
    // The array check leaves a named member that is itself null to from_value, which empties the
    // list.
    if (list && list->is_array()) std::erase_if(list->as_array(), [](const json::Value& x) { return x.is_null(); });
  }
  // A fresh value with T's own defaults, the same start the tests give the direct decoder;
  // otherwise members that are absent or null would differ between the two.
  T out{};
  if (auto r = json::from_value(*v, out); !r) return fail(r.error());
  return out;
}

// Arrays nested depth deep, the innermost empty: nested(2) is [[]]. Inside {"x":...} the object
// adds one level, so kMaxDepth - 1 arrays just reach the limit and kMaxDepth arrays pass it.
std::string nested(int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); }

TEST(JsonText, DecodesAsTheTreeDoesOrGivesUp) {
  struct Case {
    std::string name;
    std::string text;
    bool fast;  // decoded from the text (else it gives up and the tree decides)
  };
  // False does not always mean bad JSON: {"count":1,"count":null} parses, but the second count
  // meets a field already seen, so the choice is left to the tree.
  const std::vector<Case> cases = {
      {"empty object", "{}", true},
      {"null record", " null ", true},
      {"every field",
       R"({"name":"a","count":-5,"small":255,"big":18446744073709551615,"mid":-2147483648,"ratio":2.5e-3,)"
       R"("f":0.1,"on":false,"maybe":9,"tags":["x","y"],"levels":[1,-2.5e1],"items":[{"name":"i","n":1}],)"
       R"("inner":{"name":"in"},"grid":[[1,2],[],[3]],"kind":{"n":4}})",
       true},
      {"nulls leave values and empty lists",
       R"({"name":null,"count":null,"on":null,"maybe":null,"tags":null,"inner":null,"kind":null})", true},
      {"null items are zero items", R"({"items":[null,{"name":"b"}],"levels":[1.5,null],"grid":[null,[1]]})", true},
      {"keys matched without regard to case", R"({"NAME":"a","Count":2,"iTeMs":[{"NAME":"x","N":3}]})", true},
      {"keys with escapes", R"({"n\u0061me":"a","\u0063ount":1})", true},
      {"Kelvin sign folds to k", "{\"\\u212aind\":{\"n\":1}}", true},
      {"unknown members of any shape", R"({"zzz":{"a":[1,{"b":null}],"c":"\u00e9"},"name":"n","w":[true,-0.5e+3]})",
       true},
      {"white space everywhere", " \t\r\n{ \"name\" : \"a\" , \"tags\" : [ \"b\" ] }\n", true},
      {"string escapes", R"({"name":"a\"b\\c\/d\b\f\n\r\t\u0000\u00e9\ud83d\ude00"})", true},
      {"lone surrogates become U+FFFD", R"({"name":"\ud800x\udc00\ud800\u0041"})", true},
      {"invalid UTF-8 becomes U+FFFD", "{\"name\":\"a\xff\xc0\xafz\xed\xa0\x80\"}", true},
      {"valid UTF-8 and U+FFFD itself", "{\"name\":\"视频\xef\xbf\xbd\xf0\x9f\x98\x80\"}", true},
      {"minus zero is an integer", R"({"count":-0})", true},
      {"numbers with fraction and exponent into floats", R"({"ratio":-12.5E+2,"f":3e-2})", true},
      {"nesting to the limit in an unknown member", "{\"x\":" + nested(json::kMaxDepth - 1) + "}", true},
      // Left to the tree: type errors, repeated fields, quoted numbers, bad text.
      {"fraction into an integer", R"({"count":1.5})", false},
      {"exponent into an integer", R"({"count":1e2})", false},
      {"integer out of range", R"({"small":256})", false},
      {"negative into unsigned", R"({"big":-1})", false},
      {"float out of range", R"({"ratio":1e400})", false},
      {"string into a number", R"({"count":"5"})", false},
      {"number into a string", R"({"name":5})", false},
      {"object into a list", R"({"tags":{}})", false},
      {"list into a record", R"({"inner":[]})", false},
      {"number into a bool", R"({"on":1})", false},
      {"record is a list", "[]", false},
      {"repeated key", R"({"count":1,"count":null})", false},
      {"repeated record key", R"({"kind":{"n":1},"kind":{"name":"x"}})", false},
      {"one field, two spellings", R"({"name":"a","NAME":"b"})", false},
      {"field read from a string", R"({"quoted":"12"})", false},
      {"trailing comma", R"({"name":"a",})", false},
      {"trailing text", R"({"name":"a"} x)", false},
      {"unterminated", R"({"name":"a")", false},
      {"control character in a string", "{\"name\":\"a\nb\"}", false},
      {"bad escape", R"({"name":"\x"})", false},
      {"leading zero", R"({"count":01})", false},
      {"bad literal", R"({"on":tru})", false},
      {"bad literal in an unknown member", R"({"zz":nul})", false},
      {"nesting past the limit", "{\"x\":" + nested(json::kMaxDepth) + "}", false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Probe fast;
    const bool took = json::decode_text(c.text, fast);
    EXPECT_EQ(took, c.fast);
    // After giving up, the target may be partly filled, so there is nothing to compare.
    if (!took) continue;
    auto tree = by_tree<Probe>(c.text, {});
    ASSERT_TRUE(tree) << tree.error().message();
    // Item and Probe define no equality, so their encodings are compared, which covers just the
    // fields listed in json_fields.
    EXPECT_EQ(json::marshal(fast).value(), json::marshal(*tree).value());
  }
}

TEST(JsonText, DropsNullItemsOnlyFromTheListsNamed) {
  const std::vector<std::string_view> lists = {"items", "tags"};
  struct Case {
    std::string text;
    std::string items_and_tags;  // the encoded items and tags
  };
  const std::vector<Case> cases = {
      {R"({"items":[null,{"n":1},null],"tags":[null]})", R"([{"name":"","n":1}] [])"},
      // Only the exact key names a list; the same field spelled otherwise keeps its null items.
      {R"({"Items":[null,{"n":1}],"TAGS":[null]})", R"([{"name":"","n":0},{"name":"","n":1}] [""])"},
      {R"({"items":null,"tags":["a",null]})", R"([] ["a"])"},
      // Lists inside the named ones keep theirs.
      {R"({"items":[{"name":"x"}],"grid":[null],"tags":[]})", R"([{"name":"x","n":0}] [])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Probe fast;
    ASSERT_TRUE(json::decode_text(c.text, fast, lists));
    auto tree = by_tree<Probe>(c.text, lists);
    ASSERT_TRUE(tree);
    // Also covers what the expected string leaves out, such as the null inside grid, which must
    // stay as an empty inner list.
    EXPECT_EQ(json::marshal(fast).value(), json::marshal(*tree).value());
    EXPECT_EQ(json::marshal(fast.items).value() + " " + json::marshal(fast.tags).value(), c.items_and_tags);
  }
  // The empty name stands for the top-level value itself, here a bare list with no member key to
  // match.
  const std::vector<std::string_view> top = {""};
  std::vector<Item> items;
  ASSERT_TRUE(json::decode_text(R"([null,{"name":"a"},null])", items, top));
  EXPECT_EQ(json::marshal(items).value(), R"([{"name":"a","n":0}])");
}

// Follow the first two items: n then name records the order 1, 0. The second item's name is first
// tried against index 1, fails and is found by search; x is unknown and records 2, the field
// count, which is never usable as a guess. A wrong guess therefore costs a search but must not
// change the result.
TEST(JsonText, GuessesMembersFromTheRecordBeforeInAList) {
  // The records of one list write their members in different orders, with unknown ones among
  // them: each is still matched by its name.
  const std::string text =
      R"({"items":[{"n":1,"name":"a"},{"name":"b","x":0,"n":2},{"N":3},{"zz":[],"name":"d","n":4},{"n":5,"name":"e"}]})";
  Probe fast;
  ASSERT_TRUE(json::decode_text(text, fast));
  EXPECT_EQ(json::marshal(fast.items).value(),
            R"([{"name":"a","n":1},{"name":"b","n":2},{"name":"","n":3},{"name":"d","n":4},{"name":"e","n":5}])");
}

}  // namespace
}  // namespace corvanta
