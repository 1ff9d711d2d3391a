// Timed subtitle cues from text and timing. Lengths are display columns: a CJK character
// (Han script, half- and full-width forms, CJK symbols and punctuation) counts 2, every
// other character 1. Sentences break at Chinese and ASCII punctuation; Chinese pieces lose
// their spaces, Latin pieces keep single spaces between words. Pure functions of their
// arguments, safe on any thread. Times are seconds on the output video's timeline.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace corvanta::post::subtitle {

inline constexpr int kDefaultWidthLimit = 40;
inline constexpr double kWordGapSeconds = 1.0;   // a longer pause between words starts a new cue
inline constexpr double kCueTailSeconds = 0.08;  // kept on screen after a cue's last word

// One subtitle line; well formed when Start < End and Text is not blank.
struct Cue {
  double Start = 0;
  double End = 0;
  std::string Text;
  bool operator==(const Cue&) const = default;
};
inline auto json_fields(const Cue*) {
  return json::fields(json::field(&Cue::Start, "Start"), json::field(&Cue::End, "End"),
                      json::field(&Cue::Text, "Text"));
}

// A recognised word, in seconds of its source medium; Punctuation is what the recogniser
// attached after it.
struct Word {
  double Start = 0;
  double End = 0;
  std::string Text;
  std::string Punctuation;
};

// A recognised sentence of a source medium, in seconds of that medium.
struct Segment {
  double Start = 0;
  double End = 0;
  std::string Text;
  std::vector<Word> Words;
};

// One display unit of an animated cue: a CJK character or a Latin word with its spaces.
struct Unit {
  std::string Text;
  double Start = 0;
  double End = 0;
  bool operator==(const Unit&) const = default;
};
inline auto json_fields(const Unit*) {
  return json::fields(json::field(&Unit::Text, "text"), json::field(&Unit::Start, "start"),
                      json::field(&Unit::End, "end"));
}

// A cue split into contiguous units, the last ending at the cue's end; sent to the scene.
struct MotionCue {
  double Start = 0;
  double End = 0;
  std::string Text;
  std::vector<Unit> Units;
};
inline auto json_fields(const MotionCue*) {
  return json::fields(json::field(&MotionCue::Start, "start"), json::field(&MotionCue::End, "end"),
                      json::field(&MotionCue::Text, "text"), json::field(&MotionCue::Units, "units"));
}

int DisplayWidth(std::string_view text);
// More than half of the characters other than ASCII spaces are of the Han script.
bool IsMainlyChinese(std::string_view text);
// Removes punctuation and quotes; Chinese text loses its ASCII spaces, other text keeps single ones.
std::string CleanText(std::string_view text);
// Breaks text at punctuation (dropped) and at spaces after Chinese text.
std::vector<std::string> IntelligentSplit(std::string_view text);
// Halves a piece wider than `limit` recursively, at the middle of its width.
std::vector<std::string> SplitEvenly(std::string_view text, int limit);
// Joins neighbouring non-Chinese pieces with a space while they fit the limit.
std::vector<std::string> MergeShortSegments(const std::vector<std::string>& pieces, int limit);
// Spreads the text's pieces over [start, end] in proportion to their width.
std::vector<Cue> ProportionalCues(std::string_view text, int limit, double start, double end);
// Cues of the recognised speech of one clip that plays [sourceIn, sourceOut] of a medium from
// timelineStart at `speed`: word-timed where words exist, else proportional per sentence.
std::vector<Cue> ASRCues(const std::vector<Segment>& segments, int limit, double sourceIn, double sourceOut,
                         double timelineStart, double speed);
// The line width limit for a subtitle font size.
int MaxCharsForSize(int64_t size);
// Splits cues into display units timed by width.
std::vector<MotionCue> BuildMotionCues(const std::vector<Cue>& cues);

namespace detail {
bool isCJK(char32_t r);
bool isSplitPunctuation(char32_t r);
bool isLatinWordRune(char32_t r);
bool needWordSpace(std::string_view previous, std::string_view next);
std::vector<Cue> wordCues(const std::vector<Word>& words, int limit, double sourceIn, double sourceOut,
                          double timelineStart, double speed);
std::vector<std::string> displayUnits(std::string_view text);
// Lowers each cue's end to the next cue's start and drops cues left empty.
void trimCueOverlaps(std::vector<Cue>& cues);
}  // namespace detail

}  // namespace corvanta::post::subtitle
