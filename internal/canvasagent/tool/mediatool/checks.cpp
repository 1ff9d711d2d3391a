// The checks of single values for the command guard: files and the folders they may lie in,
// addresses, formats, and the options of muxers, demuxers and encoders that name files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "base/ascii.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "base/syserr.h"
#include "internal/canvasagent/tool/mediatool/guard.h"
#include "platform/process/confine.h"

namespace corvanta::mediatool::guard {

// Decides whether a single value of a command may be used, and resolves which file it means. The
// checks answer with an empty string for acceptance and otherwise with the reason. CheckInput and
// CheckOutput take addresses, unwrap nested ones, and end in CheckFile, which resolves links and
// compares the real path with the folders of the scope. CheckAVOption sorts options by name and
// hands their values to the same file and format checks, calling itself for options that hold
// further options.
std::vector<std::string> Split(std::string_view s, std::string_view seps) {
  // Starts with one empty piece, so an empty text gives one empty string, and "a||b" split at "|"
  // gives "a", "" and "b". Callers thus see empty parts instead of losing them.
  std::vector<std::string> out(1);
  for (char c : s) {
    if (seps.find(c) != std::string_view::npos)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

namespace {

namespace fs = std::filesystem;
using detail::Token;

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Resolves links and dots. The weak form also accepts a path whose end does not exist yet, which
// an output file needs; if resolving fails, the path is only tidied as text.
std::string canonical(const std::string& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? filepath::clean(p) : r.string();
}

bool within(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (path == folder) return true;
  // The slash is part of the comparison, so that "/run/out2/a" does not count as lying in
  // "/run/out".
  return path.starts_with(folder.back() == '/' ? folder : folder + "/");
}

// How much of a file a demuxer probes at most (ffmpeg's largest probe is 5,000,000 bytes).
constexpr size_t kProbeReach = 8 << 20;

constexpr const char* kSwapped = "%s 在检查时被换成了链接，为安全起见未读取";

// Up to `limit` bytes of an open file.
std::string readUpTo(int fd, size_t limit) {
  std::string raw;
  char buf[64 * 1024];
  while (raw.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - raw.size()));
    // A read interrupted by a signal is repeated; end of file or any other error ends the loop
    // with what has been read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  return raw;
}

// Text inside a file that makes a demuxer open further files or addresses. A manifest is
// recognised anywhere in what the probe reads, so all of that is searched. The file is the
// one judged (`path` is resolved): a link put in its place since is refused.
std::string sniffIndirect(const std::string& path) {
  std::string ext = ascii::to_lower(fs::path(path).extension().string());
  if (ext == ".m3u8" || ext == ".m3u" || ext == ".hls" || ext == ".mpd" || ext == ".sdp")
    return "播放列表类文件会引用其他文件或地址，不能这样读取";
  auto h = process::hold_path(path, true);
  if (!h) return syserr::error_errno(h.error()) == ELOOP ? sprintf(kSwapped, path) : std::string();
  std::string raw = readUpTo(h->fd(), kProbeReach);
  if (raw.empty()) return {};
  std::string head = ascii::to_lower(raw);
  // The byte order mark is skipped along with white space, so that a list header after it is still
  // found at the start. The text is already in lower case, hence the lower-case patterns below.
  size_t start = head.find_first_not_of(" \t\r\n\xef\xbb\xbf");
  std::string_view lead = start == std::string::npos ? std::string_view() : std::string_view(head).substr(start);
  bool listing = lead.starts_with("#extm3u") || lead.starts_with("ffconcat") || lead.starts_with("v=0");
  if (listing || head.find("<mpd") != std::string::npos || head.find("<compositionplaylist") != std::string::npos)
    return "文件内容是播放列表或清单，会引用其他文件或地址，不能这样读取";
  return {};
}

// clang-format off
const std::set<std::string_view> kDevices = {
    "alsa", "android_camera", "audiotoolbox", "avfoundation", "bktr", "caca", "decklink", "dshow", "dv1394", "fbdev",
    "gdigrab", "iec61883", "jack", "kmsgrab", "libcdio", "libdc1394", "openal", "opengl", "oss", "pulse", "sdl",
    "sdl2", "sndio", "v4l2", "video4linux2", "vfwcap", "x11grab", "xcbgrab", "xv"};
// clang-format on
// Demuxers that open further files or network addresses named inside what they read.
const std::set<std::string_view> kIndirect = {"applehttp", "avisynth", "concat", "dash", "hls", "imf",
                                              "lavfi",     "rtp",      "rtsp",   "sap",  "sdp", "vapoursynth"};

}  // namespace

std::string Scheme(std::string_view url) {
  size_t n = 0;
  while (n < url.size() && isSchemeChar(url[n])) ++n;
  if (n < url.size() && url[n] == ':') return n == 0 ? std::string("?") : ascii::to_lower(url.substr(0, n));
  // The subfile form with options has a comma where the colon would be, so the scan above stops
  // too early to recognise it.
  if (url.starts_with("subfile,") && url.find(':', n + 1) != std::string_view::npos) return "subfile";
  return "file";
}

// Judges one local file by its real path. Writing is limited to the output folder; reading also
// allows the listed inputs and earlier product folders, and fonts their own folders as well.
std::string CheckFile(std::string_view raw, Use use, const Scope& scope, std::string* resolved) {
  if (hasControl(raw)) return sprintf("%q 含控制字符", raw);
  std::string s(raw);
  std::string scheme = Scheme(s);
  if (scheme != "file") return sprintf("%s 不是本机文件，不能使用网络地址或协议", s);
  if (s.starts_with("file:")) s = s.substr(5);
  if (s.empty()) return "文件名为空";
  // Relative names start from the output folder. With "/run/out" as that folder, "a/../../x.mp4"
  // becomes "/run/x.mp4" and is refused for writing.
  std::string abs = filepath::clean(s.front() == '/' ? s : scope.OutputDir + "/" + s);
  std::string real = canonical(abs);
  // The folder is resolved in the same way as the file; if it were itself reached through a link,
  // comparing it unresolved would refuse its own files.
  std::string out = canonical(scope.OutputDir);
  if (resolved) *resolved = real;
  bool inOutput = within(real, out);
  if (use != Use::Write && s.find_first_of("{}") != std::string::npos)
    return sprintf("%s 含花括号，读取图片序列时会展开成其他路径", s);
  if (use == Use::Write) {
    if (!inOutput) return sprintf("只能写入本次的输出目录，%s 不在其中", s);
    return {};
  }
  bool ok = inOutput;
  // An input is matched as one exact file, so its neighbours in the same folder do not become
  // readable; ReadDirs below admits whole folders.
  for (const auto& in : scope.Inputs)
    if (!ok && real == canonical(in)) ok = true;
  for (const auto& dir : scope.ReadDirs)
    if (!ok && within(real, canonical(dir))) ok = true;
  if (use == Use::Font)
    for (const auto& dir : scope.FontDirs)
      if (!ok && within(real, canonical(dir))) ok = true;
  if (!ok) return sprintf("只能读取本次的输入素材或输出目录里的文件，%s 不在其中", s);
  if (use == Use::Demux) return sniffIndirect(real);
  return {};
}

std::string CheckInput(std::string_view url, const Scope& scope) {
  if (url == "-") return "不能从标准输入读取";
  if (hasControl(url)) return sprintf("%q 含控制字符", url);
  std::string scheme = Scheme(url);
  if (scheme == "file") return CheckFile(url, Use::Read, scope);
  // A data address carries its content within itself and names no file.
  if (scheme == "data") return {};
  if (scheme == "concat") {
    std::string_view rest = url.substr(7);
    // Each part is a full address and may be nested again, hence the recursion. An empty part, as
    // in "concat:a.ts||b.ts", is refused as an empty file name.
    for (auto part : Split(rest, "|"))
      if (auto r = CheckInput(part, scope); !r.empty()) return r;
    return {};
  }
  if (scheme == "subfile") {
    if (!url.starts_with("subfile,")) return CheckInput(url.substr(8), scope);
    // "subfile," then options between a separator of the writer's choice (the character
    // that follows the comma): ",key,value,...,,:inner" or "#key#value##:inner". What
    // follows the closing separator is the inner address, its leading ':' dropped.
    if (url.size() < 10) return sprintf("%s 的选项不完整", url);
    // For "subfile,,start,0,end,100,,:in.ts" the separator is the comma at index 8. The loop reads
    // start with 0 and end with 100, then finds a separator at index 25 where a key should begin,
    // which ends the options and leaves ":in.ts".
    char sep = url[8];
    size_t p = 9;
    for (;;) {
      size_t key = url.find(sep, p);
      if (key == std::string_view::npos) return sprintf("%s 的选项不完整", url);
      if (key == p) {
        std::string_view inner = url.substr(key + 1);
        if (!inner.starts_with(":")) return sprintf("%s 的选项不完整", url);
        return CheckInput(inner.substr(1), scope);
      }
      size_t val = url.find(sep, key + 1);
      if (val == std::string_view::npos) return sprintf("%s 的选项不完整", url);
      p = val + 1;
    }
  }
  return sprintf("不能读取网络地址或其他协议 %s（远程素材请作为输入节点传入）", url);
}

std::string CheckOutput(std::string_view url, const Scope& scope) {
  if (url == "-") return "不能写到标准输出";
  return CheckFile(url, Use::Write, scope);
}

// The indirect formats are refused for reading only; writing hls, for example, is allowed by this
// check, and the files it names are judged by the option and output checks.
std::string CheckFormat(std::string_view name, Use use) {
  std::string n = ascii::to_lower(name);
  if (kDevices.contains(n)) return sprintf("不能使用设备格式 %s（屏幕、摄像头、声卡等）", n);
  if (use == Use::InputFormat && kIndirect.contains(n)) return sprintf("不能用 %s 格式读取输入", n);
  if (use == Use::OutputFormat && n == "tee") return "tee 输出不能嵌套";
  return {};
}

std::string ReadText(std::string_view raw, const Scope& scope, std::string* text) {
  std::string path;
  if (auto r = CheckFile(raw, Use::Read, scope, &path); !r.empty()) return r;
  // Read from the file judged (`path` is resolved): a link put in its place since is refused.
  auto h = process::hold_path(path, true);
  if (!h && syserr::error_errno(h.error()) == ELOOP) return sprintf(kSwapped, raw);
  // Pipes, devices and folders are refused, as their size says nothing about how much would be
  // read.
  if (!h || !S_ISREG(h->status().st_mode)) return sprintf("%s 不是可读的文件", raw);
  // The size is tested before reading, and one byte beyond the limit is then requested, so a file
  // that grew in between is noticed as well.
  constexpr size_t kMost = 1 << 20;
  if (size_t(h->status().st_size) > kMost) return sprintf("%s 超过 1 MiB", raw);
  *text = readUpTo(h->fd(), kMost + 1);
  if (text->size() > kMost) return sprintf("%s 超过 1 MiB", raw);
  return {};
}

// Only these two spellings count as on; any other text, even "yes", is treated as off, which errs
// towards refusal.
bool SafeOn(std::string_view value) { return value == "1" || value == "true"; }

// Looks up an option by its name without the stream specifier. An empty answer means there is no
// objection, which is also the result for names it does not know.
std::string CheckAVOption(std::string_view name_in, std::string_view value, const Scope& scope) {
  std::string name(name_in.substr(0, name_in.find(':')));
  static const std::set<std::string_view> writes = {"hls_segment_filename", "segment_list",           "header",
                                                    "master_pl_name",       "hls_fmp4_init_filename", "init_seg_name",
                                                    "media_seg_name",       "hls_master_name"};
  static const std::set<std::string_view> reads = {"ca_file", "cafile", "cert_file", "key_file"};
  static const std::set<std::string_view> dicts = {"segment_format_options", "hls_ts_options", "format_opts",
                                                   "format_options", "fifo_options"};
  static const std::set<std::string_view> encoderParams = {"x264-params", "x264opts", "x265-params"};
  if (writes.contains(name)) return CheckFile(value, Use::Write, scope);
  if (reads.contains(name)) return CheckFile(value, Use::Read, scope);
  if (name == "fifo_format" || name == "segment_format") return CheckFormat(value, Use::OutputFormat);
  // The key file named inside it is opened with any protocol, and it is read again while
  // the output is written.
  if (name == "hls_key_info_file") return "不支持 hls_key_info_file，加密请用 hls_enc 与 hls_enc_key";
  if (name == "safe" && !SafeOn(value)) return kSafeOff;
  if (name == "graph_file") return "滤镜图请直接写在参数里，不能从文件读取";
  if ((name == "enable_drefs" || name == "use_absolute_path") && value != "0" && value != "false")
    return sprintf("不能打开 %s（会读取文件里引用的其他文件）", name);
  if (dicts.contains(name)) {
    // The value is a list of key=value pairs, each judged as an option of its own. In
    // "movflags=faststart:use_absolute_path=1" the first pair passes and the second is refused.
    std::string_view rest = value;
    while (!rest.empty()) {
      std::string key = Token(rest, "=:");
      if (rest.empty() || rest.front() != '=') break;
      rest.remove_prefix(1);
      std::string v = Token(rest, ":");
      if (auto r = CheckAVOption(key, v, scope); !r.empty()) return r;
      if (!rest.empty()) rest.remove_prefix(1);
    }
    return {};
  }
  if (encoderParams.contains(name)) {
    static const std::set<std::string_view> w = {"stats", "csv", "analysis-save", "dump-yuv"};
    static const std::set<std::string_view> r = {"qpfile",      "cqmfile",      "analysis-load",   "zonefile",
                                                 "lambda-file", "scaling-list", "dolby-vision-rpu"};
    // The x264opts form also allows commas between items, so "ref=3,stats=a.log" has to be split
    // there for stats to be seen as a file to write.
    for (auto item : Split(value, name == "x264opts" ? ":," : ":")) {
      size_t eq = item.find('=');
      if (eq == std::string::npos) continue;
      std::string key = item.substr(0, eq);
      // Everything after the first equals sign is the file name, so a name that contains one
      // itself stays whole.
      std::string v = item.substr(eq + 1);
      if (w.contains(key))
        if (auto e = CheckFile(v, Use::Write, scope); !e.empty()) return e;
      if (r.contains(key))
        if (auto e = CheckFile(v, Use::Read, scope); !e.empty()) return e;
    }
  }
  return {};
}

}  // namespace corvanta::mediatool::guard
