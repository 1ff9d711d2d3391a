/*
 * Tests the argument and output decoding directly, and the runner by starting real shell scripts
 * in a temporary skill folder. The fixture's run helper writes the script, names it in a Script
 * and calls runScriptWithin with a limit that a test can shorten. The later tests cover the
 * environment a script sees, the time limit and the output cap.
 */
#include "internal/skillmgr/script.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "base/testing/testing.h"

namespace corvanta::skillmgr {
namespace {

namespace fs = std::filesystem;
using ::corvanta::testkit::write_file;
using namespace std::chrono_literals;

class SkillScript : public ::testing::Test {
 protected:
  fs::path root = fs::path(::testing::TempDir()) / ("skillscript-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
  skills::Skill skill;
  void SetUp() override {
    fs::remove_all(root);
    fs::create_directories(root / "skill");
    skill.Name = "demo";
    // The runner learns the skill's folder from this property alone.
    skill.AdditionalProperties["tarnbridge.skillDir"] = (root / "skill").string();
  }
  void TearDown() override { fs::remove_all(root); }
  Result<json::Value> run(const std::string& name, const std::string& body, const std::string& args = "",
                          std::chrono::milliseconds limit = 20s) {
    // An empty body writes no file, so a path outside the folder can be tried without creating
    // anything there.
    if (!body.empty()) write_file(root / "skill" / name, body);
    skills::Script s;
    s.Name = name;
    return runScriptWithin(Context::background(), skill, s, args, limit);
  }
};

TEST(SkillScriptArgs, DecodesToTexts) {
  // Numbers are formatted as doubles, hence "1e+06", and null turns into an empty argument.
  EXPECT_EQ(*decodeScriptArgs(R"(["a",1,true,null,1000000])"),
            (std::vector<std::string>{"a", "1", "true", "", "1e+06"}));
  EXPECT_EQ(*decodeScriptArgs(R"([2.5,0.00001,[1,"x"],{"b":1,"a":false}])"),
            (std::vector<std::string>{"2.5", "1e-05", "[1 x]", "map[a:false b:1]"}));
  for (const char* none : {"", "null", "[]"}) EXPECT_TRUE(decodeScriptArgs(none)->empty()) << none;
  EXPECT_TRUE(decodeScriptArgs("[1,").error().message().starts_with("脚本参数必须是数组: "));
  // The message names the kind of value that was found; for a number it also gives the number.
  for (auto [bad, want] : {std::pair{R"({"a":1})", "对象"}, {"\"x\"", "字符串"}, {"3", "数字 3"}, {"false", "布尔值"}})
    EXPECT_EQ(decodeScriptArgs(bad).error().message(), std::string("脚本参数必须是数组: 应为数组，实际是") + want)
        << bad;
}

TEST(SkillScriptOutput, GbkIsDecodedAndUtf8Kept) {
  // The four bytes are not valid UTF-8, so they are read as two GBK characters.
  EXPECT_EQ(decodeOutput("\xc4\xe3\xba\xc3"), "你好");
  EXPECT_EQ(decodeOutput("你好"), "你好");
  EXPECT_EQ(decodeOutput(""), "");
}

TEST_F(SkillScript, RunsAndReports) {
  auto r = run("hello.sh", "echo \"args:$1,$2\"; echo \"py=$PYTHONUTF8\"; pwd", R"(["x",3])");
  ASSERT_TRUE(r) << r.error().message();
  // The last line comes from pwd and shows that the script runs in the skill's folder.
  EXPECT_EQ(r->as_string(), "args:x,3\npy=1\n" + (root / "skill").string());
  EXPECT_EQ(run("err.sh", "echo 'only error' >&2")->as_string(), "only error");
  // The upper-case extension still selects the shell, and output of blanks alone counts as none.
  EXPECT_EQ(run("quiet.SH", "printf '  \\n'")->as_string(), "(脚本无输出)");
  EXPECT_EQ(run("fail.sh", "echo broken >&2; exit 1").error().message(), "脚本执行失败: broken");
  EXPECT_EQ(run("fail2.sh", "exit 3").error().message(), "脚本执行失败: exit status 3");
  EXPECT_EQ(run("x.cs", "x").error().message(), "不支持的脚本类型: .cs");
  EXPECT_EQ(run("noext", "x").error().message(), "不支持的脚本类型: ");
  EXPECT_TRUE(run("x.bat", "x").error().message().starts_with("脚本执行失败: "));
  EXPECT_EQ(run("../../x.sh", "").error().message(), "脚本路径越出技能目录: ../../x.sh");
  // The path starts inside the folder and leaves it only once the dots are resolved.
  EXPECT_EQ(run("a/../../x.sh", "").error().message(), "脚本路径越出技能目录: a/../../x.sh");
  skill.AdditionalProperties.clear();
  EXPECT_EQ(run("hello.sh", "").error().message(), "技能 demo 缺少目录信息");
}

TEST_F(SkillScript, ScriptEnvironmentCarriesNoProgramSecret) {
  testkit::ScopedEnv key("CORVANTA_AGENCY_KEY", "0123456789abcdef");
  testkit::ScopedEnv server("CORVANTA_SERVER_URL", "http://127.0.0.1:9");
  testkit::ScopedEnv own("SKILL_TEST_USER_VAR", "kept");
  // Set to another value on purpose, to show that the runner's own setting wins.
  testkit::ScopedEnv py("PYTHONIOENCODING", "latin-1");
  auto r = run("env.sh", "env | grep -E '^(CORVANTA_|SKILL_TEST_|PYTHONIOENCODING=|PYTHONUTF8=)' | sort");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->as_string(), "PYTHONIOENCODING=utf-8\nPYTHONUTF8=1\nSKILL_TEST_USER_VAR=kept");
}

TEST_F(SkillScript, TimeLimitKillsTheWholeGroup) {
  fs::path pidfile = root / "bg.pid";
  auto start = std::chrono::steady_clock::now();
  // The script leaves a sleep in the background and notes its process id, so the test can tell
  // whether the limit reaches more than the shell itself.
  auto r = run("slow.sh", "sleep 60 & echo $! > '" + pidfile.string() + "'; sleep 60", "", 500ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "脚本执行超时（500ms）: slow.sh");
  // Far below the 60 seconds of either sleep, so the run cannot have waited for them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  pid_t bg = std::stoi(::corvanta::testkit::read_file(pidfile));
  // Signal 0 delivers nothing and only asks whether the process exists; the end may come a little
  // late, hence the polling.
  EXPECT_TRUE(::corvanta::testkit::eventually([&] { return ::kill(bg, 0) != 0; }, 5000ms));
}

TEST_F(SkillScript, EndlessWriterIsCutAtTheCap) {
  auto r = run("yes.sh", "while :; do echo yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy; done");
  ASSERT_TRUE(r) << r.error().message();
  const std::string& text = r->as_string();
  // The 64 bytes leave room for the truncation note, which takes 34. The same margin below allows
  // for trimmed white space.
  EXPECT_LE(text.size(), kMaxScriptOutput + 64);
  EXPECT_GT(text.size(), kMaxScriptOutput - 64);
  EXPECT_TRUE(text.ends_with("（输出过长，已截断）"));
}

}  // namespace
}  // namespace corvanta::skillmgr
