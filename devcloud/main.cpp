// devcloud: the stand-in for the maker's API server, on 127.0.0.1, for development and tests.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "base/log.h"
#include "devcloud/api/common.h"
#include "devcloud/app.h"

int main(int argc, char** argv) {
  corvanta::devcloud::Settings settings;
  std::string listen = "127.0.0.1:18090";

  CLI::App cli{"devcloud: the stand-in backend of Corvanta (REST envelope, /api/ws, admin interface under /admin/)"};
  cli.add_option("--listen", listen, "address to listen on, 127.0.0.1:<port> (0 = a free port)")->capture_default_str();
  cli.add_option("--demo-phone", settings.demo_phone, "phone number of the demo account")->capture_default_str();
  cli.add_option("--demo-password", settings.demo_password, "password of the demo account")->capture_default_str();
  cli.add_option("--state", settings.state_file, "SQLite file that keeps the state (default: memory only)");
  CLI11_PARSE(cli, argc, argv);

  // Signals are taken by sigwait below; every thread started from here inherits the mask.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Stored uploads of killed earlier runs would otherwise fill the disk of a machine that
  // runs many tests.
  if (settings.state_file.empty()) corvanta::devcloud::api::remove_stale_files_dirs();
  corvanta::devcloud::App app(settings);
  if (auto r = app.start(listen); !r) {
    std::fprintf(stderr, "devcloud: %s\n", r.error().message().c_str());
    return 1;
  }
  std::cout << "devcloud listening on " << app.base_url() << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  app.stop();
  return 0;
}
