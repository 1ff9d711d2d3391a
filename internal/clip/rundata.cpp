// A task's run data from the backend and the plan that the prepare step derives from it.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>

#include "base/ascii.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "internal/apiclient/client.h"
#include "internal/clip/errors.h"
#include "internal/clip/road.h"

namespace corvanta::clip {

namespace {

const json::Value* member(const std::map<std::string, json::Value>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// A numeric string such as "1.5" gives 0, just as a missing key does, and normalizeSpeed or
// clampPercent then puts the default in its place.
double toFloat(const json::Value* v) {
  if (!v) return 0;
  if (v->is_number()) return v->as_double();
  if (v->is_bool()) return v->as_bool() ? 1 : 0;
  return 0;
}

std::string toStr(const json::Value* v) {
  return v && v->is_string() ? std::string(ascii::trim_space(v->as_string())) : std::string();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Rounds down to an even number: 1081.7 becomes 1081, then 1080. Zero and below give 0, which
// resolveVideoSpec takes as no usable size.
int64_t even(double x) {
  if (x <= 0) return 0;
  auto n = static_cast<int64_t>(x);
  return n - n % 2;
}

// Zero counts as unset, not as mute: with a default of 30, 0 gives 30, 55 stays 55 and 250 gives
// 100.
int64_t clampPercent(int64_t v, int64_t dflt) {
  if (v <= 0) return dflt;
  return v > 100 ? 100 : v;
}

// Pixels of the frame's shorter side. Keys match by exact case, so "2K" is not found.
const std::map<std::string, int64_t>& resolutions() {
  static const std::map<std::string, int64_t> m{{"720p", 720}, {"1080p", 1080}, {"2k", 1440}, {"4k", 2160}};
  return m;
}
const std::map<std::string, double>& aspects() {
  static const std::map<std::string, double> m{
      {"9:16", 0.5625}, {"16:9", 16.0 / 9.0}, {"1:1", 1.0}, {"4:3", 4.0 / 3.0}};
  return m;
}

}  // namespace

Result<RunData> fetchRunData(apiclient::Client* client, int64_t taskID) {
  if (!client) return fail("云端客户端未就绪");
  auto r = client->GetClipRunData(taskID);
  if (!r) return fail(r.error());
  RunData d{r->task_id, r->title, r->clip_type, r->exec_mode, r->plan, r->config, {}};
  for (const auto& s : r->script.segments)
    d.Script.Segments.push_back({s.index, s.text, s.material_id, s.start, s.end, s.dur, s.ost});
  d.Script.TotalDuration = r->script.total_duration;
  for (const auto& m : r->script.materials) d.Script.Materials.push_back({m.id, m.path});
  return d;
}

snapshot parseSnapshot(const std::map<std::string, json::Value>& c) {
  snapshot s;
  s.voiceID = static_cast<int64_t>(std::trunc(toFloat(member(c, "voiceId"))));
  s.voiceMode = toStr(member(c, "voiceMode"));
  s.speed = toFloat(member(c, "speed"));
  s.volume = static_cast<int64_t>(std::trunc(toFloat(member(c, "volume"))));
  s.aspect = toStr(member(c, "aspect"));
  s.resolution = toStr(member(c, "resolution"));
  if (const json::Value* f = member(c, "fps")) s.fps = *f;
  s.bgm = toStr(member(c, "bgm"));
  s.bgmVolume = static_cast<int64_t>(std::trunc(toFloat(member(c, "bgmVolume"))));
  s.tail = toStr(member(c, "tail"));
  return s;
}

int voiceTypeOf(const std::string& mode) {
  std::string m(ascii::trim_space(mode));
  for (char& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return m == "clone" ? 2 : 1;
}

// An out-of-range speed falls back to 1 rather than to the nearest limit, so 3 gives 1, not 2; the
// 0 of a missing setting gives 1 too.
double normalizeSpeed(double s) { return s >= 0.5 && s <= 2 ? s : 1; }

// The resolution sets the shorter side and the aspect the longer one: 1080p at 9:16 is 1080 wide
// and 1080 / 0.5625 = 1920 high. A 1:1 frame takes the last branch. A value outside the tables,
// "source" included, returns false.
std::tuple<int64_t, int64_t, bool> resolveFrameSize(const std::string& aspect, const std::string& resolution) {
  auto a = aspects().find(std::string(ascii::trim_space(aspect)));
  auto r = resolutions().find(std::string(ascii::trim_space(resolution)));
  if (a == aspects().end() || r == resolutions().end()) return {0, 0, false};
  double s = static_cast<double>(r->second), ratio = a->second;
  if (ratio < 1) return {even(s), even(std::trunc(s / ratio)), true};
  return {even(std::trunc(s * ratio)), even(s), true};
}

bool fpsIsSource(const json::Value& fps) {
  if (fps.is_null()) return true;
  if (!fps.is_string()) return false;
  std::string t(ascii::trim_space(fps.as_string()));
  return t.empty() || t == "source";
}

// Fractions are dropped: 29.97 gives "29/1", and "25fps" gives "25/1" because the scan stops at
// the first non-digit. An empty result tells resolveFPS to try the reference rate.
std::string normalizeFPS(const json::Value& fps) {
  int64_t n = 0;
  if (fps.is_number()) {
    n = static_cast<int64_t>(std::trunc(fps.as_double()));
  } else if (fps.is_string()) {
    std::string t(ascii::trim_space(fps.as_string()));
    if (t == "source") return {};
    long long v = 0;
    if (std::sscanf(t.c_str(), "%lld", &v) == 1) n = v;
  }
  return n > 0 ? std::to_string(n) + "/1" : std::string();
}

std::string resolveFPS(const json::Value& fps, const std::string& refFPS) {
  if (std::string f = normalizeFPS(fps); !f.empty()) return f;
  return refFPS.empty() ? "30/1" : refFPS;
}

videoSpec resolveVideoSpec(const snapshot& s, const mediaInfo& ref) {
  videoSpec v;
  auto [w, h, ok] = resolveFrameSize(s.aspect, s.resolution);
  if (ok) {
    v.Width = w, v.Height = h;
  } else {
    // One unresolved setting is enough to get here: aspect "9:16" with resolution "source" takes
    // the whole size from the reference material.
    v.Width = even(static_cast<double>(ref.width));
    v.Height = even(static_cast<double>(ref.height));
    // A side of 1 has become 0 in even; one unusable side replaces both, so width and height never
    // come from different places.
    if (v.Width <= 0 || v.Height <= 0) v.Width = 1280, v.Height = 720;
  }
  v.FPS = resolveFPS(s.fps, ref.fps);
  v.SampleRate = ref.sampleRate > 0 ? ref.sampleRate : 48000;
  v.ChannelLayout = ref.channelLayout.empty() ? "stereo" : ref.channelLayout;
  return v;
}

Result<Plan> buildPlan(const RunData* rd, const probeFn& probe) {
  if (!rd || rd->Script.Segments.empty()) return fail(ErrNoSegments());
  snapshot s = parseSnapshot(rd->Config);
  Plan p;
  p.VoiceID = s.voiceID;
  p.VoiceType = voiceTypeOf(s.voiceMode);
  p.Speed = normalizeSpeed(s.speed);
  p.VoiceVolume = clampPercent(s.volume, 100);
  p.BGMVolume = clampPercent(s.bgmVolume, 30);
  p.TailMode = normalizeTailMode(s.tail);
  const bool followSource = s.aspect == "source" || s.resolution == "source" || fpsIsSource(s.fps);

  mediaInfo ref;
  bool haveRef = false;
  std::map<int64_t, std::string> paths;
  for (const Material& m : rd->Script.Materials) {
    if (ascii::trim_space(m.Path).empty()) return fail(errorf("%w: 素材 %d", errMaterialMissing(), m.ID));
    if (auto usable = checkMaterialFile(m.Path); !usable) return fail(usable.error());
    mediaInfo info;
    if (auto r = probe ? probe(m.Path) : Result<mediaInfo>(fail("no probe")); r) {
      info = *r;
    } else if (followSource && !haveRef) {
      // Fatal only while a setting follows the source and no earlier material has given a width.
      // Otherwise the material goes on with blank info.
      return fail(errorf("%w: 读取素材信息失败: %v", errConfigInvalid(), r.error()));
    }
    // A missing entry means that the length is unknown; MaterialInfo below gets an entry even when
    // the probe failed.
    if (info.duration > 0) p.MaterialDuration[m.ID] = info.duration;
    p.MaterialInfo[m.ID] = info;
    paths[m.ID] = m.Path;
    // Settles on the first material with a width: for widths 0, 1920 and 1280 it is the second. If
    // none has one, the last material's info remains, and its audio values can still be used.
    if (ref.width <= 0) ref = info;
    haveRef = haveRef || info.width > 0;
  }
  for (const Segment& seg : rd->Script.Segments) {
    auto it = paths.find(seg.MaterialID);
    if (it == paths.end())
      return fail(errorf("%w: 片段 %d 引用了未提供的素材 %d", errConfigInvalid(), seg.Index, seg.MaterialID));
    PlanSegment ps;
    static_cast<Segment&>(ps) = seg;
    ps.MaterialPath = it->second;
    p.Segments.push_back(std::move(ps));
  }
  p.Video = resolveVideoSpec(s, ref);
  // Music is optional: a missing file or a path with control characters leaves BGMPath unset and
  // the plan still succeeds, unlike a missing material.
  if (!s.bgm.empty() && !filepath::has_control_char(s.bgm) && exists(s.bgm)) p.BGMPath = s.bgm;
  return p;
}

}  // namespace corvanta::clip
