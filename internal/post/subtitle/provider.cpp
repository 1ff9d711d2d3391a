/*
 * Turns a timeline manifest into one sorted list of cues, in two passes. The first walks the clips
 * flagged `ost`, records the time each one occupies and maps its recognised speech onto the
 * timeline. The second fits narration into what those recorded spans leave free, so it has to run
 * after the first is complete. Both passes clamp their cues to the allowed time before adding
 * them.
 */
#include "internal/post/subtitle/provider.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/gofmt.h"
#include "base/utf8.h"

namespace corvanta::post::subtitle {

namespace {

// Seconds. Serves both as the largest overlap with a clip that narration ignores and as the length
// a free piece must exceed to be used.
constexpr double kMinimumPiece = 0.05;

// The negated comparisons also reject NaN times, which `start >= end` would let through.
std::optional<Cue> clampCue(const std::string& text, double start, double end, double low, double high) {
  if (utf8::trim_space(text).empty() || !(start < end)) return std::nullopt;
  start = std::max(start, low);
  end = std::min(end, high);
  if (!(start < end)) return std::nullopt;
  return Cue{start, end, text};
}

void appendUnique(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

}  // namespace

namespace detail {

// Each span is cut from what earlier ones left, so spans may overlap and come in any order: [0,
// 10] less [3, 5] and [4, 6] leaves [0, 3] and [6, 10].
std::vector<Span> subtractSpans(const std::vector<Span>& spans, double start, double end, double minimum) {
  std::vector<Span> pieces{{start, end}};
  for (const auto& span : spans) {
    double os = std::max(span.Start, start), oe = std::min(span.End, end);
    if (!(oe - os > minimum)) continue;
    std::vector<Span> next;
    for (const auto& p : pieces) {
      if (p.Start >= oe || p.End <= os) {
        next.push_back(p);
        continue;
      }
      if (p.Start < os) next.push_back({p.Start, os});
      if (p.End > oe) next.push_back({oe, p.End});
    }
    pieces = std::move(next);
  }
  std::erase_if(pieces, [&](const Span& p) { return !(p.End - p.Start > minimum); });
  return pieces;
}

}  // namespace detail

Result<Built> ManifestProvider::Build(const Context& ctx) const {
  if (Manifest == nullptr) return fail("后期清单为空");
  Built out;
  if (!Style.Visible()) return out;
  const int limit = MaxCharsForSize(Style.Size);
  const double timelineEnd = Manifest->duration > 0 ? Manifest->duration : std::numeric_limits<double>::infinity();

  std::vector<detail::Span> ostSpans;
  bool sentenceTiming = false;
  for (const auto& clip : Manifest->clips) {
    if (!clip.ost || !(clip.duration > 0)) continue;
    double start = std::max(0.0, clip.start_in_final);
    double end = std::min(clip.start_in_final + clip.duration, timelineEnd);
    if (!(start < end)) continue;
    // Recorded before the checks below, so narration stays out of this clip even when its own cues
    // cannot be made.
    ostSpans.push_back({start, end});
    if (!(clip.source_out > clip.source_in)) {
      appendUnique(out.Warnings, sprintf("第 %d 段缺少原声区间，已跳过原声字幕；请重新导出净剪", clip.index));
      continue;
    }
    if (clip.material_id < 1) {
      appendUnique(out.Warnings, sprintf("第 %d 段未关联素材，已跳过原声字幕", clip.index));
      continue;
    }
    if (!Fetch) {
      appendUnique(out.Warnings, sprintf("第 %d 段原声字幕不可用：素材解析服务未就绪", clip.index));
      continue;
    }
    auto segments = Fetch(ctx, clip.material_id);
    if (!segments) {
      appendUnique(out.Warnings, sprintf("第 %d 段原声字幕不可用：%s", clip.index, segments.error().message()));
      continue;
    }
    for (const auto& seg : *segments)
      if (seg.Words.empty()) sentenceTiming = true;
    // Takes the unclamped clip start, since moving it would shift every cue; clampCue trims
    // afterwards. A clip starting at -1 turns a cue at -0.5 to 0.5 into 0 to 0.5.
    auto cues = ASRCues(*segments, limit, clip.source_in, clip.source_out, clip.start_in_final, clip.speed);
    bool any = false;
    for (const auto& c : cues) {
      if (auto kept = clampCue(c.Text, c.Start, c.End, start, end)) {
        out.Cues.push_back(std::move(*kept));
        any = true;
      }
    }
    if (!any) appendUnique(out.Warnings, sprintf("第 %d 段原声未识别到可用字幕", clip.index));
  }

  for (const auto& sub : Manifest->subtitles) {
    if (utf8::trim_space(sub.text).empty() || !(sub.duration > 0)) continue;
    auto pieces = detail::subtractSpans(ostSpans, sub.start_in_final, sub.start_in_final + sub.duration, kMinimumPiece);
    if (pieces.empty()) continue;
    // The whole text goes into the longest free piece, the earliest on a tie: narration over 0 to
    // 10 with a clip at 3 to 5 is shown from 5 to 10.
    const detail::Span* best = &pieces[0];
    for (const auto& p : pieces)
      if (p.End - p.Start > best->End - best->Start) best = &p;
    for (const auto& c : ProportionalCues(sub.text, limit, best->Start, best->End))
      if (auto kept = clampCue(c.Text, c.Start, c.End, 0, timelineEnd)) out.Cues.push_back(std::move(*kept));
  }

  if (sentenceTiming)
    appendUnique(out.Warnings, "部分原声字幕缺少词级时间戳，已按句级时间排版；重新解析素材可获得更准确的字幕");
  // Stable, so cues with equal times keep source audio ahead of narration.
  std::stable_sort(out.Cues.begin(), out.Cues.end(), [](const Cue& a, const Cue& b) {
    return a.Start < b.Start || (a.Start == b.Start && a.End < b.End);
  });
  return out;
}

}  // namespace corvanta::post::subtitle
