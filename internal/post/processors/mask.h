// Mask bands: horizontal bands that hide the subtitles the source video carries, either as a
// blur of what lies there ("gaussian") or as an opaque black brush stroke with ragged edges
// ("ink-block", "ink-strand"), drawn by an ffmpeg filter chain. Pure functions.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace corvanta::post::processors {

// Sizes in percent of the frame; the band is centred horizontally.
struct Region {
  double Y = 0;
  double Height = 14;
  double Width = 90;
  std::string Effect = "gaussian";
  bool operator==(const Region&) const = default;
};
// Field names as keys: the prepared-base cache key is built from this form.
inline auto json_fields(const Region*) {
  return json::fields(json::field(&Region::Y, "Y"), json::field(&Region::Height, "Height"),
                      json::field(&Region::Width, "Width"), json::field(&Region::Effect, "Effect"));
}

// The configured regions ({"y", "height", "width", "effect"} objects), normalised, in order;
// elements that are not objects are skipped.
std::vector<Region> ParseRegions(const std::vector<json::Value>& regions);
// Defaults for missing or non-finite sizes, clamps, and the effect among the three known ones.
Region NormalizeRegion(const Region& r);

// The filters of all bands, three per band, to be joined with ";". The first band reads
// `inLabel` ("" means "[0:v]"), the last writes `outLabel` ("" means "[maskout]"). Empty
// without regions or when a frame side is below 1.
std::vector<std::string> BuildMaskChain(const std::string& inLabel, const std::string& outLabel,
                                        const std::vector<Region>& regions, int64_t frameW, int64_t frameH);

namespace detail {
struct Rect {
  int64_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};
Rect regionRect(const Region& r, int64_t frameW, int64_t frameH);
int64_t blurRadius(int64_t h);
std::string inkAlphaExpr(int64_t h, double coverage);
std::string inkStrandExpr(int64_t h, double coverage);
}  // namespace detail

}  // namespace corvanta::post::processors
