/*
 * Turns a timeline record into a JSON file beside its video and back. Write fills in the format's
 * marks on the caller's record, then rounds and serializes a copy; Read decodes the file and
 * settles its version, which IsV2 then tests. Both derive the file name from the video path in the
 * same way.
 */
#include "internal/clipmanifest/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/syserr.h"

namespace corvanta::clipmanifest {

namespace {

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(syserr::path_error("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before the close, which may change errno.
      int err = errno;
      ::close(fd);
      return fail(syserr::path_error("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Clip speed is a ratio, not a time, and stays unrounded.
void normalizeTimes(Manifest& m) {
  using detail::roundSeconds;
  m.duration = roundSeconds(m.duration);
  for (Clip& c : m.clips) {
    c.start_in_final = roundSeconds(c.start_in_final);
    c.duration = roundSeconds(c.duration);
    c.source_in = roundSeconds(c.source_in);
    c.source_out = roundSeconds(c.source_out);
  }
  for (Subtitle& s : m.subtitles) {
    s.start_in_final = roundSeconds(s.start_in_final);
    s.duration = roundSeconds(s.duration);
  }
}

}  // namespace

// 3.14159 becomes 314.159, then 314, then 3.14; 0.006 becomes 0.01.
double detail::roundSeconds(double s) { return std::round(s * 100) / 100; }

std::string PathForVideo(const std::string& videoPath) {
  size_t sep = videoPath.find_last_of("/\\");
  size_t dot = videoPath.rfind('.');
  std::string stem = videoPath;
  // In "/out.d/video" the last dot (4) lies before the last separator (6), so it belongs to the
  // folder and nothing is cut.
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) stem = videoPath.substr(0, dot);
  return stem + ".timeline.json";
}

Result<std::string> Write(const std::string& videoPath, Manifest* m) {
  if (!m) return fail("清单为空");
  // Done before the copy, so the file and the caller's record agree.
  if (m->schema.empty()) m->schema = kSchema;
  if (m->version == 0) m->version = kVersion;
  std::string path = PathForVideo(videoPath);
  Manifest copy = *m;
  normalizeTimes(copy);
  auto text = json::marshal_indent(copy, "", "  ");
  if (!text) return fail(errorf("序列化清单失败: %w", text.error()));
  if (auto r = filepath::write_file_atomic(path, *text, 0644); !r) return fail(errorf("写入清单失败: %w", r.error()));
  return path;
}

Result<Manifest> Read(const std::string& videoPath) {
  auto data = readFile(PathForVideo(videoPath));
  // Passed on without a prefix, so the caller can still find ENOENT in it.
  if (!data) return fail(data.error());
  Manifest m;
  if (auto r = json::unmarshal(*data, m); !r) return fail(errorf("解析清单失败: %w", r.error()));
  if (m.version == 0) m.version = 1;
  return m;
}

bool IsV2(const Manifest* m) { return m && m->version > 1 && m->schema == kSchema; }

}  // namespace corvanta::clipmanifest
