/*
 * Drives the crash log with real files and reads them back. A fixture gives a test its own home,
 * state and program folders; detail::init_in points the process-wide log at them, so it has to run
 * before a record is written. Records are counted by their header lines, which keeps stack text
 * out of the count. Fatal crashes would end the test process, so two disabled helper tests crash
 * in a child run of this same binary, and the parent judges the child's exit signal and log file.
 */
#include "internal/crashlog/crashlog.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/testing/testing.h"
#include "platform/process/process.h"

namespace corvanta::crashlog {
namespace {

namespace fs = std::filesystem;

using testkit::read_file;

// A header counts only at the start of the text or after a newline, so "[panic]" inside a message
// or stack adds nothing.
size_t count_records(const std::string& log) {
  static const std::regex head(R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[panic\] )");
  return size_t(std::distance(std::sregex_iterator(log.begin(), log.end(), head), std::sregex_iterator()));
}

// HOME is <root>/home and XDG_STATE_HOME <root>/state; the program folder is <root>/prog.
class CrashLog : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(prog_); }
  fs::path log() const { return prog_ / "logs" / "crash.log"; }
  testkit::IsolatedHome home_{"crashlog-test"};
  // Members are initialised in the order they are declared: home_ must come before root_, and
  // root_ before prog_.
  const fs::path root_ = home_.root();
  const fs::path prog_ = root_ / "prog";
};

// Kept out of line so that it has a frame of its own, whose name the tests look for in recorded
// stacks.
[[gnu::noinline]] void failing_step() { throw std::runtime_error("boom"); }

TEST_F(CrashLog, CatchWritesOneRecordAndTheThreadGoesOn) {
  detail::init_in(prog_);
  EXPECT_EQ(Path(), log().string());
  struct stat st;
  ASSERT_EQ(stat((prog_ / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  bool went_on = false;
  std::thread([&] {
    Catch("test.worker", [] { failing_step(); });
    went_on = true;
  }).join();
  EXPECT_TRUE(went_on);
  // Background threads of the guard write through the same log.
  guard::thread("test.guarded", [] { throw Panic("index out of range"); }).join();

  std::string text = read_file(log());
  EXPECT_EQ(count_records(text), 2u) << text;
  std::smatch m;
  // The lazy group takes the stack between the first message and the next record's date, so the
  // match needs the second record to end it. [^] also matches newlines.
  ASSERT_TRUE(std::regex_search(
      text, m, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[panic\] test\.worker: boom\n([^]*?)\n\d{4}-)")))
      << text;
  EXPECT_NE(m[1].str().find("failing_step"), std::string::npos) << "stack of the throw site expected:\n" << m[1];
  EXPECT_NE(text.find("[panic] test.guarded: index out of range\n"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(CrashLog, RecoveredRecordsWithGivenOrCurrentStack) {
  detail::init_in(prog_);
  Recovered("shell", "runtime error: nil map", "goroutine 1:\nmain.main()");
  Recovered("shell", "no stack given", "");
  RecoveredValue("material.import", 42);
  try {
    failing_step();
  } catch (...) {
    RecoveredValue("material.upload", guard::describe_current_exception());
  }
  std::string text = read_file(log());
  EXPECT_EQ(count_records(text), 4u) << text;
  EXPECT_NE(text.find(" [panic] shell: runtime error: nil map\ngoroutine 1:\nmain.main()\n"), std::string::npos);
  auto no_stack = text.find("[panic] shell: no stack given\n");
  ASSERT_NE(no_stack, std::string::npos);
  EXPECT_NE(text[text.find('\n', no_stack) + 1], '\n');  // a real stack follows
  EXPECT_NE(text.find("[panic] material.import: 42\n"), std::string::npos);
  auto upload = text.find("[panic] material.upload: boom\n");
  ASSERT_NE(upload, std::string::npos);
  EXPECT_NE(text.find("failing_step", upload), std::string::npos);
}

TEST_F(CrashLog, RotatesOnlyAboveTenMiB) {
  // One byte decides: 10485761 bytes are moved aside, 10485760 are kept and appended to.
  for (long long size : {detail::kRotateAbove + 1, detail::kRotateAbove}) {
    SCOPED_TRACE(size);
    fs::remove_all(prog_ / "logs");
    fs::create_directories(prog_ / "logs");
    std::ofstream(log(), std::ios::binary) << std::string(size_t(size), 'x');
    // An older rotated file shows both outcomes: rotation replaces it, and no rotation leaves its
    // text alone.
    std::ofstream(prog_ / "logs" / "crash.log.1") << "older";
    detail::init_in(prog_);
    Recovered("t", "v", "s");
    std::string rec_tail = " [panic] t: v\ns\n";
    if (size > detail::kRotateAbove) {
      EXPECT_EQ(fs::file_size(prog_ / "logs" / "crash.log.1"), uint64_t(size));
      std::string fresh = read_file(log());
      // The timestamp takes 19 characters and the tail 16, so the fresh file holds 35 bytes.
      EXPECT_EQ(fresh.size(), 19 + rec_tail.size());  // only the new record
    } else {
      EXPECT_EQ(fs::file_size(log()), uint64_t(size) + 19 + rec_tail.size());
      EXPECT_EQ(read_file(prog_ / "logs" / "crash.log.1"), "older");
    }
  }
}

// A program that runs for weeks: the log is moved aside by size while it runs, and a fault
// that repeats cannot flood it.
TEST_F(CrashLog, RotatesWhileRunningAndLimitsRepeatedRecordsOfOneTag) {
  fs::create_directories(prog_ / "logs");
  // Ten bytes short of the limit. The first record adds 47 bytes (19 of timestamp, 28 of text) and
  // takes the file past it, so the second record finds it too big and starts a new one.
  std::ofstream(log(), std::ios::binary) << std::string(size_t(detail::kRotateAbove - 10), 'x');
  detail::init_in(prog_);
  ASSERT_FALSE(fs::exists(prog_ / "logs" / "crash.log.1"));
  Recovered("rotate.second", "v", "s");  // appended: the file was within the limit before it
  Recovered("rotate.third", "v", "s");
  EXPECT_GT(fs::file_size(prog_ / "logs" / "crash.log.1"), uint64_t(detail::kRotateAbove));
  std::string fresh = read_file(log());
  EXPECT_EQ(count_records(fresh), 1u) << fresh;
  EXPECT_NE(fresh.find("rotate.third"), std::string::npos);

  // A hundred faults of one tag leave ten records; another tag is not held back by them.
  for (int i = 0; i < 100; ++i) Catch("flood.tag", [] { throw std::runtime_error("refused"); });
  Catch("other.tag", [] { throw std::runtime_error("different"); });
  std::string text = read_file(log());
  // One record of rotate.third, ten of flood.tag and one of other.tag.
  EXPECT_EQ(count_records(text), 12u);
  EXPECT_NE(text.find("[panic] other.tag: different"), std::string::npos);
}

TEST_F(CrashLog, UnwritableProgramFolderFallsBackToStateFolderThenStandardError) {
  // A file named "logs" makes the program folder unusable even for root.
  std::ofstream(prog_ / "logs") << "";
  detail::init_in(prog_);
  EXPECT_EQ(Path(), (root_ / "state/corvanta/logs/crash.log").string());
  Catch("t", [] { throw 7; });
  EXPECT_NE(read_file(root_ / "state/corvanta/logs/crash.log").find("[panic] t: 7\n"), std::string::npos);

  testkit::ScopedEnv no_state("XDG_STATE_HOME", std::nullopt);
  detail::init_in(prog_);
  EXPECT_EQ(Path(), (root_ / "home/.local/state/corvanta/logs/crash.log").string());

  // Nowhere to write: records go to standard error.
  testkit::ScopedEnv unusable_home("HOME", (prog_ / "logs").string());
  // HOME now names a regular file, so no folder can be made below it and the last fallback is
  // reached.
  detail::init_in(prog_);
  EXPECT_EQ(Path(), "");
  testing::internal::CaptureStderr();
  Catch("t", [] { throw std::string("to stderr"); });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_records(err), 1u);
  EXPECT_NE(err.find("[panic] t: to stderr\n"), std::string::npos) << err;
}

// Run in a process of their own by FatalCrashesLeaveOneRecord.
void crash_helper_setup() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  detail::init_in(std::getenv("CRASHLOG_TEST_DIR"));
}
TEST(CrashLogHelper, DISABLED_Segfault) {
  crash_helper_setup();
  // Both volatiles keep the compiler from working out the null address and dropping the store.
  volatile int* volatile p = nullptr;
  *p = 1;
}
// The throw happens in a bare std::thread because GoogleTest would catch it in the test body;
// leaving a thread function it reaches std::terminate, which aborts.
TEST(CrashLogHelper, DISABLED_UncaughtException) {
  crash_helper_setup();
  std::thread([] { failing_step(); }).join();
}

TEST_F(CrashLog, FatalCrashesLeaveOneRecord) {
  struct Case {
    std::string test;
    int signal;
    std::string head;
    std::string stack_hint;
  } cases[] = {
      {"DISABLED_Segfault", SIGSEGV, "[panic] fatal: signal SIGSEGV: segmentation violation code=1 addr=0x0\n", ""},
      {"DISABLED_UncaughtException", SIGABRT, "[panic] fatal: boom\n", "failing_step"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.test);
    // Start without a log, so that the count below covers this case's child alone.
    fs::remove_all(prog_ / "logs");
    process::Options o;
    o.program = fs::read_symlink("/proc/self/exe").string();
    o.args = {"--gtest_also_run_disabled_tests", "--gtest_filter=CrashLogHelper." + tc.test};
    o.env["CRASHLOG_TEST_DIR"] = prog_.string();
    auto r = process::run(o);
    // The child has to die of the signal itself: writing the record must not turn the crash into
    // an ordinary exit.
    EXPECT_EQ(r.result.exit.signal, tc.signal) << r.result.out << r.result.err;
    std::string text = read_file(log());
    EXPECT_EQ(count_records(text), 1u) << text;
    EXPECT_NE(text.find(tc.head), std::string::npos) << text;
    EXPECT_NE(text.find(tc.stack_hint), std::string::npos) << text;
    EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 3) << "a stack is expected:\n" << text;
  }
}

}  // namespace
}  // namespace corvanta::crashlog
