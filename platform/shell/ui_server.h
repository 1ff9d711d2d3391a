// The UI server: the web view's asset channel and the call bridge on 127.0.0.1. Its port is
// kept across runs (remembered in a file), so the UI's origin, and with it the page's local
// storage, survives restarts; another port is taken only when that one is busy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/httpserver/httpserver.h"
#include "platform/shell/access.h"
#include "platform/shell/bridge.h"

namespace corvanta::shell {

struct UiServerOptions {
  std::shared_ptr<UiAccess> access;
  // The remembered port ("data/ui-port"); empty = always a free port, remembered nowhere.
  std::string port_file;
  // The asset handler chain: middlewares outermost first, then the last handler (the
  // embedded UI files).
  std::vector<httpserver::Middleware> assets;
  httpserver::Handler files;
  std::string tag = "shell";
};

// The remembered port, when the file holds one (decimal digits, 1..65535).
std::optional<uint16_t> read_port_file(const std::string& path);
// Writes the port (creating the file's folder).
Result<void> write_port_file(const std::string& path, uint16_t port);

class UiServer {
 public:
  UiServer(UiServerOptions opts, Bridge& bridge);
  ~UiServer();

  // Listens on the remembered port, else on a free one (then remembered).
  Result<void> start();
  // Replaces the asset handler chain (it may be built after the server listens: the
  // local-file route needs the UI's origin). Until then files are answered 404.
  void set_assets(std::vector<httpserver::Middleware> assets, httpserver::Handler files);
  void stop();

  uint16_t port() const;
  // The start address: http://127.0.0.1:<port>/start?secret=...
  std::string start_url() const;

  // The access rules in front of every request (exposed for tests). No answer may be framed
  // by another page.
  httpserver::Response handle(httpserver::Request& req);
  // The refusal a request gets from its head alone (wrong Host, no session, a foreign
  // Origin on the bridge, a body, which no route of this server takes), or empty. Checked
  // before any body is read.
  std::optional<httpserver::Response> refusal(const httpserver::Request& req) const;

 private:
  httpserver::Response respond(httpserver::Request& req);
  UiServerOptions opts_;
  Bridge& bridge_;
  std::atomic<std::shared_ptr<const httpserver::Handler>> assets_;
  std::unique_ptr<httpserver::Server> server_;
};

}  // namespace corvanta::shell
