// Command lines as ffmpeg and ffprobe read them: options with and without a value, per-file
// options that apply to the next input or output, inputs after -i, outputs as the remaining
// arguments; and the files, addresses and formats that each of them names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/ascii.h"
#include "base/filepath.h"
#include "base/gofmt.h"
#include "internal/canvasagent/tool/mediatool/guard.h"
#include "platform/process/process.h"

namespace corvanta::mediatool {

namespace guard {

namespace {

namespace fs = std::filesystem;
using detail::Token;

// The parts between any of the separator characters.
std::vector<std::string> split(std::string_view s, std::string_view seps) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (seps.find(c) != std::string_view::npos)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

bool isSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

std::string canonical(const std::string& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? filepath::clean(p) : r.string();
}

bool within(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (path == folder) return true;
  return path.starts_with(folder.back() == '/' ? folder : folder + "/");
}

// Text inside a file that makes a demuxer open further files or addresses.
std::string sniffIndirect(const std::string& path) {
  std::string ext = ascii::to_lower(fs::path(path).extension().string());
  if (ext == ".m3u8" || ext == ".m3u" || ext == ".hls" || ext == ".mpd" || ext == ".sdp")
    return "播放列表类文件会引用其他文件或地址，不能这样读取";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  std::string head = ascii::to_lower(std::string_view(buf, static_cast<size_t>(n)));
  size_t start = head.find_first_not_of(" \t\r\n\xef\xbb\xbf");
  std::string_view lead = start == std::string::npos ? std::string_view() : std::string_view(head).substr(start);
  bool listing = lead.starts_with("#extm3u") || lead.starts_with("ffconcat") || lead.starts_with("v=0");
  if (listing || head.find("<mpd") != std::string::npos || head.find("<compositionplaylist") != std::string::npos)
    return "文件内容是播放列表或清单，会引用其他文件或地址，不能这样读取";
  return {};
}

const std::set<std::string_view> kDevices = {
    "alsa",         "android_camera", "audiotoolbox", "avfoundation", "bktr", "caca",    "decklink", "dshow",
    "dv1394",       "fbdev",          "gdigrab",      "iec61883",     "jack", "kmsgrab", "libcdio",  "libdc1394",
    "openal",       "opengl",         "oss",          "pulse",        "sdl",  "sdl2",    "sndio",    "v4l2",
    "video4linux2", "vfwcap",         "x11grab",      "xcbgrab",      "xv"};
// Demuxers that open further files or network addresses named inside what they read.
const std::set<std::string_view> kIndirect = {"applehttp", "avisynth", "concat", "dash", "hls", "imf",
                                              "lavfi",     "rtp",      "rtsp",   "sap",  "sdp", "vapoursynth"};

}  // namespace

std::string Scheme(std::string_view url) {
  size_t n = 0;
  while (n < url.size() && isSchemeChar(url[n])) ++n;
  if (n < url.size() && url[n] == ':') return n == 0 ? std::string("?") : ascii::to_lower(url.substr(0, n));
  if (url.starts_with("subfile,") && url.find(':', n + 1) != std::string_view::npos) return "subfile";
  return "file";
}

std::string CheckFile(std::string_view raw, Use use, const Scope& scope, std::string* resolved) {
  if (hasControl(raw)) return sprintf("%q 含控制字符", raw);
  std::string s(raw);
  std::string scheme = Scheme(s);
  if (scheme != "file") return sprintf("%s 不是本机文件，不能使用网络地址或协议", s);
  if (s.starts_with("file:")) s = s.substr(5);
  if (s.empty()) return "文件名为空";
  std::string abs = filepath::clean(s.front() == '/' ? s : scope.OutputDir + "/" + s);
  std::string real = canonical(abs);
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
  for (const auto& in : scope.Inputs)
    if (!ok && real == canonical(in)) ok = true;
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
  if (scheme == "data") return {};
  if (scheme == "concat") {
    std::string_view rest = url.substr(7);
    for (auto part : split(rest, "|"))
      if (auto r = CheckInput(part, scope); !r.empty()) return r;
    return {};
  }
  if (scheme == "subfile") {
    size_t at = url.starts_with("subfile,") ? url.find(",,:") : std::string_view::npos;
    std::string_view inner = at != std::string_view::npos ? url.substr(at + 3) : url.substr(8);
    return CheckInput(inner, scope);
  }
  return sprintf("不能读取网络地址或其他协议 %s（远程素材请作为输入节点传入）", url);
}

std::string CheckOutput(std::string_view url, const Scope& scope) {
  if (url == "-") return "不能写到标准输出";
  return CheckFile(url, Use::Write, scope);
}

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
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return sprintf("%s 不是可读的文件", raw);
  if (st.st_size > (1 << 20)) return sprintf("%s 超过 1 MiB", raw);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  *text = data.str();
  return {};
}

std::string CheckAVOption(std::string_view name_in, std::string_view value, const Scope& scope) {
  std::string name(name_in.substr(0, name_in.find(':')));
  static const std::set<std::string_view> writes = {"hls_segment_filename", "segment_list",           "header",
                                                    "master_pl_name",       "hls_fmp4_init_filename", "init_seg_name",
                                                    "media_seg_name",       "hls_master_name"};
  static const std::set<std::string_view> reads = {"hls_key_info_file", "ca_file", "cafile", "cert_file", "key_file"};
  static const std::set<std::string_view> dicts = {"segment_format_options", "hls_ts_options", "format_opts",
                                                   "format_options", "fifo_options"};
  static const std::set<std::string_view> encoderParams = {"x264-params", "x264opts", "x265-params"};
  if (writes.contains(name)) return CheckFile(value, Use::Write, scope);
  if (reads.contains(name)) return CheckFile(value, Use::Read, scope);
  if (name == "fifo_format" || name == "segment_format") return CheckFormat(value, Use::OutputFormat);
  if (name == "safe" && (value == "0" || value == "false"))
    return "concat 只能读取列表所在目录里的文件（不能关闭 safe）";
  if ((name == "enable_drefs" || name == "use_absolute_path") && value != "0" && value != "false")
    return sprintf("不能打开 %s（会读取文件里引用的其他文件）", name);
  if (dicts.contains(name)) {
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
    for (auto item : split(value, name == "x264opts" ? ":," : ":")) {
      size_t eq = item.find('=');
      if (eq == std::string::npos) continue;
      std::string key = item.substr(0, eq);
      std::string v = item.substr(eq + 1);
      if (w.contains(key))
        if (auto e = CheckFile(v, Use::Write, scope); !e.empty()) return e;
      if (r.contains(key))
        if (auto e = CheckFile(v, Use::Read, scope); !e.empty()) return e;
    }
  }
  return {};
}

}  // namespace guard

namespace {

using guard::Use;

// ffmpeg's options without a value (a "no" prefix turns a boolean one off).
const std::set<std::string_view> kFFmpegFlags = {"-help",
                                                 "?",
                                                 "L",
                                                 "accurate_seek",
                                                 "an",
                                                 "auto_conversion_filters",
                                                 "autorotate",
                                                 "autoscale",
                                                 "benchmark",
                                                 "benchmark_all",
                                                 "bitexact",
                                                 "bsfs",
                                                 "buildconf",
                                                 "codecs",
                                                 "colors",
                                                 "copy_unknown",
                                                 "copyinkf",
                                                 "copyts",
                                                 "debug_ts",
                                                 "decoders",
                                                 "demuxers",
                                                 "devices",
                                                 "dispositions",
                                                 "dn",
                                                 "dump",
                                                 "encoders",
                                                 "filters",
                                                 "find_stream_info",
                                                 "fix_sub_duration",
                                                 "force_fps",
                                                 "formats",
                                                 "h",
                                                 "help",
                                                 "hex",
                                                 "hide_banner",
                                                 "hwaccels",
                                                 "ignore_unknown",
                                                 "intra",
                                                 "layouts",
                                                 "muxers",
                                                 "n",
                                                 "pix_fmts",
                                                 "protocols",
                                                 "psnr",
                                                 "qphist",
                                                 "re",
                                                 "recast_media",
                                                 "report",
                                                 "sample_fmts",
                                                 "shortest",
                                                 "sn",
                                                 "start_at_zero",
                                                 "stats",
                                                 "stdin",
                                                 "version",
                                                 "vn",
                                                 "vstats",
                                                 "xerror",
                                                 "y"};
// ffmpeg's own options with a value that names no file (the file ones are handled one by one).
const std::set<std::string_view> kFFmpegValues = {"ab",
                                                  "abort_on",
                                                  "absf",
                                                  "ac",
                                                  "acodec",
                                                  "adrift_threshold",
                                                  "aframes",
                                                  "apad",
                                                  "aq",
                                                  "ar",
                                                  "aspect",
                                                  "async",
                                                  "atag",
                                                  "b",
                                                  "bits_per_raw_sample",
                                                  "bsf",
                                                  "c",
                                                  "canvas_size",
                                                  "ch_layout",
                                                  "channel_layout",
                                                  "chroma_intra_matrix",
                                                  "codec",
                                                  "copypriorss",
                                                  "copytb",
                                                  "cpucount",
                                                  "cpuflags",
                                                  "dcodec",
                                                  "dframes",
                                                  "discard",
                                                  "disposition",
                                                  "dts_delta_threshold",
                                                  "dts_error_threshold",
                                                  "enc_time_base",
                                                  "filter_complex_threads",
                                                  "filter_hw_device",
                                                  "filter_threads",
                                                  "force_key_frames",
                                                  "fps_mode",
                                                  "fpsmax",
                                                  "frame_drop_threshold",
                                                  "frames",
                                                  "fs",
                                                  "guess_layout_max",
                                                  "hwaccel",
                                                  "hwaccel_device",
                                                  "hwaccel_output_format",
                                                  "init_hw_device",
                                                  "inter_matrix",
                                                  "intra_matrix",
                                                  "isync",
                                                  "itsoffset",
                                                  "itsscale",
                                                  "loglevel",
                                                  "map",
                                                  "map_channel",
                                                  "map_chapters",
                                                  "map_metadata",
                                                  "max_alloc",
                                                  "max_error_rate",
                                                  "max_muxing_queue_size",
                                                  "metadata",
                                                  "muxdelay",
                                                  "muxing_queue_data_threshold",
                                                  "muxpreload",
                                                  "pass",
                                                  "pix_fmt",
                                                  "profile",
                                                  "program",
                                                  "q",
                                                  "qscale",
                                                  "qsv_device",
                                                  "r",
                                                  "rc_override",
                                                  "readrate",
                                                  "reinit_filter",
                                                  "s",
                                                  "sample_fmt",
                                                  "scodec",
                                                  "seek_timestamp",
                                                  "sinks",
                                                  "sources",
                                                  "ss",
                                                  "sseof",
                                                  "stag",
                                                  "stats_period",
                                                  "stream_loop",
                                                  "streamid",
                                                  "t",
                                                  "tag",
                                                  "target",
                                                  "thread_queue_size",
                                                  "time_base",
                                                  "timecode",
                                                  "timelimit",
                                                  "timestamp",
                                                  "to",
                                                  "top",
                                                  "v",
                                                  "vaapi_device",
                                                  "vbsf",
                                                  "vcodec",
                                                  "vframes",
                                                  "vol",
                                                  "vstats_version",
                                                  "vsync",
                                                  "vtag"};
const std::set<std::string_view> kFFprobeFlags = {"-help",
                                                  "?",
                                                  "L",
                                                  "bitexact",
                                                  "buildconf",
                                                  "byte_binary_prefix",
                                                  "codecs",
                                                  "colors",
                                                  "count_frames",
                                                  "count_packets",
                                                  "decoders",
                                                  "demuxers",
                                                  "devices",
                                                  "dispositions",
                                                  "encoders",
                                                  "filters",
                                                  "find_stream_info",
                                                  "formats",
                                                  "h",
                                                  "help",
                                                  "hide_banner",
                                                  "layouts",
                                                  "muxers",
                                                  "pix_fmts",
                                                  "prefix",
                                                  "pretty",
                                                  "private",
                                                  "protocols",
                                                  "report",
                                                  "sample_fmts",
                                                  "sections",
                                                  "sexagesimal",
                                                  "show_chapters",
                                                  "show_data",
                                                  "show_error",
                                                  "show_format",
                                                  "show_frames",
                                                  "show_library_versions",
                                                  "show_packets",
                                                  "show_pixel_formats",
                                                  "show_private_data",
                                                  "show_program_version",
                                                  "show_programs",
                                                  "show_streams",
                                                  "show_versions",
                                                  "unit",
                                                  "version"};
const std::set<std::string_view> kFFprobeValues = {"cpucount",
                                                   "cpuflags",
                                                   "loglevel",
                                                   "max_alloc",
                                                   "of",
                                                   "print_filename",
                                                   "print_format",
                                                   "read_intervals",
                                                   "select_streams",
                                                   "show_data_hash",
                                                   "show_entries",
                                                   "show_log",
                                                   "show_optional_fields",
                                                   "sinks",
                                                   "sources",
                                                   "v"};

bool hasControlText(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool isFlag(const std::set<std::string_view>& flags, const std::string& name) {
  if (flags.contains(name)) return true;
  return name.starts_with("no") && flags.contains(std::string_view(name).substr(2));
}

struct Refusal {
  std::string arg, reason;
};

Error refused(const Refusal& r) { return Error(sprintf("args 含不允许的参数: %s（%s）", r.arg, r.reason)); }

// Walks a command line. `final_output` is the tool's own output (ffmpeg) or empty (ffprobe,
// whose input the caller adds).
class Walker {
 public:
  Walker(const Scope& scope, bool probe) : scope_(scope), probe_(probe) {}

  Result<Checked> run(const std::vector<std::string>& args, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const std::string& a = args[i];
      if (hasControlText(a)) return fail(refused({a, "含控制字符"}));
      if (a.size() < 2 || a[0] != '-') {
        if (auto r = positional(a); !r.reason.empty()) return fail(refused(r));
        continue;
      }
      if (a[1] == '/') return fail(refused({a, "不支持从文件读取选项值"}));
      std::string name = a.substr(1);
      std::string base = name.substr(0, name.find(':'));
      if (isFlag(probe_ ? kFFprobeFlags : kFFmpegFlags, base)) {
        out_.push_back(a);
        continue;
      }
      if (i + 1 >= count) return fail(refused({a, "选项缺少取值"}));
      std::string v = args[++i];
      if (auto r = option(a, name, base, v); !r.reason.empty()) return fail(refused(r));
    }
    return Checked{out_};
  }

  // The tool's own output, after the model's arguments.
  Result<void> output(const std::string& path) {
    if (auto r = outputOf(path); !r.reason.empty()) return fail(refused(r));
    return {};
  }

  // ffprobe: the options that confine the node's file, after the model's arguments.
  void confineProbe() {
    auto c = ConfineInput(scope_);
    out_.insert(out_.end(), c.begin(), c.end());
  }
  std::vector<std::string> take() { return std::move(out_); }
  // The -f left for the input the caller adds (ffprobe's node file).
  const std::string& pendingFormat() const { return format_; }

 private:
  Refusal positional(const std::string& a) {
    if (probe_) {
      if (auto r = guard::CheckInput(a, scope_); !r.empty()) return {a, r};
      out_.push_back(a);
      return {};
    }
    return outputOf(a);
  }

  Refusal option(const std::string& a, const std::string& name, const std::string& base, std::string v) {
    auto pass = [&](std::string value) {
      out_.push_back(a);
      out_.push_back(std::move(value));
      return Refusal{};
    };
    auto file = [&](Use use) -> Refusal {
      if (auto r = guard::CheckFile(v, use, scope_); !r.empty()) return {a + " " + v, r};
      return pass(v);
    };
    if (base == "i") return input(a, v);
    if (base == "f") {
      format_ = ascii::to_lower(v);
      return pass(v);
    }
    if (probe_) {
      if (base == "o") return file(Use::Write);
      if (kFFprobeValues.contains(base)) return pass(v);
    } else {
      if (base == "vf" || base == "af" || base == "filter" || base == "lavfi" || base == "filter_complex") {
        auto g = guard::CheckGraph(v, scope_);
        if (!g.refusal.empty()) return {v, g.refusal};
        return pass(g.rewritten.value_or(v));
      }
      if (base == "filter_script" || base == "filter_complex_script") {
        // Read now and passed inline, so the graph that runs is the one checked.
        std::string text;
        if (auto r = guard::ReadText(v, scope_, &text); !r.empty()) return {a + " " + v, r};
        auto g = guard::CheckGraph(text, scope_);
        if (!g.refusal.empty()) return {a + " " + v, g.refusal};
        std::string spec = name.substr(base.size());
        out_.push_back(base == "filter_script" ? "-filter" + spec : "-filter_complex" + spec);
        out_.push_back(g.rewritten.value_or(text));
        return {};
      }
      if (base == "attach" || base == "fpre") return file(Use::Read);
      if (base == "dump_attachment") {
        // Without a name the attachment's own file name tag decides where it is written.
        if (v.empty()) return {a, "请给出导出附件的文件名"};
        return file(Use::Write);
      }
      if (base == "passlogfile" || base == "vstats_file" || base == "sdp_file" || base == "stats_enc_pre" ||
          base == "stats_enc_post" || base == "stats_mux_pre" || base == "progress")
        return file(Use::Write);
      if (base == "pre" || base == "vpre" || base == "apre" || base == "spre") {
        if (v.find('/') != std::string::npos) return {a + " " + v, "预设只能按名称使用"};
        return pass(v);
      }
      if (kFFmpegValues.contains(base)) return pass(v);
    }
    if (base == "safe") safe_ = !(v == "0" || v == "false");
    if (auto r = guard::CheckAVOption(name, v, scope_); !r.empty()) return {a + " " + v, r};
    // Any other value is a codec, format or filter setting; one that reads as a path or an
    // address outside the output folder may be an output the table does not know of.
    if (guard::Scheme(v) != "file" && !isPlainText(v)) return {a + " " + v, "取值不能是网络地址或协议"};
    return pass(v);
  }

  // Texts such as "0:v" or "16:9" read like schemes to ffmpeg's address parser but are values.
  static bool isPlainText(const std::string& v) {
    size_t colon = v.find(':');
    std::string scheme = ascii::to_lower(std::string_view(v).substr(0, colon));
    static const std::set<std::string_view> protocols = {
        "async",  "bluray",  "cache",   "concat",  "concatf",   "crypto",  "data",    "fd",           "file",  "ftp",
        "gopher", "gophers", "hls",     "http",    "httpproxy", "https",   "icecast", "ipfs",         "ipns",  "md5",
        "mmsh",   "mmst",    "pipe",    "prompeg", "rist",      "rtmp",    "rtmpe",   "rtmps",        "rtmpt", "rtmpte",
        "rtmpts", "rtp",     "sctp",    "sftp",    "smb",       "srt",     "srtp",    "subfile",      "tcp",   "tee",
        "tls",    "udp",     "udplite", "unix",    "zmq",       "librtmp", "libssh",  "libsmbclient", "amqp"};
    std::string proto = scheme.substr(0, scheme.find('+'));
    return !protocols.contains(proto);
  }

  Refusal input(const std::string& a, const std::string& v) {
    std::string fmt = std::exchange(format_, "");
    bool safe = std::exchange(safe_, true);
    std::string value = v;
    std::vector<std::string> confine = ConfineInput(scope_);
    if (fmt == "lavfi") {
      auto g = guard::CheckGraph(v, scope_);
      if (!g.refusal.empty()) return {v, g.refusal};
      value = g.rewritten.value_or(v);
      confine = whitelisted("lavfi");
    } else if (fmt == "concat") {
      if (!safe) return {v, "concat 只能读取列表所在目录里的文件（不能关闭 safe）"};
      if (auto r = guard::CheckInput(v, scope_); !r.empty()) return {a + " " + v, r};
      confine = whitelisted("concat");
    } else {
      if (!fmt.empty())
        if (auto r = guard::CheckFormat(fmt, Use::InputFormat); !r.empty()) return {"-f " + fmt, r};
      if (auto r = guard::CheckInput(v, scope_); !r.empty()) return {a + " " + v, r};
      std::string scheme = guard::Scheme(v);
      if (scheme == "concat" || scheme == "subfile" || scheme == "data") confine[1] += "," + scheme;
    }
    out_.insert(out_.end(), confine.begin(), confine.end());
    out_.push_back(a);
    out_.push_back(std::move(value));
    return {};
  }

  std::vector<std::string> whitelisted(const std::string& format) {
    std::vector<std::string> c = {"-protocol_whitelist", "file"};
    if (!scope_.FormatWhitelist.empty()) {
      c.push_back("-format_whitelist");
      c.push_back(format + "," + scope_.FormatWhitelist);
    }
    return c;
  }

  Refusal outputOf(const std::string& path) {
    std::string fmt = std::exchange(format_, "");
    safe_ = true;
    if (fmt == "tee") {
      std::string_view spec = path;
      while (!spec.empty()) {
        std::string slave = detail::Token(spec, "|");
        if (!spec.empty()) spec.remove_prefix(1);
        if (auto r = teeSlave(slave); !r.empty()) return {path, r};
      }
    } else {
      if (!fmt.empty())
        if (auto r = guard::CheckFormat(fmt, Use::OutputFormat); !r.empty()) return {"-f " + fmt, r};
      if (auto r = guard::CheckOutput(path, scope_); !r.empty()) return {path, r};
    }
    out_.push_back(path);
    return {};
  }

  // One output of a tee: "[key=value:...]address".
  std::string teeSlave(const std::string& slave) {
    std::string_view p = slave;
    if (p.starts_with("[")) {
      p.remove_prefix(1);
      while (!p.empty() && p.front() != ']') {
        std::string key = detail::Token(p, "=:]");
        if (p.empty() || p.front() != '=') return sprintf("tee 输出的选项 %q 缺少取值", key);
        p.remove_prefix(1);
        std::string value = detail::Token(p, ":]");
        std::string r;
        if (key == "f")
          r = guard::CheckFormat(value, Use::OutputFormat);
        else if (key != "select" && key != "bsfs" && key != "onfail" && key != "use_fifo")
          r = guard::CheckAVOption(key == "fifo_options" ? "fifo_options" : key, value, scope_);
        if (!r.empty()) return r;
        if (!p.empty() && p.front() == ':') p.remove_prefix(1);
      }
      if (p.empty()) return "tee 输出的选项缺少 ]";
      p.remove_prefix(1);
    }
    return guard::CheckOutput(p, scope_);
  }

  const Scope& scope_;
  bool probe_;
  std::string format_;  // the -f for the next input or output
  bool safe_ = true;    // the concat demuxer's safe option for the next input
  std::vector<std::string> out_;
};

}  // namespace

Result<Checked> CheckFFmpegArgs(const std::vector<std::string>& args, const Scope& scope) {
  if (args.empty()) return fail(Error("缺少输出文件"));
  Walker w(scope, false);
  auto r = w.run(args, args.size() - 1);
  if (!r) return r;
  if (auto o = w.output(args.back()); !o) return fail(o.error());
  return Checked{w.take()};
}

Result<Checked> CheckFFprobeArgs(const std::vector<std::string>& args, const Scope& scope) {
  Walker w(scope, true);
  auto r = w.run(args, args.size());
  if (!r) return r;
  if (!w.pendingFormat().empty())
    if (auto e = guard::CheckFormat(w.pendingFormat(), Use::InputFormat); !e.empty())
      return fail(refused({"-f " + w.pendingFormat(), e}));
  auto c = ConfineInput(scope);
  r->Args.insert(r->Args.end(), c.begin(), c.end());
  return r;
}

std::vector<std::string> ConfineInput(const Scope& scope) {
  std::vector<std::string> c = {"-protocol_whitelist", "file"};
  if (!scope.FormatWhitelist.empty()) {
    c.push_back("-format_whitelist");
    c.push_back(scope.FormatWhitelist);
  }
  return c;
}

std::string SafeDemuxers(const std::string& ffmpeg_path) {
  static std::mutex mu;  // guards cache
  static std::map<std::string, std::string> cache;
  {
    std::lock_guard lk(mu);
    if (auto it = cache.find(ffmpeg_path); it != cache.end()) return it->second;
  }
  process::Options o;
  o.program = ffmpeg_path;
  o.args = {"-hide_banner", "-demuxers"};
  auto r = process::run(o);
  std::string list;
  if (!r.error) {
    bool body = false;
    for (const auto& line : guard::split(r.result.out, "\n")) {
      if (line.starts_with(" --")) {
        body = true;
        continue;
      }
      if (!body || line.size() < 5 || line[1] != 'D') continue;
      std::string_view rest = std::string_view(line).substr(4);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      std::string names(rest.substr(0, rest.find(' ')));
      for (const auto& n : guard::split(names, ",")) {
        if (!guard::CheckFormat(n, Use::InputFormat).empty()) continue;
        list += (list.empty() ? "" : ",") + n;
      }
    }
  }
  std::lock_guard lk(mu);
  cache[ffmpeg_path] = list;
  return list;
}

}  // namespace corvanta::mediatool
