// The layout of the script's segments over their footage: which span is shown, at which
// speed, with how long a held last frame, or why a segment is dropped.
#include <algorithm>
#include <limits>

#include "internal/clip/road.h"

namespace corvanta::clip {

namespace {

// How far one material's footage is used up: `end` is the source second where the last kept
// segment stopped, `lastReq` the start the script asked for it. Until `seen` is set, `lastReq`
// means nothing.
struct materialCursor {
  double end = 0;
  double lastReq = 0;
  bool seen = false;
};

scheduled dropped(const char* reason) {
  scheduled s;
  s.Reason = reason;
  return s;
}

scheduled layoutVoice(double start, double e, double m, double v) {
  if (start < 0 || v <= 0) return dropped("invalid");
  // A material length of 0 means unknown, so the footage is taken as endless.
  double avail = m > 0 ? m - e : std::numeric_limits<double>::infinity();
  if (avail <= 0.2) return dropped("noFrame");
  double take = std::min(v, avail);
  if (take <= 0.2) return dropped("noFrame");
  // Short footage is slowed to half speed at most, and the rest is a held picture. With 1 s left
  // for a 3 s voice, 1/3 is raised to 0.5, the second plays for 2 s and the pad is 1 s.
  double speed = std::clamp(take / v, 0.5, 1.0);
  double pad = std::max(0.0, v - take / speed);
  scheduled s;
  s.Keep = true;
  s.SourceStart = e, s.SourceEnd = e + take, s.TotalSec = v, s.Speed = speed, s.PadSec = pad;
  return s;
}

// Keeps the requested length but starts at `e`, cut at the material's end: 10 to 14 pushed to 12
// in a 15 s material gives 12 to 15. Under 1 s it is dropped.
scheduled layoutOST(double s0, double t, double e, double m) {
  if (s0 < 0 || t - s0 <= 0 || (m > 0 && s0 >= m)) return dropped("invalid");
  double end = e + (t - s0);
  if (m > 0 && m < end) end = m;
  if (end - e < 1) return dropped("tooShort");
  scheduled s;
  s.Keep = true;
  s.SourceStart = e, s.SourceEnd = end, s.TotalSec = end - e, s.Speed = 1;
  return s;
}

scheduled scheduleSegment(const PlanSegment& seg, materialCursor& cur, double m, double v) {
  // A start over 0.5 s before the last kept one is a deliberate step back, so footage may repeat.
  // After 10 to 14, a start of 12 is pushed to 14, but a start of 5 stays at 5.
  if (cur.seen && seg.Start < cur.lastReq - 0.5) cur.end = seg.Start;
  double e = std::max(seg.Start, cur.end);
  scheduled r = (seg.OST || seg.Text.empty()) ? layoutOST(seg.Start, seg.End, e, m) : layoutVoice(seg.Start, e, m, v);
  if (r.Keep) {
    r.ShiftSec = e - seg.Start;
    cur.end = r.SourceEnd;
    cur.lastReq = seg.Start;
    cur.seen = true;
  }
  return r;
}

}  // namespace

std::vector<scheduled> planLayout(const std::vector<PlanSegment>& segs, const std::map<int64_t, double>& materialDur,
                                  const std::map<int64_t, double>* voiceDur) {
  std::map<int64_t, materialCursor> cursors;
  std::vector<scheduled> out;
  for (const PlanSegment& seg : segs) {
    auto m = materialDur.find(seg.MaterialID);
    // A narrated segment without a measured voice keeps 0 here and is dropped as invalid.
    double v = 0;
    if (voiceDur)
      if (auto it = voiceDur->find(seg.Index); it != voiceDur->end()) v = it->second;
    out.push_back(scheduleSegment(seg, cursors[seg.MaterialID], m == materialDur.end() ? 0 : m->second, v));
  }
  return out;
}

std::string normalizeTailMode(const std::string& text) {
  std::string t = text;
  t.erase(0, t.find_first_not_of(" \t\r\n\v\f"));
  t.erase(t.find_last_not_of(" \t\r\n\v\f") + 1);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "drop" ? "drop" : "freeze";
}

size_t countKept(const std::vector<scheduled>& list) {
  return static_cast<size_t>(std::count_if(list.begin(), list.end(), [](const scheduled& s) { return s.Keep; }));
}

std::vector<scheduled> layoutWithTail(const std::vector<PlanSegment>& segs,
                                      const std::map<int64_t, double>& materialDur,
                                      const std::map<int64_t, double>* voiceDur, const std::string& tailMode) {
  auto out = planLayout(segs, materialDur, voiceDur);
  if (normalizeTailMode(tailMode) != "drop") return out;
  for (size_t i = out.size(); i-- > 0;) {
    if (!out[i].Keep) continue;
    // Only the last kept segment is considered, and never when it is the sole one, so dropping the
    // tail cannot empty the video.
    if (needsVoice(segs[i]) && out[i].PadSec > 0.1 && countKept(out) > 1) out[i] = dropped("tailDropped");
    break;
  }
  return out;
}

}  // namespace corvanta::clip
