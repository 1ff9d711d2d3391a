// The bound login service: the login state for the UI (with an offline fallback on the
// stored credential when the server does not answer), the captcha and SMS-code steps of
// registration and password reset, login with the captcha demand, logout and the profile.
// It holds no state of its own: the credential is the backend client's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "internal/apiclient/client.h"
#include "platform/shell/binding.h"

namespace corvanta::services::auth {

struct AuthStatus {
  bool logged_in = false;
  std::optional<apiclient::UserProfile> user_info;  // left out when none
  int64_t expires_at = 0;                           // Unix seconds; 0 = no expiry
  bool offline = false;  // taken from the stored credential because the server did not answer
};
inline auto json_fields(const AuthStatus*) {
  return json::fields(json::field(&AuthStatus::logged_in, "logged_in"),
                      json::field(&AuthStatus::user_info, "user_info").omitempty(),
                      json::field(&AuthStatus::expires_at, "expires_at"), json::field(&AuthStatus::offline, "offline"));
}

struct LoginError {
  std::string msg;
  bool need_captcha = false;
  int64_t fail_count = 0;
};
inline auto json_fields(const LoginError*) {
  return json::fields(json::field(&LoginError::msg, "msg"), json::field(&LoginError::need_captcha, "need_captcha"),
                      json::field(&LoginError::fail_count, "fail_count"));
}

struct LoginResponse {
  bool success = false;
  std::optional<apiclient::LoginResult> result;
  std::optional<LoginError> error;
};
inline auto json_fields(const LoginResponse*) {
  return json::fields(json::field(&LoginResponse::success, "success"),
                      json::field(&LoginResponse::result, "result").omitempty(),
                      json::field(&LoginResponse::error, "error").omitempty());
}

// Every method blocks on the backend and may run on any thread, concurrently.
class Service {
 public:
  explicit Service(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  Result<AuthStatus> CheckLogin();
  Result<apiclient::UserProfile> RefreshUserInfo();
  Result<apiclient::UserProfile> UpdateProfile(const std::string& nickname, const std::string& avatar);
  Result<apiclient::CaptchaData> GetCaptcha();
  Result<std::string> CheckCaptcha(const std::string& captcha_key, int64_t x, int64_t y);
  Result<void> SendRegisterCode(const std::string& phone, const std::string& captcha_key,
                                const std::string& pass_token);
  Result<void> SendResetCode(const std::string& phone, const std::string& captcha_key, const std::string& pass_token);
  Result<apiclient::CaptchaState> LoginPrecheck(const std::string& phone);
  Result<LoginResponse> Login(const std::string& phone, const std::string& password, const std::string& pass_token,
                              const std::string& captcha_key);
  Result<apiclient::LoginResult> Register(const std::string& phone, const std::string& code,
                                          const std::string& password, const std::string& invite_code);
  Result<void> ResetPassword(const std::string& phone, const std::string& code, const std::string& password);
  Result<void> Logout();
  Result<void> ChangePassword(const std::string& old_password, const std::string& new_password);

 private:
  Result<std::shared_ptr<apiclient::Client>> client() const;

  std::shared_ptr<apiclient::Client> client_;
};

shell::BoundService bind(std::shared_ptr<Service> svc);

}  // namespace corvanta::services::auth
