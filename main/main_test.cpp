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
  process::RunResult run_in(const fs::path& cwd, const std::function<void(const std::string&)>& while_up = {}) {
    process::Options o;
    o.program = (app_ / "corvanta").string();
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
  std::ofstream(root_ / "clip.mp4", std::ios::binary) << std::string(4096, 'v');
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

    // The media server's address through the asset channel; it serves a local file to the
    // UI (its cookie, or its origin) and to nobody else.
    auto media = httptest::get(base + "/media-base-url", {cookie});
    ASSERT_EQ(media.status, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(media.body, m, std::regex(R"(http://127\.0\.0\.1:(\d+))"))) << media.body;
    EXPECT_NE(media.body, base);
    const std::string file = base_media_file();
    const std::string local = media.body + "/localassets?file=" + file;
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

TEST_F(Program, StartedInItsOwnFolderItWorksInItsDataFolder) {
  auto r = run_in(app_);
  EXPECT_EQ(r.exit.code, 0);
  const fs::path data = home_.data_home() / "corvanta";
  EXPECT_TRUE(fs::exists(data / "config.json"));
  EXPECT_TRUE(fs::exists(data / "data/ui-port"));
  EXPECT_FALSE(fs::exists(app_ / "config.json"));
  EXPECT_FALSE(fs::exists(app_ / "data"));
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
