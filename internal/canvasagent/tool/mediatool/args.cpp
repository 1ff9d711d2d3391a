// Command lines as ffmpeg and ffprobe read them: options with and without a value, per-file
// options that apply to the next input or output, inputs after -i, outputs as the remaining
// arguments; and the files, addresses and formats that each of them names.
#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "internal/canvasagent/tool/mediatool/guard.h"
#include "platform/process/process.h"

namespace corvanta::mediatool {

namespace {

using guard::Use;

// ffmpeg's options without a value (a "no" prefix turns a boolean one off).
// clang-format off
const std::set<std::string_view> kFFmpegFlags = {
    "-help", "?", "L", "accurate_seek", "an", "auto_conversion_filters", "autorotate", "autoscale", "benchmark",
    "benchmark_all", "bitexact", "bsfs", "buildconf", "codecs", "colors", "copy_unknown", "copyinkf", "copyts",
    "debug_ts", "decoders", "demuxers", "devices", "dispositions", "dn", "dump", "encoders", "filters",
    "find_stream_info", "fix_sub_duration", "force_fps", "formats", "h", "help", "hex", "hide_banner", "hwaccels",
    "ignore_unknown", "intra", "layouts", "muxers", "n", "pix_fmts", "protocols", "psnr", "qphist", "re",
    "recast_media", "report", "sample_fmts", "shortest", "sn", "start_at_zero", "stats", "stdin", "version", "vn",
    "vstats", "xerror", "y"};
// clang-format on
// ffmpeg's own options with a value that names no file (the file ones are handled one by one).
// clang-format off
const std::set<std::string_view> kFFmpegValues = {
    "ab", "abort_on", "absf", "ac", "acodec", "adrift_threshold", "aframes", "apad", "aq", "ar", "aspect", "async",
    "atag", "b", "bits_per_raw_sample", "bsf", "c", "canvas_size", "ch_layout", "channel_layout",
    "chroma_intra_matrix", "codec", "copypriorss", "copytb", "cpucount", "cpuflags", "dcodec", "dframes", "discard",
    "disposition", "dts_delta_threshold", "dts_error_threshold", "enc_time_base", "filter_complex_threads",
    "filter_hw_device", "filter_threads", "force_key_frames", "fps_mode", "fpsmax", "frame_drop_threshold", "frames",
    "fs", "guess_layout_max", "hwaccel", "hwaccel_device", "hwaccel_output_format", "init_hw_device", "inter_matrix",
    "intra_matrix", "isync", "itsoffset", "itsscale", "loglevel", "map", "map_channel", "map_chapters",
    "map_metadata", "max_alloc", "max_error_rate", "max_muxing_queue_size", "metadata", "muxdelay",
    "muxing_queue_data_threshold", "muxpreload", "pass", "pix_fmt", "profile", "program", "q", "qscale", "qsv_device",
    "r", "rc_override", "readrate", "reinit_filter", "s", "sample_fmt", "scodec", "seek_timestamp", "sinks",
    "sources", "ss", "sseof", "stag", "stats_period", "stream_loop", "streamid", "t", "tag", "target",
    "thread_queue_size", "time_base", "timecode", "timelimit", "timestamp", "to", "top", "v", "vaapi_device", "vbsf",
    "vcodec", "vframes", "vol", "vstats_version", "vsync", "vtag"};
// clang-format on
// clang-format off
const std::set<std::string_view> kFFprobeFlags = {
    "-help", "?", "L", "bitexact", "buildconf", "byte_binary_prefix", "codecs", "colors", "count_frames",
    "count_packets", "decoders", "demuxers", "devices", "dispositions", "encoders", "filters", "find_stream_info",
    "formats", "h", "help", "hide_banner", "layouts", "muxers", "pix_fmts", "prefix", "pretty", "private",
    "protocols", "report", "sample_fmts", "sections", "sexagesimal", "show_chapters", "show_data", "show_error",
    "show_format", "show_frames", "show_library_versions", "show_packets", "show_pixel_formats", "show_private_data",
    "show_program_version", "show_programs", "show_streams", "show_versions", "unit", "version"};
// clang-format on
// clang-format off
const std::set<std::string_view> kFFprobeValues = {
    "cpucount", "cpuflags", "loglevel", "max_alloc", "of", "print_filename", "print_format", "read_intervals",
    "select_streams", "show_data_hash", "show_entries", "show_log", "show_optional_fields", "sinks", "sources", "v"};
// clang-format on

bool hasControlText(std::string_view s) {
  // The bytes are taken as unsigned because UTF-8 bytes from 0x80 up would be negative in a signed
  // char, pass the test c < 0x20, and get Chinese names refused.
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// The exact name is tried first, then the name without a leading "no": "nostdin" is not in the
// table, but "stdin" is, so it counts as a flag and takes no value.
bool isFlag(const std::set<std::string_view>& flags, const std::string& name) {
  if (flags.contains(name)) return true;
  return name.starts_with("no") && flags.contains(std::string_view(name).substr(2));
}

// The outcome of checking one argument: an empty reason means it was accepted, so `return {}` is
// success. Callers must test reason, not arg.
struct Refusal {
  std::string arg, reason;
};

// Turns a refusal into the error handed back, naming the argument as well as the reason so that
// the command can be corrected.
Error refused(const Refusal& r) { return Error(sprintf("args 含不允许的参数: %s（%s）", r.arg, r.reason)); }

// Walks a command line. `final_output` is the tool's own output (ffmpeg) or empty (ffprobe,
// whose input the caller adds).
class Walker {
 public:
  // Keeps a reference to the scope, which must outlive the walker.
  Walker(const Scope& scope, bool probe) : scope_(scope), probe_(probe) {}

  // Goes through the first `count` arguments and appends the accepted ones to out_, stopping at
  // the first refusal. A -f still waiting for its file stays in format_ when the walk ends, for
  // output() or pendingFormat() to pick up.
  Result<Checked> run(const std::vector<std::string>& args, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const std::string& a = args[i];
      if (hasControlText(a)) return fail(refused({a, "含控制字符"}));
      // An empty argument or a lone "-" is no option but a file position; the checks of input and
      // output names then refuse both.
      if (a.size() < 2 || a[0] != '-') {
        if (auto r = positional(a); !r.reason.empty()) return fail(refused(r));
        continue;
      }
      if (a[1] == '/') return fail(refused({a, "不支持从文件读取选项值"}));
      // After "--" the next argument is a file name whatever it looks like.
      if (a == "--") return fail(refused({a, "不支持 -- 分隔符"}));
      // The part after the first colon is a stream specifier. For "-c:v:0", name is "c:v:0" and
      // base is "c"; the tables are searched by base, while name is kept for options whose
      // specifier must be passed on.
      std::string name = a.substr(1);
      std::string base = name.substr(0, name.find(':'));
      if (isFlag(probe_ ? kFFprobeFlags : kFFmpegFlags, base)) {
        out_.push_back(a);
        continue;
      }
      // For ffmpeg, count leaves out the final output path, so an option standing just before it
      // is reported as lacking a value instead of swallowing the path.
      if (i + 1 >= count) return fail(refused({a, "选项缺少取值"}));
      // The value is consumed here whatever it looks like, so it is never examined as an option or
      // file position of its own.
      std::string v = args[++i];
      if (auto r = option(a, name, base, v); !r.reason.empty()) return fail(refused(r));
    }
    return Checked{out_};
  }

  // The tool's own output, after the model's arguments.
  Result<void> output(const std::string& path) {
    // Uses up whatever -f the walk left pending, so it must be called after run().
    if (auto r = outputOf(path); !r.reason.empty()) return fail(refused(r));
    return {};
  }

  // ffprobe: the options that confine the node's file, after the model's arguments.
  void confineProbe() {
    auto c = ConfineInput(scope_);
    out_.insert(out_.end(), c.begin(), c.end());
  }
  // Empties the walker, so it has to be the last call, after output() has added the final path.
  std::vector<std::string> take() { return std::move(out_); }
  // The -f left for the input the caller adds (ffprobe's node file).
  const std::string& pendingFormat() const { return format_; }

 private:
  // A bare argument is an input to ffprobe but one more output to ffmpeg, so the same text is
  // judged by reading rules in one case and by writing rules in the other.
  Refusal positional(const std::string& a) {
    if (probe_) {
      if (auto r = guard::CheckInput(a, scope_); !r.empty()) return {a, r};
      out_.push_back(a);
      return {};
    }
    return outputOf(a);
  }

  // Judges one option together with its value. Options that name files, graphs or formats are
  // handled first, then the tables of harmless values, and what remains falls through to the
  // general checks at the end. An option added to a value table therefore skips those final
  // checks.
  Refusal option(const std::string& a, const std::string& name, const std::string& base, std::string v) {
    // Appends option and value as a pair and reports success; a branch that refuses returns before
    // calling it, leaving out_ unchanged.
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
    // Whether -f names an input or an output format is not known until the next file appears, so
    // it is only remembered here, in lower case, and judged by input(), outputOf() or, for
    // ffprobe, after the walk.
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
        // CheckGraph may hand back a changed graph; that text takes the place of the model's own,
        // which is used only when nothing was rewritten.
        return pass(g.rewritten.value_or(v));
      }
      if (base == "filter_script" || base == "filter_complex_script") {
        // Read now and passed inline, so the graph that runs is the one checked.
        std::string text;
        if (auto r = guard::ReadText(v, scope_, &text); !r.empty()) return {a + " " + v, r};
        auto g = guard::CheckGraph(text, scope_);
        if (!g.refusal.empty()) return {a + " " + v, g.refusal};
        // Carries the stream specifier over to the inline option: "-filter_script:v:0" has base
        // "filter_script" and spec ":v:0", and so becomes "-filter:v:0".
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
      // A preset is accepted by name only; a slash would turn the name into a path.
      if (base == "pre" || base == "vpre" || base == "apre" || base == "spre") {
        if (v.find('/') != std::string::npos) return {a + " " + v, "预设只能按名称使用"};
        return pass(v);
      }
      if (kFFmpegValues.contains(base)) return pass(v);
    }
    // Remembered for the next input, where the concat demuxer is subject to it; the option still
    // goes through the check below.
    if (base == "safe") safe_ = guard::SafeOn(v);
    if (auto r = guard::CheckAVOption(name, v, scope_); !r.empty()) return {a + " " + v, r};
    // Any other option is a codec, format or filter setting, which takes a value. Should the
    // program know it as one without a value, the "value" is read as a file name (or as the
    // next option): so it may not be another option, an address, or a path outside the scope.
    if (v.size() > 1 && v[0] == '-' && std::isalpha(static_cast<unsigned char>(v[1])) && knownOption(v.substr(1)))
      return {a + " " + v, "选项缺少取值"};
    if (guard::Scheme(v) != "file" && !isPlainText(v)) return {a + " " + v, "取值不能是网络地址或协议"};
    // Only values with a slash are tested as paths. A fraction such as "30000/1001" still passes,
    // because as a relative name it resolves inside the output folder, whereas "/etc/x" or "../x"
    // falls outside it.
    if (v.find('/') != std::string::npos) {
      std::string r = probe_ ? guard::CheckInput(v, scope_) : guard::CheckOutput(v, scope_);
      if (!r.empty()) return {a + " " + v, r};
    }
    return pass(v);
  }

  // Tells whether a value that starts with a dash is really the next option, for instance "-c:v"
  // after an option whose value was forgotten. The names i, f and o are tested by hand since the
  // tables do not hold them.
  bool knownOption(const std::string& name_spec) const {
    std::string n = name_spec.substr(0, name_spec.find(':'));
    if (n == "i" || n == "f" || n == "o") return true;
    if (probe_) return isFlag(kFFprobeFlags, n) || kFFprobeValues.contains(n);
    return isFlag(kFFmpegFlags, n) || kFFmpegValues.contains(n);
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
    // Nested protocols are written as outer+inner, so "crypto+file" is looked up as "crypto".
    std::string proto = scheme.substr(0, scheme.find('+'));
    return !protocols.contains(proto);
  }

  // Checks the address after -i in the light of the pending format, then writes the confining
  // options, the -i and the address. The address is a filter graph for lavfi, a list file for
  // concat and a media address otherwise.
  Refusal input(const std::string& a, const std::string& v) {
    // Per-file options apply to one file only. Taking and resetting them in one step keeps the -f
    // of this input from being applied to the next one.
    std::string fmt = std::exchange(format_, "");
    bool safe = std::exchange(safe_, true);
    std::string value = v;
    std::vector<std::string> confine = ConfineInput(scope_);
    if (fmt == "lavfi") {
      auto g = guard::CheckGraph(v, scope_);
      if (!g.refusal.empty()) return {v, g.refusal};
      // For lavfi the address is itself a filter graph, so it goes through the graph check, and
      // the text that results is what runs.
      value = g.rewritten.value_or(v);
      confine = whitelisted("lavfi");
    } else if (fmt == "concat") {
      if (!safe) return {v, guard::kSafeOff};
      if (auto r = guard::CheckInput(v, scope_); !r.empty()) return {a + " " + v, r};
      // CheckFormat refuses concat as an input format and SafeDemuxers leaves it out of its list,
      // so this branch has to admit the format by name.
      confine = whitelisted("concat");
    } else {
      if (!fmt.empty())
        if (auto r = guard::CheckFormat(fmt, Use::InputFormat); !r.empty()) return {"-f " + fmt, r};
      if (auto r = guard::CheckInput(v, scope_); !r.empty()) return {a + " " + v, r};
      std::string scheme = guard::Scheme(v);
      // Element 1 is the protocol list, which is "file" at this point; for a subfile address it
      // becomes "file,subfile". The order of what ConfineInput returns matters here.
      if (scheme == "concat" || scheme == "subfile" || scheme == "data") confine[1] += "," + scheme;
    }
    // The options must stand directly before -i, because ffmpeg applies input options to the next
    // input only.
    out_.insert(out_.end(), confine.begin(), confine.end());
    out_.push_back(a);
    out_.push_back(std::move(value));
    return {};
  }

  // Like ConfineInput, but with `format` put in front of the demuxer list: "lavfi" with the
  // whitelist "mov,wav" gives "lavfi,mov,wav". With an empty whitelist no list is written, since
  // one holding just this format would narrow an input that is meant to be unrestricted.
  std::vector<std::string> whitelisted(const std::string& format) {
    std::vector<std::string> c = {"-protocol_whitelist", "file"};
    if (!scope_.FormatWhitelist.empty()) {
      c.push_back("-format_whitelist");
      c.push_back(format + "," + scope_.FormatWhitelist);
    }
    return c;
  }

  // Checks one output, whether met during the walk or passed by output(). The pending options are
  // reset first, so that neither carries over to a later file.
  Refusal outputOf(const std::string& path) {
    std::string fmt = std::exchange(format_, "");
    safe_ = true;
    // The tee muxer writes to several outputs named in one string, so each is checked apart:
    // "[f=mp4]a.mp4|b.ts" gives "[f=mp4]a.mp4" and "b.ts".
    if (fmt == "tee") {
      std::string_view spec = path;
      while (!spec.empty()) {
        std::string slave = detail::Token(spec, "|");
        // Token stops at the separator without consuming it, so it is dropped here; otherwise the
        // next round would start on it and make no progress.
        if (!spec.empty()) spec.remove_prefix(1);
        if (auto r = teeSlave(slave); !r.empty()) return {path, r};
      }
    } else {
      if (!fmt.empty())
        if (auto r = guard::CheckFormat(fmt, Use::OutputFormat); !r.empty()) return {"-f " + fmt, r};
      if (auto r = guard::CheckOutput(path, scope_); !r.empty()) return {path, r};
    }
    // The tee string is passed on as written; the pieces cut from it serve only for checking.
    out_.push_back(path);
    return {};
  }

  // One output of a tee: "[key=value:...]address".
  std::string teeSlave(const std::string& slave) {
    // Token advances p as it reads. For "[select=v:f=mp4]out.mp4" the loop reads select with "v",
    // drops the colon, reads f with "mp4" and stops at the bracket, which leaves "out.mp4" for the
    // output check.
    std::string_view p = slave;
    if (p.starts_with("[")) {
      p.remove_prefix(1);
      while (!p.empty() && p.front() != ']') {
        std::string key = detail::Token(p, "=:]");
        if (p.empty() || p.front() != '=') return sprintf("tee 输出的选项 %q 缺少取值", key);
        p.remove_prefix(1);
        std::string value = detail::Token(p, ":]");
        std::string r;
        // The format of a slave is judged like any output format, which refuses devices and a tee
        // inside a tee.
        if (key == "f")
          r = guard::CheckFormat(value, Use::OutputFormat);
        else if (key != "select" && key != "bsfs" && key != "onfail" && key != "use_fifo")
          r = guard::CheckAVOption(key == "fifo_options" ? "fifo_options" : key, value, scope_);
        if (!r.empty()) return r;
        if (!p.empty() && p.front() == ':') p.remove_prefix(1);
      }
      // The loop also ends when the text runs out, so an unclosed bracket is told apart here
      // before the closing one is removed.
      if (p.empty()) return "tee 输出的选项缺少 ]";
      p.remove_prefix(1);
    }
    return guard::CheckOutput(p, scope_);
  }

  const Scope& scope_;
  bool probe_;
  std::string format_;  // the -f for the next input or output
  bool safe_ = true;    // the concat demuxer's safe option for the next input
  // The accepted arguments in their original order, with confining options inserted before inputs;
  // it can thus be longer than the command that was given.
  std::vector<std::string> out_;
};

}  // namespace

Result<Checked> CheckFFmpegArgs(const std::vector<std::string>& args, const Scope& scope) {
  // Needed before the subtraction below, since size() - 1 on an empty list would wrap round to a
  // huge count.
  if (args.empty()) return fail(Error("缺少输出文件"));
  Walker w(scope, false);
  auto r = w.run(args, args.size() - 1);
  if (!r) return r;
  if (auto o = w.output(args.back()); !o) return fail(o.error());
  // The list returned by run() lacks the final output path, so the result is taken from the walker
  // after output() has added it.
  return Checked{w.take()};
}

// The whole list is walked, because the input file is not in it. A trailing -f belongs to the file
// the caller will add and is judged here as an input format.
Result<Checked> CheckFFprobeArgs(const std::vector<std::string>& args, const Scope& scope) {
  Walker w(scope, true);
  auto r = w.run(args, args.size());
  if (!r) return r;
  if (!w.pendingFormat().empty())
    if (auto e = guard::CheckFormat(w.pendingFormat(), Use::InputFormat); !e.empty())
      return fail(refused({"-f " + w.pendingFormat(), e}));
  auto c = ConfineInput(scope);
  // Placed at the very end so that they directly precede the input file the caller appends.
  r->Args.insert(r->Args.end(), c.begin(), c.end());
  return r;
}

std::vector<std::string> ConfineInput(const Scope& scope) {
  // Callers rely on this order: input() extends the protocol list by its position, index 1.
  std::vector<std::string> c = {"-protocol_whitelist", "file"};
  if (!scope.FormatWhitelist.empty()) {
    c.push_back("-format_whitelist");
    c.push_back(scope.FormatWhitelist);
  }
  return c;
}

// Runs the program at most once per path in the ordinary case and keeps the answer in a cache that
// lasts as long as the process.
std::string SafeDemuxers(const std::string& ffmpeg_path) {
  static std::mutex mu;  // guards cache
  static std::map<std::string, std::string> cache;
  {
    // The lock is not held while the program runs, so a slow start does not block lookups of other
    // paths. Two first callers may both run it, and the later store replaces the earlier.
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
    for (const auto& line : guard::Split(r.result.out, "\n")) {
      // The legend above the table also has lines with a D in the second column, so parsing starts
      // only after the dashed rule.
      if (line.starts_with(" --")) {
        body = true;
        continue;
      }
      // Column 1 holds the D of a format that can be demuxed. The length test comes first, as it
      // keeps both the index and substr(4) in range.
      if (!body || line.size() < 5 || line[1] != 'D') continue;
      std::string_view rest = std::string_view(line).substr(4);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      std::string names(rest.substr(0, rest.find(' ')));
      // One row can name several aliases, as in "mov,mp4,m4a"; each is judged by itself and added
      // to the comma-separated result if CheckFormat has no objection.
      for (const auto& n : guard::Split(names, ",")) {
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
