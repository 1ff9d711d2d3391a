// The media tools' command guard. ffmpeg and ffprobe run with the model's own arguments,
// which may shape the processing freely but reach files only inside the run's scope: the
// input media of the run and its output folder (products are written only there). The guard
// reads the command as the programs do: which arguments are inputs and outputs, which option
// values, filter options, tee slaves and encoder parameters name files, URLs or plugins.
// Text values and expressions pass as they are.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvanta::mediatool {

struct Scope {
  std::vector<std::string> Inputs;    // absolute paths of the run's input media, readable
  std::string OutputDir;              // absolute; readable and writable, relative names resolve here
  std::vector<std::string> ReadDirs;  // absolute folders of earlier products, readable
  std::vector<std::string> FontDirs;  // font files and folders may also come from these
  // The demuxers an input may be read with (ffmpeg's list less those that open further
  // files or addresses named inside a file); empty: not restricted.
  std::string FormatWhitelist;
};

// A checked command: the arguments to run. Input options that confine what each input may
// open are added before every input, and filter scripts are read now and passed inline, so
// what was checked is what runs.
struct Checked {
  std::vector<std::string> Args;
};

// The model's ffmpeg arguments followed by the output path (the last element). The tool's own
// inputs come before them and are not part of `args`.
Result<Checked> CheckFFmpegArgs(const std::vector<std::string>& args, const Scope& scope);
// The model's ffprobe arguments; the input file is added after them by the caller (its
// confining options are part of the result).
Result<Checked> CheckFFprobeArgs(const std::vector<std::string>& args, const Scope& scope);

// The input options that confine one input opened by the program itself (node media): only
// local files, and only demuxers of the whitelist.
std::vector<std::string> ConfineInput(const Scope& scope);

// The demuxers of this ffmpeg that read media alone, from `ffmpeg -demuxers`; empty when the
// list cannot be read.
std::string SafeDemuxers(const std::string& ffmpeg_path);

namespace detail {
// ffmpeg's tokenizer: skips leading white space, stops at an unquoted, unescaped character of
// `term`, removes quotes and escapes and trailing white space.
std::string Token(std::string_view& s, std::string_view term);
}  // namespace detail

}  // namespace corvanta::mediatool
