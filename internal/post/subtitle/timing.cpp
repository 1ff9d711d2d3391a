// Timing cues: spreading text over a span, grouping recognised words, display units.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/utf8.h"
#include "internal/post/subtitle/cues.h"
#include "internal/post/subtitle/runes.h"

namespace corvanta::post::subtitle {

namespace {

// A recognised word already cut to the clip's source range, with its times converted to the
// timeline.
struct Token {
  double start = 0;
  double end = 0;
  std::string text;
  std::string punct;
};

bool containsSplitPunctuation(std::string_view text) {
  for (char32_t r : runes(text))
    if (detail::isSplitPunctuation(r)) return true;
  return false;
}

bool endsWithSplitPunctuation(std::string_view text) {
  const std::u32string rs = runes(text);
  return !rs.empty() && detail::isSplitPunctuation(rs.back());
}

}  // namespace

namespace detail {

// Needs cues sorted by start, as it compares direct neighbours only. {0, 1.08} followed by {1, 2}
// becomes {0, 1}; a cue that starts together with its successor shrinks to nothing and is removed.
void trimCueOverlaps(std::vector<Cue>& cues) {
  for (size_t i = 0; i + 1 < cues.size(); ++i)
    if (cues[i].End > cues[i + 1].Start) cues[i].End = cues[i + 1].Start;
  std::erase_if(cues, [](const Cue& c) { return !(c.Start < c.End); });
}

// Gathers words into cues until a pause, the width limit or punctuation ends one. Times are mapped
// from source to timeline: with sourceIn 10, speed 2 and timelineStart 5, source time 12 becomes
// 6.
std::vector<Cue> wordCues(const std::vector<Word>& words, int limit, double sourceIn, double sourceOut,
                          double timelineStart, double speed) {
  if (words.empty() || sourceIn >= sourceOut) return {};
  // Also keeps the mapping from dividing by zero.
  if (speed <= 0) speed = 1;
  if (limit <= 0) limit = kDefaultWidthLimit;
  auto map = [&](double x) { return (x - sourceIn) / speed + timelineStart; };

  std::vector<Token> tokens;
  for (const auto& w : words) {
    std::string text(utf8::trim_space(w.Text));
    if (!(w.End > w.Start) || text.empty()) continue;
    double s = std::max(w.Start, sourceIn), e = std::min(w.End, sourceOut);
    if (s < e) tokens.push_back({map(s), map(e), std::move(text), w.Punctuation});
  }
  if (tokens.empty()) return {};
  std::stable_sort(tokens.begin(), tokens.end(), [](const Token& a, const Token& b) { return a.start < b.start; });
  // Cue tails stop here so that a subtitle does not outlast its clip.
  const double windowEnd = map(sourceOut);

  std::vector<Cue> cues;
  std::string buf;
  int bufWidth = 0;
  double cueStart = 0, cueEnd = 0;
  auto flush = [&] {
    // Cleaning waits until the cue is complete, so punctuation inside words still counts towards
    // the limit. A buffer of punctuation alone yields no cue but is still cleared.
    std::string text = CleanText(buf);
    if (!text.empty() && cueEnd > cueStart) {
      double end = std::min(cueEnd + kCueTailSeconds, windowEnd);
      if (end > cueStart) cues.push_back({cueStart, end, std::move(text)});
    }
    buf.clear();
    bufWidth = 0;
  };
  for (const auto& t : tokens) {
    // Both times are on the timeline, so the pause is measured after the speed change.
    if (!buf.empty() && t.start - cueEnd > kWordGapSeconds) flush();
    std::string add = t.text;
    if (!buf.empty() && needWordSpace(buf, t.text)) add = " " + t.text;
    int addWidth = DisplayWidth(add);
    // The check for an empty buffer lets a word wider than the limit have a cue of its own.
    if (!buf.empty() && bufWidth + addWidth > limit) {
      flush();
      // The word now opens a cue, so the joining space is dropped and the width measured again.
      add = t.text;
      addWidth = DisplayWidth(add);
    }
    if (buf.empty()) cueStart = t.start;
    cueEnd = t.end;
    buf += add;
    bufWidth += addWidth;
    // The separate punctuation is never added to the text; it only marks where a cue ends.
    if (containsSplitPunctuation(t.punct) || endsWithSplitPunctuation(t.text)) flush();
  }
  flush();
  // A tail may run into the next cue, so overlaps are cut after all cues are made.
  trimCueOverlaps(cues);
  return cues;
}

}  // namespace detail

// Shares the span among the pieces by display width. "一二，三四五六" over 0 to 6 has widths 4 and 8, so
// the cues run 0 to 2 and 2 to 6.
std::vector<Cue> ProportionalCues(std::string_view text, int limit, double start, double end) {
  if (start >= end || utf8::trim_space(text).empty()) return {};
  if (limit < 1) limit = kDefaultWidthLimit;
  std::vector<std::string> pieces;
  for (const auto& raw : IntelligentSplit(text)) {
    std::string piece(utf8::trim_space(raw));
    if (piece.empty()) continue;
    if (DisplayWidth(piece) > limit) {
      auto halves = SplitEvenly(piece, limit);
      pieces.insert(pieces.end(), halves.begin(), halves.end());
    } else {
      pieces.push_back(std::move(piece));
    }
  }
  pieces = MergeShortSegments(pieces, limit);

  std::vector<int> widths;
  int total = 0;
  for (auto& p : pieces) {
    // Widths are taken after cleaning, so deleted punctuation gets no screen time. Emptied pieces
    // keep a 0 entry to hold both lists in step.
    p = CleanText(p);
    widths.push_back(p.empty() ? 0 : DisplayWidth(p));
    total += widths.back();
  }
  if (total == 0) return {};
  size_t last = 0;
  for (size_t i = 0; i < pieces.size(); ++i)
    if (widths[i] >= 1) last = i;

  std::vector<Cue> cues;
  double t = start;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (widths[i] == 0) continue;
    // The last visible piece takes the exact end, leaving no rounding gap.
    double pieceEnd = i == last ? end : t + widths[i] * (end - start) / total;
    if (t < pieceEnd) cues.push_back({t, pieceEnd, pieces[i]});
    t = pieceEnd;
  }
  return cues;
}

std::vector<Cue> ASRCues(const std::vector<Segment>& segments, int limit, double sourceIn, double sourceOut,
                         double timelineStart, double speed) {
  if (sourceIn >= sourceOut) return {};
  if (speed <= 0) speed = 1;
  auto map = [&](double x) { return (x - sourceIn) / speed + timelineStart; };
  std::vector<Cue> cues;
  for (const auto& seg : segments) {
    std::vector<Cue> part;
    // Chosen for each segment: word times when there are any, otherwise the sentence is spread
    // over the part of it inside the source range.
    if (!seg.Words.empty()) {
      part = detail::wordCues(seg.Words, limit, sourceIn, sourceOut, timelineStart, speed);
    } else {
      double s = std::max(seg.Start, sourceIn), e = std::min(seg.End, sourceOut);
      if (s < e) part = ProportionalCues(seg.Text, limit, map(s), map(e));
    }
    cues.insert(cues.end(), part.begin(), part.end());
  }
  // Segments may arrive out of order or overlap, and trimCueOverlaps relies on sorted starts.
  std::stable_sort(cues.begin(), cues.end(), [](const Cue& a, const Cue& b) { return a.Start < b.Start; });
  if (cues.size() >= 2) detail::trimCueOverlaps(cues);
  return cues;
}

// Larger type gets fewer columns: 80 gives 30, 100 gives 24, and from 120 on the result stays at
// 20. Zero and negative sizes return 40 before the division.
int MaxCharsForSize(int64_t size) {
  if (size <= 60) return 40;
  if (size <= 70) return 36;
  return static_cast<int>(std::max<int64_t>(20, 2400 / size));
}

// Gives every display unit a share of its cue by width. "Hi 你" over 0 to 5 has units of width 3
// and 2, timed 0 to 3 and 3 to 5.
std::vector<MotionCue> BuildMotionCues(const std::vector<Cue>& cues) {
  std::vector<MotionCue> out;
  for (const auto& cue : cues) {
    std::string text(utf8::trim_space(cue.Text));
    if (text.empty() || !(cue.Start < cue.End)) continue;
    auto units = detail::displayUnits(text);
    if (units.empty()) continue;
    std::vector<int> widths;
    int total = 0;
    for (const auto& u : units) {
      widths.push_back(DisplayWidth(u));
      total += widths.back();
    }
    if (total == 0) continue;
    MotionCue mc{cue.Start, cue.End, text, {}};
    double t = cue.Start;
    for (size_t i = 0; i < units.size(); ++i) {
      // The last unit ends exactly with the cue, whatever rounding did before.
      double end = i + 1 == units.size() ? cue.End : t + widths[i] * (cue.End - cue.Start) / total;
      if (t < end) {
        mc.Units.push_back({units[i], t, end});
        t = end;
      }
    }
    if (!mc.Units.empty()) out.push_back(std::move(mc));
  }
  return out;
}

}  // namespace corvanta::post::subtitle
