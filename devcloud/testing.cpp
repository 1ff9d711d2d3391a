/*
 * Starts the devcloud program and learns its address from the first line it prints. The
 * constructor does not return a failure: it sets error_ and leaves port_ at 0, so check ok()
 * before using url().
 */
#include "devcloud/testing.h"

#include <charconv>

namespace corvanta::devcloud::testing {

namespace {

process::Options options(std::vector<std::string> extra, process::Output stderr_mode) {
  process::Options o;
  o.program = binary();
  // Port 0 lets the system pick a free port, so several instances can run at once.
  o.args = {"--listen", "127.0.0.1:0"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.stderr_mode = stderr_mode;
  return o;
}

}  // namespace

const char* binary() { return DEVCLOUD_BINARY; }

Devcloud::Devcloud(std::vector<std::string> extra_args, process::Output stderr_mode)
    : program_(options(std::move(extra_args), stderr_mode)) {
  if (!program_.started()) {
    error_ = "devcloud did not start: " + program_.start_error();
    return;
  }
  // Its first line says where it listens.
  const std::string prefix = "devcloud listening on http://127.0.0.1:";
  std::string first = program_.next_line(std::chrono::seconds(15)).value_or("");
  uint16_t port = 0;
  if (first.starts_with(prefix)) {
    const char* p = first.data() + prefix.size();
    // The number must fill the rest of the line and fit 16 bits: "8080" is taken, "8080/" and
    // "70000" are not.
    auto [end, ec] = std::from_chars(p, first.data() + first.size(), port);
    if (ec != std::errc() || end != first.data() + first.size()) port = 0;
  }
  if (port == 0) {
    error_ = "devcloud did not say where it listens; first line: " + first;
    return;
  }
  port_ = port;
  url_ = "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace corvanta::devcloud::testing
