#include "internal/post/template/package.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>

#include "base/testing/testing.h"
#include "internal/post/template/registry.h"
#include "internal/post/template/store.h"

namespace corvanta::post::tpl {
namespace {

// Writes a zip of (name, bytes) members.
void MakeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, data] : members) {
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  ASSERT_EQ(zip_close(za), 0);
}

const std::string kManifest = R"({"id":"t","name":"T","width":1080,"height":1920,"version":1})";

TEST(TemplatePackage, ExportedUserTemplateImportsUnderFreshIDs) {
  testkit::TempDir user, out;
  std::string dir = CanvasDir(user.str(), 1080, 1920);
  Meta m;
  m.ID = "t";
  m.Name = "T";
  m.Preview = "t.preview.png";
  ASSERT_TRUE(WriteEntry(dir, "t", "<img src=\"assets/t/bg.png\">{{title=x}}", &m));
  user.write("1080x1920/t.preview.png", "png");
  user.write("1080x1920/assets/t/bg.png", "bg");
  user.write("1080x1920/assets/t/sub/font.ttf", "font");
  auto reg = Registry::NewWithRoots({}, user.str());
  auto d = reg->Get("t");
  ASSERT_TRUE(d);
  std::string pkg = out.str() + "/t.zip";
  ASSERT_TRUE(ExportTemplate(d->get(), pkg));

  auto first = ImportTemplate(pkg, user.str());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->ID, "t-2");
  auto second = ImportTemplate(pkg, user.str());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, "t-3");
  EXPECT_EQ(testkit::read_file(std::filesystem::path(dir) / "t-3.html"), "<img src=\"assets/t-3/bg.png\">{{title=x}}");
  EXPECT_EQ(testkit::read_file(std::filesystem::path(dir) / "assets/t-3/sub/font.ttf"), "font");
  EXPECT_EQ(testkit::read_file(std::filesystem::path(dir) / "t-3.preview.png"), "png");
  auto meta = LoadSidecar(dir, "t-3");
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->ID, "t-3");
  EXPECT_EQ((*meta)->Preview, "t-3.preview.png");
  reg->Refresh();
  EXPECT_EQ(reg->List().size(), 3u);
}

TEST(TemplatePackage, RefusesBadPackages) {
  testkit::TempDir tmp, user;
  struct Case {
    std::vector<std::pair<std::string, std::string>> members;
    std::string error;
  } cases[] = {
      {{{"t.html", "x"}}, "模板包缺少 manifest.json"},
      {{{"manifest.json", kManifest}, {"sub/t.html", "x"}}, "模板包缺少入口 HTML"},
      {{{"manifest.json", R"({"id":"a b","width":1,"height":1})"}},
       "模板 ID 不合法：只允许中英文、数字、下划线与连字符，长度 1-64"},
      {{{"manifest.json", R"({"id":"a","width":0,"height":1})"}}, "模板包缺少有效的画布尺寸"},
      {{{"manifest.json", kManifest}, {"t.html", "x"}, {"../evil.js", "x"}}, "模板包含非法路径: ../evil.js"},
      {{{"manifest.json", kManifest}, {"t.html", "x"}, {"/abs.js", "x"}}, "模板包含非法路径: /abs.js"},
      {{{"manifest.json", kManifest}, {"t.html", "x"}, {"c:/x.js", "x"}}, "模板包含非法路径: c:/x.js"},
      {{{"manifest.json", kManifest}, {"t.html", "x"}, {"assets/t/a..b.png", "x"}},
       "模板包含非法路径: assets/t/a..b.png"},
  };
  for (const auto& c : cases) {
    std::string pkg = tmp.str() + "/p.zip";
    MakeZip(pkg, c.members);
    auto r = ImportTemplate(pkg, user.str());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(safeArchivePath("assets/t/./a.png"));
}

// A member whose bytes do not match their checksum is refused with the reader's own text.
TEST(TemplatePackage, MemberWithABadChecksumIsRefused) {
  testkit::TempDir tmp, user;
  const std::string page = "<p>the entry page of the template</p>";
  std::string pkg = tmp.str() + "/crc.zip";
  {
    int err = 0;
    zip_t* za = zip_open(pkg.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto* m : {&kManifest, &page}) {
      zip_source_t* s = zip_source_buffer(za, m->data(), m->size(), 0);
      zip_int64_t i = zip_file_add(za, m == &page ? "t.html" : "manifest.json", s, ZIP_FL_ENC_UTF_8);
      ASSERT_GE(i, 0);
      zip_set_file_compression(za, zip_uint64_t(i), ZIP_CM_STORE, 0);
    }
    ASSERT_EQ(zip_close(za), 0);
  }
  std::string bytes = testkit::read_file(pkg);
  size_t at = bytes.find(page);
  ASSERT_NE(at, std::string::npos);
  bytes[at + 4] = 'X';  // stored as is, so the change only shows in the checksum
  testkit::write_file(pkg, bytes);

  auto r = ImportTemplate(pkg, user.str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "读取模板包条目失败: CRC error");
}

TEST(TemplatePackage, StopsPastOneHundredMebibytes) {
  testkit::TempDir tmp, user;
  std::string big(uint64_t(60) << 20, '\0');
  std::string pkg = tmp.str() + "/big.zip";
  MakeZip(pkg, {{"manifest.json", kManifest},
                {"t.html", "x"},
                {"assets/t/a.mp4", big},
                {"assets/t/b.mp4", big},
                {"assets/t/skipped.exe", "x"}});
  auto r = ImportTemplate(pkg, user.str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "模板包解压后体积过大");
  std::string dir = CanvasDir(user.str(), 1080, 1920);
  EXPECT_TRUE(std::filesystem::exists(dir + "/assets/t/a.mp4"));  // written before the limit
  EXPECT_FALSE(std::filesystem::exists(dir + "/assets/t/b.mp4"));
}

}  // namespace
}  // namespace corvanta::post::tpl
