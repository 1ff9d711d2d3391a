/*
 * Checks the JSON layer against Go's encoding and decoding rules, down to exact output bytes and
 * exact error messages. Sample records describe their members through json_fields overloads, and
 * the tests send them through marshal, unmarshal and to_value, then compare the result with
 * literal text or with a second route to the same answer. Helpers compare trees strictly, build
 * deeply nested documents and search for the depth limit. The closing test repeats the deepest
 * accepted documents on a thread with a small stack, which shows that the depth limit and the
 * stack size fit together.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/stack_thread.h"
#include "base/timefmt.h"

namespace corvanta {
namespace {

struct Inner {
  std::string Name;
  int Count = 0;
};
// The overload is picked by the pointer type and the argument is never read. With omitempty a zero
// Count leaves no trace, so Inner{"x", 0} is written as {"name":"x"}.
inline auto json_fields(const Inner*) {
  return json::fields(json::field(&Inner::Name, "name"), json::field(&Inner::Count, "count").omitempty());
}

// Defaults such as "z", 1 and true differ from the zero values on purpose of the checks: after
// decoding, a member that was left alone can be told from one that was reset.
struct Outer {
  std::string Zeta = "z";
  double Ratio = 1;
  std::map<std::string, std::string> Kinds{{"video", "v"}, {"audio", "a"}};
  std::vector<Inner> Items;
  std::optional<int64_t> Maybe;
  std::string Encoder;
  bool Flag = true;
  Inner Nested;
  std::vector<std::string> Tags;
  json::Value Extra;
};
// Members are written in the order listed here, so reordering the list changes the text the tests
// expect. An empty container has three outcomes: kinds disappears (omitempty), tags becomes null
// (null_when_empty) and items, with neither option, stays [].
inline auto json_fields(const Outer*) {
  return json::fields(json::field(&Outer::Zeta, "zeta"), json::field(&Outer::Ratio, "ratio"),
                      json::field(&Outer::Kinds, "kinds").omitempty(), json::field(&Outer::Items, "items"),
                      json::field(&Outer::Maybe, "maybe"), json::field(&Outer::Encoder, "encoder").omitempty(),
                      json::field(&Outer::Flag, "flag"), json::field(&Outer::Nested, "nested"),
                      json::field(&Outer::Tags, "tags").null_when_empty(),
                      json::field(&Outer::Extra, "extra").omitempty());
}

TEST(Json, EncodesLikeGo) {
  Outer o;
  o.Items = {{"a<b>&c", 0}, {"x", 3}};
  EXPECT_EQ(*json::marshal(o),
            R"({"zeta":"z","ratio":1,"kinds":{"audio":"a","video":"v"},"items":[{"name":"a\u003cb\u003e\u0026c"},)"
            R"({"name":"x","count":3}],"maybe":null,"flag":true,"nested":{"name":""},"tags":null})");
  // Every member that was empty or null above is now filled and the other way round, so both
  // outcomes of the options are seen on one object.
  o.Kinds.clear();
  o.Maybe = 5;
  o.Encoder = "h264_nvenc";
  o.Items.clear();
  o.Tags = {"t"};
  // The members are given as b, a and expected as a, b: marshal sorts the keys inside a
  // json::Value, while record members keep their listed order.
  o.Extra = json::Value::object({{"b", 1}, {"a", json::Value::array({true, nullptr})}});
  EXPECT_EQ(*json::marshal(o),
            R"({"zeta":"z","ratio":1,"items":[],"maybe":5,"encoder":"h264_nvenc","flag":true,"nested":{"name":""},)"
            R"("tags":["t"],"extra":{"a":[true,null],"b":1}})");
}

TEST(Json, NumbersAndStrings) {
  struct Case {
    json::Value v;
    const char* want;
  };
  // The notation changes at fixed sizes: 1e20 is still written out in full but 1e21 gets an
  // exponent, and 0.000001 stays plain while 0.0000001 becomes 1e-7. The integer 9007199254740993
  // is 2^53 + 1, which a double cannot hold, so it must not pass through one. For 0.1f the
  // shortest text that identifies the float is wanted, not the longer digits of its double value.
  const Case cases[] = {
      {json::Value(3.0), "3"},
      {json::Value(0.0), "0"},
      {json::Value(-0.0), "-0"},
      {json::Value(0.1), "0.1"},
      {json::Value(1e21), "1e+21"},
      {json::Value(1e20), "100000000000000000000"},
      {json::Value(0.000001), "0.000001"},
      {json::Value(0.0000001), "1e-7"},
      {json::Value(-2.5), "-2.5"},
      {json::Value(0.0), "0"},
      {json::Value(-0.0), "-0"},
      {json::Value(int64_t(9007199254740993)), "9007199254740993"},
      {json::Value(0.1f), "0.1"},
      {json::Value(std::string("\x01\b\f\n\r\t\"\\/")), R"("\u0001\b\f\n\r\t\"\\/")"},
      {json::Value(std::string("a\xffz")), R"("a\ufffdz")"},
      {json::Value("\u2028\u2029"), R"("\u2028\u2029")"},
      {json::Value("中文"), "\"中文\""},
      // Sequences near the edges of valid UTF-8: each invalid byte becomes U+FFFD.
      {json::Value(std::string("\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEF\xBF\xBF\xF0\x9F\x98\x80")),
       "\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEF\xBF\xBF\xF0\x9F\x98\x80\""},
      {json::Value(std::string("\xE0\x80\x80|\xED\xA0\x80|\xC1\xBF|\xC3(|\xE4\xB8|\xF4\x90\x80\x80")),
       R"("\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd\ufffd|\ufffd(|\ufffd\ufffd|\ufffd\ufffd\ufffd\ufffd")"},
      {json::Value(std::string("\xE2\x80\xA7\xE2\x80\xA8x\xE2\x80\xA9\xE2\x80\xAA\xC3")),
       "\"\xE2\x80\xA7\\u2028x\\u2029\xE2\x80\xAA\\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.dump(), c.want);
  // JSON has no spelling for NaN or infinity, so marshal reports an error instead of writing
  // something a parser would refuse.
  EXPECT_FALSE(json::marshal(std::nan("")).has_value());
  EXPECT_FALSE(json::marshal(INFINITY).has_value());
  // The second argument turns off HTML escaping, so the same characters that were escaped above
  // pass through unchanged.
  EXPECT_EQ(*json::marshal(std::string("<&>"), false), "\"<&>\"");
}

TEST(Json, IndentLikeMarshalIndent) {
  Outer o;
  o.Kinds = {{"a", "1"}};
  o.Items = {};
  // With no further arguments the step is two spaces. An empty list stays on one line as [], while
  // a container with members puts each on its own line.
  auto s = *json::marshal_indent(o);
  EXPECT_EQ(s,
            "{\n  \"zeta\": \"z\",\n  \"ratio\": 1,\n  \"kinds\": {\n    \"a\": \"1\"\n  },\n  \"items\": [],\n"
            "  \"maybe\": null,\n  \"flag\": true,\n  \"nested\": {\n    \"name\": \"\"\n  },\n  \"tags\": null\n}");
  // This form works on text instead of a record; the arguments after the text are the line prefix,
  // here empty, and the step for one level.
  EXPECT_EQ(*json::indent(R"({"a":[1,{}],"b":{}})", "", "  "), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {}\n}");
}

TEST(Json, DecodesLenientlyLikeGo) {
  Outer o;
  // Set before decoding so that the nested object, which only brings count, can be seen to update
  // Inner in place instead of replacing it.
  o.Nested.Name = "keep";
  // Keys match without regard to case (ZETA fills zeta), and a key with no matching field, such as
  // unknown, is skipped with its whole value.
  auto r = json::unmarshal(R"({"ZETA":"Z","Ratio":2,"kinds":{"image":"i","video":""},"maybe":7,
      "flag":null,"nested":{"count":4},"unknown":{"x":1},"tags":["q"],"extra":{"k":[1,2.5]}})",
                           o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(o.Zeta, "Z");
  EXPECT_EQ(o.Ratio, 2);
  // Maps merge into the existing one.
  EXPECT_EQ(o.Kinds, (std::map<std::string, std::string>{{"audio", "a"}, {"image", "i"}, {"video", ""}}));
  EXPECT_EQ(o.Maybe, 7);
  // Flag starts as true, so a decoder that turned null into false would be caught here.
  EXPECT_TRUE(o.Flag) << "null leaves a field as it was";
  EXPECT_EQ(o.Nested.Name, "keep");
  EXPECT_EQ(o.Nested.Count, 4);
  EXPECT_EQ(o.Tags, std::vector<std::string>{"q"});
  EXPECT_EQ(o.Extra.find("k")->as_array()[1].as_double(), 2.5);

  // Null empties lists, maps and optionals.
  ASSERT_TRUE(json::unmarshal(R"({"kinds":null,"maybe":null,"tags":null})", o).has_value());
  // These three were filled by the first document, so being empty now is the work of null and not
  // a default.
  EXPECT_TRUE(o.Kinds.empty());
  EXPECT_FALSE(o.Maybe.has_value());
  EXPECT_TRUE(o.Tags.empty());
}

TEST(Json, TypeErrorsKeepDecodingAndSyntaxErrorsChangeNothing) {
  Outer o;
  // Two members have the wrong type with a good one between them. Decoding carries on past the
  // first error, so zeta is stored, and the result reports ratio, not maybe.
  auto r = json::unmarshal(R"({"ratio":"x","zeta":"after","maybe":1.5})", o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "字段 ratio 应为数字，实际是字符串");  // the first of the two
  EXPECT_EQ(o.Zeta, "after");

  Outer p;
  // The text breaks off after a complete zeta member. Since p.Zeta must still be "z", no member
  // may be stored until the whole text is known to be well formed.
  auto s = json::unmarshal(R"({"zeta":"changed",)", p);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "unexpected end of JSON input");
  EXPECT_TRUE(s.error().is(json::ErrSyntax()));
  EXPECT_EQ(p.Zeta, "z");

  struct Case {
    const char* text;
    const char* msg;
  };
  // Each message names the character at which reading stopped and what was being read. In "01" the
  // 0 is already a complete number, so the 1 is reported as coming after the top-level value, not
  // as a bad digit.
  const Case bad[] = {
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"01", "invalid character '1' after top-level value"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : bad) {
    auto v = json::parse(c.text);
    // ASSERT rather than EXPECT, because error() on the next line needs a failed result.
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message(), c.msg) << c.text;
  }
}

// One member for each kind the decoder can name in a message. Small is only 8 bits wide, so 300 is
// a proper integer that still does not fit, which separates the out-of-range wording from the
// wrong-kind wording.
struct Kinds {
  int8_t Small = 0;
  uint32_t Count = 0;
  double Ratio = 0;
  bool On = false;
  std::string Name;
  std::vector<int> List;
  std::map<int, std::string> ByNumber;
  Inner Nested;
  std::vector<Inner> Items;
  int Quoted = 0;
  std::chrono::system_clock::time_point At;
};
// With as_string the number in quoted travels inside a JSON string, so its text can go wrong in
// two ways: "abc" is no number at all, and "1.5" is a number but not an integer.
inline auto json_fields(const Kinds*) {
  using K = Kinds;
  return json::fields(json::field(&K::Small, "small"), json::field(&K::Count, "count"), json::field(&K::Ratio, "ratio"),
                      json::field(&K::On, "on"), json::field(&K::Name, "name"), json::field(&K::List, "list"),
                      json::field(&K::ByNumber, "by_number"), json::field(&K::Nested, "nested"),
                      json::field(&K::Items, "items"), json::field(&K::Quoted, "quoted").as_string(),
                      json::field(&K::At, "at"));
}

// A value of the wrong kind is told in the user's words: the field's path, the kind it
// takes and the kind that came.
TEST(Json, TypeErrorsNameTheFieldAndBothKinds) {
  struct Case {
    std::string text;
    std::string want;
  };
  // An integer is judged by its spelling: 1e2 is refused although it equals 100. Long values are
  // cut to 40 characters before the ellipsis: "1." plus 43 fives is 45 characters, of which "1."
  // and 38 fives remain. A cut string keeps its closing quote ahead of the ellipsis. Paths join
  // nested names with dots and leave out list positions, hence items.name. A wrong top-level value
  // has no field to name.
  const Case cases[] = {
      {"[]", "应为对象，实际是数组"},
      {R"({"small":{}})", "字段 small 应为整数，实际是对象"},
      {R"({"small":1.5})", "字段 small 应为整数，实际是数字 1.5"},
      {R"({"small":1e2})", "字段 small 应为整数，实际是数字 1e2"},
      {R"({"small":300})", "字段 small 应为整数，实际是超出范围的数字 300"},
      {R"({"small":1.)" + std::string(43, '5') + "}",
       "字段 small 应为整数，实际是数字 1." + std::string(38, '5') + "…"},
      {R"({"count":-1})", "字段 count 应为非负整数，实际是超出范围的数字 -1"},
      {R"({"ratio":"x"})", "字段 ratio 应为数字，实际是字符串"},
      {R"({"ratio":1e999})", "字段 ratio 应为数字，实际是超出范围的数字 1e999"},
      {R"({"on":"yes"})", "字段 on 应为布尔值，实际是字符串"},
      {R"({"name":12})", "字段 name 应为字符串，实际是数字 12"},
      {R"({"list":{}})", "字段 list 应为数组，实际是对象"},
      {R"({"by_number":[]})", "字段 by_number 应为对象，实际是数组"},
      {R"({"by_number":{"x":"a"}})", R"(字段 by_number 应为以整数为键的对象，实际是键 "x")"},
      {R"({"nested":{"count":true}})", "字段 nested.count 应为整数，实际是布尔值"},
      {R"({"items":[{"name":"a"},{"name":false}]})", "字段 items.name 应为字符串，实际是布尔值"},
      {R"({"quoted":"abc"})", R"(字段 quoted 应为数字，实际是字符串 "abc")"},
      {R"({"quoted":"1.5"})", "字段 quoted 应为整数，实际是数字 1.5"},
      {R"({"at":"明天\n"})", R"(字段 at 应为符合 RFC 3339 的时间，实际是字符串 "明天\n")"},
      {R"({"at":")" + std::string(45, 'x') + R"("})",
       R"(字段 at 应为符合 RFC 3339 的时间，实际是字符串 ")" + std::string(40, 'x') + R"("…)"},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so nothing stored by an earlier document can affect the next.
    Kinds k;
    auto r = json::unmarshal(c.text, k);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
}

// The same tree, member order and number literals included (Value's == ignores both).
bool same_tree(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::Value::Type::Null:
      return true;
    case json::Value::Type::Bool:
      return a.as_bool() == b.as_bool();
    case json::Value::Type::Number:
      // Comparing the literals makes 1.50 and 1.5 different, although they are the same number.
      return a.number_text() == b.number_text();
    case json::Value::Type::String:
      return a.as_string() == b.as_string();
    case json::Value::Type::Array:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!same_tree(a.as_array()[i], b.as_array()[i])) return false;
      return true;
    case json::Value::Type::Object:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        // Members are paired by position, not looked up by key, so the same members in another
        // order count as a difference, and repeated keys cannot hide one another.
        const auto &x = a.as_object()[i], &y = b.as_object()[i];
        if (x.key != y.key || !same_tree(x.value, y.value)) return false;
      }
      return true;
  }
  return false;
}

// Repeats open and close depth times around inner: nested(2, "[", "1", "]") gives [[1]], and a
// depth of 0 gives inner alone.
std::string nested(int depth, const char* open, const char* inner, const char* close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// The deepest document of this shape that parse() accepts.
int deepest_parsed(const char* open, const char* inner, const char* close) {
  // Bisection that keeps one accepted and one refused depth, halving the gap until they are
  // neighbours. Neither starting bound is tested: if parse accepted every depth tried, the result
  // would be 65535, which the caller has to check for.
  int lo = 1, hi = 1 << 16;  // parse accepts lo, refuses hi
  while (hi - lo > 1) {
    int mid = (lo + hi) / 2;
    (json::parse(nested(mid, open, inner, close)) ? lo : hi) = mid;
  }
  return lo;
}

// valid(), compact() and indent() check the text without building it and must agree with
// parse() on every document, its syntax errors and its depth limit alike.
TEST(Json, CheckingAgreesWithParsing) {
  // The list mixes good documents with ones that break off or go wrong at different points: inside
  // a literal, a number, an escape, a key or a container, and after the end.
  const std::vector<std::string> docs = {
      R"({"a":[1,-0.5e+3,true,false,null,"x\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\ud800"],"b":{}})",
      "  [ ]  ",
      "\"\xff\xfe invalid UTF-8 is read as U+FFFD\"",
      "0",
      "-0",
      "1E9",
      "",
      " ",
      "[1,]",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{1:2}",
      "[1 2]",
      "01",
      "-",
      "1.",
      "1.e3",
      "1e",
      "1e+",
      ".5",
      "tru",
      "nul",
      "truex",
      "[1]x",
      "\"abc",
      "\"a\x01\"",
      "\"\\x\"",
      "\"\\u12g4\"",
      "\"\\ud800\\u12g4\"",
      "[\"\\u00",
      "{\"a\":",
      "{\"a\"",
      "[",
      "{",
      "\"\\"};
  for (const auto& doc : docs) {
    auto parsed = json::parse(doc);
    EXPECT_EQ(json::valid(doc), parsed.has_value()) << doc;
    auto compacted = json::compact(doc);
    auto indented = json::indent(doc, "", "  ");
    // Both results must match parse before error() is called on them below; ASSERT ends the test
    // here if they do not.
    ASSERT_EQ(compacted.has_value(), parsed.has_value()) << doc;
    ASSERT_EQ(indented.has_value(), parsed.has_value()) << doc;
    if (!parsed) {
      EXPECT_EQ(compacted.error().message(), parsed.error().message()) << doc;
      EXPECT_EQ(indented.error().message(), parsed.error().message()) << doc;
      EXPECT_TRUE(compacted.error().is(json::ErrSyntax())) << doc;
    }
  }
  // Nesting: refused at the same depth, whatever the innermost value.
  const char* shapes[][3] = {{"[", "1", "]"}, {"[", "", "]"}, {"{\"k\":", "1", "}"}, {"{\"k\":", "{}", "}"}};
  // The limit is searched for each shape separately because an innermost {} is a level of its own:
  // one wrapper around {} already makes two nested objects, while one wrapper around 1 makes one.
  for (const auto& [open, inner, close] : shapes) {
    int limit = deepest_parsed(open, inner, close);
    // 65535 is what the search returns when nothing was refused, so only a smaller result proves
    // that a limit exists.
    EXPECT_LT(limit, (1 << 16) - 1) << open << inner << " nests without limit";
    EXPECT_TRUE(json::valid(nested(limit, open, inner, close))) << open << inner;
    EXPECT_FALSE(json::valid(nested(limit + 1, open, inner, close))) << open << inner;
    auto over = json::compact(nested(limit + 1, open, inner, close));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message(), "exceeded max depth");
  }
}

enum class Hue { Red = 1, Blue = 7 };

struct Stamp {
  int64_t ms = 0;
};
// A type with a form of its own.
void json_encode(json::Writer& w, const Stamp& s) {
  // The key has to be written before its value and each begin needs its end. For ms =
  // 1700000000000 the result is {"at":"t=1700000000000"}.
  w.begin_object();
  w.key("at");
  w.string("t=" + std::to_string(s.ms));
  w.end_object();
}

// Gathers the cases where to_value could drift from the written text: integer extremes, numbers
// that need an exponent, invalid UTF-8 in values and keys, empty and missing members, and quoted
// scalars.
struct Everything {
  std::string Text = "a<b>&\xff\xfe \u2028 中\xe4";
  int64_t Min = std::numeric_limits<int64_t>::min();
  uint64_t Max = std::numeric_limits<uint64_t>::max();
  double Big = 1e21, Tiny = 1e-7, NegZero = -0.0, Plain = 2.5;
  // A third has no exact float. Widened to double it would print as 0.3333333432674408, while
  // 0.33333334 is enough to identify the float.
  float Third = 1.0f / 3;
  bool On = true;
  Hue Color = Hue::Blue;
  char Letter = 'A';
  std::vector<int> None, Empty;
  // As numbers the keys run -1, 9, 10, but as text "10" sorts before "9". The strict tree
  // comparison looks at member order, so both routes must settle on the same one.
  std::map<int, std::string> ByNumber{{10, "x"}, {9, "y\xff"}, {-1, "z"}};
  // Iteration order of an unordered_map is unspecified, so agreement between the two routes cannot
  // rest on it.
  std::unordered_map<std::string, int> ByName{{"b", 2}, {"a\xff", 1}};
  std::optional<int> Missing;
  std::optional<Inner> Present = Inner{"p", 3};
  std::shared_ptr<Inner> Shared = std::make_shared<Inner>(Inner{"s", 0});
  int Quoted = 42;
  double QuotedReal = 0.1;
  bool QuotedFlag = true;
  std::string Skipped;
  Inner ZeroInner;
  std::vector<Inner> Items{{"i", 1}, {"j", 0}};
  json::Value Any;
  // Carries spaces, the literal 2.50, an escaped U+2028 and the key b twice, all of which both
  // routes have to treat alike.
  json::Raw Verbatim{" { \"b\" : [1, 2.50], \"b\": \"\\u2028\", \"a\": {} } "};
  json::Raw Nothing;
  Stamp When{1700000000000};
};
// Text appears at both ends of the list under the same name, so the record itself produces a
// repeated key.
inline auto json_fields(const Everything*) {
  using E = Everything;
  return json::fields(
      json::field(&E::Text, "text"), json::field(&E::Min, "min"), json::field(&E::Max, "max"),
      json::field(&E::Big, "big"), json::field(&E::Tiny, "tiny"), json::field(&E::NegZero, "neg_zero"),
      json::field(&E::Plain, "plain"), json::field(&E::Third, "third"), json::field(&E::On, "on"),
      json::field(&E::Color, "color"), json::field(&E::Letter, "letter"),
      json::field(&E::None, "none").null_when_empty(), json::field(&E::Empty, "empty"),
      json::field(&E::ByNumber, "by_number"), json::field(&E::ByName, "by_name"), json::field(&E::Missing, "missing"),
      json::field(&E::Present, "present"), json::field(&E::Shared, "shared"),
      json::field(&E::Quoted, "quoted").as_string(), json::field(&E::QuotedReal, "quoted_real").as_string(),
      json::field(&E::QuotedFlag, "quoted_flag").as_string(), json::field(&E::Skipped, "skipped").omitempty(),
      json::field(&E::ZeroInner, "zero_inner").omitzero(), json::field(&E::Items, "items"), json::field(&E::Any, "any"),
      json::field(&E::Verbatim, "verbatim"), json::field(&E::Nothing, "nothing"), json::field(&E::When, "when"),
      json::field(&E::Text, "text"));
}

// Each member offers a different way to have no JSON form: a NaN value, an infinite item inside a
// list, or raw text that does not parse.
struct Measure {
  double Value = 0;
  std::vector<float> Series;
  json::Raw Extra;
};
inline auto json_fields(const Measure*) {
  return json::fields(json::field(&Measure::Value, "value"), json::field(&Measure::Series, "series"),
                      json::field(&Measure::Extra, "extra").omitempty());
}

// What to_value gives by definition: the value written as text (no HTML escaping, Value
// members in document order) and read back; null when it cannot be written.
template <class T>
json::Value written_and_read(const T& v) {
  json::Writer w(json::EncodeOptions{false, "", "", false});
  json::encode(w, v);
  // The writer holds on to its error instead of returning it from encode, so it has to be asked
  // before the text is used.
  if (w.error()) return json::Value();
  auto parsed = json::parse(w.out());
  return parsed ? *parsed : json::Value();
}

TEST(Json, ToValueIsTheWrittenAndReadBackForm) {
  Everything all;
  // A Value with a repeated key, invalid UTF-8 and numbers kept as their literals.
  json::Value::Object any{{"z", json::Value(1)},
                          {"a\xff", json::Value::array({json::Value::number_literal("1.50"), "x\xff", nullptr})},
                          {"z", json::Value::object({{"k", json::Value(false)}})}};
  all.Any = json::Value(std::move(any));
  Measure nan_value{std::nan(""), {}, {}};
  Measure infinite_item{1, {1.5f, std::numeric_limits<float>::infinity()}, {}};
  Measure bad_raw{1, {}, json::Raw{"{oops"}};
  Measure fine{0.25, {0.1f, -3}, json::Raw{"[]"}};

  // Uses same_tree and not ==, since == would overlook differences in member order and number
  // spelling. A value that cannot be written for the failure message is shown as "?".
  auto expect_same = [](const json::Value& got, const json::Value& want, const char* what) {
    EXPECT_TRUE(same_tree(got, want)) << what << "\n got: " << json::marshal(got).value_or("?")
                                      << "\nwant: " << json::marshal(want).value_or("?");
  };
  expect_same(json::to_value(all), written_and_read(all), "record of every kind");
  expect_same(json::to_value(std::vector<Everything>{all, Everything{}}),
              written_and_read(std::vector{all, Everything{}}), "list of records");
  expect_same(json::to_value(fine), written_and_read(fine), "plain record");
  expect_same(json::to_value(std::map<std::string, std::vector<double>>{{"b", {1, 2}}, {"a", {}}}),
              written_and_read(std::map<std::string, std::vector<double>>{{"b", {1, 2}}, {"a", {}}}), "map");
  // The byte C3 announces a two-byte sequence, but "(" cannot continue one. Only C3 is replaced,
  // and the bracket survives.
  expect_same(json::to_value(std::string("\xc3(")), json::Value("\uFFFD("), "invalid UTF-8");
  // The literal 1x is not a valid number, yet it passes, because a Value handed in directly is
  // returned without going through text.
  expect_same(json::to_value(json::Value::number_literal("1x")), json::Value::number_literal("1x"),
              "a Value itself is kept as it is");
  // No JSON form: null, as the written text would have been refused.
  for (const auto* m : {&nan_value, &infinite_item, &bad_raw}) {
    EXPECT_TRUE(json::to_value(*m).is_null()) << m->Extra.text;
    EXPECT_TRUE(written_and_read(*m).is_null()) << m->Extra.text;
  }
  // Written without a check, this one item would give [1,2] and read back as a list of two
  // numbers. The literal must be checked when it sits inside a list, so the result is null.
  EXPECT_TRUE(json::to_value(std::vector<json::Value>{json::Value::number_literal("1,2")}).is_null());
}

struct Timed {
  std::chrono::system_clock::time_point At;
  std::array<int, 3> Triple{};
  std::optional<std::chrono::system_clock::time_point> Seen;
};
inline auto json_fields(const Timed*) {
  return json::fields(json::field(&Timed::At, "at"), json::field(&Timed::Triple, "triple"),
                      json::field(&Timed::Seen, "seen").omitempty());
}

// Fixed-size arrays and points in time are read and written as Go reads and writes arrays
// and time.Time.
TEST(Json, FixedArraysAndTimes) {
  Timed t;
  // Output is in UTC with trailing zeros of the fraction dropped: 14:05:09.120 at +08:00 becomes
  // 06:05:09.12Z. Seen is unset and omitted.
  t.At = timefmt::parse_rfc3339("2025-03-07T14:05:09.120+08:00").value();
  t.Triple = {1, 2, 3};
  const std::string want = R"({"at":"2025-03-07T06:05:09.12Z","triple":[1,2,3]})";
  EXPECT_EQ(json::marshal(t).value(), want);
  EXPECT_EQ(json::to_value(t), json::parse(want).value());

  struct Case {
    const char* text;
    std::array<int, 3> triple;
    const char* error;  // empty: read
  } cases[] = {
      {R"({"triple":[7,8,9,10]})", {7, 8, 9}, ""},  // extra items are ignored
      {R"({"triple":[7]})", {7, 0, 0}, ""},         // missing ones become zero
      {R"({"triple":null})", {1, 2, 3}, ""},        // null changes nothing
      {R"({"triple":{}})", {1, 2, 3}, "字段 triple 应为数组，实际是对象"},
      {R"({"at":"tomorrow"})", {1, 2, 3}, R"(字段 at 应为符合 RFC 3339 的时间，实际是字符串 "tomorrow")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting from a copy of t, a triple of {1, 2, 3} afterwards means the decoder left the array
    // alone.
    Timed got = t;
    auto r = json::unmarshal(c.text, got);
    EXPECT_EQ(got.Triple, c.triple);
    // An empty error text marks a case that must succeed. Those texts never mention at, so the
    // time must still equal that of t.
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_EQ(got.At, t.At);
    }
  }
  Timed back;
  ASSERT_TRUE(json::unmarshal(R"({"at":"2025-03-07T06:05:09.12Z","seen":"1970-01-01T00:00:01Z"})", back));
  EXPECT_EQ(back.At, t.At);
  // One second after 1970-01-01T00:00:00Z, which is where system_clock counts from.
  EXPECT_EQ(back.Seen, std::chrono::system_clock::time_point(std::chrono::seconds(1)));
}

// Reading a document over the one before gives what reading it afresh gives, whatever shape
// the one before had.
TEST(Json, ParseIntoReadsOverThePreviousDocument) {
  // The order matters, since each document is read over the one before: first the same shape with
  // new text, then shorter lists, other member orders, repeated keys and finally a different
  // top-level kind, before returning to the first shape.
  const char* docs[] = {
      R"({"id":"chatcmpl-0123456789abcdef","choices":[{"index":0,"delta":{"content":"好的"}}]})",
      R"({"id":"chatcmpl-0123456789abcdef","choices":[{"index":0,"delta":{"content":"，我来"}}]})",
      R"({"id":"x","choices":[],"usage":{"total_tokens":12}})",
      R"({"choices":[{"index":1},{"index":2,"finish_reason":"stop"}],"id":null})",
      R"({"a":1,"a":"twice","b":[1,[2,[3]]],"a":{"k":true}})",
      R"([{"x":"\u00e9\ud83d\ude00"},"text",-1.5e3,false,null])",
      R"("just a text")",
      R"({})",
      R"({"id":"chatcmpl-0123456789abcdef","choices":[{"index":0,"delta":{"content":"又一段"}}]})",
  };
  // Declared outside the loop so that its old contents are still there when the next text is read.
  json::Value doc;
  for (const char* text : docs) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(json::parse_into(text, doc));
    EXPECT_EQ(doc, json::parse(text).value());
    // Equality of values ignores how numbers are spelled, so the written text is compared as well.
    EXPECT_EQ(doc.dump(), json::parse(text)->dump());
  }
  // A syntax error is reported as parse reports it.
  for (const char* bad : {R"({"a":)", R"({"a":1}x)", R"([1,])"}) {
    auto r = json::parse_into(bad, doc);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), json::parse(bad).error().message());
    // A failed read must leave doc usable: reading a good document over it has to give the full,
    // correct value again.
    ASSERT_TRUE(json::parse_into(docs[0], doc));
    EXPECT_EQ(doc, json::parse(docs[0]).value());
  }
}

TEST(Json, ParsesStringsAndNumbersExactly) {
  auto v = *json::parse(R"({"s":"\u4e2d\ud83d\ude00\ud800x","n":12345678901234567890,"f":-1.5e3})");
  EXPECT_EQ(v.get_string("s"), "中\U0001F600\uFFFDx");
  EXPECT_EQ(v.find("n")->number_text(), "12345678901234567890");
  EXPECT_FALSE(v.find("n")->as_int().has_value());
  uint64_t big = 0;
  ASSERT_TRUE(json::from_value(*v.find("n"), big).has_value());
  EXPECT_EQ(big, 12345678901234567890ull);
  double f = 0;
  ASSERT_TRUE(json::from_value(*v.find("f"), f).has_value());
  EXPECT_EQ(f, -1500);
  int i = 0;
  EXPECT_FALSE(json::from_value(*v.find("f"), i).has_value()) << "Go refuses 1.5e3 for an int";
  // Raw keeps the text.
  json::Raw raw;
  ASSERT_TRUE(json::unmarshal(R"({"b":2,"a":1})", raw).has_value());
  EXPECT_EQ(*json::marshal(raw), R"({"b":2,"a":1})");
  // Raw text keeps its member order but not its spacing, and HTML escaping still applies inside
  // it.
  EXPECT_EQ(*json::marshal(json::Raw{R"({ "b" : 2, "a" : "<" })"}), R"({"b":2,"a":"\u003c"})");
}

// Go's decoder keeps the last of repeated keys; so do a parsed value, its copies, its
// written form and the records decoded from it.
TEST(Json, RepeatedKeysKeepTheirLastValue) {
  auto v = json::parse(R"({"a":1,"b":{"x":1,"x":[2]},"a":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, json::Value(*v));
  EXPECT_EQ(v->size(), 2u);
  EXPECT_EQ(*v, *json::parse(R"({"b":{"x":[2]},"a":2})"));
  // dump sorts by key, so a comes first here. The in_order writer below shows the stored order, in
  // which a stands after b, at the place of its last occurrence.
  EXPECT_EQ(v->dump(), R"({"a":2,"b":{"x":[2]}})");
  json::Writer in_order(json::EncodeOptions{false, "", "", false});
  in_order.value(*v);
  EXPECT_EQ(in_order.out(), R"({"b":{"x":[2]},"a":2})");

  // Many members take the other path of the same rule.
  std::string many = "{";
  // Forty members over twenty keys: k3 is written with 3 and again with 23, and the later one must
  // win. The comma after the last member is then overwritten by the closing brace.
  for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
  many.back() = '}';
  auto m = json::parse(many);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 20u);
  EXPECT_EQ(*m, json::Value(*m));
  EXPECT_EQ(m->find("k3")->as_int(), 23);

  // A value built with a repeated key compares, and is changed, as it is read.
  json::Value built(json::Value::Object{{"a", 1}, {"a", 2}});
  EXPECT_EQ(built, json::Value(built));
  EXPECT_EQ(built, *json::parse(R"({"a":2})"));
  EXPECT_NE(built, *json::parse(R"({"a":1})"));
  built.set("a", 3);
  EXPECT_EQ(built.find("a")->as_int(), 3);

  Inner rec;
  ASSERT_TRUE(json::unmarshal(R"({"name":"first","count":1,"name":"last"})", rec));
  EXPECT_EQ(rec.Name, "last");
  EXPECT_EQ(rec.Count, 1);
}

}  // namespace
// Documents nested to the limit pass every walk (parse, copy, encode, destruction) on a
// thread with half the stack that decoding threads get; one level more is an error, not a
// crash.
TEST(Json, NestingToTheLimitFitsHalfTheDecodingStack) {
  auto nested = [](int depth, bool objects) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
    s += "1";
    for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  };
  for (bool objects : {false, true}) {
    bool at_limit_ok = false;
    std::string at_limit_text, over_error;
    // Parsing, copying, writing and destroying all happen inside this function, since v and copy
    // die at its end, so each recursion runs on the small stack. Results leave through the
    // captured locals and are checked after the thread has finished.
    auto t = StackThread::start(json::kDecodeStackBytes / 2, [&] {
      std::string doc = nested(json::kMaxDepth, objects);
      auto v = json::parse(doc);
      if (v) {
        json::Value copy = *v;
        auto text = json::marshal(copy);
        at_limit_ok = text.has_value();
        if (text) at_limit_text = *text;
      }
      auto over = json::parse(nested(json::kMaxDepth + 1, objects));
      if (!over) over_error = over.error().what();
    });
    ASSERT_TRUE(t);
    // The thread writes to locals of this loop by reference, so it must have ended before they are
    // read or go out of scope.
    t->join();
    EXPECT_TRUE(at_limit_ok) << objects;
    // The documents contain no spaces, repeated keys or characters to escape, so the written text
    // must match the input exactly.
    EXPECT_EQ(at_limit_text, nested(json::kMaxDepth, objects));
    EXPECT_EQ(over_error, "exceeded max depth") << objects;
  }
}

}  // namespace corvanta
