// Who may use the UI server and the media server: only the program's own window. A random
// secret per run opens the start address, which sets a session cookie (HttpOnly,
// SameSite=Strict); every request then needs that cookie and the exact Host, and the call
// bridge also the UI's own Origin. Neither the secret nor the cookie ever reaches a log line.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/httpserver/httpserver.h"

namespace corvanta::shell {

// Shared by the UI server's and the media server's connection threads. Every method may be
// called from any thread and returns at once; only the port changes after creation.
class UiAccess {
 public:
  // Makes the secret and the session value of this run (registered as log secrets).
  static std::shared_ptr<UiAccess> create();

  static constexpr std::string_view kCookieName = "corvanta_session";

  // Set once the UI server listens: its origin becomes http://127.0.0.1:<port>.
  void set_port(uint16_t port);
  uint16_t port() const;
  std::string origin() const;     // empty before set_port
  std::string host() const;       // "127.0.0.1:<port>"
  std::string start_url() const;  // origin + "/start?secret=..."
  const std::string& secret() const { return secret_; }
  const std::string& session() const { return session_; }
  // The token every local-file URL carries; the UI learns it from its own asset channel.
  const std::string& media_token() const { return media_token_; }
  // The Set-Cookie value that the start address answers with.
  std::string set_cookie() const;

  // The request carries this run's session cookie.
  bool has_session(const httpserver::Request& req) const;
  // The request's Origin is the UI's own.
  bool from_ui_origin(const httpserver::Request& req) const;
  // What the media server admits (its own Host check aside): the session cookie (media
  // elements send it) or the UI's Origin (fonts and fetches are cross-origin, no cookie).
  bool media_allowed(const httpserver::Request& req) const;

  // Compares without leaking the position of the first difference through timing.
  static bool equal(std::string_view a, std::string_view b);

 private:
  UiAccess(std::string secret, std::string session, std::string media_token)
      : secret_(std::move(secret)), session_(std::move(session)), media_token_(std::move(media_token)) {}
  const std::string secret_;
  const std::string session_;
  const std::string media_token_;
  mutable std::mutex mu_;  // guards port_
  uint16_t port_ = 0;
};

// 32 random bytes as 64 hexadecimal digits.
std::string random_token();

}  // namespace corvanta::shell
