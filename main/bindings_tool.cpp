// corvanta-bindings [out.json]: writes bindings.json, the bound methods of the service
// table (UI name, method, full name, id) in registration order, from the same table the
// program registers. The UI's binding module is generated from it.
#include <cstdio>
#include <fstream>
#include <string>

#include "main/wiring.h"
#include "platform/shell/registry.h"

int main(int argc, char** argv) {
  using namespace corvanta;
  shell::Registry reg;
  for (auto& svc : wiring::bound_services(wiring::Services{})) {
    if (auto r = reg.add(std::move(svc)); !r) {
      std::fprintf(stderr, "corvanta-bindings: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  const std::string text = reg.bindings_json();
  if (argc > 1) {
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::fprintf(stderr, "corvanta-bindings: cannot write %s\n", argv[1]);
      return 1;
    }
    return 0;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
