/*
 * Checks the placeholder functions on small inline documents, comparing exact strings where
 * spacing and escaping matter. The cases follow a template's path: deriving fields, wrapping text
 * tokens, marking the image slot and rendering values. Near misses sit beside valid input, so a
 * looser token or tag match shows up as a failure.
 */
#include "internal/post/template/placeholders.h"

#include <gtest/gtest.h>

namespace corvanta::post::tpl {
namespace {

TEST(TemplatePlaceholders, DerivesFieldsInOrderWithTypedDefaults) {
  // The space before bad, the capital in Color and the empty default of y each stop a token from
  // matching. With the repeated title, image and index dropped, six fields remain.
  auto fields = FieldsFromPlaceholders(
      "{{title=模板标题}} {{title=二}} {{ bad}} {{x:Color=#fff}} {{y=}} {{image}} {{index}} "
      "{{count:number=abc}} {{n:int=7}} {{first_line}} {{c:color=fff}} {{on:bool= Yes }}");
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[0].Key, "title");
  EXPECT_EQ(fields[0].Default, json::Value("模板标题"));
  EXPECT_TRUE(fields[0].AI);
  EXPECT_EQ(fields[1].Key, "count");
  // abc does not parse as a number, so the default becomes 0.
  EXPECT_EQ(fields[1].Default.as_double(), 0);
  EXPECT_EQ(fields[2].Type, "text");
  EXPECT_EQ(fields[2].Default, json::Value("7"));
  EXPECT_EQ(fields[3].Label, "first line");
  EXPECT_EQ(fields[4].Default, json::Value("#fff"));
  EXPECT_FALSE(fields[4].AI);
  EXPECT_EQ(fields[5].Default, json::Value(true));
}

TEST(TemplatePlaceholders, WrapsOnlyTextPositionTokens) {
  // The token a appears both in an attribute and in text, so one name must be treated differently
  // by position. The made-up scripts element guards the name boundary check.
  std::string doc =
      "<title>{{t}}</title><style>{{s}}</style><div class=\"{{a}}\">{{a}}</div>"
      "<scripts>{{b}}</scripts><img src=\"{{image}}\"><p>{{index}}</p>";
  std::string out = MarkTextFields(doc);
  EXPECT_NE(out.find("<title>{{t}}</title>"), std::string::npos);
  EXPECT_NE(out.find("<style>{{s}}</style>"), std::string::npos);
  EXPECT_NE(out.find("class=\"{{a}}\"><span data-tpl-field=\"a\">{{a}}</span>"), std::string::npos);
  EXPECT_NE(out.find("<scripts><span data-tpl-field=\"b\">{{b}}</span>"), std::string::npos);
  EXPECT_NE(out.find("<span data-tpl-field=\"index\">{{index}}</span>"), std::string::npos);
  EXPECT_NE(out.find("src=\"{{image}}\">"), std::string::npos);
  EXPECT_EQ(MarkTextFields("<b>plain</b>"), "<b>plain</b>");
}

// The second case expects two spaces, because the original one before the slash is kept. The
// fourth is not a slot, since a default breaks the literal {{image}} match.
TEST(TemplatePlaceholders, MarksTheImageSlot) {
  struct Case {
    std::string in, out;
    bool found;
  } cases[] = {
      {"<img src=\"{{image}}\">", "<img src=\"{{image}}\" data-slot=\"video\">", true},
      {"<img src=\"{{image}}\" />", "<img src=\"{{image}}\"  data-slot=\"video\"/>", true},
      {"<img data-slot=\"x\" src=\"{{image}}\">", "<img data-slot=\"x\" src=\"{{image}}\">", true},
      {"<img src=\"{{image=a}}\">", "<img src=\"{{image=a}}\">", false},
      {"<imgx src=\"{{image}}\">", "<imgx src=\"{{image}}\">", false},
  };
  for (const auto& c : cases) {
    auto [out, found] = MarkImageSlot(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(found, c.found) << c.in;
  }
}

TEST(TemplatePlaceholders, RendersValuesByType) {
  // b1 holds the number 1, which renders as false, while the padded string in b2 is trimmed and
  // accepted. d is left out so that its default is used.
  Params p{{"t", json::Value("<a&'\">")}, {"c", json::Value("abc")},
           {"n", json::Value("1e3")},     {"l", json::Value::array({json::Value("x"), json::Value(2)})},
           {"b1", json::Value(1)},        {"b2", json::Value(" Yes ")},
           {"f", json::Value(0.25)}};
  auto out = RenderHTML(
      "{{t}}|{{c:color}}|{{n:number}}|{{b1:bool}}|{{b2:bool}}|{{f:number}}|"
      "{{index}}|{{image}}|{{d=默认}}",
      &p);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "&lt;a&amp;&#39;&#34;&gt;|#abc|1000|false|true|0.25|1|" + std::string(kTransparentPixel) + "|默认");
  // Five hex digits match no accepted colour length.
  Params bad{{"c", json::Value("abcde")}};
  auto failed = RenderHTML("{{c:color}}", &bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "模板参数 c 不是合法颜色");
  Params nan{{"n", json::Value("x")}};
  EXPECT_EQ(RenderHTML("{{n:number}}", &nan).error().message(), "模板参数 n 不是数字");
  // A list type comes from a sidecar only (the token grammar's types are letters).
  EXPECT_EQ(*renderValue("l", "string_list", json::Value::array({json::Value("<x>"), json::Value(2)})), "&lt;x&gt; 2");
  EXPECT_EQ(formatNumber(1e21), "1000000000000000000000");
}

}  // namespace
}  // namespace corvanta::post::tpl
