/*
 * Turns each account operation into one HTTP exchange: a private request record becomes the JSON
 * body, post or get sends it, and decode reads the answer's data into a result record. Calls on an
 * existing login go through postAuth or getAuth, which refuse before sending when the held
 * credential is not valid. Login and Register end in applyLogin, which stores the new credential,
 * while the profile calls refresh the user kept in it through SaveUserInfo. Failures come back as
 * error results, and only Login reshapes one, into CaptchaRequiredError.
 */
#include "internal/apiclient/client.h"

namespace corvanta::apiclient {

namespace {

struct captchaCheckRequest {
  std::string captcha_key;
  int64_t x = 0;
  int64_t y = 0;
};
// The pointer argument is unnamed: it only selects the overload for the record's type. CV_F lists
// members under their own names, so renaming a member changes the JSON key.
inline auto json_fields(const captchaCheckRequest*) {
  using T = captchaCheckRequest;
  return json::fields(CV_F(T, captcha_key), CV_F(T, x), CV_F(T, y));
}

struct captchaCheckResult {
  std::string pass_token;
};
inline auto json_fields(const captchaCheckResult*) { return json::fields(CV_F(captchaCheckResult, pass_token)); }

struct sendCodeRequest {
  std::string phone, scene, captcha_key, pass_token;
};
inline auto json_fields(const sendCodeRequest*) {
  using T = sendCodeRequest;
  return json::fields(CV_F(T, phone), CV_F(T, scene), CV_F(T, captcha_key), CV_F(T, pass_token));
}

struct loginRequest {
  std::string phone, password, pass_token, captcha_key;
};
inline auto json_fields(const loginRequest*) {
  using T = loginRequest;
  return json::fields(CV_F(T, phone), CV_F(T, password), CV_F(T, pass_token), CV_F(T, captcha_key));
}

struct registerRequest {
  std::string phone, code, password, invite_code;
};
inline auto json_fields(const registerRequest*) {
  using T = registerRequest;
  return json::fields(CV_F(T, phone), CV_F(T, code), CV_F(T, password), CV_F(T, invite_code));
}

struct resetPasswordRequest {
  std::string phone, code, password;
};
inline auto json_fields(const resetPasswordRequest*) {
  using T = resetPasswordRequest;
  return json::fields(CV_F(T, phone), CV_F(T, code), CV_F(T, password));
}

struct changePasswordRequest {
  std::string old_password, new_password;
};
inline auto json_fields(const changePasswordRequest*) {
  return json::fields(CV_F(changePasswordRequest, old_password), CV_F(changePasswordRequest, new_password));
}

struct profileRequest {
  std::string nickname, avatar;
};
inline auto json_fields(const profileRequest*) {
  return json::fields(CV_F(profileRequest, nickname), CV_F(profileRequest, avatar));
}

// A login refused with a captcha state that asks for the captcha becomes CaptchaRequiredError.
Error wrapCaptchaRequired(const Error& err) {
  // An error that carries no APIError, such as a network failure, has no server data to look into
  // and passes through unchanged.
  const APIError* api = err.as<APIError>();
  if (!api || api->Data.empty()) return err;
  CaptchaState st;
  // Data of another shape, or a state that asks for no captcha, leaves the original error as it
  // was.
  if (!json::unmarshal(api->Data, st) || !st.need_captcha) return err;
  // Data of {"need_captcha":true,"fail_count":3} gives a payload with FailCount 3; the message
  // stays the one the server's error had.
  return Error::with_payload(err.message(), CaptchaRequiredError{err.message(), st.fail_count});
}

// The profile of the profile calls: an answer without one (no data, or null) is a failure,
// so that nobody takes an empty profile for the user's.
Result<UserProfile> decodeProfile(Data& data) {
  if (data.empty() || data.value.is_null()) return fail(Error("服务器未返回用户信息"));
  return decode<UserProfile>(data);
}

}  // namespace

Result<CaptchaData> Client::GetCaptcha() {
  auto data = get("/api/captcha/data", nullptr);
  if (!data) return fail(data.error());
  return decode<CaptchaData>(*data);
}

// The returned pass_token is what SendCode and Login take, together with the same captcha_key.
Result<std::string> Client::CheckCaptcha(const std::string& captcha_key, int64_t x, int64_t y) {
  auto data = post("/api/captcha/check", Body::of(captchaCheckRequest{captcha_key, x, y}));
  if (!data) return fail(data.error());
  auto r = decode<captchaCheckResult>(*data);
  if (!r) return fail(r.error());
  return r->pass_token;
}

Result<void> Client::SendCode(const std::string& phone, const std::string& scene, const std::string& captcha_key,
                              const std::string& pass_token) {
  // Success only means the server answered with code 0; any data in the answer is dropped.
  auto data = post("/api/send-code", Body::of(sendCodeRequest{phone, scene, captcha_key, pass_token}));
  if (!data) return fail(data.error());
  return {};
}

Result<CaptchaState> Client::LoginPrecheck(const std::string& phone) {
  // A query parameter holds a list of values, hence the inner braces; withQuery escapes the phone
  // when it builds the URL.
  Query q{{"phone", {phone}}};
  auto data = get("/api/login/precheck", &q);
  if (!data) return fail(data.error());
  return decode<CaptchaState>(*data);
}

// Login and Register are sent without the held bearer token, and exchangeCtx adds the channel
// credential to their body when there is one.
Result<LoginResult> Client::Login(const std::string& phone, const std::string& password, const std::string& pass_token,
                                  const std::string& captcha_key) {
  auto data = post("/api/login", Body::of(loginRequest{phone, password, pass_token, captcha_key}));
  if (!data) return fail(wrapCaptchaRequired(data.error()));
  auto r = decode<LoginResult>(*data);
  if (!r) return fail(r.error());
  // This can still fail after the server accepted the login: applyLogin refuses an empty token or
  // one that cannot travel in a header. Otherwise the credential is stored before the result
  // returns.
  return applyLogin(std::move(*r));
}

Result<LoginResult> Client::Register(const std::string& phone, const std::string& code, const std::string& password,
                                     const std::string& invite_code) {
  auto data = post("/api/register", Body::of(registerRequest{phone, code, password, invite_code}));
  if (!data) return fail(data.error());
  auto r = decode<LoginResult>(*data);
  if (!r) return fail(r.error());
  // Registering also logs the user in, by the same path as Login.
  return applyLogin(std::move(*r));
}

Result<void> Client::ResetPassword(const std::string& phone, const std::string& code, const std::string& password) {
  auto data = post("/api/reset-password", Body::of(resetPasswordRequest{phone, code, password}));
  if (!data) return fail(data.error());
  return {};
}

// Success leaves the stored credential in place; dropping it takes a separate ClearCredential.
// Without a valid credential no request is sent, and the call fails with ErrUnauthorized.
Result<void> Client::Logout() {
  auto data = postAuth("/api/logout", Body());
  if (!data) return fail(data.error());
  return {};
}

Result<void> Client::ChangePassword(const std::string& old_password, const std::string& new_password) {
  auto data = postAuth("/api/user/change-password", Body::of(changePasswordRequest{old_password, new_password}));
  if (!data) return fail(data.error());
  return {};
}

Result<UserProfile> Client::UpdateProfile(const std::string& nickname, const std::string& avatar) {
  auto data = postAuth("/api/user/profile", Body::of(profileRequest{nickname, avatar}));
  if (!data) return fail(data.error());
  auto p = decodeProfile(*data);
  if (!p) return p;
  // Writes to the store only when the user's fields differ from those held; a profile with user_id
  // 0 is not stored but is still returned.
  SaveUserInfo(*p);
  return p;
}

Result<UserProfile> Client::GetUserInfo() {
  auto data = getAuth("/api/user/info", nullptr);
  if (!data) return fail(data.error());
  auto p = decodeProfile(*data);
  if (!p) return p;
  // Keeps the stored user in step with the server; balance and available are not part of what is
  // stored.
  SaveUserInfo(*p);
  return p;
}

}  // namespace corvanta::apiclient
