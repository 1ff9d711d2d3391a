/*
 * Checks the refusal texts of the image saver and then real saves into a redirected Pictures
 * folder. The second test looks at the folder, file name, extension, contents and permissions of
 * the saved file.
 */
#include "core/services/imageeditor/imageeditor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "base/testing/testing.h"

namespace corvanta::services::imageeditor {
namespace {

namespace fs = std::filesystem;

TEST(ImageEditor, BadArgumentsAreRefusedWithTheirTexts) {
  Service svc;
  struct Case {
    std::string data, node, want;
  } cases[] = {
      {"", "n1", "图片数据为空"},
      {"data:image/png;base64,AAAA", "", "节点ID为空"},
      {"data:image/png;base64,AAAA", "node/1", "无效的节点ID格式"},
      {"data:image/png;base64,AAAA", "../x", "无效的节点ID格式"},
      {"data:image/png;base64AAAA", "node_1", "无效的图片数据格式"},
  };
  // Each row breaks one argument and leaves the other valid, so the expected text identifies the
  // check that refused it.
  for (const auto &c : cases) {
    auto r = svc.SaveEditedImage(c.data, c.node);
    ASSERT_FALSE(r) << c.node;
    EXPECT_EQ(r.error().what(), c.want) << c.node;
  }
  // The header and comma are fine here, so the failure comes from decoding. Just the prefix is
  // compared, as the rest is the decoder's own text.
  auto bad = svc.SaveEditedImage("data:image/png;base64,@@@", "n1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().what().starts_with("解码图片数据失败: ")) << bad.error().what();
}

TEST(ImageEditor, PicturesLandInTheEditedFolderOfXdgPictures) {
  testkit::IsolatedHome home("imageeditor");
  fs::path pictures = home.root() / "my-pictures";
  // Points the Pictures folder into the isolated home, so the test does not write to the real one.
  testkit::ScopedEnv env("XDG_PICTURES_DIR", pictures.string());
  Service svc;
  // The length is given because the literal contains zero bytes; without it the string would stop
  // after "RIFF\x10".
  const std::string bytes("RIFF\x10\0\0\0WEBPVP8 fake", 20);
  auto webp = svc.SaveEditedImage("data:image/webp;base64," + base64_encode(bytes), "node-1");
  ASSERT_TRUE(webp) << webp.error().what();
  fs::path saved = webp->FilePath;
  EXPECT_EQ(saved.parent_path(), pictures / "Tarnbridge" / "Edited");
  EXPECT_TRUE(saved.filename().string().starts_with("edited_node-1_")) << saved;
  // WebP is not JPEG, so it takes the default extension while its bytes stay unchanged.
  EXPECT_EQ(saved.extension(), ".png");
  EXPECT_EQ(testkit::read_file(saved), bytes);
  // Owner read and write plus read for the others is mode 0644; this expects a umask that does not
  // remove those read bits.
  EXPECT_EQ(fs::status(saved).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  auto jpeg = svc.SaveEditedImage("data:image/jpeg;base64," + base64_encode("jpg"), "n_2");
  ASSERT_TRUE(jpeg) << jpeg.error().what();
  EXPECT_EQ(fs::path(jpeg->FilePath).extension(), ".jpg");
}

}  // namespace
}  // namespace corvanta::services::imageeditor
