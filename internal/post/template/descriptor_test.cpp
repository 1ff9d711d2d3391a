/*
 * Runs a descriptor through its sidecar, then through the merge and sanitize steps that turn loose
 * values into field values. Sample supplies one descriptor with limits already applied, which the
 * last two tests feed with out-of-range, malformed and unknown input. Each test builds its own
 * descriptor, so their order does not matter.
 */
#include "internal/post/template/descriptor.h"

#include <gtest/gtest.h>

namespace corvanta::post::tpl {
namespace {

Descriptor Sample() {
  Descriptor d;
  d.ID = "t";
  d.Params = FieldsFromPlaceholders("{{title=标题}}{{c:color=#000}}{{n:number=1}}{{tags=a}}{{flag:bool}}");
  // Defaults are taken before the sidecar is applied, so they come from the placeholders alone.
  d.Defaults = DefaultsFromFields(d.Params);
  Meta m;
  m.Fields["title"].MaxLength = 5;
  m.Fields["n"].Min = 0;
  m.Fields["n"].Max = 100;
  m.Fields["tags"].MaxItems = 2;
  m.Fields["tags"].Type = "string_list";
  // No placeholder has this key, so the entry must not add a field.
  m.Fields["nosuch"].Label = "x";
  m.apply(d, "/x");
  return d;
}

TEST(TemplateDescriptor, SidecarRefinesFieldsButNotDefaults) {
  Descriptor d;
  d.Params = FieldsFromPlaceholders("{{title=标题}}");
  Meta m;
  m.Name = " 名字 ";
  m.Preview = "p/a.webp";
  m.Fields["title"].Type = "number";
  m.apply(d, "/root/1080x1920");
  EXPECT_EQ(d.Name, "名字");
  EXPECT_EQ(d.Preview, "/root/1080x1920/p/a.webp");
  EXPECT_EQ(d.Params[0].Type, "number");
  EXPECT_FALSE(d.Params[0].AI);
  // Defaults was empty before apply, which therefore filled it, keeping the placeholder's text
  // although the type is now number.
  EXPECT_EQ(d.Defaults.at("title"), json::Value("标题"));
  m.Fields["title"].AI = true;
  m.apply(d, "/root");
  EXPECT_TRUE(d.Params[0].AI);
}

TEST(TemplateDescriptor, MergeClampsCutsAndFallsBack) {
  Descriptor d = Sample();
  Params p{{"title", json::Value("一二三四五六七八九十十一")},
           {"c", json::Value("red")},
           {"n", json::Value(150)},
           {"tags", json::Value::array({json::Value("a"), json::Value("b"), json::Value("c")})},
           {"stranger", json::Value("x")}};
  auto m = MergeParams(&d, &p);
  // The limit counts characters, not bytes: five of them here take 15 bytes in UTF-8.
  EXPECT_EQ(m.values.at("title"), json::Value("一二三四五"));
  EXPECT_EQ(m.values.at("c"), json::Value("#000"));
  EXPECT_EQ(m.values.at("n").as_double(), 100);
  EXPECT_EQ(m.values.at("tags").size(), 2u);
  EXPECT_FALSE(m.values.contains("stranger"));
  // Cutting, clamping and dropping an unknown key are silent; only the fallback to a default
  // warns.
  ASSERT_EQ(m.warnings.size(), 1u);
  EXPECT_EQ(m.warnings[0], "模板参数 c 无效：不是合法颜色");
  Params neg{{"n", json::Value("-3")}, {"tags", json::Value::array()}};
  auto m2 = MergeParams(&d, &neg);
  EXPECT_EQ(m2.values.at("n").as_double(), 0);
  EXPECT_EQ(m2.values.at("tags"), json::Value("a"));
  EXPECT_EQ(m2.warnings.size(), 1u);
}

TEST(TemplateDescriptor, SanitizesAIAnswers) {
  Descriptor d = Sample();
  Params p{{"title", json::Value("<b>你好</b>\xF0\x9F\x98\x80\r\n")}};
  auto s = SanitizeAIContent(&d, &p);
  EXPECT_EQ(s.values.at("title"), json::Value("你好"));
  EXPECT_TRUE(s.warnings.empty());
  // The color field is not one the model may fill, so this answer hits nothing.
  Params only_other{{"c", json::Value("#fff")}};
  auto none = SanitizeAIContent(&d, &only_other);
  EXPECT_TRUE(none.values.empty());
  EXPECT_EQ(none.warnings, std::vector<std::string>{"AI 返回的内容没有命中任何模板字段"});
  EXPECT_EQ(SanitizeAIContent(&d, nullptr).warnings, std::vector<std::string>{"AI 未返回任何内容"});
}

}  // namespace
}  // namespace corvanta::post::tpl
