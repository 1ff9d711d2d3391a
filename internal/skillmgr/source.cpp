/*
 * Turns the manager's installed skills into skills the agent framework can use.
 * managerSource::Skills hands each record of the manager's list to convertSkill, which scans the
 * record's folder afresh and returns a renamed copy of what it finds. A record that cannot be
 * converted is logged and left out, so one bad folder does not fail the whole list.
 */
#include "internal/skillmgr/source.h"

#include "agent/skills/fsskills/source.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "internal/skillmgr/script.h"

namespace corvanta::skillmgr {

Result<std::shared_ptr<const skills::Skill>> convertSkill(const Context& ctx, const Skill& rec) {
  if (rec.Path.empty()) return fail("技能目录为空");
  skills::fsskills::SourceOptions opts;
  opts.SearchDepth = 3;
  opts.AllowedScriptExtensions =
      std::vector<std::string>{".py", ".js", ".ps1", ".sh", ".cs", ".csx", ".bat", ".cmd", ".exe"};
  opts.Runner = RunScript;
  auto src = skills::fsskills::NewSourceOptions(
      {std::make_shared<const skills::fsskills::FS>(skills::fsskills::FS{rec.Path})}, std::move(opts));
  auto found = src.Skills(ctx, {});
  if (!found) return fail(errorf("扫描技能目录失败: %w", found.error()));
  if (found->empty()) return fail(sprintf("未在 %s 发现有效技能", rec.Path));
  // Only the first skill found counts. It is copied because the name and properties are changed
  // below.
  auto skill = std::make_shared<skills::Skill>(*found->front());
  // Kept before the id replaces the name.
  std::string display = skill->Name;
  skill->Name = rec.ID;
  // Scripts resolve against the folder that holds the document, which may be a sub-folder.
  auto tree = skills::fsskills::FSFromSkill(skill.get());
  skill->AdditionalProperties["tarnbridge.skillDir"] = tree ? (*tree)->root : rec.Path;
  skill->AdditionalProperties["tarnbridge.displayName"] = display;
  return std::shared_ptr<const skills::Skill>(skill);
}

Result<skills::SkillList> managerSource::Skills(const Context& ctx, const skills::SourceContext&) {
  std::vector<std::shared_ptr<const skills::Skill>> out;
  // Without a manager the list is empty, not an error.
  if (!mgr) return out;
  for (const auto& rec : mgr->List()) {
    auto s = convertSkill(ctx, *rec);
    if (!s) {
      log::record(log::Level::Warn, "技能转换失败，已跳过", {{"id", rec->ID}, {"error", s.error().message()}});
      continue;
    }
    out.push_back(*s);
  }
  return out;
}

}  // namespace corvanta::skillmgr
