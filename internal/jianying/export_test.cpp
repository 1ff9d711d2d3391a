/*
 * Drives draft export, install and recovery against real temporary folders, then checks the files
 * left on disk. Most tests build a fixture holding an existing library and a one-video project,
 * call into the exporter, and compare sorted folder listings and file contents. The failure tests
 * put the library into a bad state by hand, such as a plain file where the backup folder belongs,
 * or a draft parked as if the process had died. RecoverOnce settles a library once per process, so
 * after a fixture's first successful Export, later leftovers stay until a test calls
 * RecoverInterrupted itself.
 */
#include "internal/jianying/export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "base/json.h"
#include "base/testing/testing.h"
#include "internal/jianying/testing.h"

namespace corvanta::jianying {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// catches a missing file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted because directory iteration has no set order. A missing folder gives the same empty list
// as an empty one, so tests that need a folder to be absent use fs::exists. Dot folders are listed
// too: a library listing equal to one draft name also proves that the staging and backup folders
// are gone.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A writable folder on another file system than `dir`, if the machine has one.
std::optional<std::string> otherFileSystem(const fs::path& dir) {
  struct stat here {};
  if (::stat(dir.c_str(), &here) != 0) return std::nullopt;
  for (const char* candidate : {"/dev/shm", "/tmp", "/var/tmp"}) {
    struct stat st {};
    // Different device numbers make rename fail between the two places, which is the failure the
    // install test needs. Write access is required because that test creates a folder there.
    if (::stat(candidate, &st) == 0 && st.st_dev != here.st_dev && ::access(candidate, W_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A library folder and a project whose video asset is a real (dummy) file.
struct ExportFixture {
  // Declared first because `library` is initialised from it; members are built in declaration
  // order.
  testkit::TempDir dir{"corvanta-jianying"};
  fs::path library = dir / "library";
  clip::Project project;
  ExportFixture() {
    fs::create_directories(library);
    // The file has to exist, since the export refuses a project with an asset path that cannot be
    // found.
    project = projectWith(dir.write("media/v.mp4", "not really a video"));
  }
};

// Every "path" member of a document, however deep.
void collectPaths(const json::Value& v, std::vector<std::string>& out) {
  if (v.is_array())
    for (const auto& item : v.as_array()) collectPaths(item, out);
  if (!v.is_object()) return;
  for (const auto& m : v.as_object()) {
    // Empty paths are skipped, as the callers test each collected path for existence.
    if (m.key == "path" && m.value.is_string() && !m.value.as_string().empty()) out.push_back(m.value.as_string());
    collectPaths(m.value, out);
  }
}

TEST(JianyingExport, DraftMediaSurviveClearingTheNarrationCache) {
  ExportFixture f;
  const fs::path cache = f.dir / "data" / "cache" / "tts";
  auto voice = trackOf("track_voice", "audio", "voice");
  for (int i = 1; i <= 3; ++i) {
    auto a = assetOf("tts_" + std::to_string(i), f.dir.write("data/cache/tts/h" + std::to_string(i) + ".mp3", "mp3"),
                     1000000);
    a.kind = "audio";
    // This source value is what makes the export copy the file. The three assets become
    // voice-1.mp3 to voice-3.mp3 in the draft's narration folder, while the music below, with
    // source "file", keeps its own path.
    a.source = "tts";
    f.project.assets.push_back(a);
    voice.clips.push_back(clipOf("voice_" + std::to_string(i), a.id, (i - 1) * 1000000, 1000000, 0, 1000000));
  }
  auto bgm = assetOf("bgm_1", f.dir.write("music/bed.mp3", "bgm"), 5000000);
  bgm.kind = "audio";
  bgm.source = "file";
  f.project.assets.push_back(bgm);
  auto music = trackOf("track_bgm", "audio", "bgm");
  music.clips.push_back(clipOf("bgm_clip", "bgm_1", 0, 5000000, 0, 5000000));
  f.project.tracks.push_back(voice);
  f.project.tracks.push_back(music);

  auto r = Export(&f.project, f.library.string(), "").value();
  // Cleared after the export and before the paths are checked, so a document still naming a cache
  // file fails the existence test below.
  fs::remove_all(f.dir / "data" / "cache");

  std::vector<std::string> paths;
  collectPaths(json::parse(slurp(fs::path(r.Path) / "draft_content.json")).value(), paths);
  ASSERT_FALSE(paths.empty());
  int narration = 0;
  for (const auto& p : paths) {
    EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_FALSE(p.starts_with(cache.string())) << p;
    // The prefix is the installed folder, not the staging one: the paths are written for the final
    // place before the folder is renamed there.
    if (!p.starts_with(r.Path + "/narration/")) continue;
    ++narration;
    EXPECT_EQ(slurp(p), "mp3");
  }
  EXPECT_EQ(narration, 3);
  // The footage and the music are named where they are; the caller's project is unchanged.
  EXPECT_NE(std::find(paths.begin(), paths.end(), (f.dir / "music" / "bed.mp3").string()), paths.end());
  // The export rewrites paths in its own copy of the project. Were the caller's project changed, a
  // later export would take its narration from the draft folder it is about to replace.
  EXPECT_TRUE(f.project.assets[1].path.starts_with(cache.string()));
}

TEST(JianyingExport, InstallsBothDocumentsAndTheCoverAndLeavesNoStagingFolder) {
  ExportFixture f;
  std::string cover = f.dir.write("cover.jpg", "\xFF\xD8jpeg");
  auto r = Export(&f.project, f.library.string(), cover).value();
  // The space in "测试 Title" becomes one "-", and the task id 123 follows after another.
  EXPECT_EQ(r.Name, "测试-Title-123");
  EXPECT_EQ(r.Path, (f.library / "测试-Title-123").string());
  // No narration folder is expected, because it is made on meeting the first "tts" asset and this
  // project has none.
  EXPECT_EQ(entries(r.Path),
            (std::vector<std::string>{"draft_content.json", "draft_cover.jpg", "draft_meta_info.json"}));
  EXPECT_EQ(slurp(fs::path(r.Path) / "draft_cover.jpg"), "\xFF\xD8jpeg");
  struct stat st {};
  ASSERT_EQ(::stat((fs::path(r.Path) / "draft_content.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  json::Value meta = json::parse(slurp(fs::path(r.Path) / "draft_meta_info.json")).value();
  // The meta document is rendered while the draft is still in staging, so this checks that it
  // names the final folder.
  EXPECT_EQ(meta.get_string("draft_fold_path"), r.Path);
  EXPECT_EQ(meta.get_string("draft_root_path"), f.library.string());
  EXPECT_EQ(meta.get_string("draft_id"), r.DraftID);
  EXPECT_EQ(meta.find("tm_duration")->as_int(), r.Duration);
  json::Value content = json::parse(slurp(fs::path(r.Path) / "draft_content.json")).value();
  // The document keeps the title as written, space included; only the folder name is reduced.
  EXPECT_EQ(content.get_string("name"), "测试 Title");

  EXPECT_EQ(entries(f.library), (std::vector<std::string>{"测试-Title-123"}));
}

TEST(JianyingExport, NoEmptyStagingFolderStaysInTheUsersDraftLibrary) {
  ExportFixture f;
  ASSERT_TRUE(Export(&f.project, f.library.string(), ""));
  EXPECT_FALSE(fs::exists(f.library / ".corvanta-staging"));

  // A failed export leaves none either.
  f.dir.write("library/.corvanta-trash", "a file");
  // The failure depends on the first export: with a draft of the same name in place, the install
  // must move it aside, and the backup folder cannot be created where a file stands.
  ASSERT_FALSE(Export(&f.project, f.library.string(), ""));
  EXPECT_FALSE(fs::exists(f.library / ".corvanta-staging"));
  fs::remove(f.library / ".corvanta-trash");

  // Another export's staging folder keeps the parent while it is there.
  f.dir.write("library/.corvanta-staging/corvanta-draft-other/draft_content.json", "{}");
  // The other folder survives because this process has already settled this library. On a first
  // export, recovery would delete it for its "corvanta-draft-" prefix. Removing the parent then
  // fails quietly, as rmdir refuses a folder that is not empty.
  ASSERT_TRUE(Export(&f.project, f.library.string(), ""));
  EXPECT_EQ(entries(f.library / ".corvanta-staging"), (std::vector<std::string>{"corvanta-draft-other"}));
}

TEST(JianyingExport, ExportingAgainBacksUpThenReplacesTheEarlierDraft) {
  ExportFixture f;
  auto first = Export(&f.project, f.library.string(), "").value();
  // The note shows that the earlier folder is replaced as a whole, not merged with the new one.
  f.dir.write("library/测试-Title-123/user-note.txt", "edited in the editor");
  f.project.duration = 9000000;
  auto second = Export(&f.project, f.library.string(), "").value();
  EXPECT_EQ(second.Path, first.Path);
  EXPECT_NE(second.DraftID, first.DraftID);
  EXPECT_FALSE(fs::exists(fs::path(second.Path) / "user-note.txt"));
  EXPECT_EQ(second.Duration, 9000000);
  // The backup is gone once the install succeeded, and so is its emptied folder.
  EXPECT_EQ(entries(f.library), (std::vector<std::string>{first.Name}));
}

TEST(JianyingExport, AFailedInstallPutsTheEarlierDraftBackAndKeepsNoStagingFolder) {
  ExportFixture f;
  auto first = Export(&f.project, f.library.string(), "").value();
  std::string before = slurp(fs::path(first.Path) / "draft_content.json");

  // A staging folder on another file system cannot be renamed into the library.
  if (auto elsewhere = otherFileSystem(f.library)) {
    testkit::TempDir scratch{*elsewhere + "/corvanta-jianying-staging"};
    // Install is called directly because Export stages inside the library, where this rename would
    // succeed. The earlier draft has already been moved aside when the rename fails, so this runs
    // the path that moves it back.
    auto r = Install(scratch.str(), f.library.string(), first.Name);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("安装草稿失败: rename ")) << r.error().message();
    EXPECT_EQ(slurp(fs::path(first.Path) / "draft_content.json"), before);
    EXPECT_TRUE(entries(f.library / ".corvanta-trash").empty());
  } else {
    // A machine with a single file system fails here instead of passing with the rollback
    // untested; the rest of the test still runs.
    ADD_FAILURE() << "no folder on another file system than " << f.library;
  }

  // Through Export: the earlier draft cannot be moved aside (a file holds the backup
  // folder's name), so the export fails, the draft stays and the staging folder is gone.
  fs::remove_all(f.library / ".corvanta-trash");
  f.dir.write("library/.corvanta-trash", "a file");
  auto failed = Export(&f.project, f.library.string(), "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("创建回收目录失败: ")) << failed.error().message();
  EXPECT_EQ(slurp(fs::path(first.Path) / "draft_content.json"), before);
  EXPECT_TRUE(entries(f.library / ".corvanta-staging").empty());

  // The staging check comes before the earlier draft is moved aside. The file blocking the backup
  // folder is still there, so the other order would report that error instead.
  auto missing = Install((f.library / "nothing").string(), f.library.string(), first.Name);
  EXPECT_EQ(missing.error().message(), "草稿暂存目录不存在: " + (f.library / "nothing").string());
}

TEST(JianyingExport, ADraftKilledBetweenItsTwoRenamesComesBackAtTheNextStart) {
  ExportFixture f;
  auto first = Export(&f.project, f.library.string(), "").value();
  std::string before = slurp(fs::path(first.Path) / "draft_content.json");
  // Killed after the earlier draft went into the backup folder, before the new one moved in.
  fs::create_directories(f.library / ".corvanta-trash");
  // The name follows the install's own pattern, "<name>.replaced-<millis>". Recovery sorts the
  // backups of a name by that number, so 1700000000000 wins over 1600000000000 and is restored,
  // and the older one is deleted.
  fs::rename(first.Path, f.library / ".corvanta-trash" / (first.Name + ".replaced-1700000000000"));
  f.dir.write("library/.corvanta-staging/corvanta-draft-a1B2c3/draft_content.json", "{}");
  // An older backup of the same draft, and one of a draft installed since, are leftovers.
  f.dir.write("library/.corvanta-trash/" + first.Name + ".replaced-1600000000000/draft_content.json", "old");
  f.dir.write("library/other-1/draft_content.json", "new");
  f.dir.write("library/.corvanta-trash/other-1.replaced-1700000000000/draft_content.json", "old");

  RecoverInterrupted(f.library.string());
  EXPECT_EQ(slurp(fs::path(first.Path) / "draft_content.json"), before);
  EXPECT_EQ(slurp(f.library / "other-1" / "draft_content.json"), "new");
  // The emptied backup folder goes too.
  EXPECT_EQ(entries(f.library), (std::vector<std::string>{"other-1", first.Name}));
}

TEST(JianyingExport, StagingFoldersAreNamedWithARandomNumber) {
  ExportFixture f;
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto staging = detail::makeStaging(f.library.string());
    ASSERT_TRUE(staging) << staging.error().message();
    const std::string name = fs::path(*staging).filename().string();
    EXPECT_EQ(fs::path(*staging).parent_path(), f.library / ".corvanta-staging");
    ASSERT_TRUE(name.starts_with("corvanta-draft-")) << name;
    const std::string number = name.substr(std::string("corvanta-draft-").size());
    EXPECT_TRUE(!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) << name;
    EXPECT_TRUE(fs::is_directory(*staging));
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 3u);
}

TEST(JianyingExport, KillDuringAnInstallLeavesTheOldOrTheNewDraft) {
  ExportFixture f;
  const auto first = Export(&f.project, f.library.string(), "").value();
  // The fixed seed repeats the same series of delays, each from 0 to 2999 microseconds, on every
  // run.
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    ASSERT_TRUE(testkit::KillWhileWriting(
        [&](int i) {
          f.project.duration = 1000000 * (i + 1);
          (void)Export(&f.project, f.library.string(), "");
        },
        std::chrono::microseconds(rng() % 3000)));
    // Called directly, because the first export has used up this process's one RecoverOnce for the
    // library.
    RecoverInterrupted(f.library.string());
    std::vector<std::string> drafts = entries(f.library);
    std::erase(drafts, ".corvanta-trash");
    EXPECT_EQ(drafts, std::vector<std::string>{first.Name}) << "round " << round;
    EXPECT_TRUE(entries(f.library / ".corvanta-trash").empty()) << "round " << round;
    // The meta document is the last file written before the install, so reading it whole shows
    // that the draft was complete when it was moved in.
    auto doc = json::parse(slurp(f.library / first.Name / "draft_meta_info.json"));
    EXPECT_TRUE(doc && doc->is_object()) << "round " << round;
  }
}

TEST(JianyingExport, DraftNamesNeverLeaveTheLibrary) {
  ExportFixture f;
  std::string staging = (f.dir / "staging").string();
  fs::create_directories(staging);
  struct {
    std::string name, message;
  } cases[] = {
      {"", R"(非法草稿名 "")"},         {".", R"(非法草稿名 ".")"},       {"..", R"(非法草稿名 "..")"},
      {"../x", R"(非法草稿名 "../x")"}, {"a\\b", R"(非法草稿名 "a\\b")"}, {"c:d", R"(非法草稿名 "c:d")"},
      {"a\nb", "草稿名含非法字符"},     {"\xff", "草稿名含非法字符"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Install(staging, f.library.string(), tc.name).error().message(), tc.message);
  EXPECT_TRUE(fs::exists(staging));
}

TEST(JianyingExport, InputsAreCheckedBeforeAnyFolderIsMade) {
  ExportFixture f;
  EXPECT_TRUE(Export(&f.project, "", "").error().is(ErrRootNotFound()));
  EXPECT_EQ(Export(&f.project, (f.dir / "none").string(), "").error().message(),
            "剪映草稿目录不存在: " + (f.dir / "none").string());
  // The control character is refused before the folder is looked up. Six bytes are the two
  // three-byte characters of "路径".
  EXPECT_EQ(Export(&f.project, f.library.string() + "\x01", "").error().message().substr(0, 6), "路径");
  EXPECT_EQ(Export(nullptr, f.library.string(), "").error().message(), "工程为空");

  clip::ProjectAsset unused;
  // No clip uses this asset, yet the export still fails: every asset with a path is checked.
  unused.id = "unused";
  unused.path = (f.dir / "gone.mp4").string();
  f.project.assets.push_back(unused);
  EXPECT_EQ(Export(&f.project, f.library.string(), "").error().message(),
            "素材文件不存在: " + (f.dir / "gone.mp4").string());
  EXPECT_TRUE(entries(f.library).empty());
}

TEST(JianyingExport, AMissingCoverStillInstallsTheDraft) {
  ExportFixture f;
  auto r = Export(&f.project, f.library.string(), (f.dir / "no-cover.jpg").string()).value();
  // The copy opens its source before creating the target, so a missing cover leaves no empty
  // draft_cover.jpg behind.
  EXPECT_EQ(entries(r.Path), (std::vector<std::string>{"draft_content.json", "draft_meta_info.json"}));
}

TEST(JianyingExport, DraftNames) {
  EXPECT_EQ(DraftName("  Hello World!! ", 123), "Hello-World-123");
  EXPECT_EQ(DraftName("!!!", 5), "剪辑-5");
  EXPECT_EQ(DraftName("", 5), "剪辑-5");
  // "é", the space and "𠀀" (U+20000, above the accepted range that ends at U+9FFF) form one run,
  // so a single "-" stands between "Caf" and "x".
  EXPECT_EQ(DraftName("Café 𠀀x", 9), "Caf-x-9");
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "剪";
  std::string fortyEight;
  for (int i = 0; i < 48; ++i) fortyEight += "剪";
  // The title is cut by characters, not bytes, and before the id is added, so a long title cannot
  // shorten the id.
  EXPECT_EQ(DraftName(sixty, 1), fortyEight + "-1");
}

TEST(JianyingExport, TheLibraryIsFoundUnderLocalAppDataElseInTheHomeFolder) {
  testkit::IsolatedHome home;
  fs::create_directories(home.home() / "JianyingPro Drafts");
  // An empty argument fails at once, even though the home folder holds a library at this point.
  EXPECT_TRUE(DetectRoot("").error().is(ErrRootNotFound()));
  testkit::TempDir appData;
  EXPECT_EQ(DetectRoot(appData.str()).value(), (home.home() / "JianyingPro Drafts").string());
  fs::path lib = appData / "JianyingPro/User Data/Projects/com.lveditor.draft";
  fs::create_directories(lib);
  // With both folders present, the one under the application data folder wins.
  EXPECT_EQ(DetectRoot(appData.str()).value(), lib.string());
  fs::remove_all(home.home() / "JianyingPro Drafts");
  fs::remove_all(lib);
  EXPECT_TRUE(DetectRoot(appData.str()).error().is(ErrRootNotFound()));
}

}  // namespace
}  // namespace corvanta::jianying
