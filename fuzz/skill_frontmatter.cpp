// Skill documents: the agent's front matter reader on the text, and the skill manager's own
// reader on the same text as a skill folder's "skill.md".
#include <cstdint>
#include <string>

#include "agent/skills/fsskills/frontmatter.h"
#include "fuzz/fuzz_files.h"
#include "internal/skillmgr/skill.h"

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)skills::fsskills::tryParseFrontmatter(text, ".", {});
  (void)skills::fsskills::tryParseFrontmatter(text, "skills/fuzz", {});
  static const auto dir = fuzzing::scratch();
  fuzzing::write(dir / "skill.md", text);
  (void)skillmgr::ParseSkillFile("fuzz", dir.string());
  return 0;
}
