// Motion-subtitle presets: folders with a manifest ("manifest.json"), a script ("preset.js")
// and an optional preview, found in built-in root folders and a user root. The scene runtime
// runs a preset's script, which registers itself in window.__MOTION_SUBTITLES__ under the
// preset's id with mount(root, context) → {seek(t), destroy()}; see the scene runtime for
// the page contract.
//
// For callers (post plan, template service, previewer):
//
//   auto reg = motionpreset::NewRegistry();      // once per service
//   for (const auto& p : reg->List()) ...         // presets in first-seen order
//   auto p = reg->Get("");                        // "" or blank means "spring-rise"
//   if (!p) ...  is(p.error(), motionpreset::ErrNotFound())
//   auto js = (*p)->Script();                     // read from disk on every call
//
// A registry rescans its roots when its data is 2 s old or more, so presets added or edited
// on disk appear without a restart. Returned manifests are shared and read-only.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace corvanta::post::motionpreset {

inline constexpr const char* kDefaultPresetID = "spring-rise";
inline constexpr auto kRescanAfter = std::chrono::seconds(2);

// One parameter the UI offers.
struct ParamDef {
  std::string Key;
  std::string Label;
  std::string Type;     // "select", "bool", anything else a number
  json::Value Default;  // null: none
  std::optional<double> Min;
  std::optional<double> Max;
  std::vector<std::string> Options;  // choices of a "select"
};
inline auto json_fields(const ParamDef*) {
  using P = ParamDef;
  return json::fields(json::field(&P::Key, "key"), json::field(&P::Label, "label"), json::field(&P::Type, "type"),
                      json::field(&P::Default, "default").omitempty(), json::field(&P::Min, "min").omitempty(),
                      json::field(&P::Max, "max").omitempty(), json::field(&P::Options, "options").omitempty());
}

struct Manifest {
  std::string ID;    // the folder name when blank
  std::string Name;  // the id when blank
  std::string Description;
  bool RequiresUnitTiming = false;                             // animates unit by unit
  std::optional<std::map<std::string, json::Value>> Defaults;  // built from Params when absent
  std::vector<ParamDef> Params;
  // Filled in by the registry, never read from or written to JSON.
  std::string Dir;
  std::string ScriptPath;
  std::string PreviewPath;  // empty: no preview

  // The script text, read on every call; "读取动效预设脚本失败: %w".
  Result<std::string> Script() const;
};
inline auto json_fields(const Manifest*) {
  using M = Manifest;
  return json::fields(json::field(&M::ID, "id"), json::field(&M::Name, "name"),
                      json::field(&M::Description, "description"),
                      json::field(&M::RequiresUnitTiming, "requiresUnitTiming"), json::field(&M::Defaults, "defaults"),
                      json::field(&M::Params, "params"));
}

using ManifestPtr = std::shared_ptr<const Manifest>;

// "动效字幕预设不存在"; Get wraps it with the id looked up.
const Error& ErrNotFound();

// Shared by the services that read presets. Every method may be called from any thread and
// returns at once, except List and Get, which block on disk reads when the data is due for a
// rescan (the scan runs outside the lock, so readers are held up only by their own scan).
class Registry {
 public:
  // Built-in roots are trimmed, cleaned and deduplicated, first first; the user root (may be
  // empty) overrides built-in presets of the same id and keeps their place.
  Registry(std::vector<std::string> builtinRoots, std::string userRoot);

  std::vector<ManifestPtr> List();
  Result<ManifestPtr> Get(const std::string& id);
  // Forgets everything, so the next List or Get scans again.
  void Refresh();

  const std::vector<std::string>& builtinRoots() const { return builtin_; }
  const std::string& userRoot() const { return user_; }

 private:
  void ensure();

  const std::vector<std::string> builtin_;
  const std::string user_;
  std::mutex mu_;  // guards presets_, order_, scanned_
  std::map<std::string, ManifestPtr> presets_;
  std::vector<std::string> order_;
  std::optional<std::chrono::steady_clock::time_point> scanned_;
};

// The program's registry: CORVANTA_MOTION_DIR, then assets/motion-subtitles beside the
// program and in the working folder; the user root "motion-subtitles" under the
// configuration's data folder.
std::shared_ptr<Registry> NewRegistry();
std::shared_ptr<Registry> NewRegistryWithRoots(std::vector<std::string> builtinRoots, std::string userRoot);

namespace detail {
std::vector<std::string> dedupPaths(const std::vector<std::string>& paths);
// The default built-in roots from the given environment value and folders ("" skips one).
std::vector<std::string> defaultRoots(const std::string& envValue, const std::string& programDir,
                                      const std::string& workDir);
Result<ManifestPtr> loadManifest(const std::string& dir, const std::string& folderName);
}  // namespace detail

}  // namespace corvanta::post::motionpreset
