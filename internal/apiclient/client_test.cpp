// The backend client against a real devcloud: login state, the envelope, 401 handling, the
// agency identity, query strings, uploads.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "base/log.h"
#include "internal/apiclient/shared.h"
#include "internal/apiclient/testing.h"
#include "platform/http/testing.h"

namespace corvanta::apiclient {
namespace {

using ApiClient = testing::CloudTest;
using testing::kDemoPassword;
using testing::kDemoPhone;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whole seconds since the Unix epoch, the unit `ExpiresAt` is compared in, so a test can write
// `now() + 20` for a login that ends in twenty seconds.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A missing member and one that is not an integer both read as 0. A caller must therefore rule out
// 0 itself, as the upload test does by also requiring `body_size` to exceed the file's size.
int64_t int_of_json(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m && m->as_int() ? *m->as_int() : 0;
}

using testkit::read_file;

// Counts calls of a handler that runs on background threads.
struct Counter {
  // Guards `n` and `values`, which grow together. Entries stand in the order the handler threads
  // arrived, which need not be the order of the calls that caused them.
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  std::vector<std::string> values;
  void hit(const std::string& v = {}) {
    std::lock_guard lk(mu);
    ++n;
    values.push_back(v);
    cv.notify_all();
  }
  // Waits until `want` calls happened (or a short while passed), then reports the count.
  int wait_for(int want, std::chrono::milliseconds limit = 2s) {
    std::unique_lock lk(mu);
    // The predicate is checked before sleeping, so calls that came in earlier count and the wait
    // ends at once. To show that nothing happens, a test asks for 1 with a short limit and expects
    // 0, which costs the whole limit. The result may exceed `want`.
    cv.wait_for(lk, limit, [&] { return n >= want; });
    return n;
  }
};

// ---------------------------------------------------------------------------------------
// Login state and 401 handling

TEST_F(ApiClient, CheckedCallWhileLoggedOutSendsNothing) {
  auto c = new_client();
  Counter unauthorized;
  c->SetUnauthorizedHandler([&] { unauthorized.hit(); });
  auto r = c->GetUserInfo();
  ASSERT_FALSE(r);
  // `same` tests identity, which is how callers are meant to recognise this error. The text is
  // checked separately on the next line.
  EXPECT_TRUE(r.error().same(ErrUnauthorized()));
  EXPECT_EQ(r.error().message(), "登录已失效，请重新登录");
  EXPECT_TRUE(cloud().requests("/api/user/info").empty());
  // A refusal made locally runs the unauthorized handler just as a 401 from the server does. The
  // handler has its own thread, hence the wait instead of a direct read.
  EXPECT_EQ(unauthorized.wait_for(1), 1);

  // An unchecked call in the same state goes out without a bearer token.
  ASSERT_TRUE(c->ListHelpItems(1, 5));
  auto sent = cloud().requests("/api/help/items");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"].find("authorization"), nullptr);
  EXPECT_EQ(sent[0]["headers"].get_string("content-type"), "application/json");
}

// Under umask 022, a file created with mode 0666 would end as 0644 and a directory created with
// 0777 as 0755. Finding 0600 and 0700 therefore shows that the store asks for the tight modes
// itself and does not lean on the process's umask.
TEST_F(ApiClient, LoginWritesOwnerOnlyCompactCredentialFile) {
  ::umask(022);
  auto c = logged_in();
  ASSERT_TRUE(c->CredentialValid());
  auto held = c->Credential();
  ASSERT_TRUE(held);
  struct stat st {};
  ASSERT_EQ(::stat(credential_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(credential_file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = read_file(credential_file());
  // Compares the file byte for byte, so member order, the lack of spaces and the nesting of the
  // user are all fixed here. A change to the stored format fails this line.
  EXPECT_EQ(text, "{\"token\":\"" + held->Token + "\",\"expires_at\":" + std::to_string(held->ExpiresAt) +
                      ",\"user\":{\"user_id\":1,\"account_id\":1001,\"phone\":\"" + kDemoPhone +
                      "\",\"nickname\":\"演示用户\",\"avatar\":\"\",\"role\":\"user\"}}");
  // A second client finds the login in the file; the bearer token goes out on its calls.
  auto again = new_client();
  ASSERT_TRUE(again->GetUserInfo());
  auto sent = cloud().requests("/api/user/info");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["headers"].get_string("authorization"), "Bearer " + held->Token);
}

TEST_F(ApiClient, LoginExpiryFollowsExpiresIn) {
  struct Case {
    int64_t expires_in, expires_at;
    bool from_now;  // else the server's expires_at stands
  };
  // The first case gives both values, and the lifetime wins: 7200 seconds from now, not the
  // `expires_at` of 5. With `expires_in` 0 the server's `expires_at` is kept as sent, and an
  // `expires_at` of 0 means a login that does not expire.
  for (const Case& k : {Case{7200, 5, true}, Case{0, 0, false}, Case{0, 4102444800, false}}) {
    cloud().force(
        "/api/login", 200,
        json::Value::object({{"code", 0},
                             {"msg", "ok"},
                             {"data", json::Value::object({{"token", "forced-token"},
                                                           {"expires_in", k.expires_in},
                                                           {"user_info", json::Value::object({{"user_id", 9}})},
                                                           {"expires_at", k.expires_at}})}})
            .dump(),
        "application/json", 1);
    auto c = new_client();
    auto r = c->Login(kDemoPhone, kDemoPassword, "", "");
    ASSERT_TRUE(r) << r.error().message();
    auto held = c->Credential();
    ASSERT_TRUE(held);
    if (k.from_now) {
      // The client adds 7200 to its own reading of the clock, taken a little before this one, so
      // an exact comparison could fail when a second ticks over in between.
      EXPECT_NEAR(static_cast<double>(held->ExpiresAt), static_cast<double>(now() + 7200), 2.0);
      // The answer handed to the caller carries the computed end too, not the 5 the server sent.
      EXPECT_EQ(r->expires_at, held->ExpiresAt);
    } else {
      EXPECT_EQ(held->ExpiresAt, k.expires_at);
      EXPECT_FALSE(held->Expired());
    }
    // A fresh store reads the file again, so this checks what was written to disk and not what the
    // client holds in memory.
    auto stored = credential::NewStore("tarnbridge")->Load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->ExpiresAt, held->ExpiresAt);
    EXPECT_EQ(stored->User.UserID, 9);
  }
}

TEST_F(ApiClient, LoginOrRegistrationAnswerWithoutATokenFailsAndStoresNothing) {
  // Each entry is spliced in as raw text after `msg`, which is why it brings its own leading
  // comma. The empty entry gives an envelope with no data member at all: `{"code":0,"msg":""}`.
  const std::string datas[] = {
      "",  // no data member
      R"(,"data":null)",
      R"(,"data":{"token":null,"expires_in":null,"user_info":null,"expires_at":null})",
      R"(,"data":{"token":"","expires_in":7200,"user_info":{"user_id":9,"nickname":"别人"},"expires_at":0})",
  };
  auto attempt = [&](Client& c, const std::string& path, const std::string& data) {
    cloud().force(path, 200, R"({"code":0,"msg":"")" + data + "}", "application/json", 1);
    return path == "/api/login" ? c.Login(kDemoPhone, kDemoPassword, "", "")
                                : c.Register("13800002222", "123456", "abc12345", "");
  };
  for (const std::string path : {"/api/login", "/api/register"}) {
    for (const auto& data : datas) {
      // Logged out: nothing is held, no file appears, nobody hears of a token.
      auto fresh = new_client();
      Counter changed;
      fresh->SetCredentialChangedHandler([&](const std::string& t) { changed.hit(t); });
      auto r = attempt(*fresh, path, data);
      ASSERT_FALSE(r) << path << data;
      // Absent data and null data decode to a zero record, so they reach the same missing-token
      // check as an explicit empty token and give the same sentence. The last entry shows that a
      // named user does not make up for the token.
      EXPECT_EQ(r.error().message(), "服务器未返回登录凭证") << path << data;
      EXPECT_FALSE(fresh->HasCredential()) << path << data;
      EXPECT_FALSE(fs::exists(credential_file())) << path << data;
      EXPECT_EQ(changed.wait_for(1, 200ms), 0) << path << data;
    }
  }
  // Logged in: the held login and its file stay as they were.
  auto c = logged_in();
  // A copy, not a view into the client, so it stays a true picture of the earlier login while the
  // attempts run.
  const auto before = c->Credential().value();
  const std::string file_before = read_file(credential_file());
  for (const std::string path : {"/api/login", "/api/register"}) {
    for (const auto& data : datas) {
      auto r = attempt(*c, path, data);
      ASSERT_FALSE(r) << path << data;
      EXPECT_EQ(c->Credential(), before) << path << data;
      EXPECT_EQ(read_file(credential_file()), file_before) << path << data;
    }
  }
}

// A token that cannot travel back as a bearer header (too long for one, or holding what a
// header cannot carry) would make every later request fail: such an answer is no login.
TEST_F(ApiClient, LoginOrRegistrationTokenThatNoHeaderCanCarryFailsAndStoresNothing) {
  // 8193 is one past the longest accepted token. The entry with a NUL passes its length, 5,
  // because the plain constructor would stop at the NUL and leave "ab", an acceptable token. The
  // others cover blanks at either end or inside, line breaks, a control character and text outside
  // ASCII.
  const std::string tokens[] = {
      std::string(8193, 'a'),
      std::string(16 << 10, 'a'),
      std::string(64 << 10, 'a'),
      "   ",
      " tok",
      "tok ",
      "to k",
      "ab\r\nX-Evil: 1",
      "ab\ncd",
      std::string("ab\0cd", 5),
      "ab\x7f",
      "令牌",
  };
  // The answer is built as a JSON value and dumped, unlike the raw splice in the test above. Line
  // breaks and the NUL are escaped on the way out and reach the client's check as the bytes
  // listed.
  auto attempt = [&](Client& c, const std::string& path, const std::string& token) {
    auto data = json::Value::object({{"token", token},
                                     {"expires_in", 7200},
                                     {"user_info", json::Value::object({{"user_id", 9}})},
                                     {"expires_at", 0}});
    cloud().force(path, 200, json::Value::object({{"code", 0}, {"msg", ""}, {"data", data}}).dump(), "application/json",
                  1);
    return path == "/api/login" ? c.Login(kDemoPhone, kDemoPassword, "", "")
                                : c.Register("13800002222", "123456", "abc12345", "");
  };
  const std::string want = "服务器返回的登录凭证无效（过长或含有非法字符），请稍后重试";
  // Shared with the handler's threads, which a failed assertion does not wait for.
  auto changed = std::make_shared<Counter>();
  for (const std::string path : {"/api/login", "/api/register"}) {
    for (const auto& token : tokens) {
      // The size plus at most eight bytes of the token identifies a case without printing 65536
      // characters in a failure message.
      const std::string name = path + " " + std::to_string(token.size()) + " " + token.substr(0, 8);
      auto fresh = new_client();
      fresh->SetCredentialChangedHandler([changed](const std::string& t) { changed->hit(t); });
      auto r = attempt(*fresh, path, token);
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().message(), want) << name;
      EXPECT_FALSE(fresh->HasCredential()) << name;
      EXPECT_FALSE(fs::exists(credential_file())) << name;
    }
  }
  // One wait serves all 24 attempts because they share the counter. Waiting 200 ms after each
  // would add almost five seconds.
  EXPECT_EQ(changed->wait_for(1, 200ms), 0);

  // Logged in: the held login and its file stay as they were, and still work.
  auto c = logged_in();
  const auto before = c->Credential().value();
  const std::string file_before = read_file(credential_file());
  for (const std::string path : {"/api/login", "/api/register"}) {
    ASSERT_FALSE(attempt(*c, path, tokens[0])) << path;
    EXPECT_EQ(c->Credential(), before) << path;
    EXPECT_EQ(read_file(credential_file()), file_before) << path;
  }
  // A checked call must still pass. The failed attempts may not leave the client holding anything
  // other than its earlier login.
  ASSERT_TRUE(c->GetUserInfo());

  // At the bound a token is a login, and goes out whole.
  const std::string longest(8192, 'z');
  // 8192 characters is accepted here and 8193 is refused above, so the bound is fixed from both
  // sides.
  ASSERT_TRUE(attempt(*c, "/api/login", longest));
  EXPECT_EQ(c->Credential()->Token, longest);
  (void)c->ListHelpItems(1, 1);
  auto sent = cloud().requests("/api/help/items");
  ASSERT_FALSE(sent.empty());
  // The help list needs no login, yet a held token goes out with it. Unchecked calls differ in not
  // demanding a login, not in leaving it out.
  EXPECT_EQ(sent.back()["headers"].get_string("authorization"), "Bearer " + longest);
}

// A login stored with such a token (by an older build, or by hand) is no login: it is not
// sent, and it keeps nobody from logging in and out.
TEST_F(ApiClient, StoredTokenThatNoHeaderCanCarryIsNoLogin) {
  // The end time is saved as 0, which does not expire, so the token alone is the reason these
  // logins are turned down.
  for (const std::string& token : {std::string(64 << 10, 'a'), std::string("ab\r\nX-Evil: 1")}) {
    const std::string name = std::to_string(token.size());
    ASSERT_TRUE(
        credential::NewStore("tarnbridge")->Save(credential::UserCredential{token, 0, {9, 0, "", "x", "", ""}}));
    auto c = new_client();
    EXPECT_FALSE(c->HasCredential()) << name;
    // Building the client is enough to remove the file. A later start does not meet the same
    // unusable login again.
    EXPECT_FALSE(fs::exists(credential_file())) << name;
    auto r = c->Login(kDemoPhone, kDemoPassword, "", "");
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    ASSERT_TRUE(c->Logout()) << name;
    // Held in memory all the same (set by a caller): never put into a header.
    c->SetCredential(credential::UserCredential{token, 0, {}});
    ASSERT_TRUE(c->ListHelpItems(1, 1)) << name;
    // The login request was sent with nothing held, the help request with the unusable token in
    // memory. Had the line break got through, the text after it would have arrived as a header of
    // its own, which is what the `x-evil` lookup would find.
    for (json::Value sent : {cloud().requests("/api/login").back(), cloud().requests("/api/help/items").back()}) {
      EXPECT_EQ(sent["headers"].find("authorization"), nullptr) << name;
      EXPECT_EQ(sent["headers"].find("x-evil"), nullptr) << name;
    }
    c->ClearCredential();
  }
}

TEST_F(ApiClient, EveryRejectedLoginClearsTheFileAndEmitsOnce) {
  auto c = logged_in();
  Counter unauthorized, changed;
  c->SetUnauthorizedHandler([&] { unauthorized.hit(); });
  c->SetCredentialChangedHandler([&](const std::string& tok) { changed.hit(tok); });
  // Without this check, the later one that the file is gone would also pass if it had never been
  // written.
  ASSERT_TRUE(fs::exists(credential_file()));

  // A 401 on a checked call: the file goes, the websocket hears an empty token, one event.
  cloud().force("/api/user/info", 401, R"({"code":401,"msg":"登录已失效，请重新登录"})", "application/json", 1);
  auto r = c->GetUserInfo();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().same(ErrUnauthorized()));
  EXPECT_FALSE(fs::exists(credential_file()));
  EXPECT_FALSE(c->HasCredential());
  EXPECT_EQ(unauthorized.wait_for(1), 1);
  EXPECT_EQ(changed.wait_for(1), 1);
  EXPECT_EQ(changed.values[0], "");

  // Every further failure repeats the steps: a checked call without a login (nothing sent),
  // then a 401 on an unchecked call; no credential is held, so no more token changes.
  EXPECT_FALSE(c->GetAssetCounts());
  cloud().force("/api/help/items", 401, "{}", "application/json", 1);
  auto u = c->ListHelpItems(1, 1);
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().same(ErrUnauthorized()));
  // One event for the 401 above, one for the call refused locally and one for the 401 on the
  // unchecked call. The handler is not limited to one run per lost login.
  EXPECT_EQ(unauthorized.wait_for(3), 3);
  // The count already stands at 1, so `wait_for(1)` would return at once and prove nothing. The
  // pause gives a surplus notification time to arrive before the count is read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(changed.n, 1);
  EXPECT_TRUE(cloud().requests("/api/asset/counts").empty());
}

// The profile calls rewrite the stored user only from an answer that names one.
TEST_F(ApiClient, AProfileAnswerWithoutAUserChangesNothingStored) {
  auto c = logged_in();
  const auto before = c->Credential().value();
  const std::string file_before = read_file(credential_file());
  struct Case {
    std::string data;
    std::string error;  // empty: the call succeeds (and hands on what it got)
  };
  // Missing or null data is an error, while an object without a user id, or with id 0, succeeds
  // and is handed on but not saved. The string "9" is refused, not converted to a number.
  const Case cases[] = {
      {"", "服务器未返回用户信息"},
      {R"(,"data":null)", "服务器未返回用户信息"},
      {R"(,"data":{})", ""},
      {R"(,"data":{"user_id":0,"nickname":"","balance":5})", ""},
      {R"(,"data":{"user_id":"9"})", "解析数据失败: 字段 user_id 应为整数，实际是字符串"},
      {R"(,"data":[])", "解析数据失败: 应为对象，实际是数组"},
  };
  for (const std::string path : {"/api/user/info", "/api/user/profile"}) {
    for (const auto& k : cases) {
      cloud().force(path, 200, R"({"code":0,"msg":"")" + k.data + "}", "application/json", 1);
      auto r = path == "/api/user/info" ? c->GetUserInfo() : c->UpdateProfile("新名字", "avatar-2");
      if (k.error.empty()) {
        EXPECT_TRUE(r) << path << k.data << ": " << r.error().message();
      } else {
        ASSERT_FALSE(r) << path << k.data;
        EXPECT_EQ(r.error().message(), k.error) << path << k.data;
      }
      // Checked for the failing and the succeeding cases alike: a call that returns a profile may
      // still leave the login and its file untouched.
      EXPECT_EQ(c->Credential(), before) << path << k.data;
      EXPECT_EQ(read_file(credential_file()), file_before) << path << k.data;
    }
  }
  // A real answer still rewrites it.
  ASSERT_TRUE(c->UpdateProfile("新名字", "avatar-2"));
  EXPECT_EQ(c->Credential()->User.Nickname, "新名字");
  // Saving a profile replaces the user fields only. The token must survive, or a change of
  // nickname would log the user out.
  EXPECT_EQ(c->Credential()->Token, before.Token);
}

TEST_F(ApiClient, CredentialChangesNotifyAsSpecified) {
  auto c = new_client();
  Counter changed;
  c->SetCredentialChangedHandler([&](const std::string& tok) { changed.hit(tok); });
  c->SetCredential(credential::UserCredential{"", 0, {}});  // saved, nobody told
  EXPECT_TRUE(fs::exists(credential_file()));
  c->SetCredential(credential::UserCredential{"tok-a", 0, {}});
  EXPECT_EQ(changed.wait_for(1), 1);
  c->ClearCredential();
  c->ClearCredential();  // always notifies, also with nothing held
  // One notification for "tok-a" plus one for each of the two clears. The empty token saved first
  // adds none.
  EXPECT_EQ(changed.wait_for(3), 3);
  // Each notification runs on its own thread, so the arrival order is not fixed. Sorting puts the
  // two empty strings ahead of "tok-a" and makes the comparison repeatable.
  std::sort(changed.values.begin(), changed.values.end());
  EXPECT_EQ(changed.values, (std::vector<std::string>{"", "", "tok-a"}));
  EXPECT_FALSE(fs::exists(credential_file()));
  // A credential 20 s from its end counts as expired for checked calls.
  c->SetCredential(credential::UserCredential{"tok-b", now() + 20, {}});
  // `HasCredential` does not look at the end time, so it can be true while a checked call would be
  // refused. `CredentialValid` is the one that predicts the outcome of a checked call.
  EXPECT_TRUE(c->HasCredential());
  EXPECT_FALSE(c->CredentialValid());
  EXPECT_EQ(changed.wait_for(4), 4);  // the handler runs on its own thread: let it finish
}

// ---------------------------------------------------------------------------------------
// The envelope

TEST_F(ApiClient, EnvelopeAndStatusTable) {
  // `data_or_error` is read according to `ok`: the raw data text on success, the complete error
  // message otherwise.
  struct Case {
    std::string name;
    int status;
    std::string body, content_type;
    bool ok;
    std::string data_or_error;
    int64_t api_code;  // -1: not an APIError
  };
  // The envelope decides, not the HTTP status: status 500 with code 0 succeeds, and status 404
  // fails with the envelope's own message. The status shows up in the text only when the body
  // cannot be read as an envelope.
  const Case cases[] = {
      {"500 with code 0 succeeds", 500, R"({"code":0,"msg":"ok","data":{"a":1}})", "application/json", true,
       R"({"a":1})", -1},
      {"502 with HTML", 502, "<html><body>Bad Gateway</body></html>", "text/html", false, "解析响应失败(HTTP 502)", -1},
      // Without a message the failure names its code.
      {"code 1001, empty msg", 200, R"({"code":1001,"msg":"","data":null})", "application/json", false,
       "服务器返回错误（错误码 1001）", 1001},
      {"code without msg", 200, R"({"code":40001})", "application/json", false, "服务器返回错误（错误码 40001）",
       40001},
      {"blank msg", 200, R"({"code":7,"msg":" \t "})", "application/json", false, "服务器返回错误（错误码 7）", 7},
      {"code 0 without data", 200, R"({"code":0,"msg":"ok"})", "application/json", true, "", -1},
      {"not JSON", 200, "hello", "text/plain", false, "解析响应失败(HTTP 200)", -1},
      // A member of the wrong kind is named.
      {"wrong code type", 200, R"({"code":"0","msg":"ok"})", "application/json", false,
       "解析响应失败(HTTP 200): 字段 code 应为整数，实际是字符串", -1},
      {"wrong msg type", 200, R"({"code":3,"msg":5})", "application/json", false,
       "解析响应失败(HTTP 200): 字段 msg 应为字符串，实际是数字 5", -1},
      {"404 envelope", 404, R"({"code":404,"msg":"接口不存在"})", "application/json", false, "接口不存在", 404},
  };
  auto c = new_client();
  for (const auto& k : cases) {
    cloud().force("/api/anything", k.status, k.body, k.content_type, 1);
    auto r = c->Get("/api/anything");
    // This must be an ASSERT, because the lines below read either the value or the error depending
    // on `ok`, and the wrong one is not there to read.
    ASSERT_EQ(r.has_value(), k.ok) << k.name;
    if (k.ok) {
      EXPECT_EQ(*r, k.data_or_error) << k.name;
      continue;
    }
    EXPECT_EQ(r.error().message(), k.data_or_error) << k.name;
    // The pointer is null unless the failure came from a nonzero code in a readable envelope. A
    // body that cannot be parsed has an error text but no code to offer.
    const APIError* api = r.error().as<APIError>();
    EXPECT_EQ(api != nullptr, k.api_code >= 0) << k.name;
    if (api) {
      EXPECT_EQ(api->Code, k.api_code) << k.name;
    }
  }
  // Zero records from absent or null data.
  cloud().force("/api/system/client-ver", 200, R"({"code":0,"msg":"ok","data":{"version":"  2.1.0 "}})",
                "application/json", 1);
  auto v = c->GetClientVersion();
  ASSERT_TRUE(v);
  // Blanks around the version are trimmed, "  2.1.0 " giving "2.1.0". One made of blanks alone
  // becomes empty and is reported as not configured.
  EXPECT_EQ(v->version, "2.1.0");
  cloud().force("/api/system/client-ver", 200, R"({"code":0,"msg":"ok","data":{"version":"   "}})", "application/json",
                1);
  EXPECT_EQ(c->GetClientVersion().error().message(), "服务端未配置版本信息");
  cloud().force("/api/system/client-ver", 502, "<html/>", "text/html", 1);
  EXPECT_EQ(c->GetClientVersion().error().message(), "获取版本信息失败: 解析响应失败(HTTP 502)");
}

TEST_F(ApiClient, TransportFailuresAndCancellation) {
  // Port 1 on the loopback address normally has no listener, so the connection fails quickly
  // without an outside network. A client can be built with no store, which is enough for unchecked
  // calls.
  auto dead = Client::New("http://127.0.0.1:1", nullptr);
  auto r = dead->Get("/api/x");
  ASSERT_FALSE(r);
  // One sentence for the user; curl's account of it stays the cause (and goes to the log).
  EXPECT_EQ(r.error().message(), "无法连接服务器，请确认网络或稍后重试");
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_EQ(r.error().causes()[0].message().rfind("Get \"http://127.0.0.1:1/api/x\": ", 0), 0u)
      << r.error().causes()[0].message();

  auto bad = Client::New(cloud().url(), nullptr);
  // The line break makes the request impossible to build, so this fails with its own prefix and
  // not with the message for an unreachable server.
  auto b = bad->Get("/api/x\n");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message().rfind("创建请求失败: ", 0), 0u) << b.error().message();

  auto c = logged_in();
  cloud().force("/api/clip/task/77", 200, R"({"code":0,"msg":"ok","data":{}})", "application/json", 0, 5000);
  auto cc = with_cancel(Context());
  // The call below blocks this thread, so the cancel has to come from another one. The 150 ms let
  // the request get under way first.
  std::thread t([&] {
    std::this_thread::sleep_for(150ms);
    cc.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto g = c->GetClipTaskContext(cc.ctx, 77);
  // Joined before any assertion. An ASSERT that returned while the thread was still joinable would
  // destroy it and end the whole process.
  t.join();
  ASSERT_FALSE(g);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // devcloud delays 5 s
  EXPECT_EQ(g.error().message().rfind("网络请求失败: ", 0), 0u);
  // The message has a prefix of its own, but the cancellation stays in the error's chain, so
  // callers can tell a deliberate stop from a network fault.
  EXPECT_TRUE(g.error().is(ErrCanceled()));
}

// ---------------------------------------------------------------------------------------
// The agency identity

std::string encipher(const std::string& plain, const std::string& key) {
  // The 16-byte IV is fixed, so each run writes the same file.
  std::string iv(16, '\x2a'), out(plain.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // AES-128 reads exactly 16 bytes through the key pointer and is not told the string's length.
  // The key must therefore have at least 16, as "k3y-for-testing!" does.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // CFB works as a stream: the output is as long as the input and nothing is padded, so `out`
  // needs no extra room and no finishing call is made.
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  // The IV goes in front of the ciphertext, because whoever deciphers the file needs it before the
  // first block.
  return base64_encode(iv + out);
}

TEST_F(ApiClient, AgencyIdentityTravelsAsTextOnThreePathsOnly) {
  auto without = new_client();  // built before the identity is loaded
  const std::string key = "k3y-for-testing!";
  testkit::ScopedEnv agency_key("CORVANTA_AGENCY_KEY", key);
  const std::string identity = R"({"agency_id":7,"brand_package_id":42,"sign":"s1g"})";
  // The stream is a temporary, closed at the end of this statement, so the whole text is on disk
  // before `LoadFile` opens it.
  std::ofstream(home() / "credential.dat") << encipher(identity, key) << "\n";
  ASSERT_TRUE(credential::GetManager()->LoadFile((home() / "credential.dat").string()));
  // A client takes the identity when it is built. This one comes after the load and has it, while
  // `without` keeps going without one although both share the process-wide manager.
  auto with = new_client();

  ASSERT_TRUE(with->Login(kDemoPhone, kDemoPassword, "", ""));
  (void)with->Register("13000000001", "000000", "secret1", "");
  (void)with->ResetPassword(kDemoPhone, "000000", "x");
  ASSERT_TRUE(without->Login(kDemoPhone, kDemoPassword, "", ""));

  auto login = cloud().requests("/api/login");
  ASSERT_EQ(login.size(), 2u);
  auto body = json::parse(login[0].get_string("body"));
  ASSERT_TRUE(body);
  // The identity travels as a string holding JSON, not as a nested object, so a server has to
  // parse it a second time.
  ASSERT_TRUE((*body)["credential"].is_string());
  EXPECT_EQ((*body)["credential"].as_string(), "{\"agency_id\":7,\"brand_package_id\":42,\"sign\":\"s1g\"}");
  // Re-encoded as a map: members in sorted order.
  EXPECT_EQ(login[0].get_string("body").rfind("{\"captcha_key\":\"\",\"credential\":", 0), 0u);
  // With no identity to add, the body is not re-encoded and keeps the order phone, password,
  // pass_token, captcha_key.
  EXPECT_EQ(login[1].get_string("body"), std::string("{\"phone\":\"") + kDemoPhone + "\",\"password\":\"" +
                                             kDemoPassword + "\",\"pass_token\":\"\",\"captcha_key\":\"\"}");
  auto reg = cloud().requests("/api/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_NE(reg[0].get_string("body").find("\"credential\""), std::string::npos);
  auto reset = cloud().requests("/api/reset-password");
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].get_string("body").find("credential"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Query strings, byte for byte as Go's url.Values.Encode writes them

TEST_F(ApiClient, QueryStringsMatchGo) {
  auto c = logged_in();
  struct Case {
    std::string name, path;
    std::function<void(Client&)> call;
    std::string query;  // "-" = no request at all
  };
  // `ScriptReady` set to false is sent as `script_ready=false`, so false is not the same as unset.
  // The statuses become one value joined by a comma, encoded as %2C, and a keyword of blanks is
  // dropped.
  ClipTaskQuery ready;
  ready.Statuses = {"READY", "SUCCESS"};
  ready.ScriptReady = false;
  ready.Keyword = "   ";
  ClipTaskQuery full;
  full.Page = 2;
  full.Size = 10;
  full.ClipType = " commentary ";
  full.Keyword = "a b&c";
  full.Sort = "name";
  // An untouched `MaterialQuery` still sends `parse_status=0`, while the -1 in the next one leaves
  // the parameter out.
  MaterialQuery parsed0;
  MaterialQuery spaced;
  spaced.ParseStatus = -1;
  spaced.Keyword = "  ";
  spaced.Duration = " lt1";
  spaced.ClassID = 3;
  TaskQuery images;
  images.Statuses = {2};
  images.Size = 20;
  MarketSkillQuery none;
  MarketSkillQuery some;
  some.CategoryID = 3;
  some.Keyword = " 字幕 x ";
  some.Recommended = true;
  // The endpoints treat blanks and zeros differently. Clip and skill keywords are trimmed, the
  // voice keyword " a " goes out as "+a+". Voice page and size 0 become 1 and 20, and a size of
  // 500 is cut to 200, but the balance log sends its zeros and empty filter unchanged. Ids of 0 or
  // below are dropped, and when none remain no request is made.
  const Case cases[] = {
      {"clip statuses", "/api/clip/tasks", [&](Client& k) { (void)k.ListClipTasks(&ready); },
       "script_ready=false&status=READY%2CSUCCESS"},
      {"clip all members", "/api/clip/tasks", [&](Client& k) { (void)k.ListClipTasks(&full); },
       "clip_type=commentary&keyword=a+b%26c&page=2&size=10&sort=name"},
      {"clip no query", "/api/clip/tasks", [](Client& k) { (void)k.ListClipTasks(nullptr); }, ""},
      {"materials no query", "/api/materials", [](Client& k) { (void)k.ListMaterials(nullptr); }, ""},
      {"materials status 0", "/api/materials", [&](Client& k) { (void)k.ListMaterials(&parsed0); }, "parse_status=0"},
      {"materials untrimmed duration", "/api/materials", [&](Client& k) { (void)k.ListMaterials(&spaced); },
       "class_id=3&duration=+lt1"},
      {"batch ids", "/api/materials/batch",
       [](Client& k) {
         (void)k.GetMaterials({5, 0, 7});
       },
       "ids=5%2C7"},
      {"batch none", "/api/materials/batch",
       [](Client& k) {
         (void)k.GetMaterials({0, -3});
       },
       "-"},
      {"image tasks", "/api/image/tasks", [&](Client& k) { (void)k.ListImageTasks(&images); }, "size=20&status=2"},
      {"tts tasks", "/api/tts/tasks", [](Client& k) { (void)k.ListTTSTasks(0, 0); }, ""},
      {"asr tasks", "/api/asr/tasks", [](Client& k) { (void)k.ListASRTasks(5, 10); }, "cursor=5&size=10"},
      {"voices defaults", "/api/voices", [](Client& k) { (void)k.ListVoices(0, 0, "", "", 0, 0); }, "page=1&size=20"},
      {"voices capped", "/api/voices", [](Client& k) { (void)k.ListVoices(2, 301, "male", " a ", 3, 500); },
       "category_id=2&gender=male&keyword=+a+&model_id=301&page=3&size=200"},
      {"my voices", "/api/voice/clones", [](Client& k) { (void)k.ListMyVoices(0, 0, 0); }, "page=1&size=12"},
      {"clone materials", "/api/voice/clone/materials", [](Client& k) { (void)k.ListCloneMaterials("", 0, 0); },
       "page=1&size=8"},
      {"balance logs", "/api/balance/logs", [](Client& k) { (void)k.GetBalanceLogs("", 0, 0); },
       "filter=&page=0&size=0"},
      {"help defaults", "/api/help/items", [](Client& k) { (void)k.ListHelpItems(0, 0); }, "page=1&size=12"},
      {"dashboard", "/api/dashboard/overview", [](Client& k) { (void)k.GetDashboardOverview(""); }, ""},
      {"skills empty", "/api/skills", [&](Client& k) { (void)k.ListMarketSkills(&none); }, ""},
      {"skills filter", "/api/skills", [&](Client& k) { (void)k.ListMarketSkills(&some); },
       "category_id=3&keyword=%E5%AD%97%E5%B9%95+x&recommended=1"},
      {"precheck", "/api/login/precheck", [](Client& k) { (void)k.LoginPrecheck("138 0000+1"); }, "phone=138+0000%2B1"},
      {"models", "/api/models", [](Client& k) { (void)k.ListImageModels(); }, "biz_type=image"},
  };
  for (const auto& k : cases) {
    // Forgets the requests recorded so far. Several cases share a path, such as the three on
    // `/api/clip/tasks`, and the count of exactly one below would fail from the second of them on.
    cloud().admin("DELETE", "/admin/requests");
    k.call(*c);
    auto sent = cloud().requests(k.path);
    // "-" expects no request, whereas an empty string expects a request without a query, so the
    // two must stay distinct.
    if (k.query == "-") {
      EXPECT_TRUE(sent.empty()) << k.name;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << k.name;
    EXPECT_EQ(sent[0].get_string("query"), k.query) << k.name;
  }
}

// ---------------------------------------------------------------------------------------
// Uploads

struct Rss {
  // Reads one line of Linux's process status, such as "VmRSS:    1234 kB". `atoll` skips the
  // blanks after the name and stops before the unit. The result is in KiB, or 0 when there is no
  // such line.
  static int64_t kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
    return 0;
  }
};

TEST_F(ApiClient, LargeObjectStorageUploadStreamsWithExactLength) {
  auto c = logged_in();
  auto policy = c->RequestOSSUploadPolicy("video");
  ASSERT_TRUE(policy) << policy.error().message();
  // 512 MiB, or 536870912 bytes: large enough that holding even a fraction of the file in memory
  // would show.
  const int64_t size = 512ll << 20;
  fs::path file = home() / "big.bin";
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);  // sparse: nothing is written
    ::close(fd);
  }
  // Peak memory of this process from here on: the kernel's high-water mark, reset, plus
  // our own sampling in case the reset is refused.
  const int64_t before = Rss::kib("VmRSS:");
  // On Linux, writing 5 here sets the process's peak resident size, `VmHWM`, back to its current
  // size. Without that the figure would include peaks from earlier tests.
  bool hwm_reset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{before};
  std::thread sampler([&] {
    while (!done) {
      int64_t now_kib = Rss::kib("VmRSS:");
      // Only this thread writes `peak` once sampling starts, so comparing and then storing cannot
      // lose an update.
      if (now_kib > peak) peak = now_kib;
      std::this_thread::sleep_for(5ms);
    }
  });
  auto ref = UploadFileToOSS(Context(), &*policy, file.string(), "  big.bin ");
  // The sampler is stopped and joined before the result is asserted, since returning early with a
  // joinable thread would end the process. The join also makes the final `peak` visible here.
  done = true;
  sampler.join();
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(*ref, "oss://" + policy->UploadDir + "/big.bin");
  // Takes the larger of the two measurements. The kernel's figure sees spikes shorter than the 5
  // ms between samples but counts only after a reset. `peak` starts at `before`, so the growth is
  // never negative.
  int64_t grown = std::max<int64_t>(peak, hwm_reset ? Rss::kib("VmHWM:") : 0) - before;
  // 32 MiB leaves room for buffers and the allocator, yet is a sixteenth of the file, so an upload
  // that loaded the file whole would fail here.
  EXPECT_LT(grown, 32 * 1024) << "KiB grown: " << grown;

  auto sent = cloud().requests("/oss/upload");
  ASSERT_EQ(sent.size(), 1u);
  const json::Value& h = sent[0]["headers"];
  EXPECT_EQ(h.get_string("content-length"), std::to_string(int_of_json(sent[0], "body_size")));
  // The multipart body wraps the file in boundaries and form fields, so it must be larger than the
  // file itself.
  EXPECT_GT(int_of_json(sent[0], "body_size"), size);
  std::vector<std::string> names;
  for (const auto& m : h.as_object()) names.push_back(m.key);
  std::sort(names.begin(), names.end());
  // The exact list matters for what it leaves out: the bearer token must not go to the object
  // storage, and the body is sent with a known length instead of chunked transfer encoding.
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "content-type", "host"}));
  EXPECT_EQ(h.get_string("content-type").rfind("multipart/form-data; boundary=", 0), 0u);

  // Asks the storage for the object's size, which shows that the file part alone arrived complete.
  // The checks above cover only the request as a whole.
  auto head = http::Client().Head(Context(), cloud().url() + "/oss/object/" + policy->UploadDir + "/big.bin");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.get("Content-Length"), std::to_string(size));
}

}  // namespace
}  // namespace corvanta::apiclient
