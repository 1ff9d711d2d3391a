/*
 * Writes small preset folders into a temporary directory and checks what the registry makes of
 * them: which root wins, which fields are filled in, which folders are skipped, and when a rescan
 * happens. Most expectations rest on folders being read in name order. The last test reads the
 * program's own preset folder instead, and the rescan test waits in real time.
 */
#include "internal/post/motionpreset/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/testing/testing.h"

namespace corvanta::post::motionpreset {
namespace {

std::vector<std::string> ids(const std::vector<ManifestPtr>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m->ID);
  return out;
}

class MotionPresetRegistry : public ::testing::Test {
 protected:
  // A preset folder with a manifest and a script.
  void preset(const std::string& root, const std::string& folder, const std::string& manifest,
              const std::string& script = "/* */") {
    dir_.write(root + "/" + folder + "/manifest.json", manifest);
    // An empty script writes no preset.js, which makes a folder the registry must skip.
    if (!script.empty()) dir_.write(root + "/" + folder + "/preset.js", script);
  }
  std::string root(const std::string& name) { return (dir_ / name).string(); }
  testkit::TempDir dir_;
};

TEST_F(MotionPresetRegistry, FirstBuiltInRootWinsAndTheUserRootOverridesInPlace) {
  preset("a", "x", R"({"id":"pop","name":"A"})");
  preset("a", "y", R"({"id":"spring-rise"})");
  preset("b", "x", R"({"id":"pop","name":"B"})");
  preset("b", "z", R"({"id":"wave"})");
  preset("user", "mine", R"({"id":"pop","name":"User"})");
  preset("user", "own", R"({"id":"own"})");
  // The second root cleans to "b", the empty one is dropped, and "a/." cleans to "a", already
  // present, so two roots remain.
  auto reg = NewRegistryWithRoots({root("a"), " " + root("b") + "/ ", "", root("a") + "/."}, root("user"));
  EXPECT_EQ(reg->builtinRoots(), (std::vector<std::string>{root("a"), root("b")}));
  auto list = reg->List();
  // Root "a" gives pop and spring-rise; "b" adds only wave, since its pop comes second; the user
  // root replaces pop where it stands and appends own.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"pop", "spring-rise", "wave", "own"}));
  EXPECT_EQ(list[0]->Name, "User");
  EXPECT_EQ(list[0]->Dir, root("user") + "/mine");
  auto builtIn = NewRegistryWithRoots({root("a"), root("b")}, "");
  EXPECT_EQ(builtIn->Get("pop").value()->Name, "A");
  EXPECT_EQ(builtIn->Get("  ").value()->ID, "spring-rise");
}

TEST_F(MotionPresetRegistry, ManifestFieldsFilledByTheRegistry) {
  // The capitalised keys still fill their fields and the unknown key is ignored; the missing id
  // comes from the folder name.
  preset("r", "noid", R"({"Name":"无编号","RequiresUnitTiming":true,"unknown":1})");
  preset("r", "noname", R"({"id":"n1"})");
  // Four parameters, but only "speed" and "mode" have a usable default: "none" has no default and
  // the one of "nul" is null.
  preset("r", "params", R"({"id":"p","params":[{"key":"speed","type":"number","default":0.5,"min":0,"max":2},
                                           {"key":"mode","type":"select","default":"fast","options":["fast","slow"]},
                                           {"key":"none","type":"bool"},{"key":"nul","default":null}]})");
  // The manifest's own defaults are kept as given, so "speed" must not be added to them.
  preset("r", "explicit", R"({"id":"e","defaults":{"k":1},"params":[{"key":"speed","default":3}]})");
  preset("r", "nojs", R"({"id":"nojs"})", "");
  dir_.write("r/jsdir/manifest.json", R"({"id":"jsdir"})");
  // A folder named preset.js is not a script, so this preset is skipped too.
  std::filesystem::create_directories(dir_ / "r/jsdir/preset.js");
  preset("r", "bad", "{not json");
  preset("r", "pics", R"({"id":"pics"})");
  dir_.write("r/pics/preview.png", "png");
  dir_.write("r/pics/preview.jpg", "jpg");
  preset("r", "webp", R"({"id":"webp"})");
  // A folder named preview.mp4 must be passed over in favour of the real preview.webp.
  std::filesystem::create_directories(dir_ / "r/webp/preview.mp4");
  dir_.write("r/webp/preview.webp", "webp");
  dir_.write("r/file.txt", "not a folder");

  auto reg = NewRegistryWithRoots({root("r")}, "");
  // Sorted by folder name, not id: "explicit" (e), "noid", "noname" (n1), "params" (p), "pics",
  // "webp". The folders "nojs", "jsdir" and "bad" are left out.
  EXPECT_EQ(ids(reg->List()), (std::vector<std::string>{"e", "noid", "n1", "p", "pics", "webp"}));
  auto noid = reg->Get("noid").value();
  EXPECT_EQ(noid->Name, "无编号");
  EXPECT_TRUE(noid->RequiresUnitTiming);
  EXPECT_EQ(noid->ScriptPath, root("r") + "/noid/preset.js");
  EXPECT_EQ(noid->PreviewPath, "");
  EXPECT_EQ(reg->Get("n1").value()->Name, "n1");
  auto p = reg->Get("p").value();
  EXPECT_EQ(*p->Defaults, (std::map<std::string, json::Value>{{"speed", json::Value(0.5)}, {"mode", "fast"}}));
  ASSERT_EQ(p->Params.size(), 4u);
  EXPECT_EQ(p->Params[0].Max, 2);
  EXPECT_EQ(p->Params[1].Options, (std::vector<std::string>{"fast", "slow"}));
  EXPECT_EQ(*reg->Get("e").value()->Defaults, (std::map<std::string, json::Value>{{"k", json::Value(1)}}));
  EXPECT_EQ(reg->Get("pics").value()->PreviewPath, root("r") + "/pics/preview.png");
  EXPECT_EQ(reg->Get("webp").value()->PreviewPath, root("r") + "/webp/preview.webp");
  // Called directly, the loader gives the reason that a scan drops.
  EXPECT_EQ(detail::loadManifest(root("r") + "/nojs", "nojs").error().message(), "预设 nojs 缺少 preset.js");
  EXPECT_FALSE(detail::loadManifest(root("r") + "/jsdir", "jsdir"));
}

TEST_F(MotionPresetRegistry, MissingPresetAndScriptErrors) {
  preset("r", "a", R"({"id":"a"})", "register();");
  // Neither the absent built-in root nor the absent user root is an error.
  auto reg = NewRegistryWithRoots({root("r"), root("absent")}, root("no-user"));
  auto missing = reg->Get("zzz");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotFound()));
  EXPECT_EQ(missing.error().message(), "动效字幕预设不存在: zzz");
  // A blank id looks up the default preset, which this root lacks, so the message names
  // "spring-rise".
  EXPECT_EQ(reg->Get("").error().message(), "动效字幕预设不存在: spring-rise");
  auto a = reg->Get("a").value();
  EXPECT_EQ(a->Script().value(), "register();");
  // The manifest already held stays valid, but its script is read anew on each call, so removing
  // the file makes the next read fail.
  std::filesystem::remove(a->ScriptPath);
  EXPECT_TRUE(a->Script().error().message().starts_with("读取动效预设脚本失败: ")) << a->Script().error().message();
}

TEST_F(MotionPresetRegistry, PresetsAddedOnDiskAppearWithinTwoSeconds) {
  preset("r", "a", R"({"id":"a"})");
  auto reg = NewRegistryWithRoots({root("r")}, "");
  EXPECT_EQ(ids(reg->List()), (std::vector<std::string>{"a"}));
  preset("r", "b", R"({"id":"b"})");
  // Holds only while less than 2 s have passed since the first List.
  EXPECT_EQ(ids(reg->List()), (std::vector<std::string>{"a"}));  // answered from memory
  std::this_thread::sleep_for(kRescanAfter + std::chrono::milliseconds(50));
  EXPECT_EQ(ids(reg->List()), (std::vector<std::string>{"a", "b"}));
  preset("r", "c", R"({"id":"c"})");
  // Refresh drops the scan time, so "c" shows up without another wait.
  reg->Refresh();
  EXPECT_EQ(ids(reg->List()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(MotionPresetRegistry, DefaultRootsAndTheShippedPreset) {
  EXPECT_EQ(detail::defaultRoots(" /env ", "/prog", "/work"),
            (std::vector<std::string>{"/env", "/prog/assets/motion-subtitles", "/work/assets/motion-subtitles"}));
  EXPECT_EQ(detail::defaultRoots("  ", "", "/work"), (std::vector<std::string>{"/work/assets/motion-subtitles"}));
  // The environment pointing at the program's own folder scans it once.
  auto reg = NewRegistryWithRoots(
      detail::defaultRoots(std::string(CORVANTA_PROGRAM_MOTION_DIR) + "/",
                           std::filesystem::path(CORVANTA_PROGRAM_MOTION_DIR).parent_path().parent_path().string(), ""),
      "");
  // The environment value ends in "/", and the program root is built from the folder two levels up
  // plus "assets/motion-subtitles"; both clean to the same path, so one is dropped.
  EXPECT_EQ(reg->builtinRoots().size(), 1u);
  auto spring = reg->Get("");
  ASSERT_TRUE(spring) << spring.error().message();
  EXPECT_EQ((*spring)->ID, "spring-rise");
  EXPECT_TRUE((*spring)->RequiresUnitTiming);
  EXPECT_EQ((*spring)->Defaults->at("stiffness"), json::Value(170));
  EXPECT_NE((*spring)->Script().value().find("__MOTION_SUBTITLES__"), std::string::npos);
}

}  // namespace
}  // namespace corvanta::post::motionpreset
