// The built program, copied into an empty folder and started there, as a user would.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "base/json.h"
#include "base/testing/testing.h"
#include "devcloud/testing.h"
#include "internal/apiclient/client.h"
#include "platform/http/http.h"
#include "platform/httpserver/testing.h"
#include "platform/process/testing.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;

using testkit::read_file;

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_);
    fs::copy_file(CORVANTA_BINARY, app_ / "corvanta");
  }

  // Runs the copy with `cwd` as working folder and HOME/XDG folders of its own, headless.
  // The program runs until it quits: once it has printed its start address (or ended by
  // itself), `while_up` runs and the program is asked to quit with SIGTERM.
  // `limits`: shell `ulimit` commands the program starts under ("ulimit -n 1024").
  process::RunResult run_in(const fs::path& cwd, const std::function<void(const std::string&)>& while_up = {},
                            const std::string& limits = "") {
    process::Options o;
    o.program = (app_ / "corvanta").string();
    if (!limits.empty()) {
      o.args = {"-c", limits + " && exec \"$0\"", o.program};
      o.program = "/bin/sh";
    }
    o.dir = cwd.string();
    for (const auto& [name, value] : home_.env()) o.env[name] = value;
    o.env["DISPLAY"] = std::nullopt;
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    o.env["CORVANTA_HEADLESS"] = "1";
    for (const auto& [name, value] : env_) o.env[name] = value;
    proctest::Program program(std::move(o));
    EXPECT_TRUE(program.started()) << program.start_error();
    if (!program.started()) return {};
    process::Child& child = program.child();
    pid_ = child.pid();
    std::string start;
    if (auto first = program.next_line(std::chrono::seconds(30)); first && first->starts_with("Corvanta UI: "))
      start = first->substr(13);
    EXPECT_FALSE(start.empty()) << "no start address; stderr: " << child.stderr_text();
    if (!start.empty()) {
      if (while_up) while_up(start);
      ::kill(child.pid(), SIGTERM);
    }
    auto done = child.wait_for(std::chrono::seconds(30));
    EXPECT_TRUE(done) << "still running after SIGTERM";
    if (!done) child.kill();
    process::RunResult r;
    auto exit = child.wait();
    r.exit = exit ? *exit : (exit.error().as<process::Exit>() ? *exit.error().as<process::Exit>() : process::Exit{});
    r.out = child.stdout_text();
    r.err = child.stderr_text();
    r.started = true;
    return r;
  }
  std::map<std::string, std::string> env_;  // more variables for the program
  int pid_ = 0;                             // of the running program, while `while_up` runs
  testkit::TempDir tmp_{"corvanta-main-test"};
  testkit::IsolatedHome home_{"corvanta-main-home"};
  const fs::path root_ = tmp_.path();
  const fs::path app_ = root_ / "app";
};

TEST_F(Program, FirstStartInEmptyFolder) {
  const fs::path work = root_ / "work";
  fs::create_directories(work);
  auto r = run_in(work);
  EXPECT_EQ(r.exit.code, 0);
  std::string cfg = read_file(work / "config.json");
  // Defaults with relative paths, keys in the record's order, no line break at the end.
  EXPECT_EQ(cfg.rfind("{\n  \"storage\": {\n    \"database\": \"./data/corvanta.db\",\n    \"assets_dir\": "
                      "\"./data/assets\",\n    \"kinds\": {\n      \"asr\": \"./data/assets/asr\",",
                      0),
            0u)
      << cfg;
  EXPECT_NE(cfg.find("\"clip\": {\n    \"task_concurrency\": 2\n  }\n}"), std::string::npos) << cfg;
  EXPECT_NE(cfg.back(), '\n');
  for (const char* d : {"data/assets/video", "data/assets/music", "data/materials", "data/history", "data/output",
                        "data/cache/tts", "data/cache/post", "skills", "mcp", "temp"})
    EXPECT_TRUE(fs::is_directory(work / d)) << d;

  struct stat st;
  ASSERT_EQ(stat((app_ / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((app_ / "logs/crash.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // The next start reads the file it wrote and rewrites nothing.
  auto before = fs::last_write_time(work / "config.json");
  EXPECT_EQ(run_in(work).exit.code, 0);
  EXPECT_EQ(fs::last_write_time(work / "config.json"), before);
  EXPECT_FALSE(fs::exists(app_ / "config.json"));
}

TEST_F(Program, UnparsableConfigIsLeftAloneAndDefaultsRun) {
  const std::string broken = "{\"clip\": {\"task_concurrency\": 4}, oops";
  std::ofstream(app_ / "config.json") << broken;
  auto r = run_in(app_);
  EXPECT_EQ(r.exit.code, 0);
  EXPECT_EQ(read_file(app_ / "config.json"), broken);
  EXPECT_NE(r.err.find("[配置] 加载失败，已回落默认配置: 解析配置文件失败: "), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_directory(app_ / "data/output"));  // the default folders, all the same
}

TEST_F(Program, ConfigBesideTheProgramIsFoundFromAnotherFolder) {
  std::ofstream(app_ / "config.json") << R"({"storage":{"output_dir":"out"}})";
  fs::create_directories(root_ / "work");
  EXPECT_EQ(run_in(root_ / "work").exit.code, 0);
  EXPECT_FALSE(fs::exists(root_ / "work" / "config.json"));
  EXPECT_TRUE(fs::is_directory(app_ / "out"));  // relative to the file's own folder
}

TEST_F(Program, CrashLogRotatesAtStartOnlyAboveTenMiB) {
  const uint64_t limit = 10ull * 1024 * 1024;
  fs::create_directories(app_ / "logs");
  std::ofstream(app_ / "logs/crash.log", std::ios::binary) << std::string(limit + 1, 'x');
  EXPECT_EQ(run_in(app_).exit.code, 0);
  EXPECT_EQ(fs::file_size(app_ / "logs/crash.log.1"), limit + 1);
  EXPECT_EQ(fs::file_size(app_ / "logs/crash.log"), 0u);

  fs::remove(app_ / "logs/crash.log.1");
  std::ofstream(app_ / "logs/crash.log", std::ios::binary) << std::string(limit, 'x');
  EXPECT_EQ(run_in(app_).exit.code, 0);
  EXPECT_FALSE(fs::exists(app_ / "logs/crash.log.1"));
  EXPECT_EQ(fs::file_size(app_ / "logs/crash.log"), limit);
}

// The window front is a module beside the program: a headless run never loads it or the
// window libraries, and a run that wants a window finds it beside the real file (through a
// link too) or reports it missing as a missing runtime.

// Options for `program` started in `cwd` with the isolated home and no display.
process::Options program_options(const fs::path& program, const fs::path& cwd, const testkit::IsolatedHome& home) {
  process::Options o;
  o.program = program.string();
  o.dir = cwd.string();
  for (const auto& [name, value] : home.env()) o.env[name] = value;
  o.env["DISPLAY"] = std::nullopt;
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  o.env["CORVANTA_HEADLESS"] = std::nullopt;
  return o;
}

// The files mapped into a running process.
std::string mapped_files(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/maps"); }

// Libraries of the window front: a headless run has no use for them.
constexpr const char* kWindowLibraries[] = {"corvanta-window.so",   "libgtk-3.so",  "libgdk-3.so", "libwebkit2gtk",
                                            "libjavascriptcoregtk", "libnotify.so", "libgstreamer"};

TEST_F(Program, HeadlessStartMapsNoWindowLibraries) {
  fs::create_directories(root_ / "work");
  process::Options o = program_options(app_ / "corvanta", root_ / "work", home_);
  o.env["CORVANTA_HEADLESS"] = "1";
  proctest::Program program(std::move(o));
  ASSERT_TRUE(program.started()) << program.start_error();
  auto first = program.next_line(std::chrono::seconds(30));
  ASSERT_TRUE(first && first->starts_with("Corvanta UI: ")) << program.child().stderr_text();
  std::string maps = mapped_files(program.child().pid());
  ASSERT_NE(maps.find("libc.so"), std::string::npos) << maps;
  for (const char* lib : kWindowLibraries) EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  EXPECT_EQ(program.stop(), 0) << program.child().stderr_text();
}

// The copy has no window module beside it: wanting a window, it says what to install and
// ends before reading or writing anything, as for a missing web-view runtime.
TEST_F(Program, MissingWindowModuleIsReportedAsAMissingRuntime) {
  fs::create_directories(root_ / "work");
  process::Options o = program_options(app_ / "corvanta", root_ / "work", home_);
  o.env["DISPLAY"] = ":7391";
  auto r = process::run(o);
  ASSERT_TRUE(r.result.started);
  EXPECT_EQ(r.result.exit.code, 0) << r.result.err;
  EXPECT_NE(r.result.err.find("缺少运行组件: 请先安装网页视图运行组件：软件包 libwebkit2gtk-4.1-0"), std::string::npos)
      << r.result.err;
  EXPECT_NE(r.result.err.find((app_ / "corvanta-window.so").string()), std::string::npos) << r.result.err;
  EXPECT_EQ(r.result.out.find("Corvanta UI:"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "work/config.json"));
}

// Started through a link from another folder, the program finds its window module beside
// the real file. The display cannot be opened here, so the loaded front gives way to the
// headless one.
TEST_F(Program, WindowModuleIsFoundBesideTheProgramThroughALink) {
  // The real file is the test's own copy, with its window module beside it, so the
  // program's crash log lands in the test's folder, not in the build's.
  fs::copy_file(fs::path(CORVANTA_BINARY).parent_path() / "corvanta-window.so", app_ / "corvanta-window.so");
  fs::create_directories(root_ / "bin");
  fs::create_symlink(app_ / "corvanta", root_ / "bin/corvanta");
  fs::create_directories(root_ / "work");
  process::Options o = program_options(root_ / "bin/corvanta", root_ / "work", home_);
  o.env["DISPLAY"] = ":7391";
  proctest::Program program(std::move(o));
  ASSERT_TRUE(program.started()) << program.start_error();
  auto first = program.next_line(std::chrono::seconds(30));
  ASSERT_TRUE(first && first->starts_with("Corvanta UI: ")) << program.child().stderr_text();
  EXPECT_NE(mapped_files(program.child().pid()).find("/corvanta-window.so"), std::string::npos);
  EXPECT_EQ(program.stop(), 0);
  const std::string err = program.child().stderr_text();
  EXPECT_NE(err.find("[窗口] 无法打开图形显示，改为无窗口模式"), std::string::npos) << err;
  EXPECT_EQ(err.find("缺少运行组件"), std::string::npos) << err;
}

// The start address: http://127.0.0.1:<port>/start?secret=<64 hex digits>.
struct StartAddress {
  uint16_t port = 0;
  std::string secret;
};
StartAddress parse_start(const std::string& url) {
  std::smatch m;
  static const std::regex re(R"(^http://127\.0\.0\.1:(\d+)/start\?secret=([0-9a-f]{64})$)");
  StartAddress a;
  if (std::regex_match(url, m, re)) {
    a.port = uint16_t(std::stoi(m[1]));
    a.secret = m[2];
  }
  return a;
}

TEST_F(Program, ServesTheUiAndTheBridgeToItsOwnWindowOnly) {
  const fs::path work = root_ / "work";
  fs::create_directories(work);
  // Served only when it looks like a video: an MP4 box first.
  std::ofstream(root_ / "clip.mp4", std::ios::binary) << std::string(
                                                             "\0\0\0\x08"
                                                             "free",
                                                             8)
                                                      << std::string(4088, 'v');
  auto base_media_file = [&] { return (root_ / "clip.mp4").string(); };
  uint16_t first_port = 0;
  std::string secret;
  auto r = run_in(work, [&](const std::string& url) {
    auto a = parse_start(url);
    ASSERT_NE(a.port, 0) << url;
    first_port = a.port;
    secret = a.secret;
    const std::string base = "http://127.0.0.1:" + std::to_string(a.port);

    EXPECT_EQ(httptest::get(base + "/").status, 403);  // no cookie yet
    EXPECT_EQ(httptest::get(base + "/start?secret=" + std::string(64, '0')).status, 403);
    auto start = httptest::get(url);
    ASSERT_EQ(start.status, 302);
    EXPECT_EQ(start.header("Location"), "/");
    const std::string set_cookie = start.header("Set-Cookie");
    EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(set_cookie.find("SameSite=Strict"), std::string::npos);
    const std::string cookie = "Cookie: " + set_cookie.substr(0, set_cookie.find(';'));

    auto page = httptest::get(base + "/", {cookie});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("Corvanta"), std::string::npos);

    // Greet through the bridge, by the id of its full name.
    httptest::WsClient ws;
    ASSERT_EQ(ws.connect(a.port, "/bridge", {cookie, "Origin: " + base}), 101);
    ws.send_text(R"({"t":"call","seq":1,"id":385423678,"args":["Li"]})");
    auto reply = ws.read_text();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, R"({"t":"result","seq":1,"ok":true,"value":"你好 Li, 欢迎使用Corvanta!"})");
    httptest::WsClient foreign;
    EXPECT_EQ(foreign.connect(a.port, "/bridge", {cookie, "Origin: http://127.0.0.1:1"}), 403);

    // The media server's address and the run's media token through the asset channel; it
    // serves a local file to the UI (its cookie, or its origin, with the token) and to
    // nobody else.
    auto media = httptest::get(base + "/media-base-url", {cookie});
    ASSERT_EQ(media.status, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(media.body, m, std::regex(R"(http://127\.0\.0\.1:(\d+))"))) << media.body;
    EXPECT_NE(media.body, base);
    const std::string token = media.header("X-Corvanta-Media-Token");
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(httptest::get(base + "/media-base-url").status, 403);  // not without the session
    const std::string file = base_media_file() + "&token=" + token;
    const std::string local = media.body + "/localassets?file=" + file;
    EXPECT_EQ(httptest::get(media.body + "/localassets?file=" + base_media_file(), {cookie}).status, 403);
    auto got = httptest::get(local, {cookie, "Range: bytes=0-1023"});
    EXPECT_EQ(got.status, 206);
    EXPECT_EQ(got.body.size(), 1024u);
    EXPECT_EQ(httptest::get(local, {"Origin: " + base}).status, 200);
    EXPECT_EQ(httptest::get(local).status, 403);
    EXPECT_EQ(httptest::get(local, {cookie, "Origin: http://127.0.0.1:1"}).status, 403);
    // The same route through the UI's own channel.
    EXPECT_EQ(httptest::get(base + "/localassets?file=" + file, {cookie}).status, 200);
  });
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_EQ(r.err.find(secret), std::string::npos);  // never in a log line
  EXPECT_EQ(read_file(work / "data/ui-port"), std::to_string(first_port) + "\n");

  // The next run keeps the port, so the UI's origin (and its local storage) stays.
  uint16_t second_port = 0;
  r = run_in(work, [&](const std::string& url) { second_port = parse_start(url).port; });
  EXPECT_EQ(second_port, first_port);
  EXPECT_EQ(r.exit.code, 0);
}

// The UI's session and the media server's address, from a running program's start address.
struct Session {
  StartAddress start;
  std::string base;         // http://127.0.0.1:<ui port>
  std::string cookie;       // "Cookie: ..."
  std::string media_base;   // http://127.0.0.1:<media port>
  std::string media_token;  // the run's token that local-file URLs carry
  uint16_t media_port = 0;
};
Session open_session(const std::string& url) {
  Session s;
  s.start = parse_start(url);
  s.base = "http://127.0.0.1:" + std::to_string(s.start.port);
  auto start = httptest::get(url);
  const std::string set_cookie = start.header("Set-Cookie");
  s.cookie = "Cookie: " + set_cookie.substr(0, set_cookie.find(';'));
  auto media = httptest::get(s.base + "/media-base-url", {s.cookie});
  s.media_base = media.body;
  s.media_token = media.header("X-Corvanta-Media-Token");
  if (auto colon = s.media_base.rfind(':'); colon != std::string::npos)
    s.media_port = uint16_t(std::stoi(s.media_base.substr(colon + 1)));
  return s;
}

constexpr uint32_t kGreetId = 385423678;

// With the usual limit of 1,024 descriptors, 2,000 connections that never finish their
// request head against each server neither keep the UI and the media from answering nor
// stay past their deadline.
TEST_F(Program, StalledConnectionsStarveNeitherServer) {
  const fs::path work = root_ / "work";
  fs::create_directories(work);
  // Served only when it looks like a video: an MP4 box first.
  std::ofstream(root_ / "clip.mp4", std::ios::binary) << std::string(
                                                             "\0\0\0\x08"
                                                             "free",
                                                             8)
                                                      << std::string(4088, 'v');
  const std::string local_file = (root_ / "clip.mp4").string();
  auto r = run_in(
      work,
      [&](const std::string& url) {
        Session s = open_session(url);
        ASSERT_NE(s.media_port, 0);
        httptest::WsClient bridge;
        ASSERT_EQ(bridge.connect(s.start.port, "/bridge", {s.cookie, "Origin: " + s.base}), 101);
        auto call = [&](int seq) {
          bridge.send_text(R"({"t":"call","seq":)" + std::to_string(seq) + R"(,"id":)" + std::to_string(kGreetId) +
                           R"(,"args":["Li"]})");
          return bridge.read_text(std::chrono::seconds(5)).value_or("");
        };
        const std::string media = s.media_base + "/localassets?file=" + local_file + "&token=" + s.media_token;
        ASSERT_EQ(httptest::get(media, {s.cookie, "Range: bytes=0-1023"}).status, 206);
        ASSERT_NE(call(1).find("欢迎"), std::string::npos);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto idle = httptest::process_figures(pid_);

        httptest::StalledClients on_ui(s.start.port, 2000), on_media(s.media_port, 2000);
        ASSERT_EQ(on_ui.opened(), 2000);
        ASSERT_EQ(on_media.opened(), 2000);
        // Each answered at once: a starved request would wait for the stalled ones' 10 s head
        // deadline, and 3 s leaves room for a machine busy with other work.
        constexpr auto kAtOnce = std::chrono::seconds(3);
        auto timed = [](const std::function<void()>& request) {
          auto t0 = std::chrono::steady_clock::now();
          request();
          return std::chrono::steady_clock::now() - t0;
        };
        EXPECT_LT(timed([&] { EXPECT_EQ(httptest::get(s.base + "/", {s.cookie}).status, 200); }), kAtOnce);
        EXPECT_LT(timed([&] { EXPECT_NE(call(2).find("欢迎"), std::string::npos); }), kAtOnce);
        EXPECT_LT(timed([&] {
                    EXPECT_EQ(httptest::get(media, {s.cookie, "Range: bytes=0-1023"}).status, 206);
                  }),
                  kAtOnce);

        // Past the request-head deadline every stalled connection is closed and the program
        // is back to its idle figures.
        auto now = httptest::wait_until_released(pid_, idle, {&on_ui, &on_media}, std::chrono::seconds(25));
        EXPECT_EQ(on_ui.closed_by_server(), 2000);
        EXPECT_EQ(on_media.closed_by_server(), 2000);
        EXPECT_LE(now.descriptors, idle.descriptors);
        EXPECT_LE(now.threads, idle.threads);
        EXPECT_NE(call(3).find("欢迎"), std::string::npos);
      },
      "ulimit -n 1024");
  EXPECT_EQ(r.exit.code, 0) << r.err;
}

// Bridge frames of outside nesting depth on 2 MB thread stacks: nested exactly to the limit
// the frame is read and answered; one level more is refused with an error; the program goes on.
TEST_F(Program, BridgeFramesNestedToTheLimitFitTheStacks) {
  const fs::path work = root_ / "work";
  fs::create_directories(work);
  auto frame = [](int seq, int depth) {
    // The frame object and its "args" list are two of the levels.
    std::string args = std::string(depth - 2, '[') + std::string(depth - 2, ']');
    return R"({"t":"call","seq":)" + std::to_string(seq) + R"(,"id":)" + std::to_string(kGreetId) + R"(,"args":[)" +
           args + "]}";
  };
  auto r = run_in(
      work,
      [&](const std::string& url) {
        Session s = open_session(url);
        httptest::WsClient bridge;
        ASSERT_EQ(bridge.connect(s.start.port, "/bridge", {s.cookie, "Origin: " + s.base}), 101);
        bridge.send_text(frame(1, json::kMaxDepth));
        auto at_limit = bridge.read_text(std::chrono::seconds(10));
        ASSERT_TRUE(at_limit);
        EXPECT_EQ(at_limit->rfind(R"({"t":"result","seq":1,"ok":false,"error":)", 0), 0u) << *at_limit;
        bridge.send_text(frame(2, json::kMaxDepth + 1));
        bridge.send_text(R"({"t":"call","seq":3,"id":)" + std::to_string(kGreetId) + R"(,"args":["Li"]})");
        auto next = bridge.read_text(std::chrono::seconds(10));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->rfind(R"({"t":"result","seq":3,"ok":true)", 0), 0u) << *next;
      },
      "ulimit -s 2048");
  EXPECT_EQ(r.exit.code, 0) << r.err;
  EXPECT_NE(r.err.find("[桥接] 无法解析的消息，已忽略: exceeded max depth"), std::string::npos) << r.err;
}

TEST_F(Program, StartedInItsOwnFolderItWorksInItsDataFolder) {
  auto r = run_in(app_);
  EXPECT_EQ(r.exit.code, 0);
  const fs::path data = home_.data_home() / "corvanta";
  EXPECT_TRUE(fs::exists(data / "config.json"));
  EXPECT_TRUE(fs::exists(data / "data/ui-port"));
  EXPECT_FALSE(fs::exists(app_ / "config.json"));
  EXPECT_FALSE(fs::exists(app_ / "data"));
}

// What an earlier version left readable to other local users (the assistant's conversations
// in the database, the settings) is the user's alone after the next start; and what a
// skill installation killed part-way left is settled at that start, before any skill is used.
TEST_F(Program, AStartOverAnOldLayoutMakesItPrivateAndSettlesKilledSkillInstalls) {
  const fs::path work = root_ / "work";
  fs::create_directories(work);
  ASSERT_EQ(run_in(work).exit.code, 0);
  if (!fs::exists(work / "data/corvanta.db")) std::ofstream(work / "data/corvanta.db").flush();
  std::ofstream(work / "data/corvanta.db-wal").flush();
  for (const char* d : {"data", "data/assets", "temp", "skills", "mcp"}) fs::permissions(work / d, fs::perms(0755));
  for (const char* f : {"data/corvanta.db", "data/corvanta.db-wal", "config.json"})
    fs::permissions(work / f, fs::perms(0644));
  const fs::path scratch = work / "skills/.demo.install-0123456789abcdef";
  fs::create_directories(scratch / "demo");
  std::ofstream(scratch / "demo/SKILL.md") << "half";
  fs::create_directories(work / "skills/.kept.bak");
  std::ofstream(work / "skills/.kept.bak/SKILL.md") << "---\nname: kept\n---\n";

  ASSERT_EQ(run_in(work).exit.code, 0);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  for (const char* d : {"data", "temp", "skills", "mcp"}) EXPECT_EQ(mode(work / d), 0700u) << d;
  for (const char* f : {"data/corvanta.db", "config.json"}) EXPECT_EQ(mode(work / f), 0600u) << f;
  // The engine removes its log file when the last connection closes.
  if (fs::exists(work / "data/corvanta.db-wal")) {
    EXPECT_EQ(mode(work / "data/corvanta.db-wal"), 0600u);
  }
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_FALSE(fs::exists(work / "skills/.kept.bak"));
  EXPECT_TRUE(fs::exists(work / "skills/kept/SKILL.md"));

  // A first start makes its folders and files private from the beginning.
  const fs::path fresh = root_ / "fresh";
  fs::create_directories(fresh);
  ASSERT_EQ(run_in(fresh).exit.code, 0);
  for (const char* d : {"data", "data/materials", "temp", "skills"}) EXPECT_EQ(mode(fresh / d), 0700u) << d;
  EXPECT_EQ(mode(fresh / "config.json"), 0600u);
}

// Start-up recovery runs before the window: a clip task that a previous run left running on
// the backend is reported failed by the time the program can be opened.
TEST_F(Program, ClosesInterruptedClipTasksBeforeTheWindowOpens) {
  devcloud::testing::Devcloud cloud({"--demo-phone", "13912345678", "--demo-password", "test-pass-123"});
  ASSERT_TRUE(cloud.ok()) << cloud.error();
  http::Client admin;
  auto call = [&](const std::string& method, const std::string& path, const std::string& body) {
    http::Request r;
    r.method = method;
    r.url = cloud.url() + path;
    if (!body.empty()) {
      r.headers.set("Content-Type", "application/json");
      r.body = http::Body::bytes(body);
    }
    auto resp = admin.Do(r);
    EXPECT_TRUE(resp);
    return resp ? json::parse(resp->body).value_or(json::Value()) : json::Value();
  };
  auto made = call("POST", "/admin/clip/tasks", R"({"status":"EDITING"})");
  int64_t id = made["ids"].as_array().at(0).as_int().value_or(0);
  // The program finds this login in the shared home folder.
  auto login = apiclient::Client::New(cloud.url(), credential::NewStore("tarnbridge"));
  ASSERT_TRUE(login->Login("13912345678", "test-pass-123", "", ""));

  const fs::path work = root_ / "work";
  fs::create_directories(work);
  env_["CORVANTA_SERVER_URL"] = cloud.url();
  json::Value reports;
  auto r = run_in(work, [&](const std::string&) {
    reports = call("GET", "/admin/clip/task?id=" + std::to_string(id), "")["reports"];
  });
  EXPECT_EQ(r.exit.code, 0) << r.err;
  ASSERT_EQ(reports.size(), 1u) << r.err;
  EXPECT_EQ(reports.as_array()[0].get_string("status"), "FAIL");
  EXPECT_EQ(reports.as_array()[0].get_string("msg"), "客户端重启，剪辑已中断，请重新剪辑");
}

}  // namespace
}  // namespace corvanta
