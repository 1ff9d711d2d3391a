/*
 * Runs the registry, the id rule, the sidecar functions and the preview copy against real
 * temporary folders. The registry test builds two built-in roots and a user root whose names
 * collide on purpose, then checks order, replacement and caching through List and Get.
 */
#include "internal/post/template/registry.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "internal/post/template/store.h"

namespace corvanta::post::tpl {
namespace {

TEST(TemplateRegistry, ScansCanvasFoldersAndLetsUserCopiesReplaceBuiltins) {
  testkit::TempDir a, b, user;
  a.write("1080x1920/one.html", "<p>{{title=一}}</p>");
  a.write("1080x1920/two.HTML", "<p>two</p>");
  a.write("1080x1920/skip.htm", "<p>no</p>");
  // The separator must be a lower-case x, and each side needs at least two digits, so this folder
  // and the next are passed over.
  a.write("1080X1920/skip.html", "x");
  a.write("1x1920/skip.html", "x");
  // "00" has enough digits and parses as width 0, so this template has to be dropped later, by the
  // descriptor's own Validate.
  a.write("00x1920/zero.html", "x");
  b.write("1080x1920/one.html", "<p>second root</p>");
  user.write("1080x1920/one.html", "<p>{{title=用户}}</p>");
  user.write("1080x1920/mine.html", "<p>mine</p>");
  user.write("1080x1920/mine.preview.png", "png");
  auto reg = NewRegistryWithRoots({a.str(), b.str()}, user.str());
  auto list = reg->List();
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d->ID);
  // "one" keeps the place it got from the first root although the user's file replaced it; "mine"
  // is new and goes to the end.
  EXPECT_EQ(ids, (std::vector<std::string>{"one", "two", "mine"}));
  EXPECT_TRUE(list[0]->Builtin && list[0]->HasUserCopy);
  EXPECT_EQ(list[0]->Defaults.at("title"), json::Value("用户"));
  EXPECT_TRUE(!list[2]->Builtin && list[2]->HasUserCopy);
  EXPECT_EQ(list[2]->Preview, user.str() + "/1080x1920/mine.preview.png");
  EXPECT_EQ(list[0]->Video.Selector, "[data-slot=\"video\"]");

  EXPECT_TRUE(reg->Get(" two "));
  auto missing = reg->Get("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrTemplateNotFound()));
  EXPECT_EQ(missing.error().message(), "模板不存在: nope");

  a.write("1080x1920/three.html", "x");
  EXPECT_EQ(reg->List().size(), 3u);  // still within the 2 s
  reg->Refresh();
  EXPECT_EQ(reg->List().size(), 4u);
}

TEST(TemplateRegistry, ValidatesIDs) {
  // Letters and numbers of any script: circled, Roman and superscript numbers too.
  for (std::string ok : {"中文_id-1", "abc", "模板①", "Ⅻ", "²", "ﾃﾝﾌﾟﾚ٣"}) EXPECT_TRUE(ValidateID(ok)) << ok;
  // 65 letters is one above the limit, and the star is a symbol, neither letter nor number.
  for (std::string bad : {std::string(""), std::string(65, 'a'), std::string("a b"), std::string("a.b"),
                          std::string("a/b"), std::string("模板★")}) {
    auto r = ValidateID(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(ErrInvalidTemplateID()));
  }
}

TEST(TemplateRegistry, SidecarRoundTripsAndCopyPreviewKeepsExisting) {
  testkit::TempDir dir;
  Meta m;
  m.ID = "t";
  m.Fields["a"].AI = false;
  ASSERT_TRUE(WriteEntry(dir.str(), "t", "<p>{{a}}</p>", &m));
  auto text = testkit::read_file(dir / "t.meta.json");
  // Tags that were not set are written as null, not left out.
  EXPECT_NE(text.find("\"tags\": null"), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n"));
  auto back = LoadSidecar(dir.str(), "t");
  ASSERT_TRUE(back && *back);
  // An explicit false must come back as false and not as an unset value.
  EXPECT_EQ((*back)->Fields.at("a").AI, std::optional<bool>(false));

  std::string src = dir.write("src/P.PNG", "img");
  EXPECT_EQ(CopyPreview(src, dir.str() + "/dst", "n"), "n.preview.png");
  dir.write("src/P.PNG", "changed");
  // The target exists by now, so the changed source isn't copied again; the name comes back all
  // the same.
  EXPECT_EQ(CopyPreview(src, dir.str() + "/dst", "n"), "n.preview.png");
  EXPECT_EQ(testkit::read_file(dir / "dst/n.preview.png"), "img");
}

}  // namespace
}  // namespace corvanta::post::tpl
