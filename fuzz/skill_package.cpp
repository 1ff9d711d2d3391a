// Skill packages: a package (first byte even) is unpacked into a stage folder, which must
// hold everything it wrote, and the skill inside is located and read; a member name (first
// byte odd) joined to a folder stays inside it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_files.h"
#include "internal/skillmgr/installer.h"

using namespace corvanta;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto joined = skillmgr::safeJoin("/root/stage", std::string(rest));
    if (joined) {
      std::string clean = fs::path(*joined).lexically_normal().string();
      if (clean != "/root/stage" && clean != "/root/stage/" && !clean.starts_with("/root/stage/")) std::abort();
      if (joined->find('\0') != std::string::npos) std::abort();
    }
    (void)skillmgr::validateSkillID(std::string(rest));
    return 0;
  }
  static const fs::path dir = fuzzing::scratch();
  const fs::path pkg = dir / "skill.zip", work = dir / "work", stage = work / "a" / "b" / "stage";
  std::error_code ec;
  fs::remove_all(work, ec);
  fuzzing::write(pkg, rest);
  if (skillmgr::unzipTo(pkg.string(), stage.string())) {
    if (auto root = skillmgr::locateSkillRoot(stage.string())) (void)skillmgr::ParseSkillFile("fuzz", *root);
  }
  fuzzing::only_below(dir, stage, pkg);
  return 0;
}
