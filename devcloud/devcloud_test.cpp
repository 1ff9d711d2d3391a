// The devcloud executable, started as tests and people start it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/json.h"
#include "base/testing/testing.h"
#include "devcloud/router.h"
#include "devcloud/testing.h"
#include "platform/httpserver/testing.h"

namespace ht = corvanta::httptest;
namespace hs = corvanta::httpserver;
namespace json = corvanta::json;
namespace dt = corvanta::devcloud::testing;
namespace fs = std::filesystem;

namespace {

// devcloud started with exactly these arguments, its standard output read line by line.
corvanta::proctest::Program devcloud_with(std::vector<std::string> args) {
  corvanta::process::Options o;
  o.program = dt::binary();
  o.args = std::move(args);
  // Passes the server's error output through to the test's own, where it helps to explain a
  // failure.
  o.stderr_mode = corvanta::process::Output::Inherit;
  return corvanta::proctest::Program(std::move(o));
}

// A running devcloud on a free port.
struct Running {
  // cloud must stay the first member: base and port are initialised from it, and members are
  // initialised in the order they are declared.
  dt::Devcloud cloud;
  std::string base;
  uint16_t port = 0;
  explicit Running(std::vector<std::string> extra = {})
      : cloud(std::move(extra), corvanta::process::Output::Inherit), base(cloud.url()), port(cloud.port()) {
    // gtest's ASSERT macros cannot be used in a constructor, so a failed start is only recorded
    // and the test body still runs.
    if (!cloud.ok()) ADD_FAILURE() << cloud.error();
  }
  // Sends the signal and returns the exit status.
  int stop(int sig) { return cloud.program().stop(sig); }
  // Drops the HTTP status and turns a body that is not JSON into an empty value. Tests that care
  // about the status call ht::get directly.
  json::Value get_json(const std::string& path, std::vector<std::string> headers = {}) {
    ht::Reply r = ht::get(base + path, std::move(headers));
    return json::parse(r.body).value_or(json::Value());
  }
  json::Value post_json(const std::string& path, const std::string& body, std::vector<std::string> headers = {}) {
    ht::Reply r = ht::post(base + path, body, std::move(headers));
    return json::parse(r.body).value_or(json::Value());
  }
  std::string login(const std::string& phone = "13800000000", const std::string& password = "corvanta-demo") {
    // The values are pasted into the JSON without escaping, so they must not contain quotes or
    // backslashes. A refused login without data yields an empty token, which callers can assert
    // on.
    json::Value v = post_json("/api/login", R"({"phone":")" + phone + R"(","password":")" + password + R"("})");
    const json::Value* data = v.find("data");
    return data ? data->get_string("token") : std::string();
  }
};

// A missing or non-integer member reads as -1, so an expectation of code 0 cannot pass by accident
// when the reply is empty or malformed.
int64_t int_of(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->as_int() ? *m->as_int() : -1;
}

TEST(Devcloud, CommandLine) {
  auto help = devcloud_with({"--help"});
  std::string text = help.rest();
  EXPECT_EQ(help.wait(), 0);
  for (const char* want : {"--listen", "--demo-phone", "13800000000", "--demo-password", "corvanta-demo", "--state"})
    EXPECT_NE(text.find(want), std::string::npos) << want;

  // One address per rule: a host other than loopback, a port that is not a number, and no port at
  // all.
  for (const char* bad : {"0.0.0.0:0", "127.0.0.1:notaport", "127.0.0.1"}) {
    auto c = devcloud_with({"--listen", bad});
    // Nothing may appear on standard output, because the line that announces the address would
    // make a caller believe the server is up.
    EXPECT_EQ(c.next_line(std::chrono::seconds(10)), std::nullopt);
    EXPECT_NE(c.wait(), 0) << bad;
  }

  Running d;
  ASSERT_NE(d.port, 0);
  // A termination signal counts as a normal end, so the exit status is 0, not a signal death.
  EXPECT_EQ(d.stop(SIGTERM), 0);
}

// With 1,024 descriptors, 2,000 connections that never finish their request head neither
// keep a login from being answered nor stay past their deadline.
TEST(Devcloud, StalledConnectionsStarveNothing) {
  corvanta::process::Options o;
  o.program = "/bin/sh";
  // With sh -c, the first argument after the script becomes $0, here the binary, and the rest
  // become "$@". exec replaces the shell, so the pid read below, the descriptor limit and the
  // later SIGTERM all concern devcloud itself.
  o.args = {"-c", "ulimit -n 1024 && exec \"$0\" \"$@\"", dt::binary(), "--listen", "127.0.0.1:0"};
  o.stderr_mode = corvanta::process::Output::Discard;
  corvanta::proctest::Program d(std::move(o));
  ASSERT_TRUE(d.started());
  const std::string prefix = "devcloud listening on ";
  std::string first = d.next_line(std::chrono::seconds(15)).value_or("");
  ASSERT_TRUE(first.starts_with(prefix)) << first;
  const std::string base = first.substr(prefix.size());
  // The port was chosen by the system, so it is read back from the announced URL: what follows the
  // last colon.
  const uint16_t port = uint16_t(std::stoi(base.substr(base.rfind(':') + 1)));
  const int pid = d.child().pid();
  // Any answer will do. The request and the short pause come before the baseline, so whatever the
  // first request leaves in place is already counted as idle.
  ASSERT_EQ(ht::get(base + "/api/version").status != 0, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto idle = ht::process_figures(pid);

  // Almost twice as many connections as the server has descriptors, so it cannot hold them all at
  // the same time and has to let some go.
  ht::StalledClients stalled(port, 2000);
  ASSERT_EQ(stalled.opened(), 2000);
  auto t0 = std::chrono::steady_clock::now();
  ht::Reply login = ht::post(base + "/api/login", R"({"phone":"13800000000","password":"corvanta-demo"})");
  EXPECT_EQ(login.status, 200);
  // Answered at once: a starved request would wait for the stalled ones' head deadline, and
  // 3 s leaves room for a machine busy with other work.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));

  // Waits at most 25 seconds for the server to return to its idle figures; the checks below then
  // compare descriptors and threads with the baseline, so a leak of either shows up.
  auto now = ht::wait_until_released(pid, idle, {&stalled}, std::chrono::seconds(25));
  // The server must have ended all 2,000 itself; the client side keeps them open until then.
  EXPECT_EQ(stalled.closed_by_server(), 2000);
  EXPECT_LE(now.descriptors, idle.descriptors);
  EXPECT_LE(now.threads, idle.threads);
  EXPECT_EQ(d.stop(SIGTERM), 0);
}

TEST(Devcloud, EnvelopeLoginAndBearer) {
  // Other credentials than the defaults, so a login that succeeds proves the options are used.
  Running d({"--demo-phone", "13900000001", "--demo-password", "pw-1"});
  json::Value wrong = d.post_json("/api/login", R"({"phone":"13900000001","password":"nope"})");
  EXPECT_EQ(int_of(wrong, "code"), 1001);
  EXPECT_EQ(wrong.get_string("msg"), "手机号或密码错误");

  ht::Reply login = ht::post(d.base + "/api/login", R"({"phone":"13900000001","password":"pw-1"})",
                             {"Content-Type: application/json"});
  EXPECT_EQ(login.status, 200);
  // Members in the envelope's order.
  EXPECT_TRUE(login.body.starts_with(R"({"code":0,"msg":"ok","data":{)")) << login.body;
  json::Value data = *json::parse(login.body)->find("data");
  std::string token = data.get_string("token");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_GT(int_of(data, "expires_in"), 0);
  EXPECT_EQ(data.find("user_info")->get_string("phone"), "13900000001");

  json::Value info = d.get_json("/api/user/info", {"Authorization: Bearer " + token});
  EXPECT_EQ(int_of(info, "code"), 0);
  EXPECT_EQ(info.find("data")->get_string("nickname"), "演示用户");

  // No header and a wrong token must be answered alike, with 401 both as the HTTP status and as
  // the envelope's code.
  for (std::string auth : {std::string(), std::string("Authorization: Bearer wrong")}) {
    ht::Reply r = ht::get(d.base + "/api/user/info", auth.empty() ? std::vector<std::string>{} : std::vector{auth});
    EXPECT_EQ(r.status, 401);
    json::Value v = json::parse(r.body).value_or(json::Value());
    EXPECT_EQ(int_of(v, "code"), 401);
    EXPECT_EQ(v.get_string("msg"), "登录已失效，请重新登录");
  }
  // An unknown path gives 404, while a known path with the wrong method gives 405 below.
  ht::Reply missing = ht::get(d.base + "/api/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(int_of(json::parse(missing.body).value_or(json::Value()), "code"), 404);
  EXPECT_EQ(ht::get(d.base + "/api/login").status, 405);

  // After logout the token is dead.
  EXPECT_EQ(int_of(d.post_json("/api/logout", "", {"Authorization: Bearer " + token}), "code"), 0);
  // The same token was accepted by "/api/user/info" above, so this 401 is the work of the logout.
  EXPECT_EQ(ht::get(d.base + "/api/user/info", {"Authorization: Bearer " + token}).status, 401);
}

TEST(Devcloud, WebsocketChannelAndPushes) {
  Running d;
  std::string token = d.login();
  ASSERT_FALSE(token.empty());

  ht::WsClient refused;
  // connect() returns the status of the handshake: 101 once the upgrade is accepted, otherwise the
  // HTTP error.
  EXPECT_EQ(refused.connect(d.port, "/api/ws"), 401);
  EXPECT_EQ(refused.connect(d.port, "/api/ws", {"Authorization: Bearer nope"}), 401);
  // This connection stays open without subscribing to anything. It is the reason why the later
  // counts of connections, deliveries and closings are 2.
  ht::WsClient by_query;
  EXPECT_EQ(by_query.connect(d.port, "/api/ws?token=" + token), 101);

  // Refused handshakes: once with 500, then until cleared with the default 401.
  d.post_json("/admin/ws/refuse", R"({"status":500,"times":1})");
  ht::WsClient refused_by_admin;
  EXPECT_EQ(refused_by_admin.connect(d.port, "/api/ws", {"Authorization: Bearer " + token}), 500);
  d.post_json("/admin/ws/refuse", "");
  // An empty body sets no limit, so the refusal holds for repeated attempts until the DELETE
  // below. The token is valid throughout, which leaves the admin setting as the only cause of the
  // 401.
  EXPECT_EQ(refused_by_admin.connect(d.port, "/api/ws", {"Authorization: Bearer " + token}), 401);
  EXPECT_EQ(refused_by_admin.connect(d.port, "/api/ws", {"Authorization: Bearer " + token}), 401);
  ht::fetch({"DELETE", d.base + "/admin/ws/refuse", {}, {}, {}, 5000});

  ht::WsClient c;
  ASSERT_EQ(c.connect(d.port, "/api/ws", {"Authorization: Bearer " + token}), 101);
  // The subscription goes first on the same connection, so once the pong has been read the topics
  // can be expected in the listing below.
  c.send_text(R"({"type":"sub","data":{"topics":["clip.*","balance.changed"],"replace":true}})");
  c.send_text(R"({"type":"ping","data":{"ts":123}})");
  auto pong = json::parse(c.read_text().value_or(""));
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->get_string("type"), "pong");

  json::Value ws = d.get_json("/admin/ws");
  ASSERT_EQ(ws.find("connections")->size(), 2u);
  // Index 1 is c, because by_query connected earlier. The topics come back sorted, not in the
  // order they were sent.
  EXPECT_EQ(ws.find("connections")->as_array()[1].find("topics")->dump(), R"(["balance.changed","clip.*"])");
  // The two frames are the subscription and the ping, both sent by c.
  EXPECT_EQ(ws.find("frames")->size(), 2u);

  json::Value pushed =
      d.post_json("/admin/ws/push", R"({"id":"e1","topic":"clip.run","data":{"task_id":7},"ts":1700000000000})");
  // Both connections get the event: c through its "clip.*" pattern, and by_query although it never
  // subscribed.
  EXPECT_EQ(int_of(pushed, "delivered"), 2);
  // Compared as text, so the order of the members counts too. The server adds "type" after the id
  // and passes the given id and time stamp on unchanged.
  EXPECT_EQ(c.read_text(), R"({"id":"e1","type":"event","topic":"clip.run","data":{"task_id":7},"ts":1700000000000})");
  EXPECT_TRUE(by_query.read_text().has_value());

  // Generated id and time stamp; a raw frame goes out as it is.
  d.post_json("/admin/ws/push", R"({"topic":"balance.changed"})");
  auto ev = json::parse(c.read_text().value_or(""));
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(ev->get_string("id").starts_with("evt-"));
  EXPECT_GT(int_of(*ev, "ts"), 0);
  // A push without data leaves the member out instead of sending null.
  EXPECT_EQ(ev->find("data"), nullptr);
  d.post_json("/admin/ws/push", R"({"raw":"not json"})");
  EXPECT_EQ(c.read_text(), "not json");

  // An undecodable frame gets an "error" frame; pongs can be switched off.
  c.send_text("{{");
  auto err = json::parse(c.read_text().value_or(""));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->get_string("type"), "error");
  d.post_json("/admin/ws/pong", R"({"enabled":false})");
  c.send_text(R"({"type":"ping","data":{"ts":1}})");
  // Silence can only be shown for a limited time: the check passes when no text arrives within 300
  // ms.
  EXPECT_FALSE(c.read_text(std::chrono::milliseconds(300)).has_value());

  // The admin ends the connections: with a close frame, or dropped.
  EXPECT_EQ(int_of(d.post_json("/admin/ws/close", R"({"code":4001})"), "closed"), 2);
  auto f = c.read_frame();
  // Opcode 8 is the websocket close frame, so the connection was ended in the orderly way.
  EXPECT_EQ(f.opcode, 8);
  ht::WsClient again;
  ASSERT_EQ(again.connect(d.port, "/api/ws", {"Authorization: Bearer " + token}), 101);
  // The connection is listed only once its handshake has been answered; drop it after that.
  for (int i = 0; i < 500 && d.get_json("/admin/ws").find("connections")->size() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  d.post_json("/admin/ws/close", R"({"drop":true})");
  // Dropped without a close frame, which read_frame() reports as -2 instead of the 8 seen above.
  EXPECT_EQ(again.read_frame().opcode, -2);
}

TEST(Devcloud, AdminForcesAndRecords) {
  Running d;
  d.post_json("/admin/reset", "");
  d.post_json(
      "/admin/force",
      R"({"path":"/api/user/info","status":502,"body":"<html>bad gateway</html>","content_type":"text/html","times":1})");
  // The request carries no token, so its normal answer would be 401. Getting 502 shows that the
  // forced answer comes before the login check.
  ht::Reply forced = ht::get(d.base + "/api/user/info");
  EXPECT_EQ(forced.status, 502);
  EXPECT_EQ(forced.body, "<html>bad gateway</html>");
  EXPECT_EQ(forced.header("Content-Type"), "text/html");
  EXPECT_EQ(ht::get(d.base + "/api/user/info").status, 401);  // used up: normal again

  // Without "times" the rule is not used up, which the two posts below show; it lasts until it is
  // deleted.
  d.post_json("/admin/force", R"({"path":"/api/login","status":401})");
  EXPECT_EQ(ht::post(d.base + "/api/login", "{}").status, 401);
  EXPECT_EQ(ht::post(d.base + "/api/login", "{}").status, 401);
  ht::fetch({"DELETE", d.base + "/admin/force?path=/api/login", {}, {}, {}, 5000});
  // Back to the normal route. The empty login is still refused, but that is said in the envelope's
  // code while the HTTP status stays 200.
  EXPECT_EQ(ht::post(d.base + "/api/login", "{}").status, 200);

  // A rule without a status only delays. The 404 below is the path's ordinary answer, given after
  // at least 400 ms.
  d.post_json("/admin/force", R"({"path":"/api/nothing","delay_ms":400,"times":1})");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ht::get(d.base + "/api/nothing").status, 404);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));

  // Empties the record, so the counts of exactly one below cover the next post alone.
  ht::fetch({"DELETE", d.base + "/admin/requests", {}, {}, {}, 5000});
  ht::post(d.base + "/api/login?x=1&y=%E4%B8%AD", R"({"phone":"1"})", {"X-Trace: abc"});
  json::Value reqs = d.get_json("/admin/requests?path=/api/login");
  ASSERT_EQ(reqs.find("requests")->size(), 1u);
  const json::Value& r = reqs.find("requests")->as_array()[0];
  EXPECT_EQ(r.get_string("method"), "POST");
  // The query is recorded as it was sent, still percent-encoded, while header names are recorded
  // in lower case: "X-Trace" is found as "x-trace".
  EXPECT_EQ(r.get_string("query"), "x=1&y=%E4%B8%AD");
  EXPECT_EQ(r.find("headers")->get_string("x-trace"), "abc");
  EXPECT_EQ(r.get_string("body"), R"({"phone":"1"})");
  EXPECT_EQ(d.get_json("/admin/requests").find("requests")->size(), 1u);  // admin calls are not recorded
}

TEST(Devcloud, StateFileKeepsLoginsAcrossRestarts) {
  corvanta::testkit::TempDir dir("devcloud-test");
  std::string file = (dir / "state.db").string();
  std::string token;
  {
    Running d({"--state", file});
    token = d.login();
    ASSERT_FALSE(token.empty());
    // The first process has to be gone before the second one opens the same file, hence the
    // explicit stop and the inner scope. An interrupt ends it with status 0 just like SIGTERM.
    EXPECT_EQ(d.stop(SIGINT), 0);
  }
  Running again({"--state", file});
  EXPECT_EQ(int_of(again.get_json("/api/user/info", {"Authorization: Bearer " + token}), "code"), 0);
  // The counter-check: without a state file the same token is unknown, so the success above must
  // come from the file.
  Running memory;
  EXPECT_EQ(ht::get(memory.base + "/api/user/info", {"Authorization: Bearer " + token}).status, 401);
}

TEST(Devcloud, CustomerServiceQrIsAPicture) {
  Running d;
  ht::Reply r = ht::get(d.base + "/customer-service-qr.png");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "image/png");
  corvanta::testkit::TempDir dir("devcloud-test");
  fs::path png = dir / "qr.png";
  // The stream is a temporary that is destroyed at the end of this statement, so the picture is
  // flushed and closed before ffprobe opens it.
  std::ofstream(png, std::ios::binary) << r.body;
  // Decodes the picture with an independent tool and does not trust the Content-Type alone. The
  // csv format with p=0 leaves out the section name, so the output is just "width,height". ffprobe
  // must be on the PATH.
  std::string cmd = "ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + png.string() + "' > '" +
                    (dir / "out.txt").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "out.txt");
  std::string dims;
  std::getline(in, dims);
  EXPECT_EQ(dims, "264,264");
}

// The site the program is built to link to: its home page, the QR picture it shows, and a
// playable video for every help article that names one.
TEST(Devcloud, WebsiteHomePageAndEveryHelpVideo) {
  Running d;
  ht::Reply home = ht::get(d.base + "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(home.body.find("src=\"/customer-service-qr.png\""), std::string::npos);

  // Only the first page of up to 50 articles is looked at; beyond that number the test would need
  // further pages.
  json::Value listed = d.get_json("/api/help/items?page=1&size=50");
  const json::Value* data = listed.find("data");
  ASSERT_TRUE(data && data->find("list"));
  int videos = 0;
  for (const json::Value& item : data->find("list")->as_array()) {
    std::string url = item.find("video_url")->as_string();
    SCOPED_TRACE(item.find("title")->as_string() + " " + url);
    // Checked before the empty ones are skipped: stray blanks around an address would make it
    // unusable as a link.
    EXPECT_TRUE(url.empty() || (url.front() != ' ' && url.back() != ' '));
    if (url.empty()) continue;
    ++videos;
    // HEAD is enough to check status and type without transferring the video. The address is used
    // as listed, so it must be complete, not relative to the server.
    ht::Reply v = ht::fetch({"HEAD", url, {}, {}, {}, 60000});
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.header("Content-Type"), "video/mp4");
  }
  // Keeps the test from passing when the loop found no video at all.
  EXPECT_GE(videos, 3);
}

TEST(DevcloudRouter, ExactPrefixMethodAndSpooling) {
  // Tests the router by itself, with no server process. Each handler answers with its own name, so
  // the body tells which route was chosen.
  corvanta::devcloud::Router r;
  auto answer = [](std::string s) { return [s](hs::Request&) { return hs::Response::text(200, s); }; };
  r.get("/api/a", answer("a"));
  // The two "/oss" routes overlap. A PUT under "/oss/big/" must reach the longer pattern although
  // it is registered later, while a GET there falls back to this one, since the longer pattern
  // accepts PUT alone.
  r.handle("*", "/oss/*", answer("oss"));
  r.handle("PUT", "/oss/big/*", answer("big"), {.spool_body = true});
  struct Case {
    std::string method, path, body;
    int status;
    bool spools;
  } cases[] = {
      {"GET", "/api/a", "a", 200, false},      {"HEAD", "/api/a", "a", 200, false},
      {"POST", "/api/a", "", 405, false},      {"DELETE", "/oss/x/y", "oss", 200, false},
      {"PUT", "/oss/big/f", "big", 200, true}, {"GET", "/oss/big/f", "oss", 200, false},
      {"GET", "/other", "", 0, false},
  };
  for (const Case& c : cases) {
    hs::Request req;
    req.method = c.method;
    req.path = c.path;
    auto resp = r.dispatch(req);
    // 0 stands for no response at all: the router leaves an unknown path to its caller, while a
    // known path with the wrong method is answered with 405 by the router itself.
    EXPECT_EQ(resp ? resp->status : 0, c.status) << c.method << " " << c.path;
    if (resp && c.status == 200) {
      EXPECT_EQ(resp->body, c.body) << c.path;
    }
    // Whether a body is spooled depends on the chosen route, so a GET to the same path as the
    // spooling PUT must say no.
    EXPECT_EQ(r.spools(req), c.spools) << c.method << " " << c.path;
  }
}

}  // namespace

namespace {

TEST(Devcloud, ScriptedGenerationTasks) {
  Running d;
  std::string auth = "Authorization: Bearer " + d.login();
  auto script = [&](const std::string& body) { return d.post_json("/admin/generation/script", body); };
  // With two polls scripted, the first read below still shows status 1 and the second shows the
  // outcome, status 3 with the scripted message.
  EXPECT_EQ(int_of(script(R"({"kind":"asr","polls":2,"outcome":"failed","error_msg":"音频无法识别"})"), "queued"), 1);
  EXPECT_EQ(d.post_json("/admin/generation/script", R"({"kind":"music"})").get_string("error"),
            "kind must be image, video, tts or asr");
  json::Value ordered = d.post_json("/api/asr/recognize", R"({"model_id":1,"audio_url":"https://x/a.wav"})", {auth});
  int64_t id = int_of(*ordered.find("data"), "task_id");
  ASSERT_GT(id, 0);
  // Every read of the task counts as a poll, so an extra request between these two would shift the
  // statuses.
  json::Value first = *d.get_json("/api/asr/task/" + std::to_string(id), {auth}).find("data");
  EXPECT_EQ(int_of(first, "status"), 1);
  json::Value second = *d.get_json("/api/asr/task/" + std::to_string(id), {auth}).find("data");
  EXPECT_EQ(int_of(second, "status"), 3);
  EXPECT_EQ(second.get_string("error_msg"), "音频无法识别");

  EXPECT_TRUE(d.post_json("/admin/balance", R"({"amount":50})").find("ok"));
  // An unknown user is refused. find() returns a pointer, so these two checks ask only whether the
  // "ok" member is there.
  EXPECT_FALSE(d.post_json("/admin/balance", R"({"amount":5,"user_id":999})").find("ok"));

  // An order with neither a task nor URLs, then an unscripted one again.
  script(R"({"kind":"video","no_task":true})");
  json::Value none = d.post_json("/api/video/generate", R"({"model_id":1,"prompt":"x"})", {auth});
  EXPECT_EQ(int_of(*none.find("data"), "task_id"), 0);
  // The script covered a single order, so the same request now creates a real task again.
  json::Value next = d.post_json("/api/video/generate", R"({"model_id":1,"prompt":"x"})", {auth});
  EXPECT_GT(int_of(*next.find("data"), "task_id"), 0);
}

// The task cards follow "clip.task" pushes alone: each report's progress reaches them, and a
// failed re-export leaves the video made before.
TEST(Devcloud, ClipTaskPushesCarryProgressAndAFailedExportKeepsTheLastVideo) {
  Running d;
  std::string auth = "Authorization: Bearer " + d.login();
  ht::WsClient ws;
  ASSERT_EQ(ws.connect(d.port, "/api/ws", {auth}), 101);
  ws.send_text(R"({"type":"sub","data":{"topics":["clip.task"],"replace":true}})");
  // The handshake is answered before the connection is listed. Without this wait the first push
  // could be sent too early and be missed. The loop gives up after roughly five seconds, and a
  // later check then fails.
  for (int i = 0; i < 500 && d.get_json("/admin/ws").find("connections")->size() != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  json::Value made = d.post_json("/api/clip/tasks", R"({"tasks":[{"material_ids":[1],"exec_mode":"manual"}]})", {auth});
  const json::Value* tasks = made.find("data") ? made.find("data")->find("tasks") : nullptr;
  ASSERT_TRUE(tasks && tasks->size() == 1) << made.dump();
  const std::string id = std::to_string(int_of(tasks->as_array()[0], "id"));
  // Reads exactly one push. A timeout, or a frame without data, gives an empty value, so the
  // expectations after it fail instead of the test crashing.
  auto next_push = [&] {
    auto ev = json::parse(ws.read_text().value_or(""));
    return ev && ev->find("data") ? *ev->find("data") : json::Value();
  };
  // Creating the task sends a push of its own. It has to be read here, or each later read would
  // return the event before the one it is meant for.
  EXPECT_EQ(next_push().get_string("status"), "GENOK");
  // Sends one progress report and returns the push it causes, so the tests below see what a task
  // card would see.
  auto report = [&](const std::string& body) {
    d.post_json("/api/clip/task/" + id + "/progress", body, {auth});
    return next_push();
  };

  for (int pct : {55, 80}) {
    // Two different values show that each report is pushed, not just the first or a change of
    // status.
    json::Value ev = report(R"({"status":"EDITING","msg":"导出中","progress":)" + std::to_string(pct) + "}");
    EXPECT_EQ(int_of(ev, "progress"), pct);
    EXPECT_EQ(ev.get_string("exec_mode"), "manual");
  }
  json::Value ok = report(R"({"status":"SUCCESS","msg":"导出完成","progress":100,"path":"/out/a.mp4","duration":42})");
  EXPECT_EQ(ok.get_string("path"), "/out/a.mp4");
  EXPECT_EQ(int_of(ok, "duration"), 42);

  // The report carries an empty path and progress 0, as a failed export would. The push must still
  // name the file from the earlier success.
  json::Value failed = report(R"({"status":"FAIL","msg":"导出失败","progress":0,"path":""})");
  EXPECT_EQ(failed.get_string("status"), "FAIL");
  EXPECT_EQ(failed.get_string("path"), "/out/a.mp4");
  // Reads the stored task as well, because the push could be right while the saved path or
  // duration had been overwritten.
  json::Value task = *d.get_json("/api/clip/task/" + id, {auth}).find("data");
  EXPECT_EQ(task.get_string("path"), "/out/a.mp4");
  EXPECT_EQ(int_of(task, "duration"), 42);
}

// What the canvas assistant's start-up recovery and session settings read: task lists
// searchable by prompt with local creation times, and chat models with their protocols
// and reasoning capability.
TEST(Devcloud, TaskListsAndChatModelsForTheAssistant) {
  Running d;
  std::string auth = "Authorization: Bearer " + d.login();
  d.post_json("/api/image/generate", R"({"model_id":101,"prompt":"一只猫在窗边"})", {auth});
  d.post_json("/api/image/generate", R"({"model_id":101,"prompt":"海边日落"})", {auth});
  // The keyword is the percent-encoded 猫, which occurs only in the first of the two prompts. The
  // data is copied out here, so the reference taken on the next line stays valid.
  json::Value listed = *d.get_json("/api/image/tasks?keyword=%E7%8C%AB&size=50", {auth}).find("data");
  const auto& list = listed.find("list")->as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].get_string("prompt"), "一只猫在窗边");
  const std::string created = list[0].get_string("created_at");
  EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << created;

  json::Value models = *d.get_json("/api/models?biz_type=llm", {auth}).find("data")->find("list");
  ASSERT_GE(models.size(), 2u);
  const json::Value& first = models.as_array()[0];
  EXPECT_EQ(first.find("formats")->dump(), R"(["openai","openai-responses","anthropic","gemini"])");
  // "capabilities" is a string that itself holds JSON, so it needs a second parse, unlike
  // "formats", which is a real array.
  auto caps = json::parse(first.get_string("capabilities"));
  ASSERT_TRUE(caps) << first.dump();
  EXPECT_TRUE(caps->find("support_reasoning")->as_bool());
}

}  // namespace

namespace {

// The data lines of an SSE body, decoded.
std::vector<json::Value> sse_data(const std::string& body) {
  // Blank lines and "event:" lines are passed over, because only the text after "data: " is looked
  // for.
  std::vector<json::Value> out;
  size_t pos = 0;
  while ((pos = body.find("data: ", pos)) != std::string::npos) {
    // For "data: {}" with a line end, pos is 0 and end is 8, so substr(6, 2) gives "{}". Without a
    // line end, end is npos: substr() takes the rest and the next find() ends the loop.
    size_t end = body.find('\n', pos);
    std::string data = body.substr(pos + 6, end - pos - 6);
    pos = end;
    // The closing mark of the chat protocol is not JSON. It is dropped here, so a test that cares
    // about it must search the raw body.
    if (data == "[DONE]") continue;
    // An undecodable line is kept as an empty value, so it still counts as an event and is
    // noticed.
    out.push_back(json::parse(data).value_or(json::Value()));
  }
  return out;
}

}  // namespace

TEST(Devcloud, ScriptedModelAnswersEveryProtocolWholeAndStreamed) {
  Running dc;
  const std::string token = dc.login();
  // The text comes in two pieces and the arguments in three fragments, so the streamed readers
  // below have to join them to reach the same result as the whole answer.
  const std::string turn = R"({"text":["你","好"],"tool_calls":[{"name":"look","arguments":{"q":"上海"},"fragments":3}],
                               "usage":{"input":5,"output":2}})";
  // Eight turns cover four protocols, each asked once whole and once streamed. The requests
  // without a key in the loop must not use one up, or the script would run out before the last
  // protocol.
  std::string turns;
  for (int i = 0; i < 8; ++i) turns += (i ? "," : "") + turn;
  ASSERT_EQ(dc.post_json("/admin/model/script", "{\"turns\":[" + turns + "]}").find("queued")->as_int(), 8);

  // Describes one protocol: where to send, how to pass the token, and how to read text and tool
  // call from its reply. Both readers return the same pair, so the loop below needs no special
  // cases for reading.
  struct Protocol {
    const char* name;
    std::string path, stream_path, body, key_header;
    // The answer's text and first tool call ("name args"), whole and streamed.
    std::function<std::pair<std::string, std::string>(const json::Value&)> whole;
    std::function<std::pair<std::string, std::string>(const std::vector<json::Value>&)> streamed;
  };
  const std::string chat_body = R"({"model":"qx-1","messages":[{"role":"user","content":"hi"}]})";
  const std::vector<Protocol> protocols = {
      {"chat", "/v1/chat/completions", "/v1/chat/completions", chat_body, "Authorization: Bearer " + token,
       [](const json::Value& v) {
         const json::Value& m = *v.find("choices")->as_array()[0].find("message");
         const json::Value& f = *m.find("tool_calls")->as_array()[0].find("function");
         return std::pair{m.get_string("content"), f.get_string("name") + " " + f.get_string("arguments")};
       },
       [](const std::vector<json::Value>& evs) {
         std::string text, name, args;
         for (const auto& e : evs)
           for (const auto& c : e.find("choices")->as_array()) {
             const json::Value& d = *c.find("delta");
             text += d.get_string("content");
             if (const json::Value* tc = d.find("tool_calls")) {
               // The name is appended like the arguments. If it were repeated in every fragment,
               // the result would be "looklook" and the comparison would fail.
               name += tc->as_array()[0].find("function")->get_string("name");
               args += tc->as_array()[0].find("function")->get_string("arguments");
             }
           }
         return std::pair{text, name + " " + args};
       }},
      {"responses", "/v1/responses", "/v1/responses", R"({"model":"qx-1","input":"hi"})",
       "Authorization: Bearer " + token,
       [](const json::Value& v) {
         // The text is expected as the first output item and the tool call as the second.
         const auto& out = v.find("output")->as_array();
         return std::pair{out[0].find("content")->as_array()[0].get_string("text"),
                          out[1].get_string("name") + " " + out[1].get_string("arguments")};
       },
       [](const std::vector<json::Value>& evs) {
         std::string text, name, args;
         for (const auto& e : evs) {
           if (e.get_string("type") == "response.output_text.delta") text += e.get_string("delta");
           if (e.get_string("type") == "response.function_call_arguments.delta") args += e.get_string("delta");
           // Also fires for the text item, which has no name and therefore adds nothing.
           if (e.get_string("type") == "response.output_item.added") name += e.find("item")->get_string("name");
         }
         return std::pair{text, name + " " + args};
       }},
      {"messages", "/v1/messages", "/v1/messages",
       R"({"model":"qx-1","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})", "x-api-key: " + token,
       [](const json::Value& v) {
         const auto& c = v.find("content")->as_array();
         // Here the input is a JSON object and has to be dumped for the comparison, whereas the
         // two protocols above carry the arguments as a string.
         return std::pair{c[0].get_string("text"), c[1].get_string("name") + " " + c[1].find("input")->dump()};
       },
       [](const std::vector<json::Value>& evs) {
         std::string text, name, args;
         for (const auto& e : evs) {
           if (e.get_string("type") == "content_block_start") name += e.find("content_block")->get_string("name");
           if (const json::Value* d = e.find("delta")) {
             // A delta holds either text or a piece of the arguments. The missing member reads as
             // an empty string, so both can be appended without looking at the type.
             text += d->get_string("text");
             args += d->get_string("partial_json");
           }
         }
         return std::pair{text, name + " " + args};
       }},
      {"gemini", "/v1beta/models/qx-1:generateContent", "/v1beta/models/qx-1:streamGenerateContent?alt=sse",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})", "x-goog-api-key: " + token,
       [](const json::Value& v) {
         const auto& p = v.find("candidates")->as_array()[0].find("content")->find("parts")->as_array();
         const json::Value& f = *p[1].find("functionCall");
         return std::pair{p[0].get_string("text"), f.get_string("name") + " " + f.find("args")->dump()};
       },
       [](const std::vector<json::Value>& evs) {
         std::string text, call;
         for (const auto& e : evs)
           for (const auto& p : e.find("candidates")->as_array()[0].find("content")->find("parts")->as_array()) {
             text += p.get_string("text");
             // A call arrives complete in one part, so it is assigned, not put together from
             // fragments.
             if (const json::Value* f = p.find("functionCall"))
               call = f->get_string("name") + " " + f->find("args")->dump();
           }
         return std::pair{text, call};
       }},
  };
  for (const auto& p : protocols) {
    ht::Reply whole = ht::post(dc.base + p.path, p.body, {p.key_header});
    ASSERT_EQ(whole.status, 200) << p.name << whole.body;
    auto [text, call] = p.whole(json::parse(whole.body).value_or(json::Value()));
    EXPECT_EQ(text, "你好") << p.name;
    EXPECT_EQ(call, R"(look {"q":"上海"})") << p.name;

    std::string stream_body = p.body;
    // Three protocols ask for a stream in the body, and the member is inserted right after the
    // opening brace. Gemini, recognised by "contents", chooses it by the path instead.
    if (stream_body.find("contents") == std::string::npos) stream_body.insert(1, R"("stream":true,)");
    ht::Reply streamed = ht::post(dc.base + p.stream_path, stream_body, {p.key_header});
    ASSERT_EQ(streamed.status, 200) << p.name << streamed.body;
    EXPECT_EQ(streamed.header("Content-Type"), "text/event-stream") << p.name;
    // Overwrites the results of the whole answer; the same two expectations then prove that both
    // forms say the same.
    std::tie(text, call) = p.streamed(sse_data(streamed.body));
    EXPECT_EQ(text, "你好") << p.name;
    EXPECT_EQ(call, R"(look {"q":"上海"})") << p.name;

    // The same request without its key header, to show that each protocol checks the login itself.
    EXPECT_EQ(ht::post(dc.base + p.path, p.body, {}).status, 401) << p.name;
  }
  // Index 3 is the Gemini entry, so the order of the table matters here.
  EXPECT_EQ(ht::post(dc.base + "/v1beta/models/qx-1:generateContent?key=" + token, protocols[3].body, {}).status, 400)
      << "a key in the query is refused";

  // A stored response can be read back, and its stream replayed after a sequence number.
  json::Value stored =
      dc.post_json("/v1/responses", R"({"model":"qx-1","input":"hi"})", {"Authorization: Bearer " + token});
  const std::string id = stored.get_string("id");
  // Compares the complete value, so any member that differs between the first answer and the
  // stored one fails the test.
  EXPECT_EQ(dc.get_json("/v1/responses/" + id, {"Authorization: Bearer " + token}), stored);
  auto replay = sse_data(
      ht::get(dc.base + "/v1/responses/" + id + "?stream=true&starting_after=3", {"Authorization: Bearer " + token})
          .body);
  ASSERT_FALSE(replay.empty());
  // starting_after=3 excludes number 3 itself, so the replay begins with 4.
  EXPECT_EQ(replay.front().find("sequence_number")->as_int(), 4);
  EXPECT_EQ(replay.back().get_string("type"), "response.completed");
}

TEST(Devcloud, AFailureAfterTheAnswerBeganTravelsInBandInEveryProtocol) {
  Running dc;
  const std::string token = dc.login();
  struct Case {
    const char* name;
    std::string path, body, key_header;
    // The in-band error's message, read from the last event of the stream.
    std::function<std::string(const json::Value&)> message;
  };
  // The order matters: the checks after the loop use index 2 for messages and index 3 for Gemini.
  const std::vector<Case> cases = {
      {"chat", "/v1/chat/completions", R"({"model":"qx-1","stream":true,"messages":[{"role":"user","content":"hi"}]})",
       "Authorization: Bearer " + token,
       [](const json::Value& e) { return e.find("error") ? e.find("error")->get_string("message") : ""; }},
      {"responses", "/v1/responses", R"({"model":"qx-1","stream":true,"input":"hi"})", "Authorization: Bearer " + token,
       [](const json::Value& e) { return e.get_string("type") == "error" ? e.get_string("message") : ""; }},
      {"messages", "/v1/messages",
       R"({"model":"qx-1","stream":true,"max_tokens":64,"messages":[{"role":"user","content":"hi"}]})",
       "x-api-key: " + token,
       [](const json::Value& e) {
         return e.get_string("type") == "error" ? e.find("error")->get_string("message") : "";
       }},
      {"gemini", "/v1beta/models/qx-1:streamGenerateContent?alt=sse",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})", "x-goog-api-key: " + token,
       [](const json::Value& e) { return e.find("error") ? e.find("error")->get_string("message") : ""; }},
  };
  for (const auto& c : cases) {
    // The turn sends two pieces of text and then fails. By that time the status 200 is already
    // out, so the error can only travel inside the stream.
    dc.post_json("/admin/model/script", R"({"turns":[{"text":["半","句"],"error":"上游超时"}]})");
    ht::Reply r = ht::post(dc.base + c.path, c.body, {c.key_header});
    ASSERT_EQ(r.status, 200) << c.name;
    auto events = sse_data(r.body);
    // At least one event has to come before the error; otherwise the failure would not have
    // happened in the middle of an answer.
    ASSERT_GE(events.size(), 2u) << c.name;
    EXPECT_EQ(c.message(events.back()), "上游超时") << c.name << r.body;
    // "[DONE]" would tell a chat client that the answer is complete. The raw body is searched
    // because sse_data() drops that mark.
    EXPECT_EQ(r.body.find("[DONE]"), std::string::npos) << c.name;
  }

  // Errors answered before the stream began name their kind as the services do.
  dc.post_json("/admin/model/script", R"({"turns":[{"status":400,"error":"坏参数"},{"status":529,"error":"忙"}]})");
  // The two scripted turns are used in order, so the Gemini request must come first to get the 400
  // and the messages request second to get the 529.
  json::Value gemini =
      json::parse(ht::post(dc.base + cases[3].path, cases[3].body, {cases[3].key_header}).body).value();
  EXPECT_EQ(gemini.find("error")->get_string("status"), "INVALID_ARGUMENT");
  ht::Reply busy = ht::post(dc.base + cases[2].path, cases[2].body, {cases[2].key_header});
  EXPECT_EQ(busy.status, 529);
  EXPECT_EQ(json::parse(busy.body)->find("error")->get_string("type"), "overloaded_error");
}

TEST(Devcloud, GeminiRefusesASignedFunctionCallSentBackWithoutItsSignature) {
  Running dc;
  const std::string key = "x-goog-api-key: " + dc.login();
  const std::string path = "/v1beta/models/qx-1:generateContent";
  // The first turn makes two calls in one answer. The others are plain answers for the follow-up
  // requests, more than the one that is accepted needs.
  dc.post_json("/admin/model/script",
               R"({"turns":[{"tool_calls":[{"name":"look","arguments":{}},{"name":"see","arguments":{}}]},
                            {"text":"好"},{"text":"好"},{"text":"好"}]})");
  json::Value answer = dc.post_json(path, R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})", {key});
  // A copy, which the checks below send back unchanged or with altered signatures.
  json::Value parts = *answer.find("candidates")->as_array()[0].find("content")->find("parts");
  ASSERT_EQ(parts.as_array().size(), 2u);
  const std::string sig = parts.as_array()[0].get_string("thoughtSignature");
  EXPECT_FALSE(sig.empty());
  EXPECT_EQ(parts.as_array()[1].find("thoughtSignature"), nullptr);  // only the first call of an answer is signed

  // Sends the conversation back as a client would: the user's message, then the model's turn with
  // the given parts. Only those parts differ between the checks, so they alone decide the answer.
  auto ask = [&](const json::Value& model_parts) {
    json::Value body = json::Value::object(
        {{"contents", json::Value::array({json::Value::object(
                                              {{"role", "user"}, {"parts", json::parse(R"([{"text":"hi"}])").value()}}),
                                          json::Value::object({{"role", "model"}, {"parts", model_parts}})})}});
    return ht::post(dc.base + path, body.dump(), {key});
  };
  // The untouched parts are accepted although the second call has no signature. This is the
  // baseline for the refusals below.
  EXPECT_EQ(ask(parts).status, 200);

  // The signature beside the call, on a thought part of its own, does not count.
  json::Value apart = json::Value::array({json::Value::object({{"thought", true}, {"thoughtSignature", sig}})});
  // The first call again, now without its signature; the thought part put before it carries the
  // signature instead.
  json::Value bare = parts.as_array()[0];
  bare.erase("thoughtSignature");
  apart.push_back(bare);
  apart.push_back(parts.as_array()[1]);
  ht::Reply refused = ask(apart);
  EXPECT_EQ(refused.status, 400);
  json::Value err = *json::parse(refused.body)->find("error");
  EXPECT_EQ(err.get_string("status"), "INVALID_ARGUMENT");
  EXPECT_TRUE(
      err.get_string("message").starts_with("Function call is missing a thought_signature in functionCall parts."))
      << refused.body;
  // Positions count from 1 and include the thought part: that is 1, the bare call is 2, and the
  // second call, which needs no signature, is 3.
  EXPECT_NE(err.get_string("message").find("`default_api:look`, position 2"), std::string::npos) << refused.body;

  json::Value other = parts;
  // A signature is present but is not the one that was issued. The refusal shows that its value is
  // checked, not just its presence.
  other.as_array()[0].set("thoughtSignature", "b3RoZXI=");
  EXPECT_EQ(ask(other).status, 400);
}
