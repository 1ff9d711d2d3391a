/*
 * Makes three separate random tokens for a run and checks requests against the session one. The
 * address strings build on each other, from port_ through host and origin to start_url, so
 * set_port has to come first. A media request passes with either the session cookie or the
 * matching Origin.
 */
#include "platform/shell/access.h"

#include "base/log.h"
#include "base/random.h"

namespace corvanta::shell {

std::string random_token() { return random_hex(32); }

std::shared_ptr<UiAccess> UiAccess::create() {
  std::shared_ptr<UiAccess> a(new UiAccess(random_token(), random_token(), random_token()));
  // Registered before the object is handed out, so no caller can log a token earlier.
  log::register_secret(a->secret_);
  log::register_secret(a->session_);
  log::register_secret(a->media_token_);
  return a;
}

void UiAccess::set_port(uint16_t port) {
  std::lock_guard lk(mu_);
  port_ = port;
}

uint16_t UiAccess::port() const {
  std::lock_guard lk(mu_);
  return port_;
}

std::string UiAccess::host() const {
  // One read under the lock, so the zero test and the text use the same port.
  uint16_t p = port();
  return p ? "127.0.0.1:" + std::to_string(p) : std::string();
}

std::string UiAccess::origin() const {
  std::string h = host();
  return h.empty() ? h : "http://" + h;
}

std::string UiAccess::start_url() const { return origin() + "/start?secret=" + secret_; }

std::string UiAccess::set_cookie() const {
  return std::string(kCookieName) + "=" + session_ + "; Path=/; HttpOnly; SameSite=Strict";
}

bool UiAccess::equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Goes through all bytes without an early exit; one differing bit leaves diff nonzero.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool UiAccess::has_session(const httpserver::Request& req) const {
  // Every Cookie field and every pair in it: another program on 127.0.0.1 may set a cookie
  // of the same name, and only one of them is ours.
  for (const auto& field : req.headers.all("Cookie")) {
    std::string_view rest = field;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      // For "a=1; b=2" the first pair is "a=1" and rest becomes " b=2", whose leading space is
      // trimmed below.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
      while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      if (pair.substr(0, eq) != kCookieName) continue;
      std::string_view value = pair.substr(eq + 1);
      // The size test keeps a lone quote from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (equal(value, session_)) return true;
    }
  }
  return false;
}

bool UiAccess::from_ui_origin(const httpserver::Request& req) const {
  std::string o = origin();
  if (o.empty()) return false;
  auto origins = req.headers.all("Origin");
  return origins.size() == 1 && origins[0] == o;
}

bool UiAccess::media_allowed(const httpserver::Request& req) const { return has_session(req) || from_ui_origin(req); }

}  // namespace corvanta::shell
