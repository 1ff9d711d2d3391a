// Shared helpers of the media tests: a temporary working folder per test and media made
// with ffmpeg's lavfi sources, kept in a temporary folder of the test process.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace corvanta::ffmpeg::testing {

namespace fs = std::filesystem;

// A fresh folder that is the working folder while the object lives (the dated temporary
// folders land inside it); removed afterwards.
class WorkDir {
 public:
  WorkDir() {
    std::string tmpl = (fs::temp_directory_path() / "corvanta-ffmpeg-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path_ = tmpl;
    prev_ = fs::current_path();
    fs::current_path(path_);
  }
  ~WorkDir() {
    std::error_code ec;
    fs::current_path(prev_, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_, prev_;
};

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeScript(const std::string& path, const std::string& body) {
  writeText(path, body);
  ::chmod(path.c_str(), 0755);
}

// Runs the real ffmpeg with `args`; fails the test on error.
inline void runFFmpeg(std::vector<std::string> args) {
  process::Options o;
  o.program = "/usr/bin/ffmpeg";
  o.args = {"-hide_banner", "-v", "error", "-nostdin", "-y"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto out = process::run(o);
  ASSERT_FALSE(out.error.has_value()) << out.result.err;
}

// The folder of the media this test process made: made at the first use, removed with
// everything in it when the process ends.
inline const fs::path& mediaDir() {
  struct Dir {
    fs::path path;
    Dir() {
      std::string tmpl = (fs::temp_directory_path() / "corvanta-media-XXXXXX").string();
      EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
      path = tmpl;
    }
    ~Dir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  static Dir dir;
  return dir.path;
}

// A media file made once per test process from the ffmpeg arguments that produce it (the
// output path is appended). Threads of the process race harmlessly: each writes its own
// temporary file and renames it into place.
inline std::string media(const std::string& name, const std::vector<std::string>& args) {
  const fs::path& dir = mediaDir();
  fs::path target = dir / name;
  if (fs::exists(target)) return target.string();
  static std::atomic<int> made{0};
  fs::path tmp = dir / (".tmp-" + std::to_string(++made) + "-" + name);
  std::vector<std::string> all = args;
  all.push_back(tmp.string());
  runFFmpeg(all);
  fs::rename(tmp, target);
  return target.string();
}

// A test-pattern video with a tone, `secs` long.
inline std::string videoWithAudio(const std::string& name, const std::string& size, int fps, double secs,
                                  int sampleRate = 48000) {
  std::string d = std::to_string(secs);
  return media(
      name, {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=" + std::to_string(fps) + ":duration=" + d, "-f",
             "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(sampleRate) + ":duration=" + d, "-c:v",
             "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", "-shortest"});
}

inline std::string videoOnly(const std::string& name, const std::string& size, int fps, double secs) {
  return media(name, {"-f", "lavfi", "-i",
                      "testsrc2=size=" + size + ":rate=" + std::to_string(fps) + ":duration=" + std::to_string(secs),
                      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"});
}

inline std::string tone(const std::string& name, double secs, int freq = 440) {
  return media(name, {"-f", "lavfi", "-i",
                      "sine=frequency=" + std::to_string(freq) + ":sample_rate=48000:duration=" + std::to_string(secs),
                      "-c:a", "aac"});
}

// Child processes of this process that are still there.
inline std::vector<int> childPids() {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readText((e.path() / "stat").string());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    int ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace corvanta::ffmpeg::testing
