/*
 * Runs the configuration record through load, normalisation, save and update on real files in a
 * temporary working folder. A test typically writes config.json, calls Init and reads the
 * published record back through Get. The record is process-wide and loads once, so a case that
 * needs another load calls detail::reset first. Tests of saving look at both the file and the
 * shared record, because a failed save can leave the two different.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "base/testing/testing.h"
#include "base/timefmt.h"

namespace corvanta::config {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte with the file the first start writes. Keys follow the order in
// json_fields, the kinds are sorted because they sit in a std::map, and gpu_encoder is absent
// because an empty value is omitted. Paths stay relative here although the loaded record holds
// absolute ones.
const char* const kDefaultFile = R"({
  "storage": {
    "database": "./data/corvanta.db",
    "assets_dir": "./data/assets",
    "kinds": {
      "asr": "./data/assets/asr",
      "audio": "./data/assets/audio",
      "image": "./data/assets/image",
      "music": "./data/assets/music",
      "video": "./data/assets/video"
    },
    "skills_dir": "./skills",
    "mcp_dir": "./mcp",
    "media_temp_dir": "./temp",
    "storage_mode": "reference",
    "materials_dir": "./data/materials",
    "history_dir": "./data/history",
    "output_dir": "./data/output",
    "draft_root_dir": "",
    "tts_cache_dir": "./data/cache/tts",
    "post_cache_dir": "./data/cache/post"
  },
  "media": {
    "ffmpeg_path": "",
    "ffprobe_path": "",
    "gpu_acceleration": false
  },
  "general": {
    "language": "zh-CN",
    "remove_watermark": false,
    "auto_launch": false,
    "tray_icon": true,
    "prevent_sleep": false,
    "notify": true,
    "notify_success": true,
    "notify_fail": true
  },
  "clip": {
    "task_concurrency": 2
  }
})";

using testkit::read_file;
using testkit::write_file;

// Each test runs in a fresh empty working folder with a fresh (unloaded) configuration.
class ConfigFile : public ::testing::Test {
 protected:
  // The fixture's members are built before SetUp and destroyed after TearDown, so both resets run
  // while the temporary working folder is in force.
  void SetUp() override { detail::reset(); }
  void TearDown() override { detail::reset(); }
  // Normalised as text, so the result can be compared directly with the cleaned absolute paths in
  // the record.
  std::string at(const std::string& rel) const { return (dir_ / rel).lexically_normal().string(); }

  // Order matters here: cwd_ and dir_ both use tmp_, so it must be declared before them, and
  // reverse destruction ends them before the folder object goes.
  testkit::IsolatedHome home_{"config-home"};
  testkit::TempDir tmp_{"config-test"};
  testkit::ScopedCwd cwd_{tmp_.path()};
  // A value set in the surrounding environment would take precedence over the compiled-in default
  // these tests expect.
  testkit::ScopedEnv server_url_{"CORVANTA_SERVER_URL", std::nullopt};
  const fs::path& dir_ = tmp_.path();
};

TEST_F(ConfigFile, FirstStartWritesDefaultsAndCreatesFolders) {
  ASSERT_TRUE(Init());
  EXPECT_EQ(read_file(dir_ / "config.json"), kDefaultFile);
  for (const char* d : {"data/assets/image", "data/assets/asr", "data/materials", "data/history", "data/output",
                        "data/cache/tts", "data/cache/post", "skills", "mcp", "temp"})
    EXPECT_TRUE(fs::is_directory(dir_ / d)) << d;
  auto c = Get();
  EXPECT_EQ(c->Path(), at("config.json"));
  EXPECT_EQ(c->DatabasePath(), at("data/corvanta.db"));
  EXPECT_EQ(c->AssetDir("video"), at("data/assets/video"));
  // This CORVANTA_SERVER_URL is the compile-time macro, not the environment variable of the same
  // name.
  EXPECT_EQ(c->ServerBaseURL, CORVANTA_SERVER_URL);
  // An empty draft folder stays empty; it is not resolved to the configuration file's own folder.
  EXPECT_EQ(c->DraftRootDir(), "");

  // Loaded once: the file is not read again during the run.
  write_file(dir_ / "config.json", R"({"clip":{"task_concurrency":4}})");
  EXPECT_EQ(Get()->Clip.TaskConcurrency, 2);
  EXPECT_TRUE(Init());
}

TEST_F(ConfigFile, NormalisesWhatTheFileSays) {
  struct Case {
    std::string json;
    std::function<void(const Config&)> check;
  };
  const std::string home = dir_.string();
  // Zero and negative concurrency fall back to 2, while a value above the range is cut to its top,
  // so 9 becomes 5 and 4 is kept. An unknown storage mode such as "copy" becomes "reference".
  Case cases[] = {
      {R"({"clip":{"task_concurrency":0}})", [](const Config& c) { EXPECT_EQ(c.Clip.TaskConcurrency, 2); }},
      {R"({"clip":{"task_concurrency":9}})", [](const Config& c) { EXPECT_EQ(c.Clip.TaskConcurrency, 5); }},
      {R"({"clip":{"task_concurrency":-3}})", [](const Config& c) { EXPECT_EQ(c.Clip.TaskConcurrency, 2); }},
      {R"({"clip":{"task_concurrency":4}})", [](const Config& c) { EXPECT_EQ(c.ClipConcurrency(), 4); }},
      {R"({"storage":{"storage_mode":" MANAGED "}})",
       [](const Config& c) { EXPECT_EQ(c.Storage.StorageMode, "managed"); }},
      {R"({"storage":{"storage_mode":"copy"}})",
       [](const Config& c) { EXPECT_EQ(c.Storage.StorageMode, "reference"); }},
      {R"({"media":{"gpu_acceleration":false,"gpu_encoder":"h264_nvenc"}})",
       [](const Config& c) { EXPECT_EQ(c.Media.GPUEncoder, ""); }},
      {R"({"media":{"gpu_acceleration":true,"gpu_encoder":"h264_nvenc"}})",
       [](const Config& c) { EXPECT_EQ(c.Media.GPUEncoder, "h264_nvenc"); }},
      {R"({"storage":{"kinds":{"image":"  ","video":"vids"}}})",
       [&](const Config& c) {
         // A blank entry removes the kind, so looking it up falls back to the general assets
         // folder. AssetDir ignores case and surrounding spaces in the name it is given.
         EXPECT_EQ(c.Storage.Kinds.count("image"), 0u);
         EXPECT_EQ(c.AssetDir(" Image "), c.Storage.AssetsDir);
         EXPECT_EQ(c.AssetDir("VIDEO"), home + "/vids");
         EXPECT_EQ(c.AssetDir("audio"), home + "/data/assets/audio");  // merged with the defaults
       }},
      {R"({"storage":{"kinds":null}})", [](const Config& c) { EXPECT_TRUE(c.Storage.Kinds.empty()); }},
      {R"({"media":{"ffmpeg_path":"  tools/bin/ffmpeg "}})",
       [&](const Config& c) { EXPECT_EQ(c.Media.FFmpegPath, home + "/tools/bin/ffmpeg"); }},
      {R"({"storage":{"database":"  ","output_dir":"/abs/./out/../output/","draft_root_dir":"rel/drafts"}})",
       [&](const Config& c) {
         // Blank counts as unset and brings back the default. In the output path "." disappears,
         // "out/.." cancels out and the trailing slash goes, leaving /abs/output. The draft folder
         // is the exception that stays relative.
         EXPECT_EQ(c.Storage.Database, home + "/data/corvanta.db");
         EXPECT_EQ(c.Storage.OutputDir, "/abs/output");
         EXPECT_EQ(c.Storage.DraftRootDir, "rel/drafts");
       }},
      {R"({"ServerBaseURL":"http://evil.example","serverbaseurl":"x","STORAGE":{"Database":"my.db"},"general":{"language":null}})",
       [&](const Config& c) {
         // Keys match without regard to case, so STORAGE and Database take effect, yet the server
         // address is not a file field and is ignored in either spelling. A null language keeps
         // its default.
         EXPECT_EQ(c.ServerBaseURL, CORVANTA_SERVER_URL);
         EXPECT_EQ(c.Storage.Database, home + "/my.db");
         EXPECT_EQ(c.General.Language, "zh-CN");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    // Without this, Init would keep the record of the first case and the later files would never
    // be read.
    detail::reset();
    write_file(dir_ / "config.json", tc.json);
    ASSERT_TRUE(Init());
    tc.check(*Get());
  }
}

TEST_F(ConfigFile, UnreadableOrInvalidFileFallsBackToDefaultsAndIsLeftAlone) {
  struct Case {
    std::string json;
    std::string error_prefix;
  } cases[] = {
      // Keys before the syntax error do not survive.
      {R"({"clip":{"task_concurrency":4},"general":{"language":"en")", "解析配置文件失败: "},
      // A type error spoils the whole file too.
      {R"({"general":{"language":"en"},"clip":{"task_concurrency":"4"}})", "解析配置文件失败: "},
      {"", "解析配置文件失败: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.json);
    detail::reset();
    write_file(dir_ / "config.json", tc.json);
    auto r = Init();
    ASSERT_FALSE(r);
    // rfind with position 0 tests for a prefix; the parser's own detail after it is left open.
    EXPECT_EQ(r.error().what().rfind(tc.error_prefix, 0), 0u) << r.error().what();
    // Init reports the error, yet Get still supplies a usable record made of defaults. No value
    // from the bad file leaks in, not even the valid "en" that precedes the type error.
    EXPECT_EQ(Get()->Clip.TaskConcurrency, 2);
    EXPECT_EQ(Get()->General.Language, "zh-CN");
    EXPECT_EQ(Get()->Storage.Database, at("data/corvanta.db"));
    EXPECT_EQ(read_file(dir_ / "config.json"), tc.json);
  }

  detail::reset();
  fs::remove(dir_ / "config.json");
  // A folder in the file's place makes the read itself fail, which gives a different message from
  // a parse error.
  fs::create_directory(dir_ / "config.json");
  auto r = Init();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "读取配置文件失败: read " + at("config.json") + ": is a directory");
  EXPECT_EQ(Get()->Clip.TaskConcurrency, 2);
}

TEST_F(ConfigFile, SaveWritesAbsolutePathsAndDropsTheEncoderKey) {
  // Acceleration is off by default, so normalisation clears this encoder and the empty value is
  // then omitted on saving.
  write_file(dir_ / "config.json", R"({"media":{"gpu_encoder":"h264_qsv"}})");
  ASSERT_TRUE(Init());
  auto r = Update([](Config& c) { c.General.Language = "en-US"; });
  ASSERT_TRUE(r) << r.error().what();
  std::string text = read_file(dir_ / "config.json");
  // Loading made the default relative path absolute, and the save writes it in that form.
  EXPECT_NE(text.find("\"database\": \"" + at("data/corvanta.db") + "\""), std::string::npos) << text;
  EXPECT_EQ(text.find("gpu_encoder"), std::string::npos);
  EXPECT_EQ(text.find("ServerBaseURL"), std::string::npos);
  EXPECT_NE(text.find("\"language\": \"en-US\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(Get()->General.Language, "en-US");

  EXPECT_EQ(Save(nullptr).error().what(), "配置为空");
  EXPECT_EQ(Update(nullptr).error().what(), "更新函数为空");
}

TEST_F(ConfigFile, FailedSaveKeepsTheCurrentRecord) {
  ASSERT_TRUE(Init());
  auto before = Get();
  // A regular file cannot hold children, so creating any folder below it fails.
  write_file(dir_ / "blocker", "a file where a folder is needed");

  // Here the configuration folder itself cannot be created, so the save stops before writing
  // anything.
  auto elsewhere = std::make_shared<Config>(*before);
  elsewhere->path = at("blocker/config.json");
  auto r = Save(elsewhere);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "创建配置目录失败: mkdir " + at("blocker") + ": not a directory");
  // Compares the pointers, so publishing even an equal copy would fail the test.
  EXPECT_EQ(Get(), before);

  // This save fails later: the file is written first, then creating the output folder fails, and
  // publishing, the last step, is never reached.
  r = Update([&](Config& c) { c.Storage.OutputDir = at("blocker/out"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "创建目录失败 " + at("blocker/out") + ": mkdir " + at("blocker") + ": not a directory");
  EXPECT_EQ(Get(), before);
  // The write itself happened and is not undone.
  EXPECT_NE(read_file(dir_ / "config.json").find(at("blocker/out")), std::string::npos);
}

TEST_F(ConfigFile, OverlappingUpdatesLoseNoEdit) {
  ASSERT_TRUE(Init());
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        // Thread t uses keys from t * 100 to t * 100 + 24, for example k300 to k324 for the last
        // thread, so no two threads write the same key and each lost edit shows in the count.
        auto r = Update([&](Config& c) { c.Storage.Kinds["k" + std::to_string(t * 100 + i)] = "kinds/x"; });
        EXPECT_TRUE(r);
      }
    });
  // Destroying a jthread joins it, so all updates are finished before the count: 5 default kinds
  // plus 4 times 25 new ones.
  ts.clear();
  EXPECT_EQ(Get()->Storage.Kinds.size(), 5u + 100u);
}

TEST_F(ConfigFile, DerivedValues) {
  Config c = Default();
  // Normalising directly touches no file, so the path given here need not exist.
  detail::normalize(c, "/srv/app/config.json");
  EXPECT_EQ(c.DataRoot(), "/srv/app/data");
  EXPECT_EQ(c.ProcessingCacheDirs(),
            (std::vector<std::string>{"/srv/app/temp", "/srv/app/data/cache/tts", "/srv/app/data/cache/post"}));
  auto t = timefmt::from_unix(1741356309);  // a moment; the folders follow its local date
  // The expected day goes through the local calendar too, so the test holds in any time zone.
  auto civil = timefmt::local_civil(t);
  char day[32];
  std::snprintf(day, sizeof day, "%04d/%02d/%02d", civil.year, civil.month, civil.day);
  EXPECT_EQ(c.OutputDayDir(t), std::string("/srv/app/data/output/") + day);
  EXPECT_EQ(c.ManagedDayDir(t), std::string("/srv/app/data/materials/") + day);
  EXPECT_EQ(c.HistoryPath("task-7"), "/srv/app/data/history/task-7.json");
  EXPECT_EQ(c.DefaultOutputPath(), "/srv/app/data/output");
  EXPECT_EQ(c.DefaultMaterialsPath(), "/srv/app/data/materials");
  // With no file path and no folders set, the default output path is taken from the working
  // folder.
  Config none;
  EXPECT_EQ(none.DefaultOutputPath(), at("data/output"));
  // PostConcurrency applies the range itself, even to a record that was never normalised: 0 gives
  // 2 and 6 gives 5.
  none.Clip.TaskConcurrency = 0;
  EXPECT_EQ(none.PostConcurrency(), 2);
  none.Clip.TaskConcurrency = 6;
  EXPECT_EQ(none.PostConcurrency(), 5);

  testkit::ScopedEnv url("CORVANTA_SERVER_URL", "http://127.0.0.1:9/");
  EXPECT_EQ(ServerBaseURL(), "http://127.0.0.1:9/");
  EXPECT_EQ(NormalizeStorageMode("Managed\t"), "managed");
}

// A save cut off by kill -9 at any moment leaves the previous file or the new one, whole,
// and the next start finds no temporaries of it.
TEST_F(ConfigFile, KilledDuringSavesAlwaysLeavesAWholeFile) {
  ASSERT_TRUE(Init());
  // Odd and even numbers give texts of clearly different length, so a short write over a longer
  // file would leave a visible remnant.
  auto variant = [](int i) {
    return [i](Config& c) {
      c.Clip.TaskConcurrency = i % 2 ? 3 : 4;
      c.Storage.OutputDir = i % 2 ? "/out" : "/a/much/longer/output/folder/so/the/two/files/differ/in/size";
    };
  };
  // Holds the only two texts that count as whole; anything truncated or mixed matches neither.
  std::set<std::string> whole;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(Update(variant(i)));
    whole.insert(read_file(dir_ / "config.json"));
  }
  // The fixed seed repeats the same series of delays, from 0 to 2999 microseconds, on each run.
  std::mt19937 rng(32);
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(
        testkit::KillWhileWriting([&](int i) { (void)Update(variant(i)); }, std::chrono::microseconds(rng() % 3000)));
    const std::string text = read_file(dir_ / "config.json");
    ASSERT_TRUE(whole.contains(text)) << "round " << round << ": " << text.size() << " bytes";
  }
  // Forces a real load, standing in for the next program start, before the folder is searched for
  // leftovers.
  detail::reset();
  ASSERT_TRUE(Init());
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_FALSE(e.path().filename().string().starts_with("config.json.")) << e.path();
}

}  // namespace
}  // namespace corvanta::config
