/*
 * Drives template packages through export and import on real temporary folders and looks at what
 * is left on disk. Well-formed packages are checked for the id they receive and for the paths and
 * sidecar rewritten to match it. Malformed, oversized or corrupted ones must give an exact message
 * and leave the user store as it was. The last tests break off the work midway, by killing it or
 * filling the disk, and then expect whole templates or none. MakeZip builds most packages by hand,
 * since ExportTemplate would not produce the faulty ones.
 */
#include "internal/post/template/package.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "base/testing/testing.h"
#include "internal/post/template/registry.h"
#include "internal/post/template/staging.h"
#include "internal/post/template/store.h"

namespace corvanta::post::tpl {
namespace {

// Writes a zip of (name, bytes) members.
void MakeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, data] : members) {
    // The last argument 0 leaves the bytes with the caller. libzip reads them only in zip_close,
    // so `members` has to outlive that call.
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// The regular files under `root`, relative and sorted.
std::vector<std::string> filesUnder(const std::filesystem::path& root) {
  // Iteration order is unspecified, hence the sort below. The iterator throws when `root` does not
  // exist, so callers pass an existing folder.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Every file and folder under `root`, relative and sorted.
std::vector<std::string> entriesUnder(const std::filesystem::path& root) {
  // Folders count here too, so an empty folder left behind shows up, which filesUnder would miss.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    out.push_back(std::filesystem::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the uncompressed size of member `name` to `size` in both its local and its central
// header, as a package crafted to slip past a size check would.
void understateSize(const std::string& pkg, const std::string& name, uint32_t size) {
  std::string b = testkit::read_file(pkg);
  // Zip headers are little-endian. The uint8_t cast keeps a byte above 0x7F from being
  // sign-extended where char is signed.
  auto u16 = [&](size_t at) { return size_t(uint8_t(b[at])) | size_t(uint8_t(b[at + 1])) << 8; };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i));
  };
  int patched = 0;
  // 46 bytes is the fixed part of a central header and the longer of the two kinds, so this bound
  // keeps every fixed offset used below inside the string.
  for (size_t at = 0; at + 46 <= b.size(); ++at) {
    // In a local header the name starts at 30, its length is at 26 and the uncompressed size at
    // 22. Comparing the length as well keeps "t.html" from matching a longer name that begins with
    // it.
    if (b.compare(at, 4, "PK\x03\x04") == 0 && b.compare(at + 30, name.size(), name) == 0 &&
        u16(at + 26) == name.size()) {
      put32(at + 22, size);
      ++patched;
    } else if (b.compare(at, 4, "PK\x01\x02") == 0 && b.compare(at + 46, name.size(), name) == 0 &&
               u16(at + 28) == name.size()) {
      // The central header holds the same size at 24, with the name length at 28 and the name at
      // 46.
      put32(at + 24, size);
      ++patched;
    }
  }
  // One local and one central header must have matched; any other count means the scan missed one
  // or hit something else.
  ASSERT_EQ(patched, 2) << name;
  testkit::write_file(pkg, b);
}

// Names template "t" at 1080x1920, so a package using it needs a top-level HTML file and lands in
// the canvas folder of that size.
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
  auto reg = NewRegistryWithRoots({}, user.str());
  auto d = reg->Get("t");
  ASSERT_TRUE(d);
  std::string pkg = out.str() + "/t.zip";
  ASSERT_TRUE(ExportTemplate(d->get(), pkg));

  auto first = ImportTemplate(pkg, user.str());
  ASSERT_TRUE(first) << first.error().message();
  // The exported "t" is still in the store, so UniqueID starts at "-2"; the next import finds that
  // taken too and gets "-3".
  EXPECT_EQ(first->ID, "t-2");
  auto second = ImportTemplate(pkg, user.str());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, "t-3");
  // Only the text "assets/t/" is replaced in the page, by "assets/t-3/"; the placeholder beside it
  // stays as it was.
  EXPECT_EQ(testkit::read_file(std::filesystem::path(dir) / "t-3.html"), "<img src=\"assets/t-3/bg.png\">{{title=x}}");
  EXPECT_EQ(testkit::read_file(std::filesystem::path(dir) / "assets/t-3/sub/font.ttf"), "font");
  EXPECT_EQ(testkit::read_file(std::filesystem::path(dir) / "t-3.preview.png"), "png");
  auto meta = LoadSidecar(dir, "t-3");
  // The first test rules out a read error, the second a missing sidecar, which loads without an
  // error.
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ((*meta)->ID, "t-3");
  EXPECT_EQ((*meta)->Preview, "t-3.preview.png");
  // The registry was built before the imports and has to scan again to see t, t-2 and t-3.
  reg->Refresh();
  EXPECT_EQ(reg->List().size(), 3u);
}

TEST(TemplatePackage, AnIDTakenInAnotherCanvasFolderIsNotGivenAgain) {
  testkit::TempDir tmp, user, builtin;
  auto package = [&](const std::string& id, int w, int h) {
    // The width is part of the file name so that the packages sharing the id "t1" do not overwrite
    // each other.
    std::string pkg = tmp.str() + "/" + id + "-" + std::to_string(w) + ".zip";
    MakeZip(pkg, {{"manifest.json", R"({"id":")" + id + R"(","name":"N","width":)" + std::to_string(w) +
                                        R"(,"height":)" + std::to_string(h) + "}"},
                  {id + ".html", "<img src=\"assets/" + id + "/a.png\">"},
                  {"assets/" + id + "/a.png", "png"}});
    return pkg;
  };
  auto small = ImportTemplate(package("t1", 1234, 567), user.str());
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(small->ID, "t1");
  auto large = ImportTemplate(package("t1", 1920, 1080), user.str());
  ASSERT_TRUE(large) << large.error().message();
  // The 1920x1080 folder holds no "t1" yet, but the id is taken in 1234x567, and UniqueID looks
  // through all canvas folders.
  EXPECT_EQ(large->ID, "t1-2");
  EXPECT_EQ(testkit::read_file(user / "1920x1080/t1-2.html"), "<img src=\"assets/t1-2/a.png\">");
  EXPECT_TRUE(std::filesystem::is_regular_file(user / "1920x1080/assets/t1-2/a.png"));

  // A template file whose extension is written in capitals holds its id as well.
  user.write("1080x1920/t1-3.HTML", "x");
  auto third = ImportTemplate(package("t1", 720, 1280), user.str());
  ASSERT_TRUE(third);
  // "t1" and "t1-2" came from the imports and "t1-3" from the file just written, so "-4" is the
  // first free suffix.
  EXPECT_EQ(third->ID, "t1-4");

  auto reg = NewRegistryWithRoots({}, user.str());
  std::vector<std::string> listed;
  for (const auto& d : reg->List())
    listed.push_back(d->ID + " " + std::to_string(d->Canvas.Width) + "x" + std::to_string(d->Canvas.Height));
  // The expected order follows the canvas folder names as text, which puts 720x1280 after
  // 1920x1080.
  EXPECT_EQ(listed, (std::vector<std::string>{"t1-3 1080x1920", "t1 1234x567", "t1-2 1920x1080", "t1-4 720x1280"}));

  // A built-in template's id is no user template's: its package becomes the user copy.
  builtin.write("1080x1920/b.html", "<img data-slot=\"video\">");
  auto copy = ImportTemplate(package("b", 1920, 1080), user.str());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->ID, "b");
  // The built-in page is 1080x1920 and the copy 1920x1080; they are still paired, because the id
  // alone links them.
  auto b = NewRegistryWithRoots({builtin.str()}, user.str())->Get("b");
  ASSERT_TRUE(b);
  EXPECT_TRUE((*b)->Builtin && (*b)->HasUserCopy);
}

TEST(TemplatePackage, RefusesBadPackages) {
  testkit::TempDir tmp, user;
  // Import checks the manifest, then the id, the canvas size, the entry page and last the other
  // members. A case may therefore omit whatever is checked after its own fault: the one with width
  // 0 has no HTML at all, yet reports the size. In "sub/t.html" the page does not count as an
  // entry because only top-level files do.
  struct Case {
    std::vector<std::pair<std::string, std::string>> members;
    std::string error;
  } cases[] = {
      {{{"t.html", "x"}}, "模板包缺少 manifest.json"},
      {{{"manifest.json", kManifest}, {"sub/t.html", "x"}}, "模板包缺少入口 HTML"},
      {{{"manifest.json", R"({"id":"a b","width":1,"height":1})"}},
       "模板 ID 不合法：只允许中英文、数字、下划线与连字符，长度 1-64"},
      {{{"manifest.json", R"({"id":"a","width":0,"height":1})"}}, "模板包缺少有效的画布尺寸"},
      {{{"manifest.json", R"({"id":"a","width":1920.5,"height":1080})"}, {"a.html", "x"}},
       "模板清单解析失败: 字段 width 应为整数，实际是数字 1920.5"},
      {{{"manifest.json", R"({"id":"a","name":{"zh":"甲"},"width":1920,"height":1080})"}, {"a.html", "x"}},
       "模板清单解析失败: 字段 name 应为字符串，实际是对象"},
      {{{"manifest.json", R"({"id":"a","width":9,"height":1920})"}}, "模板包缺少有效的画布尺寸"},
      {{{"manifest.json", "hello"}, {"a.html", "x"}}, "模板清单解析失败: 内容不是有效的 JSON"},
      {{{"manifest.json", std::string(2000, '[') + std::string(2000, ']')}, {"a.html", "x"}},
       "模板清单解析失败: 嵌套层数过多"},
      {{{"manifest.json", kManifest}, {"t.html", "x"}, {"t.meta.json", "{\"a\":"}},
       "模板 meta 解析失败: 内容不是有效的 JSON"},
      {{{"manifest.json", R"({"id":"a","width":1080,"height":100000})"}}, "模板包缺少有效的画布尺寸"},
      {{{"manifest.json", kManifest}, {"t.html", "x"}, {"../evil.js", "x"}}, "模板包含非法路径: \"../evil.js\""},
      {{{"manifest.json", kManifest}, {"t.html", "x"}, {"/abs.js", "x"}}, "模板包含非法路径: \"/abs.js\""},
      {{{"manifest.json", kManifest}, {"t.html", "x"}, {"c:/x.js", "x"}}, "模板包含非法路径: \"c:/x.js\""},
      {{{"manifest.json", kManifest}, {"t.html", "x"}, {"assets/t/a..b.png", "x"}},
       "模板包含非法路径: \"assets/t/a..b.png\""},
      // A line break or another control character would become part of a file name.
      {{{"manifest.json", kManifest}, {"t.html", "x"}, {"assets/t/a\nb.png", "x"}},
       "模板包含非法路径: \"assets/t/a\\nb.png\""},
      {{{"manifest.json", kManifest}, {"t.html", "x"}, {"assets/t/a\rb.png", "x"}},
       "模板包含非法路径: \"assets/t/a\\rb.png\""},
      {{{"manifest.json", kManifest}, {"t.html", "x"}, {"t.preview\t.png", "x"}},
       "模板包含非法路径: \"t.preview\\t.png\""},
      {{{"manifest.json", kManifest}, {"t.html", "x"}, {"assets/t/\x7f.css", "x"}},
       "模板包含非法路径: \"assets/t/\\x7f.css\""},
      {{{"manifest.json", kManifest}, {"t.html", "x"}, {"assets/t/a\u0085b.png", "x"}},
       "模板包含非法路径: \"assets/t/a\\u0085b.png\""},
      {{{"manifest.json", kManifest}, {"t.html", "x"}, {"assets/t/a\u2028b.png", "x"}},
       "模板包含非法路径: \"assets/t/a\\u2028b.png\""},
  };
  // All cases share one store and one package path; MakeZip truncates, so no member of the
  // previous case carries over.
  for (const auto& c : cases) {
    std::string pkg = tmp.str() + "/p.zip";
    MakeZip(pkg, c.members);
    auto r = ImportTemplate(pkg, user.str());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // A "." segment is harmless: cleaning the path gives "assets/t/a.png", which stays inside its
  // folder.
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
      // Stored without compression, the page appears byte for byte in the archive, so it can be
      // found and altered below.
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
  // The part after the colon is libzip's own text, taken from the member's handle. The manifest is
  // intact, so import gets as far as reading the entry page.
  EXPECT_EQ(r.error().message(), "读取模板包条目失败: CRC error");
}

TEST(TemplatePackage, StopsPastOneHundredMebibytes) {
  testkit::TempDir tmp, user;
  // Each 60 MiB member fits the limit alone, but two make 120 MiB. The first is already unpacked
  // into the staging folder when the declared sizes, added up member by member, pass 100 MiB at
  // the second.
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
  // What was unpacked before the limit went with the refused package.
  EXPECT_FALSE(std::filesystem::exists(dir + "/assets/t/a.mp4"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/assets/t/b.mp4"));
  // This also covers the staging folder, which lies under the user root.
  EXPECT_EQ(filesUnder(user.path()), std::vector<std::string>{});
}

// A member that unpacks to more than its headers say is counted by what it unpacks to: cut
// off at the limit it would install a broken file (or, for the sidecar, one read from part
// of its text).
TEST(TemplatePackage, AMemberLargerThanItsHeadersSayIsRefusedNotCutOff) {
  testkit::TempDir tmp, user;
  // Trailing blanks leave HTML, JSON and CSS valid. A sidecar cut off at the limit would still
  // parse, so only counting the bytes can refuse it.
  const std::string blanks(uint64_t(120) << 20, ' ');
  struct Case {
    std::string member, text;
  } cases[] = {
      {"t.html", "<p>x</p>" + blanks}, {"t.meta.json", R"({"id":"t"})" + blanks}, {"assets/t/a.css", "p{}" + blanks}};
  for (const auto& c : cases) {
    std::string pkg = tmp.str() + "/lie.zip";
    std::vector<std::pair<std::string, std::string>> members = {{"manifest.json", kManifest}};
    // The other cases need a small entry page to get past the entry check; in the first case the
    // oversized member is the entry itself.
    if (c.member != "t.html") members.push_back({"t.html", "<p>x</p>"});
    members.push_back({c.member, c.text});
    MakeZip(pkg, members);
    // With 10 bytes declared, the sum of declared sizes stays tiny and cannot trigger the refusal;
    // only the bytes counted while unpacking can.
    understateSize(pkg, c.member, 10);
    auto r = ImportTemplate(pkg, user.str());
    ASSERT_FALSE(r) << c.member;
    EXPECT_EQ(r.error().message(), "模板包解压后体积过大") << c.member;
    EXPECT_EQ(entriesUnder(user.path()), std::vector<std::string>{}) << c.member;
  }
}

// Nothing of a refused import stays, not even the canvas folder it made for a new size, nor
// the template folder when it made that too.
TEST(TemplatePackage, ARefusedPackageLeavesNothingListedOrOnDisk) {
  testkit::TempDir tmp, user;
  // Hides the file-wide manifest on purpose of size: no 1234x4321 folder exists, so import would
  // have to make one.
  const std::string kManifest = R"({"id":"t","name":"T","width":1234,"height":4321,"version":1})";
  // The bad member comes last, so the page and a picture are already staged when it is refused.
  std::vector<std::pair<std::string, std::string>> slip = {
      {"manifest.json", kManifest}, {"t.html", "x"}, {"assets/t/ok.png", "png"}, {"../evil.js", "x"}};
  std::vector<std::pair<std::string, std::string>> control = {
      {"manifest.json", kManifest}, {"t.html", "x"}, {"assets/t/sub/ok.png", "png"}, {"assets/t/a\nb.png", "x"}};
  std::vector<std::pair<std::string, std::string>> many = {{"manifest.json", kManifest}, {"t.html", "x"}};
  // The one-byte page plus 100 pictures of 1 MiB is one byte over the limit, so the hundredth
  // picture is refused with 99 already staged.
  for (int i = 0; i < 120; ++i) many.push_back({"assets/t/" + std::to_string(i) + ".png", std::string(1 << 20, 'p')});
  std::vector<std::pair<std::string, std::string>> huge = {
      {"manifest.json", R"({"id":"big","width":1000000000,"height":1000000000})"}, {"big.html", "x"}};
  struct Case {
    std::vector<std::pair<std::string, std::string>> members;
    std::string error;
  } cases[] = {{slip, "模板包含非法路径: \"../evil.js\""},
               {control, "模板包含非法路径: \"assets/t/a\\nb.png\""},
               {many, "模板包解压后体积过大"},
               {huge, "模板包缺少有效的画布尺寸"}};
  for (const auto& c : cases) {
    std::string pkg = tmp.str() + "/p.zip";
    MakeZip(pkg, c.members);
    auto r = ImportTemplate(pkg, user.str());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(NewRegistryWithRoots({}, user.str())->List().empty());
    EXPECT_EQ(entriesUnder(user.path()), std::vector<std::string>{}) << c.error;
    // Into a user root that does not exist yet: the import made it, and takes it back.
    const std::filesystem::path fresh = user.path() / "html";
    // The import can remove the root it made only once that is empty. Its staging cleanup is
    // declared after the folder guard and so runs before it, which leaves an empty folder for
    // rmdir.
    ASSERT_FALSE(ImportTemplate(pkg, fresh.string()));
    EXPECT_FALSE(std::filesystem::exists(fresh)) << c.error;
  }
}

TEST(TemplatePackage, AManifestIDWithBlanksIsUsedTrimmed) {
  testkit::TempDir tmp, user;
  std::string pkg = tmp.str() + "/p.zip";
  // The JSON escape becomes a real line feed in the id. It is trimmed before the id is checked, so
  // "nl" is what matches the page and the assets folder.
  MakeZip(pkg, {{"manifest.json", R"({"id":"nl\n","name":"N","width":1080,"height":1920})"},
                {"nl.html", "<img src=\"assets/nl/a.png\">"},
                {"assets/nl/a.png", "png"}});
  auto r = ImportTemplate(pkg, user.str());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ID, "nl");
  EXPECT_EQ(filesUnder(user.path()), (std::vector<std::string>{"1080x1920/assets/nl/a.png", "1080x1920/nl.html"}));
  auto reg = NewRegistryWithRoots({}, user.str());
  EXPECT_TRUE(reg->Get("nl"));
}

TEST(TemplatePackage, KillDuringAnImportLeavesWholeTemplatesOnly) {
  testkit::TempDir tmp, user;
  std::string pkg = tmp.str() + "/p.zip";
  // Nine members of 256 KiB give the kill a fair chance to land in the middle of the writing.
  const std::string asset(256 << 10, 'a');
  std::vector<std::pair<std::string, std::string>> members = {
      {"manifest.json", kManifest}, {"t.html", "<img src=\"assets/t/0.png\">"}, {"t.preview.png", asset}};
  for (int i = 0; i < 8; ++i) members.push_back({"assets/t/" + std::to_string(i) + ".png", asset});
  MakeZip(pkg, members);
  // A constant seed repeats the same sequence of delays in each run, though where a kill lands
  // still depends on timing.
  std::mt19937 rng(5);
  for (int round = 0; round < 30; ++round) {
    ASSERT_TRUE(testkit::KillWhileWriting([&](int) { (void)ImportTemplate(pkg, user.str()); },
                                          std::chrono::microseconds(rng() % 20000)));
    // Stands for the next start of the program and has to run before the store is inspected, since
    // a killed import cannot clean up after itself.
    RecoverInterrupted(user.str());
    auto reg = NewRegistryWithRoots({}, user.str());
    std::string dir = CanvasDir(user.str(), 1080, 1920);
    // The store is kept between rounds, so imports that finished in time pile up as t, t-2 and so
    // on, and all of them are checked again.
    for (const auto& d : reg->List()) {
      for (int i = 0; i < 8; ++i)
        EXPECT_EQ(std::filesystem::file_size(AssetDir(dir, d->ID) + "/" + std::to_string(i) + ".png"), asset.size())
            << d->ID << " round " << round;
      EXPECT_EQ(std::filesystem::file_size(dir + "/" + d->ID + ".preview.png"), asset.size());
    }
    // Every file on disk belongs to a listed template; no staging folder is left.
    for (const auto& f : filesUnder(user.path())) {
      // "1080x1920/assets/" is 17 characters and "1080x1920/" is 10. So
      // "1080x1920/assets/t-2/0.png" and "1080x1920/t-2.preview.png" both yield "t-2".
      std::string id =
          f.starts_with("1080x1920/assets/") ? f.substr(17, f.find('/', 17) - 17) : f.substr(10, f.find('.', 10) - 10);
      EXPECT_TRUE(reg->Get(id)) << f << " round " << round;
    }
  }
}

TEST(TemplatePackage, KillDuringAnExportLeavesNoTemporaryAfterTheNextStart) {
  testkit::TempDir user, out;
  std::string dir = CanvasDir(user.str(), 1080, 1920);
  Meta m;
  m.ID = "t";
  m.Name = "T";
  ASSERT_TRUE(WriteEntry(dir, "t", "<p>x</p>", &m));
  std::mt19937 rng(3);
  std::string noise;
  // Random bytes hardly compress, so about 4 MiB must be written and the kill can hit a
  // half-written archive.
  for (int i = 0; i < (4 << 20); ++i) noise.push_back(char(rng()));
  user.write("1080x1920/assets/t/noise.bin.png", noise);
  auto reg = NewRegistryWithRoots({}, user.str());
  auto d = reg->Get("t");
  ASSERT_TRUE(d);
  // The target lies outside the user store, so recovery can find a leftover beside it only through
  // the note kept under the user root.
  const std::string target = out.str() + "/out.zip";
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(testkit::KillWhileWriting([&](int) { (void)ExportTemplate(d->get(), target, user.str()); },
                                          std::chrono::microseconds(rng() % 100000)));
    RecoverInterrupted(user.str());
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(out.path())) left.push_back(e.path().filename());
    // A kill before the first finished export leaves nothing, a later one the complete "out.zip";
    // any other name is a leftover temporary.
    EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"out.zip"}) << left.size() << " round " << round;
    EXPECT_FALSE(std::filesystem::exists(user.path() / ".exporting"));
  }
}

TEST(TemplatePackage, AFullDiskLeavesNoTemplateBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  testkit::TempDir tmp, user;
  // The small file system is mounted over the store's folder itself, while the package is kept in
  // `tmp`, outside it.
  auto mounted = testkit::run_shell("mount -t tmpfs -o size=512k tmpfs '" + user.str() + "'");
  if (mounted.status != 0) GTEST_SKIP() << "cannot mount a tmpfs here: " << mounted.out;
  // Declared after the temporary folders, so it is destroyed first and unmounts before they are
  // removed.
  struct Unmount {
    std::string dir;
    ~Unmount() { testkit::run_shell("umount '" + dir + "'"); }
  } unmount{user.str()};
  std::string pkg = tmp.str() + "/p.zip";
  std::mt19937 rng(1);
  std::string noise;
  // The preview unpacks to 1 MiB, twice what the mount holds, so writing it into the staging
  // folder has to fail.
  for (int i = 0; i < (1 << 20); ++i) noise.push_back(char(rng()));
  MakeZip(pkg, {{"manifest.json", kManifest}, {"t.html", "x"}, {"t.preview.png", noise}});
  auto r = ImportTemplate(pkg, user.str());
  ASSERT_FALSE(r);
  // ImportTemplate rewords the system error to name the user root; the original text is printed
  // only if the comparison fails.
  EXPECT_EQ(r.error().message(), "磁盘空间不足，无法写入 " + user.str() + "，请清理磁盘后重试") << r.error().what();
  EXPECT_EQ(filesUnder(user.path()), std::vector<std::string>{});
  EXPECT_TRUE(NewRegistryWithRoots({}, user.str())->List().empty());
}

}  // namespace
}  // namespace corvanta::post::tpl
