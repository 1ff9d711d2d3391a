#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/stack_thread.h"

namespace corvanta {
namespace {

struct Inner {
  std::string Name;
  int Count = 0;
};
inline auto json_fields(const Inner*) {
  return json::fields(json::field(&Inner::Name, "name"), json::field(&Inner::Count, "count").omitempty());
}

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
  o.Kinds.clear();
  o.Maybe = 5;
  o.Encoder = "h264_nvenc";
  o.Items.clear();
  o.Tags = {"t"};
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
  const Case cases[] = {
      {json::Value(3.0), "3"},
      {json::Value(0.1), "0.1"},
      {json::Value(1e21), "1e+21"},
      {json::Value(1e20), "100000000000000000000"},
      {json::Value(0.000001), "0.000001"},
      {json::Value(0.0000001), "1e-7"},
      {json::Value(-2.5), "-2.5"},
      {json::Value(int64_t(9007199254740993)), "9007199254740993"},
      {json::Value(0.1f), "0.1"},
      {json::Value(std::string("\x01\b\f\n\r\t\"\\/")), R"("\u0001\b\f\n\r\t\"\\/")"},
      {json::Value(std::string("a\xffz")), R"("a\ufffdz")"},
      {json::Value("\u2028\u2029"), R"("\u2028\u2029")"},
      {json::Value("中文"), "\"中文\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.dump(), c.want);
  EXPECT_FALSE(json::marshal(std::nan("")).has_value());
  EXPECT_FALSE(json::marshal(INFINITY).has_value());
  EXPECT_EQ(*json::marshal(std::string("<&>"), false), "\"<&>\"");
}

TEST(Json, IndentLikeMarshalIndent) {
  Outer o;
  o.Kinds = {{"a", "1"}};
  o.Items = {};
  auto s = *json::marshal_indent(o);
  EXPECT_EQ(s,
            "{\n  \"zeta\": \"z\",\n  \"ratio\": 1,\n  \"kinds\": {\n    \"a\": \"1\"\n  },\n  \"items\": [],\n"
            "  \"maybe\": null,\n  \"flag\": true,\n  \"nested\": {\n    \"name\": \"\"\n  },\n  \"tags\": null\n}");
  EXPECT_EQ(*json::indent(R"({"a":[1,{}],"b":{}})", "", "  "), "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": {}\n}");
}

TEST(Json, DecodesLenientlyLikeGo) {
  Outer o;
  o.Nested.Name = "keep";
  auto r = json::unmarshal(R"({"ZETA":"Z","Ratio":2,"kinds":{"image":"i","video":""},"maybe":7,
      "flag":null,"nested":{"count":4},"unknown":{"x":1},"tags":["q"],"extra":{"k":[1,2.5]}})",
                           o);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(o.Zeta, "Z");
  EXPECT_EQ(o.Ratio, 2);
  // Maps merge into the existing one.
  EXPECT_EQ(o.Kinds, (std::map<std::string, std::string>{{"audio", "a"}, {"image", "i"}, {"video", ""}}));
  EXPECT_EQ(o.Maybe, 7);
  EXPECT_TRUE(o.Flag) << "null leaves a field as it was";
  EXPECT_EQ(o.Nested.Name, "keep");
  EXPECT_EQ(o.Nested.Count, 4);
  EXPECT_EQ(o.Tags, std::vector<std::string>{"q"});
  EXPECT_EQ(o.Extra.find("k")->as_array()[1].as_double(), 2.5);

  // Null empties lists, maps and optionals.
  ASSERT_TRUE(json::unmarshal(R"({"kinds":null,"maybe":null,"tags":null})", o).has_value());
  EXPECT_TRUE(o.Kinds.empty());
  EXPECT_FALSE(o.Maybe.has_value());
  EXPECT_TRUE(o.Tags.empty());
}

TEST(Json, TypeErrorsKeepDecodingAndSyntaxErrorsChangeNothing) {
  Outer o;
  auto r = json::unmarshal(R"({"ratio":"x","zeta":"after","maybe":1.5})", o);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("cannot unmarshal string"), std::string::npos) << r.error().message();
  EXPECT_EQ(o.Zeta, "after");

  Outer p;
  auto s = json::unmarshal(R"({"zeta":"changed",)", p);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "unexpected end of JSON input");
  EXPECT_TRUE(s.error().is(json::ErrSyntax()));
  EXPECT_EQ(p.Zeta, "z");

  struct Case {
    const char* text;
    const char* msg;
  };
  const Case bad[] = {
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"01", "invalid character '1' after top-level value"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : bad) {
    auto v = json::parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message(), c.msg) << c.text;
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
  EXPECT_EQ(*json::marshal(json::Raw{R"({ "b" : 2, "a" : "<" })"}), R"({"b":2,"a":"\u003c"})");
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
    t->join();
    EXPECT_TRUE(at_limit_ok) << objects;
    EXPECT_EQ(at_limit_text, nested(json::kMaxDepth, objects));
    EXPECT_EQ(over_error, "exceeded max depth") << objects;
  }
}

}  // namespace corvanta
