// An installed skill as the skill manager and the SkillMgr service see it, and the
// manager's own reader of a skill document ("skill.md" with an optional front matter).
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace corvanta::skillmgr {

// A point in time written as RFC 3339 with fractional seconds in the local zone.
struct LocalTime {
  timefmt::SysTime t{};
};
void json_encode(json::Writer& w, const LocalTime& t);
void json_decode(const json::Value& v, LocalTime& t, json::Decoder& d);

struct Skill {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Version;
  std::string Path;
  bool Encrypted = false;
  LocalTime LoadedAt;

  Result<std::string> Content() const { return content_; }
  void SetContent(std::string text) { content_ = std::move(text); }

 private:
  std::string content_;
};
inline auto json_fields(const Skill*) {
  return json::fields(json::field(&Skill::ID, "id"), json::field(&Skill::Name, "name"),
                      json::field(&Skill::Description, "description"), json::field(&Skill::Version, "version"),
                      json::field(&Skill::Path, "path"), json::field(&Skill::Encrypted, "encrypted"),
                      json::field(&Skill::LoadedAt, "loaded_at"));
}

// The name of the skill document, which is looked up without regard to letter case.
inline constexpr const char* kSkillDocument = "skill.md";

// Names beginning with "." or "_" are the installer's scratch and backup folders, never skills.
bool isHidden(const std::string& name);

// Reads the skill document of `dir`; the record's Path is `dir`. LoadedAt is the caller's.
Result<Skill> ParseSkillFile(const std::string& id, const std::string& dir);

// The skill document inside `dir`: "skill.md" when present, else the first entry (by name)
// that spells it in another letter case; empty when there is none.
std::string findSkillDocument(const std::string& dir);

}  // namespace corvanta::skillmgr
