// The stand-in backend for tests of other parts: the real devcloud program, started on a
// free port of 127.0.0.1 and ended with the object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/process/testing.h"

namespace corvanta::devcloud::testing {

// The path of the built devcloud program.
const char* binary();

class Devcloud {
 public:
  // `extra_args` follow "--listen 127.0.0.1:0".
  explicit Devcloud(std::vector<std::string> extra_args = {}, process::Output stderr_mode = process::Output::Discard);

  // Whether it started and said where it listens.
  bool ok() const { return port_ != 0; }
  // What went wrong when it did not.
  const std::string& error() const { return error_; }
  // "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }
  uint16_t port() const { return port_; }
  proctest::Program& program() { return program_; }

 private:
  proctest::Program program_;
  std::string url_;
  uint16_t port_ = 0;
  std::string error_;
};

}  // namespace corvanta::devcloud::testing
