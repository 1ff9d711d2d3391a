// Small clip projects for the draft tests: a main video track, and the voice, music and
// subtitle tracks a test adds.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "base/testing/testing.h"
#include "internal/clip/project.h"

namespace corvanta::jianying::testing {

inline clip::ProjectClip clipOf(std::string id, std::string asset, int64_t start, int64_t len, int64_t in,
                                int64_t out) {
  clip::ProjectClip c;
  c.id = std::move(id);
  c.assetId = std::move(asset);
  c.timelineStart = start;
  c.timelineDuration = len;
  c.sourceIn = in;
  c.sourceOut = out;
  return c;
}

inline clip::ProjectAsset assetOf(std::string id, std::string path, int64_t duration) {
  clip::ProjectAsset a;
  a.id = std::move(id);
  a.path = std::move(path);
  a.duration = duration;
  return a;
}

// A two-second 320x240 test video made by ffmpeg at `path`; ffmpeg's output when it fails.
inline std::optional<std::string> makeVideo(const std::string& path) {
  auto made = testkit::run_shell(
      "ffmpeg -hide_banner -v error -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=30:duration=2 -pix_fmt "
      "yuv420p '" +
      path + "'");
  if (made.status == 0) return std::nullopt;
  return made.out;
}

inline clip::ProjectTrack trackOf(std::string id, std::string kind, std::string role) {
  clip::ProjectTrack t;
  t.id = id;
  t.name = id;
  t.kind = std::move(kind);
  t.role = std::move(role);
  t.enabled = true;
  return t;
}

// Task 123 "测试 Title", 1920x1080 at 30/1, one 5 s video asset at `videoPath` on the main track.
inline clip::Project projectWith(const std::string& videoPath) {
  clip::Project p;
  p.task.id = 123;
  p.task.title = "测试 Title";
  p.duration = 5000000;
  p.canvas.width = 1920;
  p.canvas.height = 1080;
  p.canvas.fps = "30/1";
  clip::ProjectAsset v;
  v.id = "mat_1";
  v.kind = "video";
  v.path = videoPath;
  v.duration = 5000000;
  v.width = 640;
  v.height = 360;
  p.assets.push_back(v);
  auto main = trackOf("track_main", "video", "main");
  main.clips.push_back(clipOf("shot_1", "mat_1", 0, 5000000, 0, 5000000));
  p.tracks.push_back(main);
  return p;
}

inline clip::ProjectTrack& track(clip::Project& p, const std::string& role) {
  for (auto& t : p.tracks)
    if (t.role == role) return t;
  throw std::logic_error("no track " + role);
}

}  // namespace corvanta::jianying::testing
