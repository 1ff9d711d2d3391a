// Installing a skill package: download with size limits, unpack into a fresh stage under
// entry and size budgets, find the skill document, read it, then swap the folder into place
// with a backup and roll-back.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "internal/skillmgr/skill.h"

namespace corvanta::skillmgr {

inline constexpr int64_t kMaxPackageBytes = 100LL * 1024 * 1024;
inline constexpr int64_t kMaxUnpackedBytes = 500LL * 1024 * 1024;
inline constexpr int64_t kMaxEntries = 5000;

// Installs the package at `url` as the skill `id` of the skills folder `dir`. The context
// bounds the download; every later step runs to its end.
Result<Skill> Install(const Context& ctx, const std::string& dir, const std::string& id, const std::string& url);

Result<void> validateSkillID(const std::string& id);
// The path of a zip entry inside `base`; both separators and drive prefixes are judged as
// text, so no entry can name a place outside `base`.
Result<std::string> safeJoin(const std::string& base, const std::string& name);
Result<void> unzipTo(const std::string& package, const std::string& stage);
Result<std::string> locateSkillRoot(const std::string& stage);
Result<void> swapIn(const std::string& src, const std::string& target);

// Settles what installations killed part-way left in the skills folder `dir`: a skill moved
// aside as ".<id>.bak" comes back when "<id>" is missing and is deleted when the new version
// is in place, and every ".<id>.install-<hex>" scratch folder goes. Call it only while no
// installation runs (at the program's start, and when the skills are first loaded).
void RecoverInterrupted(const std::string& dir);

}  // namespace corvanta::skillmgr
