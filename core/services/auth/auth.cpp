/*
 * Turns the UI's account calls into backend client calls and decides what their outcomes mean for
 * the login held in that client. Each method first obtains the client through client(), which
 * turns a null pointer into an ordinary error. CheckLogin combines the server's answer with the
 * stored credential, and Login turns refusals into values the form can show. Logout and
 * ChangePassword drop the credential only after the server's answer allows it.
 */
#include "core/services/auth/auth.h"

namespace corvanta::services::auth {

namespace {

// Copies identity fields only. Balance and available amount are not in the stored user, so they
// keep their defaults until a caller fills them in.
apiclient::UserProfile profileOf(const credential::UserInfo& u) {
  apiclient::UserProfile p;
  p.user_id = u.UserID;
  p.account_id = u.AccountID;
  p.phone = u.Phone;
  p.nickname = u.Nickname;
  p.avatar = u.Avatar;
  p.role = u.Role;
  return p;
}

}  // namespace

// Returns a shared pointer, so the caller's copy keeps the client alive for the whole blocking
// call.
Result<std::shared_ptr<apiclient::Client>> Service::client() const {
  if (!client_) return fail(Error("后端客户端未初始化"));
  return client_;
}

// The order matters: local expiry is tested first and costs no request, then the server is asked,
// and the stored login is used only if the server gave neither a profile nor a rejection. Being
// logged out is a successful answer with default fields, not an error.
Result<AuthStatus> Service::CheckLogin() {
  auto c = client();
  if (!c) return fail(c.error());
  auto& cl = **c;
  if (!cl.CredentialValid()) {
    // An expired login is of no further use: forget it (this also closes the websocket).
    if (cl.HasCredential()) cl.ClearCredential();
    return AuthStatus{};
  }
  // The stored user as it was before the answer updates it.
  auto held = cl.Credential();
  auto info = cl.GetUserInfo();
  if (info) {
    AuthStatus st;
    st.logged_in = true;
    st.user_info = *info;
    if (held) {
      st.expires_at = held->ExpiresAt;
      // A zero id means the answer lacks the identity. The snapshot supplies it and the answer
      // supplies the amounts: stored user 7 with an answered balance of 88.5 gives user 7 with
      // 88.5.
      if (info->user_id == 0) {
        auto p = profileOf(held->User);
        p.balance = info->balance;
        p.available = info->available;
        st.user_info = p;
      }
    }
    return st;
  }
  // The server refused the token, so falling back to the stored login would show a user who is no
  // longer logged in.
  if (is(info.error(), apiclient::ErrUnauthorized())) return AuthStatus{};
  // The server did not answer: a remembered, unexpired login stays usable offline.
  auto now = cl.Credential();
  // The credential is read again because the request blocks: meanwhile it may have expired, or
  // another thread may have logged out.
  if (now && !now->Token.empty() && !now->Expired()) {
    AuthStatus st;
    st.logged_in = true;
    st.user_info = profileOf(now->User);
    st.expires_at = now->ExpiresAt;
    st.offline = true;
    return st;
  }
  return fail(info.error());
}

Result<apiclient::UserProfile> Service::RefreshUserInfo() {
  auto c = client();
  if (!c) return fail(c.error());
  return (*c)->GetUserInfo();
}

Result<apiclient::UserProfile> Service::UpdateProfile(const std::string& nickname, const std::string& avatar) {
  auto c = client();
  if (!c) return fail(c.error());
  return (*c)->UpdateProfile(nickname, avatar);
}

Result<apiclient::CaptchaData> Service::GetCaptcha() {
  auto c = client();
  if (!c) return fail(c.error());
  return (*c)->GetCaptcha();
}

Result<std::string> Service::CheckCaptcha(const std::string& captcha_key, int64_t x, int64_t y) {
  auto c = client();
  if (!c) return fail(c.error());
  return (*c)->CheckCaptcha(captcha_key, x, y);
}

// Differs from SendResetCode only in the purpose string, which tells the backend what the code is
// for. The pass token is the one CheckCaptcha returned for the same captcha key.
Result<void> Service::SendRegisterCode(const std::string& phone, const std::string& captcha_key,
                                       const std::string& pass_token) {
  auto c = client();
  if (!c) return fail(c.error());
  return (*c)->SendCode(phone, "register", captcha_key, pass_token);
}

Result<void> Service::SendResetCode(const std::string& phone, const std::string& captcha_key,
                                    const std::string& pass_token) {
  auto c = client();
  if (!c) return fail(c.error());
  return (*c)->SendCode(phone, "reset", captcha_key, pass_token);
}

Result<apiclient::CaptchaState> Service::LoginPrecheck(const std::string& phone) {
  auto c = client();
  if (!c) return fail(c.error());
  return (*c)->LoginPrecheck(phone);
}

// Three outcomes: a login result, a refusal carried as a value with success false, or an error for
// anything else, such as a failed connection. Callers must therefore check success even when the
// Result holds a value.
Result<LoginResponse> Service::Login(const std::string& phone, const std::string& password,
                                     const std::string& pass_token, const std::string& captcha_key) {
  auto c = client();
  if (!c) return fail(c.error());
  auto r = (*c)->Login(phone, password, pass_token, captcha_key);
  if (r) return LoginResponse{true, *r, std::nullopt};
  // Tested before the general server error so that the captcha demand and its failure count reach
  // the form.
  if (const auto* need = r.error().as<apiclient::CaptchaRequiredError>())
    return LoginResponse{false, std::nullopt, LoginError{need->Msg, true, need->FailCount}};
  // The error's text: the server's message, or the code when it sent none.
  if (r.error().as<apiclient::APIError>())
    return LoginResponse{false, std::nullopt, LoginError{r.error().message(), false, 0}};
  return fail(r.error());
}

// Unlike Login, a refusal comes back here as an error and is not wrapped in a response value.
Result<apiclient::LoginResult> Service::Register(const std::string& phone, const std::string& code,
                                                 const std::string& password, const std::string& invite_code) {
  auto c = client();
  if (!c) return fail(c.error());
  return (*c)->Register(phone, code, password, invite_code);
}

Result<void> Service::ResetPassword(const std::string& phone, const std::string& code, const std::string& password) {
  auto c = client();
  if (!c) return fail(c.error());
  return (*c)->ResetPassword(phone, code, password);
}

Result<void> Service::Logout() {
  auto c = client();
  if (!c) return fail(c.error());
  auto r = (*c)->Logout();
  // A server error keeps the login; a login the server already rejected is gone anyway.
  if (!r && !is(r.error(), apiclient::ErrUnauthorized())) return r;
  (*c)->ClearCredential();
  return {};
}

// A refused change returns early and keeps the credential, so a mistyped old password does not log
// the user out.
Result<void> Service::ChangePassword(const std::string& old_password, const std::string& new_password) {
  auto c = client();
  if (!c) return fail(c.error());
  if (auto r = (*c)->ChangePassword(old_password, new_password); !r) return r;
  // The old login ends with the old password.
  (*c)->ClearCredential();
  return {};
}

// The strings are the names the methods are bound under, separate from the C++ names. The private
// client() helper is not bound.
shell::BoundService bind(std::shared_ptr<Service> svc) {
  return shell::ServiceBinder<Service>(std::move(svc), shell::service_package("auth"), "Service")
      .method("CheckLogin", &Service::CheckLogin)
      .method("RefreshUserInfo", &Service::RefreshUserInfo)
      .method("UpdateProfile", &Service::UpdateProfile)
      .method("GetCaptcha", &Service::GetCaptcha)
      .method("CheckCaptcha", &Service::CheckCaptcha)
      .method("SendRegisterCode", &Service::SendRegisterCode)
      .method("SendResetCode", &Service::SendResetCode)
      .method("LoginPrecheck", &Service::LoginPrecheck)
      .method("Login", &Service::Login)
      .method("Register", &Service::Register)
      .method("ResetPassword", &Service::ResetPassword)
      .method("Logout", &Service::Logout)
      .method("ChangePassword", &Service::ChangePassword)
      .build();
}

}  // namespace corvanta::services::auth
