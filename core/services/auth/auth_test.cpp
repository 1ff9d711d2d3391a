/*
 * Runs the login service against a test cloud and checks three things together: what the service
 * answers, what the client still holds, and whether the credential file exists. Tests start either
 * from a real login or from a handmade credential the server never issued. Forced replies stand in
 * for server behaviour that is hard to provoke, such as gateway errors, missing tokens and
 * refusals without a message. Admin calls supply what a person would read from the captcha image
 * or the SMS.
 */
#include "core/services/auth/auth.h"

#include <gtest/gtest.h>

#include <ctime>

#include "internal/apiclient/testing.h"

namespace corvanta::services::auth {
namespace {

using apiclient::testing::kDemoPassword;
using apiclient::testing::kDemoPhone;

class Auth : public apiclient::testing::CloudTest {
 protected:
  // Builds a credential that expires the given number of seconds from now. Its user has
  // recognisable values (id 7, avatar-3), so a test can tell a profile rebuilt from storage from
  // one the server sent.
  static credential::UserCredential stored(int64_t expires_in) {
    credential::UserCredential c;
    c.Token = "stale-token";
    c.ExpiresAt = std::time(nullptr) + expires_in;
    c.User = {7, 1007, kDemoPhone, "老王", "avatar-3", "user"};
    return c;
  }
  static std::string json_of(const AuthStatus& st) { return *json::marshal(st); }
};

// Comparing the JSON text also proves that user_info is left out altogether and not sent as null.
TEST_F(Auth, NoCredentialIsLoggedOut) {
  Service s(new_client());
  auto st = s.CheckLogin();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(json_of(*st), R"({"logged_in":false,"expires_at":0,"offline":false})");
}

// Ten seconds remain, which is inside the 30-second margin, so the login is dropped locally. The
// empty request list shows that the server was not asked.
TEST_F(Auth, CredentialAboutToExpireIsClearedAndLoggedOut) {
  auto c = new_client();
  c->SetCredential(stored(10));  // counts as expired 30 s early
  ASSERT_TRUE(std::filesystem::exists(credential_file()));
  Service s(c);
  auto st = s.CheckLogin();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->logged_in);
  EXPECT_FALSE(c->HasCredential());
  EXPECT_FALSE(std::filesystem::exists(credential_file()));
  EXPECT_TRUE(cloud().requests("/api/user/info").empty());
}

// The expiry is compared with the client's own credential because the profile answer is not its
// source.
TEST_F(Auth, LoggedInAnswersTheProfileAndTheExpiry) {
  auto c = logged_in();
  Service s(c);
  auto st = s.CheckLogin();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->logged_in);
  EXPECT_FALSE(st->offline);
  ASSERT_TRUE(st->user_info);
  EXPECT_EQ(st->user_info->phone, kDemoPhone);
  EXPECT_EQ(st->expires_at, c->Credential()->ExpiresAt);
  EXPECT_GT(st->expires_at, std::time(nullptr));
}

// The forced answer has id 0 and an empty nickname but real amounts. The result must mix both
// sources: id 7 and the nickname from storage, 88.5 and 80 from the answer.
TEST_F(Auth, ProfileWithoutUserIdIsRebuiltFromTheStoredUser) {
  auto c = new_client();
  c->SetCredential(stored(3600));
  cloud().force("/api/user/info", 200,
                R"({"code":0,"msg":"ok","data":{"user_id":0,"nickname":"","balance":88.5,"available":80}})");
  Service s(c);
  auto st = s.CheckLogin();
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(st->user_info);
  EXPECT_EQ(st->user_info->user_id, 7);
  EXPECT_EQ(st->user_info->nickname, "老王");
  EXPECT_EQ(st->user_info->avatar, "avatar-3");
  EXPECT_EQ(st->user_info->balance, 88.5);
  EXPECT_EQ(st->user_info->available, 80);
}

// With an hour left the credential passes the local expiry test, so it is the server's rejection
// that ends the login. That rejection must not be mistaken for an unreachable server, which would
// keep the login offline.
TEST_F(Auth, RejectedTokenIsLoggedOut) {
  auto c = new_client();
  c->SetCredential(stored(3600));
  Service s(c);  // devcloud never issued this token: 401
  auto st = s.CheckLogin();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(st->logged_in);
  EXPECT_FALSE(c->HasCredential());
}

TEST_F(Auth, UnreachableServerKeepsARememberedLoginOffline) {
  // The client is built by hand here because it needs an address where no server is expected to
  // listen.
  auto store = credential::NewStore("tarnbridge");
  auto c = apiclient::Client::New("http://127.0.0.1:1", store);
  // One reading of the clock: a second read may fall in the next second.
  const credential::UserCredential remembered = stored(3600);
  c->SetCredential(remembered);
  Service s(c);
  auto st = s.CheckLogin();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->logged_in);
  EXPECT_TRUE(st->offline);
  ASSERT_TRUE(st->user_info);
  EXPECT_EQ(st->user_info->nickname, "老王");
  // The stored user carries no balance, so an offline profile shows zero and not the last known
  // amount.
  EXPECT_EQ(st->user_info->balance, 0);
  EXPECT_EQ(st->expires_at, remembered.ExpiresAt);
}

// A 502 with a plain-text body is neither a profile nor a rejected token, so a login with an hour
// left is reported as logged in and offline.
TEST_F(Auth, ServerErrorWithoutAUsableLoginIsReturned) {
  auto c = new_client();
  c->SetCredential(stored(3600));
  cloud().force("/api/user/info", 502, "bad gateway", "text/plain");
  Service s(c);
  auto st = s.CheckLogin();
  ASSERT_TRUE(st) << "a valid login survives a server error: " << st.error().message();
  EXPECT_TRUE(st->offline);
}

// A refused password is a Result that holds a value with success false; only the fields inside
// tell the form what happened.
TEST_F(Auth, LoginAnswersFailuresAsValuesAndDemandsTheCaptchaAfterRepeatedFailures) {
  Service s(new_client());
  auto wrong = s.Login(kDemoPhone, "nope-nope", "", "");
  ASSERT_TRUE(wrong) << wrong.error().message();
  EXPECT_EQ(*json::marshal(*wrong),
            R"({"success":false,"error":{"msg":"手机号或密码错误","need_captcha":false,"fail_count":0}})");
  // With the attempt above, these bring the failures to three, after which the precheck asks for a
  // captcha. The same three appear as fail_count below.
  ASSERT_TRUE(s.Login(kDemoPhone, "nope-nope", "", ""));
  ASSERT_TRUE(s.Login(kDemoPhone, "nope-nope", "", ""));
  auto pre = s.LoginPrecheck(kDemoPhone);
  ASSERT_TRUE(pre);
  EXPECT_TRUE(pre->need_captcha);
  // Even the right password now needs the captcha.
  auto need = s.Login(kDemoPhone, kDemoPassword, "", "");
  ASSERT_TRUE(need);
  EXPECT_FALSE(need->success);
  ASSERT_TRUE(need->error);
  EXPECT_TRUE(need->error->need_captcha);
  EXPECT_EQ(need->error->fail_count, 3);
  EXPECT_FALSE(need->error->msg.empty());
}

// Login itself returns only the result; the client stores the token, so the test compares the two
// and looks for the file.
TEST_F(Auth, LoginSuccessHoldsTheCredential) {
  auto c = new_client();
  Service s(c);
  auto r = s.Login(kDemoPhone, kDemoPassword, "", "");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->success);
  ASSERT_TRUE(r->result);
  EXPECT_EQ(r->result->token, c->Credential()->Token);
  EXPECT_TRUE(std::filesystem::exists(credential_file()));
}

TEST_F(Auth, LoginOrRegistrationAnswerWithoutATokenIsNoLogin) {
  auto c = new_client();
  Service s(c);
  // Two ways of sending no token: no data at all, and an object whose fields are all null. Both
  // must end as errors, not as a login with an empty token.
  for (const char* data : {"null", R"({"token":null,"expires_in":null,"user_info":null,"expires_at":null})"}) {
    // The final argument limits the forced reply to one request, so each round needs its own.
    cloud().force("/api/login", 200, std::string(R"({"code":0,"msg":"","data":)") + data + "}", "application/json", 1);
    auto r = s.Login(kDemoPhone, kDemoPassword, "", "");
    ASSERT_FALSE(r) << data << ": " << *json::marshal(*r);
    EXPECT_EQ(r.error().message(), "服务器未返回登录凭证") << data;
    cloud().force("/api/register", 200, std::string(R"({"code":0,"msg":"","data":)") + data + "}", "application/json",
                  1);
    auto reg = s.Register("13800003333", "123456", "abc12345", "");
    ASSERT_FALSE(reg) << data;
    EXPECT_EQ(reg.error().message(), "服务器未返回登录凭证") << data;
  }
  EXPECT_FALSE(c->HasCredential());
  EXPECT_FALSE(std::filesystem::exists(credential_file()));
  auto st = s.CheckLogin();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->logged_in);
}

// A token no header can carry (blank, too long, with a line break) is no login: the answer
// says so, and nothing is held or stored.
TEST_F(Auth, LoginOrRegistrationWithATokenNoHeaderCanCarryIsAFailure) {
  auto c = new_client();
  Service s(c);
  // The second token would start a header line of its own if it were sent as it stands, and the
  // third is 16 << 10 = 16384 characters long.
  const std::string tokens[] = {"   ", "ab\r\nX-Evil: 1", std::string(16 << 10, 'a')};
  for (const auto& token : tokens) {
    // Built as a JSON value and not pasted into a string, so that the line break inside the token
    // is escaped and the answer stays valid JSON.
    const std::string answer =
        json::Value::object(
            {{"code", 0},
             {"msg", ""},
             {"data",
              json::Value::object(
                  {{"token", token}, {"expires_in", 7200}, {"user_info", json::Value::object()}, {"expires_at", 0}})}})
            .dump();
    cloud().force("/api/login", 200, answer, "application/json", 1);
    auto r = s.Login(kDemoPhone, kDemoPassword, "", "");
    ASSERT_FALSE(r) << token.size() << ": " << *json::marshal(*r);
    EXPECT_EQ(r.error().message(), "服务器返回的登录凭证无效（过长或含有非法字符），请稍后重试");
    cloud().force("/api/register", 200, answer, "application/json", 1);
    auto reg = s.Register("13800003333", "123456", "abc12345", "");
    ASSERT_FALSE(reg) << token.size();
    EXPECT_EQ(reg.error().message(), "服务器返回的登录凭证无效（过长或含有非法字符），请稍后重试");
  }
  // Checked after all the rounds: a single bad token that slipped through in any of them would
  // leave a credential behind.
  EXPECT_FALSE(c->HasCredential());
  EXPECT_FALSE(std::filesystem::exists(credential_file()));
  auto st = s.CheckLogin();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->logged_in);
}

// A login the server no longer takes (here: a proxy whose header limit it passes) keeps
// nobody from logging out or in again.
TEST_F(Auth, ALoginTheServerRefusesNeverBlocksLogoutOrTheNextLogin) {
  auto c = logged_in();
  Service s(c);
  // The reply is an HTML page with status 431, not the backend's usual JSON, yet Logout has to
  // succeed and clear the credential.
  cloud().force("/api/logout", 431, "<html><h1>431 Request Header Fields Too Large</h1></html>", "text/html", 1);
  ASSERT_TRUE(s.Logout());
  EXPECT_FALSE(c->HasCredential());
  EXPECT_FALSE(std::filesystem::exists(credential_file()));
  // Whatever login is held, a new login and a registration go out without it.
  c->SetCredential(stored(3600));
  // The stale credential was put back just before, so this login starts with a token the server
  // does not know.
  auto again = s.Login(kDemoPhone, kDemoPassword, "", "");
  ASSERT_TRUE(again && again->success);
  c->SetCredential(stored(3600));
  (void)s.Register("13800004444", "000000", "abc12345", "");
  // The last request to each path must lack an authorization header; find returns null when the
  // key is absent. The registration's own result is ignored above because only the request it sent
  // matters here.
  for (const char* path : {"/api/login", "/api/register"}) {
    auto sent = cloud().requests(path);
    ASSERT_FALSE(sent.empty()) << path;
    EXPECT_EQ(sent.back()["headers"].find("authorization"), nullptr) << path;
  }
}

// A refusal without a message names its code, in the answer the login form shows.
TEST_F(Auth, ALoginRefusalWithoutAMessageNamesItsCode) {
  Service s(new_client());
  cloud().force("/api/login", 200, R"({"code":40001})", "application/json", 1);
  auto r = s.Login(kDemoPhone, kDemoPassword, "", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(
      *json::marshal(*r),
      R"({"success":false,"error":{"msg":"服务器返回错误（错误码 40001）","need_captcha":false,"fail_count":0}})");
  // The refusal again has no message, but its data demands a captcha. The text built from the code
  // and the failure count of 4 must both survive in the answer.
  cloud().force("/api/login", 200, R"({"code":40002,"data":{"need_captcha":true,"fail_count":4}})", "application/json",
                1);
  auto need = s.Login(kDemoPhone, kDemoPassword, "", "");
  ASSERT_TRUE(need) << need.error().message();
  EXPECT_EQ(*json::marshal(*need),
            R"({"success":false,"error":{"msg":"服务器返回错误（错误码 40002）","need_captcha":true,"fail_count":4}})");
}

// The forced failure arrives with HTTP status 200 and code 5000, so the code in the body decides,
// not the status. It applies once; the second Logout reaches the real handler and clears the
// login.
TEST_F(Auth, LogoutKeepsTheLoginWhenTheServerFailsAndClearsItOtherwise) {
  auto c = logged_in();
  Service s(c);
  cloud().force("/api/logout", 200, R"({"code":5000,"msg":"服务繁忙","data":null})", "application/json", 1);
  auto bad = s.Logout();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "服务繁忙");
  EXPECT_TRUE(c->CredentialValid());
  ASSERT_TRUE(s.Logout());
  EXPECT_FALSE(c->HasCredential());
  // Already logged out on the server: the credential goes too.
  auto again = logged_in();
  // A second service on a fresh login, because the first client's credential is already gone.
  Service s2(again);
  cloud().force("/api/logout", 401, "", "text/plain", 1);
  EXPECT_TRUE(s2.Logout());
  EXPECT_FALSE(again->HasCredential());
}

// Both directions are checked: a wrong old password leaves the login valid, and a successful
// change removes it although the token had not expired.
TEST_F(Auth, ChangingThePasswordEndsTheLogin) {
  auto c = logged_in();
  Service s(c);
  auto wrong = s.ChangePassword("not-it", "abc12345");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(c->CredentialValid());
  ASSERT_TRUE(s.ChangePassword(kDemoPassword, "abc12345"));
  EXPECT_FALSE(c->HasCredential());
  // Proves that the new password took effect, and gives the client the login it needs for the
  // change on the last line, which puts the demo password back.
  auto back = s.Login(kDemoPhone, "abc12345", "", "");
  ASSERT_TRUE(back && back->success);
  ASSERT_TRUE(s.ChangePassword("abc12345", kDemoPassword));
}

// The steps depend on each other: the captcha key and the solved position give a pass token, the
// key and the token allow the SMS, and the code from the SMS allows the registration.
TEST_F(Auth, RegistrationGoesThroughTheCaptchaAndTheSmsCode) {
  auto c = new_client();
  Service s(c);
  auto cap = s.GetCaptcha();
  ASSERT_TRUE(cap) << cap.error().message();
  // The captcha answer gives the tile's height but not its horizontal position, which the test
  // takes from the admin interface.
  auto where = cloud().admin("GET", "/admin/captcha?key=" + cap->captcha_key);
  auto pass = s.CheckCaptcha(cap->captcha_key, where.find("x")->as_int().value_or(0), cap->tile_y);
  ASSERT_TRUE(pass) << pass.error().message();
  const std::string phone = "13800001111";
  ASSERT_TRUE(s.SendRegisterCode(phone, cap->captcha_key, *pass));
  auto sms = cloud().admin("GET", "/admin/sms?phone=" + phone);
  std::string code = sms.get_string("code");
  ASSERT_EQ(code.size(), 6u);
  auto reg = s.Register(phone, code, "abc12345", "");
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_EQ(reg->user_info.phone, phone);
  // Registration also logs the new user in, so no separate Login call is needed.
  EXPECT_TRUE(c->CredentialValid());
}

}  // namespace
}  // namespace corvanta::services::auth
