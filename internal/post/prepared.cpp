/*
 * Runs the ffmpeg pass that draws masks and subtitles into the base video, or answers an earlier
 * result of it. prepareBase asks preparedKey for a digest of the inputs and looks for a file of
 * that name; failing that, it writes the subtitle file, builds the filter graph and encodes to a
 * temporary sibling. With a cache, the rename comes after ffmpeg has succeeded, so a file under
 * the final name stands for a finished encode. An empty key or a cache folder that can't be made
 * does not stop the work, which then goes uncached.
 */
#include "internal/post/prepared.h"

#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/syserr.h"
#include "internal/ffmpeg/encoder.h"
#include "internal/post/filtergraph.h"
#include "internal/post/subtitle/ass.h"

namespace corvanta::post {

namespace {

// Everything that shapes a prepared video, in the order it is hashed.
struct KeyRecord {
  std::string base;
  int64_t size = 0;
  int64_t modified = 0;
  std::vector<processors::Region> regions;
  bool needSubtitle = false;
  subtitle::Style style;
  std::vector<subtitle::Cue> cues;
  // Hashed with the rest, so raising the constant renames all results and files drawn by older
  // rules are no longer matched.
  int64_t renderVersion = kPreparedRenderVersion;
  std::optional<subtitle::Area> visible;
};
inline auto json_fields(const KeyRecord*) {
  using K = KeyRecord;
  // The digest is taken over this text: renaming or reordering a key changes the cache names just
  // as a changed value does.
  return json::fields(json::field(&K::base, "base"), json::field(&K::size, "size"),
                      json::field(&K::modified, "modified"), json::field(&K::regions, "regions"),
                      json::field(&K::needSubtitle, "needSubtitle"), json::field(&K::style, "style"),
                      json::field(&K::cues, "cues"), json::field(&K::renderVersion, "renderVersion"),
                      json::field(&K::visible, "visible").omitempty());
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : md) {
    // High half first, so the byte 0x0a becomes "0a" and the length stays at two digits per byte.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A directory or a zero-length file under the cache name does not count as a hit.
bool nonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

std::string tempOutputPath(const std::string& path) {
  const size_t sep = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  // A dot counts only after the last separator: "/a.b/clip" has no extension, while
  // "/a.b/clip.mp4" has ".mp4". Keeping the extension at the end lets ffmpeg choose the container
  // from the temporary name.
  const bool hasExt = dot != std::string::npos && (sep == std::string::npos || dot > sep);
  const std::string stem = hasExt ? path.substr(0, dot) : path;
  const std::string ext = hasExt ? path.substr(dot) : "";
  return stem + ".tmp-" + std::to_string(unixNanos()) + ext;
}

std::string preparedKey(const std::string& base, const PrepareSpec& spec) {
  if (spec.Regions.empty() && !spec.NeedSubtitle) return "";
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0) return "";
  KeyRecord rec;
  rec.base = base;
  rec.size = st.st_size;
  // Nanoseconds rather than seconds, so two edits within one second can still give different keys.
  rec.modified = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  rec.regions = spec.Regions;
  rec.needSubtitle = spec.NeedSubtitle;
  rec.style = spec.Style;
  rec.cues = spec.Cues;
  // Left unset without subtitles, since the area affects nothing but their placement; two such
  // jobs then share one prepared file.
  if (spec.NeedSubtitle) rec.visible = spec.Visible;
  auto text = json::marshal(rec);
  if (!text) return "";
  return sha256Hex(*text);
}

Result<PreparedBase> prepareBase(const Context& ctx, const ffmpeg::Toolchain& tc, const std::string& base,
                                 const clipmanifest::Manifest& manifest, const std::string& workDir,
                                 const PrepareSpec& spec) {
  std::string cachePath;
  if (std::string key = preparedKey(base, spec); !key.empty() && !spec.CacheDir.empty()) {
    const std::string dir = filepath::join({spec.CacheDir, "prepared"});
    if (filepath::mkdir_all(dir, 0755)) {
      cachePath = filepath::join({dir, key + ".mp4"});
      if (nonEmptyFile(cachePath)) return PreparedBase{cachePath, true};
    }
  }

  const int64_t W = manifest.canvas.width, H = manifest.canvas.height;
  if (spec.NeedSubtitle) {
    auto written =
        subtitle::WriteASS(filepath::join({workDir, "subtitle.ass"}), spec.Cues, W, H, spec.Style, spec.Visible);
    if (!written) return fail(written.error());
  }
  auto graph = buildVideoGraph(W, H, spec.Regions, spec.NeedSubtitle);
  if (!graph) return fail(graph.error());

  const std::string target = cachePath.empty() ? filepath::join({workDir, "prepared_base.mp4"}) : cachePath;
  // Next to the target, so the later rename stays within one folder and replaces the name in one
  // step.
  const std::string tmp = tempOutputPath(target);
  auto run = ffmpeg::EncodeVideoInDir(
      ctx, tc, workDir, ffmpeg::EncodeMode::Quality,
      [&](const std::vector<std::string>& enc) { return graphCommand(base, *graph, enc, tmp); });
  if (!run) {
    ::unlink(tmp.c_str());
    // A cancelled context comes before the ffmpeg failure it probably caused, so callers can tell
    // a cancel from a broken encode.
    if (auto cerr = ctx.err()) return fail(*cerr);
    return fail(errorf("字幕与遮挡前置处理失败: %w", run.error()));
  }
  // Nothing is renamed here: the caller gets the temporary name itself, inside the work folder.
  if (cachePath.empty()) return PreparedBase{tmp, false};
  if (std::rename(tmp.c_str(), cachePath.c_str()) != 0) {
    // errno is read before unlink, which could overwrite it.
    Error cause = syserr::link_error("rename", tmp, cachePath, errno);
    ::unlink(tmp.c_str());
    return fail(errorf("写入后期缓存失败: %w", cause));
  }
  return PreparedBase{cachePath, false};
}

}  // namespace corvanta::post
