/*
 * Turns stored project text into a checked Project and back, lays the post-production
 * configuration over it, and looks up tracks and assets. A load passes the client's record to
 * parseProject, which decodes first and then checks schema, version and time base, so a caller
 * gets either a document of the supported format or an error. The lookups return pointers into the
 * caller's Project, which stay usable only while its vectors are not resized.
 */
#include "internal/clip/project.h"

#include <cmath>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "internal/apiclient/client.h"
#include "internal/postconfig/postconfig.h"

namespace corvanta::clip {

SubtitleStyle defaultSubtitleStyle() {
  SubtitleStyle s;
  s.fontFamily = "Noto Sans SC";
  s.fontSize = 36;
  s.color = "#FFFFFF";
  s.strokeColor = "#000000";
  s.strokeWidth = 2;
  s.position = "bottom";
  s.align = "center";
  s.positionY = 10;
  return s;
}

int64_t secToUs(double s) {
  // The negated test also catches NaN, for which a plain "s <= 0" would be false.
  if (!(s > 0)) return 0;
  // The cast truncates, so adding 0.5 rounds to the nearest unit: 0.0000004 s becomes 0.9 and
  // gives 0, 0.0000006 s becomes 1.1 and gives 1.
  return static_cast<int64_t>(s * 1000000 + 0.5);
}

double usToSec(int64_t us) { return static_cast<double>(us) / 1000000; }

Result<Project> parseProject(std::string_view data) {
  if (data.empty()) return fail(ErrProjectMissing());
  Project p;
  if (auto r = json::unmarshal(data, p); !r) return fail(errorf("%w: %v", ErrProjectInvalid(), r.error()));
  // Absent keys leave the struct defaults, so "{}" decodes without error and is turned away here
  // by its empty schema.
  if (p.schema != kProjectSchema || p.version != kProjectVersion || p.timebase != kTimebase)
    return fail(errorf("%w: schema/version/timebase 不支持", ErrProjectInvalid()));
  return p;
}

Result<Project> ParseProject(std::string_view data) { return parseProject(data); }

Result<std::string> MarshalProject(const Project& p) { return json::marshal(p); }

Result<Project> loadProject(apiclient::Client* client, int64_t taskID) {
  if (!client) return fail("云端客户端未就绪");
  auto rec = client->GetClipProject(taskID);
  if (!rec) return fail(rec.error());
  // A stored null is no document either.
  if (rec->project.text == "null") return fail(ErrProjectMissing());
  return parseProject(rec->project.text);
}

namespace {

double number_or_zero(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v && v->is_number() ? v->as_double() : 0;
}

std::vector<MaskRegion> parseMaskRegions(const std::vector<json::Value>& regions) {
  std::vector<MaskRegion> out;
  for (const json::Value& r : regions) {
    // Entries that are not objects are dropped, so positions in the result can differ from those
    // in the configuration.
    if (!r.is_object()) continue;
    MaskRegion m;
    m.y = number_or_zero(r, "y");
    m.height = number_or_zero(r, "height");
    m.width = number_or_zero(r, "width");
    const json::Value* e = r.find("effect");
    m.effect = e && e->is_string() ? std::string(utf8::trim_space(e->as_string())) : std::string();
    // Tested after trimming, so a blank text falls back just like a missing one.
    if (m.effect.empty()) m.effect = "gaussian";
    out.push_back(std::move(m));
  }
  return out;
}

// Only values present in the configuration overwrite; a present but empty list of effects
// therefore clears the old ones. Alignment is not among them and stays as it was.
void applySubtitleStyle(SubtitleStyle& s, const postconfig::ProjectSubtitleStyle& v) {
  if (v.Font) s.fontFamily = *v.Font;
  if (v.Size) s.fontSize = *v.Size;
  if (v.Color) s.color = *v.Color;
  if (v.StrokeColor) s.strokeColor = *v.StrokeColor;
  if (v.StrokeWidth) s.strokeWidth = *v.StrokeWidth;
  if (v.BgColor) s.bgColor = *v.BgColor;
  if (v.Position) s.position = *v.Position;
  if (v.PositionY) s.positionY = *v.PositionY;
  if (v.Effects) s.effects = *v.Effects;
}

template <class P>
auto* findTrack(P& p, std::string_view role) {
  for (auto& t : p.tracks)
    if (t.enabled && t.role == role) return &t;
  // Both returns must deduce the same pointer type, const or not, so the null is cast to the type
  // of a track's address.
  return static_cast<decltype(&p.tracks[0])>(nullptr);
}

}  // namespace

void ApplyPostConfig(Project& p, const json::Value& config) {
  postconfig::PostConfig c = postconfig::Normalize(config);
  ProjectPost post;
  post.subtitle.mode = c.Subtitle.Mode;
  post.mask.enabled = c.Mask.Enabled;
  post.mask.referenceTime = c.Mask.ReferenceTime;
  post.mask.regions = parseMaskRegions(c.Mask.Regions);
  // Replaced before the mode is looked at, so mode "none" still stores the mask and drops the
  // previous section.
  p.post = std::move(post);
  if (c.Subtitle.Mode == "none") return;
  ProjectTrack* track = trackByRole(p, "subtitle");
  if (!track || !track->style) return;
  applySubtitleStyle(*track->style, postconfig::ParseProjectSubtitleStyle(c.Subtitle.Style.value_or(json::Value())));
}

void ApplyPostConfig(Project& p, const std::map<std::string, json::Value>& config) {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : config) v.set(k, val);
  ApplyPostConfig(p, v);
}

ProjectTrack* trackByRole(Project& p, std::string_view role) { return findTrack(p, role); }
const ProjectTrack* trackByRole(const Project& p, std::string_view role) { return findTrack(p, role); }

// Needs the kind "video" as well as the role, so it can return null where trackByRole(p, "main")
// finds a track.
const ProjectTrack* mainTrack(const Project& p) {
  for (const auto& t : p.tracks)
    if (t.enabled && t.kind == "video" && t.role == "main") return &t;
  return nullptr;
}

const ProjectAsset* assetByID(const Project& p, std::string_view id) {
  for (const auto& a : p.assets)
    if (a.id == id) return &a;
  return nullptr;
}

}  // namespace corvanta::clip
