// Account endpoints: the slider captcha (pictures drawn here), verification codes, login with
// a captcha after repeated failures, registration, password reset and change, logout and the
// profile. Accounts: the demo account of the settings, and the ones registered here.
#include <cmath>

#include "devcloud/api/common.h"
#include "devcloud/api/families.h"
#include "devcloud/hub.h"
#include "devcloud/png.h"

namespace corvanta::devcloud {

namespace {

using namespace api;

constexpr int kBgW = 300, kBgH = 150, kTile = 50;
// Allowed distance in pixels to either side: for a hole at x 120, answers from 114 to 126 pass.
constexpr int kCaptchaTolerance = 6;
constexpr int kFailsBeforeCaptcha = 3;
// Verification codes are fixed in the stand-in backend, so tests and people can use them.
constexpr const char* kVerificationCode = "123456";

// The background: soft waves and rings from the captcha's seed, with the tile's hole darkened.
std::vector<uint8_t> draw_background(uint64_t seed) {
  std::vector<uint8_t> px(kBgW * kBgH);
  // The remainders keep the picture within fixed bounds for every seed: fx runs from 0.02 to 0.05,
  // fy from 0.03 to 0.054, and the centre of the rings lies between 40 and 259 across and 20 and
  // 129 down.
  double fx = 0.02 + (seed % 7) * 0.005, fy = 0.03 + (seed % 5) * 0.006;
  double cx = 40 + seed % 220, cy = 20 + (seed / 7) % 110;
  for (int y = 0; y < kBgH; ++y)
    for (int x = 0; x < kBgW; ++x) {
      // The two waves add at most 60 and 40 to the middle grey of 128, so values stay between 28
      // and 228. The clamp matters only if these amplitudes are raised.
      double v =
          128 + 60 * std::sin(x * fx + y * 0.01) * std::cos(y * fy) + 40 * std::sin(std::hypot(x - cx, y - cy) * 0.15);
      px[y * kBgW + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  return px;
}

std::string base64_png(int w, int h, const std::vector<uint8_t>& px) {
  return base64_encode(encode_png_gray(w, h, px));
}

// The user profile record as the client reads it.
json::Value profile(State& s, int64_t uid) { return s.user_profile(uid); }

// The demo phone is answered from the settings and needs no "account:" record; other phones are
// known only once registration has saved one.
std::optional<int64_t> user_for_phone(State& s, const std::string& phone) {
  if (phone == s.settings().demo_phone) return s.demo_user_id();
  if (auto a = load(s, "account:" + phone)) return int_of(*a, "user_id");
  return std::nullopt;
}

// The demo account's password follows the settings until it is changed here.
std::string password_of(State& s, int64_t uid) {
  if (auto p = s.get("password:" + std::to_string(uid))) return *p;
  if (uid == s.demo_user_id()) return s.settings().demo_password;
  return {};
}

// Checks a verification code and uses it up. The key includes the scene, so a code sent for
// "register" does not work for "reset". Only a match erases the entry; after a mismatch the code
// can still be used until it expires.
bool take_code(State& s, const std::string& scene, const std::string& phone, const std::string& code) {
  std::string key = "smscode:" + scene + ":" + phone;
  auto stored = load(s, key);
  if (!stored || str_of(*stored, "code") != code || int_of(*stored, "expires_at") < now_seconds()) return false;
  s.erase(key);
  return true;
}

// A pass token is good for one use: it is erased before its expiry is looked at, so an expired one
// is removed as well.
bool take_pass_token(State& s, const std::string& token) {
  if (token.empty()) return false;
  auto stored = load(s, "passtoken:" + token);
  if (!stored) return false;
  s.erase("passtoken:" + token);
  return int_of(*stored, "expires_at") >= now_seconds();
}

int64_t fail_count(State& s, const std::string& phone) {
  auto v = load(s, "loginfail:" + phone);
  return v ? int_of(*v, "count") : 0;
}

hs::Response login_answer(State& s, int64_t uid) {
  State::Token t = s.issue_token(uid);
  return reply_ok(json::Value::object({
      {"token", t.token},
      {"expires_in", s.settings().token_ttl_seconds},
      {"user_info", profile(s, uid)},
      {"expires_at", t.expires_at},
  }));
}

}  // namespace

void register_accounts(Router& r, State& s) {
  r.get("/api/captcha/data", [&s](hs::Request&) {
    std::string key = random_hex(16);
    // The first 12 hex digits give a 48-bit seed, which fits the 64-bit type. The picture and the
    // place of the hole both follow from it.
    uint64_t seed = std::stoull(key.substr(0, 12), nullptr, 16);
    // The remainder runs from 0 to 160, so tx lies between 90 and 250 and the tile's right edge
    // reaches at most 300, the picture's width. Starting at 90 keeps the hole clear of the tile,
    // which is shown at x 0 and is 50 wide.
    int tx = 90 + static_cast<int>(seed % (kBgW - kTile - 90 + 1));  // where the tile belongs, all inside
    // Gives 10 to 99, so the lowest tile ends at 149 of 150 rows. The literal 90 must be adjusted
    // if the picture height or the tile size changes.
    int ty = 10 + static_cast<int>((seed >> 12) % 90);
    auto bg = draw_background(seed);
    std::vector<uint8_t> tile(kTile * kTile);
    for (int y = 0; y < kTile; ++y)
      for (int x = 0; x < kTile; ++x) {
        bool border = x < 2 || y < 2 || x >= kTile - 2 || y >= kTile - 2;
        // Read before the background pixel is overwritten below, because the tile needs the
        // original grey and the hole a third of it: 150 stays 150 in the tile and becomes 50 in
        // the hole. A two-pixel border is drawn light in both.
        uint8_t v = bg[(ty + y) * kBgW + tx + x];
        tile[y * kTile + x] = border ? 255 : v;
        bg[(ty + y) * kBgW + tx + x] = static_cast<uint8_t>(border ? 240 : v / 3);
      }
    // The x of the hole is kept here and left out of the reply, which gives only the tile's height
    // and a starting x of 0; /api/captcha/check compares against this record for 300 seconds.
    save(s, "captcha:" + key, json::Value::object({{"x", tx}, {"y", ty}, {"expires_at", now_seconds() + 300}}));
    return reply_ok(json::Value::object({
        {"captcha_key", key},
        {"image_base64", base64_png(kBgW, kBgH, bg)},
        {"tile_base64", base64_png(kTile, kTile, tile)},
        {"tile_width", kTile},
        {"tile_height", kTile},
        {"tile_x", 0},
        {"tile_y", ty},
    }));
  });

  r.post("/api/captcha/check", [&s](hs::Request& req) {
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    std::string key = "captcha:" + str_of(b, "captcha_key");
    auto c = load(s, key);
    // Erased before any check, so a wrong answer also uses up the picture and the page has to
    // fetch a new one.
    s.erase(key);  // one attempt per picture
    if (!c || int_of(*c, "expires_at") < now_seconds()) return reply_error(1001, "验证码已过期，请刷新");
    if (std::abs(int_of(b, "x") - int_of(*c, "x")) > kCaptchaTolerance) return reply_error(1001, "验证失败，请重试");
    std::string token = random_hex(16);
    save(s, "passtoken:" + token, json::Value::object({{"expires_at", now_seconds() + 300}}));
    return reply_ok(json::Value::object({{"pass_token", token}}));
  });

  r.post("/api/send-code", [&s](hs::Request& req) {
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    std::string phone = str_of(b, "phone"), scene = str_of(b, "scene");
    if (phone.size() != 11) return reply_error(1001, "请输入正确的手机号");
    if (scene != "register" && scene != "reset") return reply_error(1001, "不支持的验证码场景");
    // Comes after the checks of phone and scene, so a malformed request does not cost the pass
    // token. The two checks below come after it, so a phone refused there needs a new token.
    if (!take_pass_token(s, str_of(b, "pass_token"))) return reply_error(1001, "请先完成安全验证");
    bool known = user_for_phone(s, phone).has_value();
    if (scene == "register" && known) return reply_error(1001, "该手机号已注册");
    if (scene == "reset" && !known) return reply_error(1001, "该手机号未注册");
    save(s, "smscode:" + scene + ":" + phone,
         json::Value::object({{"code", kVerificationCode}, {"expires_at", now_seconds() + 600}}));
    // A separate copy for /admin/sms: it stays readable after take_code has erased the code
    // itself.
    save(s, "smslog:" + phone, json::Value::object({{"phone", phone}, {"scene", scene}, {"code", kVerificationCode}}));
    return reply_ok();
  });

  r.get("/api/login/precheck", [&s](hs::Request& req) {
    int64_t fails = fail_count(s, req.query("phone"));
    return reply_ok(json::Value::object({{"need_captcha", fails >= kFailsBeforeCaptcha}, {"fail_count", fails}}));
  });

  r.post("/api/login", [&s](hs::Request& req) {
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    std::string phone = str_of(b, "phone");
    int64_t fails = fail_count(s, phone);
    // With fewer than three failures the pass token is not looked at, and so not used up. A
    // refusal here leaves the count as it is, since no password was tried.
    if (fails >= kFailsBeforeCaptcha && !take_pass_token(s, str_of(b, "pass_token"))) {
      json::Value st = json::Value::object({{"need_captcha", true}, {"fail_count", fails}});
      return reply_error(1002, "请先完成安全验证", &st);
    }
    auto uid = user_for_phone(s, phone);
    if (!uid || str_of(b, "password") != password_of(s, *uid)) {
      // The third failure stores 3 and already answers need_captcha true, so the page can show the
      // captcha before the fourth attempt, which requires it. Unknown phones are counted in the
      // same way.
      ++fails;
      save(s, "loginfail:" + phone, json::Value::object({{"count", fails}}));
      json::Value st = json::Value::object({{"need_captcha", fails >= kFailsBeforeCaptcha}, {"fail_count", fails}});
      return reply_error(1001, "手机号或密码错误", &st);
    }
    // A successful login clears the count, so the next mistake starts again from one.
    s.erase("loginfail:" + phone);
    return login_answer(s, *uid);
  });

  r.post("/api/register", [&s](hs::Request& req) {
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    std::string phone = str_of(b, "phone"), password = str_of(b, "password");
    if (phone.size() != 11) return reply_error(1001, "请输入正确的手机号");
    if (user_for_phone(s, phone)) return reply_error(1001, "该手机号已注册");
    if (password.size() < 6) return reply_error(1001, "密码至少 6 位");
    // Checked last because a match uses up the code: a password that is too short is refused
    // earlier and the same code can be sent again.
    if (!take_code(s, "register", phone, str_of(b, "code"))) return reply_error(1001, "验证码错误或已过期");
    int64_t uid = s.next_id("user", 2);
    // Three records make up an account: phone to user id, user id to password, and the profile.
    // user_for_phone and password_of read the first two by these exact keys.
    save(s, "account:" + phone, json::Value::object({{"user_id", uid}}));
    s.put("password:" + std::to_string(uid), password);
    save(s, "user:" + std::to_string(uid),
         json::Value::object({{"user_id", uid},
                              {"account_id", 1000 + uid},
                              {"phone", phone},
                              {"nickname", "用户" + phone.substr(phone.size() - 4)},
                              {"avatar", ""},
                              {"role", "user"},
                              {"balance", 0.0},
                              {"available", 0.0}}));
    return login_answer(s, uid);
  });

  r.post("/api/reset-password", [&s](hs::Request& req) {
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    std::string phone = str_of(b, "phone"), password = str_of(b, "password");
    auto uid = user_for_phone(s, phone);
    if (!uid) return reply_error(1001, "该手机号未注册");
    if (password.size() < 6) return reply_error(1001, "密码至少 6 位");
    if (!take_code(s, "reset", phone, str_of(b, "code"))) return reply_error(1001, "验证码错误或已过期");
    s.put("password:" + std::to_string(*uid), password);
    // Lifts the captcha demand that earlier failed logins may have caused, so the new password can
    // be used directly.
    s.erase("loginfail:" + phone);
    return reply_ok();
  });

  r.post("/api/logout", [&s](hs::Request& req) {
    if (!s.authenticate(req)) return reply_unauthorized();
    // Kept in a local because it is needed twice: for revoking the login and for closing the
    // websocket connections opened with it.
    std::string token = State::bearer(req);
    s.revoke_token(token);
    s.hub().close_token(token);
    return reply_ok();
  });

  r.post("/api/user/change-password", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    // The old password is required even with a valid login. password_of makes this work for the
    // demo account too, whose first password comes from the settings.
    if (str_of(b, "old_password") != password_of(s, *uid)) return reply_error(1001, "原密码错误");
    std::string next = str_of(b, "new_password");
    if (next.size() < 6) return reply_error(1001, "密码至少 6 位");
    s.put("password:" + std::to_string(*uid), next);
    return reply_ok();
  });

  r.post("/api/user/profile", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    json::Value b;
    hs::Response err;
    if (!parse_body(req, b, err)) return err;
    // Starts from the current profile because the record is saved whole: fields not set here, such
    // as phone, role and balance, are carried over.
    json::Value p = profile(s, *uid);
    std::string nickname = str_of(b, "nickname");
    if (nickname.empty()) return reply_error(1001, "昵称不能为空");
    p.set("nickname", nickname);
    p.set("avatar", str_of(b, "avatar"));
    save(s, "user:" + std::to_string(*uid), p);
    return reply_ok(p);
  });

  // For tests: where a captcha's tile belongs, and the last code sent to a phone (the SMS
  // log of the stand-in backend).
  r.get("/admin/captcha", [&s](hs::Request& req) {
    auto c = load(s, "captcha:" + req.query("key"));
    if (!c) return reply_json(json::Value::object({{"error", "no such captcha"}}), 404);
    return reply_json(json::Value::object({{"x", int_of(*c, "x")}, {"y", int_of(*c, "y")}}));
  });
  r.get("/admin/sms", [&s](hs::Request& req) {
    auto sent = load(s, "smslog:" + req.query("phone"));
    if (!sent) return reply_json(json::Value::object({{"error", "no code sent"}}), 404);
    return reply_json(*sent);
  });

  r.get("/api/user/info", [&s](hs::Request& req) {
    auto uid = s.authenticate(req);
    if (!uid) return reply_unauthorized();
    return reply_ok(profile(s, *uid));
  });
}

}  // namespace corvanta::devcloud
