// Records of the account endpoints: slider captcha, codes, login, registration, profile.
#pragma once

#include <cstdint>
#include <string>

#include "internal/apiclient/fields.h"

namespace corvanta::apiclient {

struct CaptchaData {
  std::string captcha_key;
  std::string image_base64;
  std::string tile_base64;
  int64_t tile_width = 0;
  int64_t tile_height = 0;
  int64_t tile_x = 0;
  int64_t tile_y = 0;
};
inline auto json_fields(const CaptchaData*) {
  using T = CaptchaData;
  return json::fields(CV_F(T, captcha_key), CV_F(T, image_base64), CV_F(T, tile_base64), CV_F(T, tile_width),
                      CV_F(T, tile_height), CV_F(T, tile_x), CV_F(T, tile_y));
}

// Read from two places: the answer of LoginPrecheck and the data of a refused login. The defaults
// mean that no captcha is asked for.
struct CaptchaState {
  bool need_captcha = false;
  int64_t fail_count = 0;
};
inline auto json_fields(const CaptchaState*) {
  return json::fields(CV_F(CaptchaState, need_captcha), CV_F(CaptchaState, fail_count));
}

// A user_id of 0 counts as no user when the profile is to be saved. balance and available reach
// the caller only, since the stored credential has no place for them.
struct UserProfile {
  int64_t user_id = 0;
  int64_t account_id = 0;
  std::string phone;
  std::string nickname;
  std::string avatar;
  std::string role;
  double balance = 0;
  double available = 0;
};
inline auto json_fields(const UserProfile*) {
  using T = UserProfile;
  return json::fields(CV_F(T, user_id), CV_F(T, account_id), CV_F(T, phone), CV_F(T, nickname), CV_F(T, avatar),
                      CV_F(T, role), CV_F(T, balance), CV_F(T, available));
}

struct LoginResult {
  std::string token;
  int64_t expires_in = 0;
  UserProfile user_info;
  // Unix seconds. When expires_in is positive, applyLogin replaces this with the local time plus
  // expires_in: at 1000 with 3600 it becomes 4600. Otherwise the server's own value stands.
  int64_t expires_at = 0;
};
inline auto json_fields(const LoginResult*) {
  using T = LoginResult;
  return json::fields(CV_F(T, token), CV_F(T, expires_in), CV_F(T, user_info), CV_F(T, expires_at));
}

// A login refused until the slider captcha is solved (an error payload; its text is Msg).
struct CaptchaRequiredError {
  std::string Msg;
  // Copied from the fail_count of the CaptchaState that came with the refusal.
  int64_t FailCount = 0;
};

}  // namespace corvanta::apiclient
