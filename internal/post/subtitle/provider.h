// Which subtitle cues a post-production job shows, and when, from the timeline manifest of
// the exported video: source-audio cues from the speech recognition of the clips that play
// their own sound, and narration cues placed only where no such clip plays. Problems with a
// single clip become warnings for the job's report, never failures.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/clipmanifest/manifest.h"
#include "internal/post/subtitle/cues.h"
#include "internal/post/subtitle/style.h"

namespace corvanta::post::subtitle {

// The recognised sentences (with words) of a material's audio, in seconds of the medium.
using FetchFunc = std::function<Result<std::vector<Segment>>(const Context& ctx, int64_t materialID)>;

struct Built {
  std::vector<Cue> Cues;              // ordered by start, then end
  std::vector<std::string> Warnings;  // without repeats, in order of first occurrence
};

struct ManifestProvider {
  const clipmanifest::Manifest* Manifest = nullptr;  // not owned; may be null
  subtitle::Style Style;
  FetchFunc Fetch;  // may be empty

  // Fails only without a manifest ("后期清单为空"). The context goes to Fetch unchanged.
  // Blocks for as long as Fetch does; callable from any thread.
  Result<Built> Build(const Context& ctx) const;
};

namespace detail {
struct Span {
  double Start = 0;
  double End = 0;
  bool operator==(const Span&) const = default;
};
// What is left of [start, end] after removing the spans that overlap it by more than
// `minimum`; only pieces longer than `minimum` remain.
std::vector<Span> subtractSpans(const std::vector<Span>& spans, double start, double end, double minimum);
}  // namespace detail

}  // namespace corvanta::post::subtitle
