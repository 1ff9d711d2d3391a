/*
 * Checks the tool registry that Build puts together and the folder list from AllowedRoots. A real
 * database file in a temporary folder backs the canvas store, since Build needs one, while most
 * other collaborators stay null. The test pins names by position, so adding or moving a tool
 * shifts the indices after it.
 */
#include "internal/canvasagent/tool/toolset/toolset.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "internal/canvasagent/history/repo.h"
#include "internal/canvasagent/history/schema.h"
#include "internal/store/db.h"

namespace corvanta::toolset {
namespace {

// Offers no media at all. Its presence is what counts: with a picker given, canvas_pick_media is
// registered.
struct NoPick : canvastools::Picker {
  Result<std::vector<canvastools::PickedMedia>> Pick(const Context&, const std::string&,
                                                     const std::vector<std::string>&) override {
    return std::vector<canvastools::PickedMedia>{};
  }
};

TEST(CanvasToolSet, BuildOrdersTheGroups) {
  testkit::TempDir dir{"canvas_toolset"};
  auto db = store::DB::Open((dir.path() / "app.db").string());
  ASSERT_TRUE(db);
  ASSERT_TRUE(history::EnsureSchema((*db)->SQL()));
  auto st = std::make_shared<canvas::Store>(std::make_shared<history::Repo>((*db)->SQL()), nullptr);

  auto full = Build({st, nullptr, nullptr, std::make_shared<NoPick>(), nullptr, "", "", {}, ""});
  // The media names at 39 and 40 exist only when this holds, so the test stops here otherwise.
  ASSERT_TRUE(full.MediaReady);
  auto names = full.Registry->Ordered();
  ASSERT_EQ(names.size(), 41u);
  EXPECT_EQ(names[0], "canvas_read_summary");
  EXPECT_EQ(names[18], "canvas_pick_media");
  EXPECT_EQ(names[19], "gen_submit_node");
  EXPECT_EQ(names[36], "tts_set_params");
  EXPECT_EQ(names[37], "asset_search");
  EXPECT_EQ(names[38], "todo_write");
  EXPECT_EQ(names[39], "media_ffmpeg");
  EXPECT_EQ(names[40], "media_ffprobe");
  EXPECT_EQ(full.Registry->Blacklist().size(), 2u);

  // A configured path that names a folder falls back to the search path; a missing program
  // leaves the media group out.
  auto dirpath = Build({st, nullptr, nullptr, nullptr, nullptr, dir.path().string(), "", {}, ""});
  EXPECT_EQ(dirpath.FFmpeg, full.FFmpeg);
  // The 41 names above less canvas_pick_media.
  EXPECT_EQ(dirpath.Registry->Ordered().size(), 40u);  // no picker

  // The empty video folder is dropped and the second argument comes last.
  EXPECT_EQ(AllowedRoots({{"image", "/a"}, {"video", ""}}, "/t"), (std::vector<std::string>{"/a", "/t"}));
  EXPECT_TRUE(AllowedRoots({}, "").empty());
}

}  // namespace
}  // namespace corvanta::toolset
