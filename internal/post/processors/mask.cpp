/*
 * Builds the text of an ffmpeg filter chain that covers horizontal bands of a frame. Regions in
 * percent are normalised, turned into pixel rectangles, and given three filters each: split the
 * picture, make the cover from one copy, lay it over the other. Bands are chained by labels, so a
 * later band works on the picture the earlier ones have already covered. The ink shapes are geq
 * expressions evaluated per pixel, with X, Y, W and H measured inside the cropped band.
 */
#include "internal/post/processors/mask.h"

#include <algorithm>
#include <cmath>

#include "base/gofmt.h"
#include "base/utf8.h"

namespace corvanta::post::processors {

namespace {

int64_t roundHalfAway(double x) { return static_cast<int64_t>(std::round(x)); }

// Anything but a number becomes 0, which NormalizeRegion then takes as missing for width and
// height.
double number(const json::Value* v) { return v && v->is_number() ? v->as_double() : 0; }

std::vector<std::string> regionFilters(size_t i, const std::string& in, const std::string& out, const Region& r,
                                       int64_t W, int64_t H) {
  const detail::Rect rc = detail::regionRect(r, W, H);
  const std::string main = sprintf("[maskmain%d]", i), tmp = sprintf("[masktmp%d]", i);
  std::vector<std::string> f;
  // A filter label can be consumed once, so the picture is split: one copy stays whole, the other
  // is cropped.
  f.push_back(sprintf("%ssplit=2%s%s", in, main, tmp));
  if (r.Effect == "gaussian") {
    const std::string fg = sprintf("[maskfg%d]", i);
    f.push_back(
        sprintf("%scrop=%d:%d:%d:%d,boxblur=%d:2%s", tmp, rc.w, rc.h, rc.x, rc.y, detail::blurRadius(rc.h), fg));
    f.push_back(sprintf("%s%soverlay=%d:%d%s", main, fg, rc.x, rc.y, out));
  } else {
    const std::string mk = sprintf("[maskmk%d]", i);
    const std::string alpha =
        r.Effect == "ink-block" ? detail::inkAlphaExpr(rc.h, 1.0) : detail::inkStrandExpr(rc.h, 1.0);
    // One frame is enough because the stroke does not change with time, which spares the costly
    // geq on later frames. The single quotes keep the commas of the expression from ending the
    // filter.
    f.push_back(sprintf("%scrop=%d:%d:%d:%d,trim=end_frame=1,format=rgba,geq=r=0:g=0:b=0:a='%s'%s", tmp, rc.w, rc.h,
                        rc.x, rc.y, alpha, mk));
    // The mask stream ends after its single frame; repeating it keeps the band covered to the end
    // of the video.
    f.push_back(sprintf("%s%soverlay=%d:%d:eof_action=repeat%s", main, mk, rc.x, rc.y, out));
  }
  return f;
}

}  // namespace

Region NormalizeRegion(const Region& in) {
  Region r = in;
  if (!std::isfinite(r.Width) || r.Width <= 0) r.Width = 90;
  if (!std::isfinite(r.Height) || r.Height <= 0) r.Height = 14;
  if (!std::isfinite(r.Y) || r.Y < 0) r.Y = 0;
  // Sizes are clamped before Y is limited, since the limit depends on the final height: Y 95 with
  // height 14 moves up to 86.
  r.Width = std::clamp(r.Width, 1.0, 100.0);
  r.Height = std::clamp(r.Height, 1.0, 100.0);
  if (r.Y > 100 - r.Height) r.Y = 100 - r.Height;
  if (r.Effect != "gaussian" && r.Effect != "ink-block" && r.Effect != "ink-strand") r.Effect = "gaussian";
  return r;
}

std::vector<Region> ParseRegions(const std::vector<json::Value>& regions) {
  std::vector<Region> out;
  for (const auto& v : regions) {
    if (!v.is_object()) continue;
    Region r;
    r.Y = number(v.find("y"));
    r.Height = number(v.find("height"));
    r.Width = number(v.find("width"));
    const json::Value* e = v.find("effect");
    r.Effect = e && e->is_string() ? utf8::to_lower(utf8::trim_space(e->as_string())) : "";
    out.push_back(NormalizeRegion(r));
  }
  return out;
}

std::vector<std::string> BuildMaskChain(const std::string& inLabel, const std::string& outLabel,
                                        const std::vector<Region>& regions, int64_t frameW, int64_t frameH) {
  if (regions.empty() || frameW < 1 || frameH < 1) return {};
  const std::string in = inLabel.empty() ? "[0:v]" : inLabel;
  const std::string out = outLabel.empty() ? "[maskout]" : outLabel;
  std::vector<std::string> filters;
  std::string prev = in;
  for (size_t i = 0; i < regions.size(); ++i) {
    // The last band writes the caller's label; earlier ones write a numbered one that the next
    // band reads.
    const std::string next = i + 1 == regions.size() ? out : sprintf("[maskv%d]", i);
    auto f = regionFilters(i, prev, next, NormalizeRegion(regions[i]), frameW, frameH);
    filters.insert(filters.end(), f.begin(), f.end());
    prev = next;
  }
  return filters;
}

namespace detail {

Rect regionRect(const Region& r, int64_t W, int64_t H) {
  Rect rc;
  // At least 2 pixels, but never more than the frame, which is why the frame limit is applied
  // last.
  rc.w = std::min(std::max<int64_t>(2, roundHalfAway(r.Width * double(W) / 100)), W);
  rc.x = (W - rc.w) / 2;
  rc.h = std::min(std::max<int64_t>(2, roundHalfAway(r.Height * double(H) / 100)), H);
  // Rounding y and h separately could push the band past the bottom, so y is held to H - h.
  rc.y = std::min(std::max<int64_t>(0, roundHalfAway(r.Y * double(H) / 100)), H - rc.h);
  return rc;
}

// 15% of the height, held to 20..60 and then to a quarter of the height, which wins for thin
// bands: 300 gives 45, 40 gives 6, then 20, then 10.
int64_t blurRadius(int64_t h) {
  int64_t r = roundHalfAway(0.15 * double(h));
  r = std::max<int64_t>(r, 20);
  r = std::min<int64_t>(r, 60);
  return std::min<int64_t>(r, h / 4);
}

std::string inkAlphaExpr(int64_t h, double c) {
  // k scales the raggedness with the band's height; e is the margin left on either side, 0 at full
  // coverage. For h = 100, k is 18 and the first wave's amplitude is 15.7 pixels.
  const double k = 0.18 * double(h), e = 0.5 * (1 - c);
  const std::string L =
      sprintf("%.4f*W+%.1f*sin(Y/25)+%.1f*sin(Y/8.7+1.7)+%.1f*sin(Y/3.3+4.1)", e, 0.87 * k, 0.4 * k, 0.2 * k);
  const std::string R =
      sprintf("%.4f*W-%.1f*sin(Y/28+2)-%.1f*sin(Y/9.5)-%.1f*sin(Y/3.7+1)", 1 - e, 0.87 * k, 0.4 * k, 0.2 * k);
  const std::string N1 = "0.5+0.5*(0.5*sin(Y*0.31+X*0.87+1.1)+0.3*sin(Y*0.63-X*1.97+2.3)+0.2*sin(Y*1.29+X*3.71+0.7))";
  const std::string N2 = "0.5+0.5*(0.5*sin(Y*0.29-X*0.91+3.3)+0.3*sin(Y*0.67+X*2.11+0.9)+0.2*sin(Y*1.33-X*3.91+5.1))";
  // Distance in pixels from X to the nearer ragged edge, positive inside. The weights in N1 and N2
  // add up to 1, so both stay within 0..1 and shift an edge by at most s.
  auto D = [&](double s) { return sprintf("min(X-(%s)-%.1f*pow(%s,2),(%s)+%.1f*pow(%s,2)-X)", L, s, N1, R, s, N2); };
  // A solid body with a 2.5 pixel ramp, joined by a faint layer of at most 22% opacity whose ramp
  // is 11 pixels at h = 100.
  return sprintf("255*max(clip((%s)/2.5,0,1),0.22*clip((%s)/%.1f,0,1))", D(k), D(1.6 * k), 0.11 * double(h));
}

std::string inkStrandExpr(int64_t h, double c) {
  const double b = 0.16 * c;
  // Strand thickness: an eighth of the height but at least 10 pixels, so h = 100 gives 12.5 and h
  // = 40 gives 10.
  const double a = std::max(0.125 * double(h), 10.0);
  const std::string S = sprintf("(%.4f*W)", 0.5 * c - b);
  // T numbers the strand a row lies in, U runs from 0 at its middle to 1 at its edges, and V is
  // its middle row.
  const std::string T = sprintf("floor(Y/%.4f)", a);
  const std::string U = sprintf("abs(2*Y/%.4f-2*%s-1)", a, T);
  const std::string V = sprintf("((%s+0.5)*%.4f)", T, a);
  // E shortens strands towards the top and bottom of the band, P rounds off each tip, and M1 and
  // M2 vary the lengths by strand number, separately for left and right.
  const std::string E = sprintf("pow(max(0,1-pow(2*%s/H-1,2)),1.15)", V);
  const std::string P = sprintf("pow(1-%s,0.75)", U);
  const std::string M1 = sprintf("(0.65*abs(sin(%s*%.2f+%.2f))+0.35*abs(sin(%s*%.2f+%.2f)))", T, 2.8, 2.8, T, 1.4, 0.6);
  const std::string M2 = sprintf("(0.65*abs(sin(%s*%.2f+%.2f))+0.35*abs(sin(%s*%.2f+%.2f)))", T, 2.9, 2.1, T, 1.1, 0.3);
  const std::string G1 = sprintf("(%.4f*W*%s*(%.2f+%.2f*%s)*%s)", b, E, 0.3, 0.7, M1, P);
  const std::string G2 = sprintf("(%.4f*W*%s*(%.2f+%.2f*%s)*%s)", b, E, 0.3, 0.7, M2, P);
  // Half widths from the centre. At full coverage the core is 0.34 W and a strand adds at most
  // 0.16 W, so the stroke never passes W/2.
  const std::string F1 = sprintf("(%s+%s)", S, G1), F2 = sprintf("(%s+%s)", S, G2);
  return sprintf("255*clip(min(X-(W/2-%s),(W/2+%s)-X)/1.5,0,1)", F1, F2);
}

}  // namespace detail

}  // namespace corvanta::post::processors
