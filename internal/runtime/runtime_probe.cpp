// Test helper: sets up the search path as start-up does and reports what a child sees.
#include <cstdio>

#include "internal/runtime/runtime.h"
#include "platform/process/process.h"

int main() {
  using namespace corvanta;
  if (auto r = runtime::SetupEnvironment(); !r) {
    std::printf("ERROR=%s\n", r.error().what().c_str());
    return 1;
  }
  auto layout = runtime::ResolveLayout();
  std::printf("EXECDIR=%s\n", layout ? layout->ExecDir.c_str() : "?");
  process::Options o;
  o.program = "/bin/sh";
  o.args = {"-c", "printf %s \"${PATH-<unset>}\""};
  auto out = process::run(o);
  std::printf("CHILDPATH=%s\n", out.result.out.c_str());
  return out.error ? 1 : 0;
}
