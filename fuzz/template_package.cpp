// Template packages: a package (first byte even) is imported into a user folder and must
// write nothing outside it, nor a name with a control character inside it; a member name
// (first byte odd) that the name check accepts stays inside the folder it is joined to.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/filepath.h"
#include "fuzz/fuzz_files.h"
#include "internal/post/template/package.h"

using namespace corvanta;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    if (post::tpl::safeArchivePath(rest)) {
      std::string joined = filepath::clean("/root/dir/" + std::string(rest));
      if (!joined.starts_with("/root/dir/") && joined != "/root/dir") std::abort();
    }
    return 0;
  }
  static const fs::path dir = fuzzing::scratch();
  const fs::path pkg = dir / "package.zip", user = dir / "user";
  std::error_code ec;
  fs::remove_all(user, ec);
  fuzzing::write(pkg, rest);
  (void)post::tpl::ImportTemplate(pkg.string(), user.string());
  fuzzing::only_below(dir, user, pkg);
  if (fs::exists(user))
    for (const auto& e : fs::recursive_directory_iterator(user))
      if (filepath::has_control_char(e.path().filename().string())) std::abort();
  return 0;
}
