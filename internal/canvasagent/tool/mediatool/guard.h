// Shared pieces of the command guard (args.cpp reads command lines, filters.cpp filter graphs).
// Every check answers the reason of a refusal in Chinese, or empty text when the value is fine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/canvasagent/tool/mediatool/args.h"

namespace corvanta::mediatool::guard {

// What a value names.
enum class Use {
  Read,          // a file read (run's inputs or the output folder)
  Demux,         // a file a filter opens with its own demuxer: as Read, and no playlist or list
  Write,         // a file written (the output folder only)
  Font,          // a font file or folder (also the system's font folders)
  InputFormat,   // a demuxer name
  OutputFormat,  // a muxer name
  Plugin,        // a plugin found by name on the system's plugin path, never by a path
  Commands,      // filter commands (sendcmd)
  CommandsFile,  // a file of filter commands: read now and passed inline
  Refused,       // an option that is not accepted at all
};

// The parts of `s` between any of the separator characters.
std::vector<std::string> Split(std::string_view s, std::string_view seps);

// The protocol part of an address as ffmpeg finds it ("file" for a plain path), lower-cased.
std::string Scheme(std::string_view url);

// Checks a file named by an option value (a path or a "file:" address) for `use`; on success
// `resolved` (when given) receives the absolute path.
std::string CheckFile(std::string_view raw, Use use, const Scope& scope, std::string* resolved = nullptr);

// Checks an input address: a local file, or "concat:"/"subfile:" of local files, or "data:".
std::string CheckInput(std::string_view url, const Scope& scope);
// Checks an output address: a local file in the output folder.
std::string CheckOutput(std::string_view url, const Scope& scope);

// Demuxers and muxers the guard never lets a command choose.
std::string CheckFormat(std::string_view name, Use use);

// Reads a text file the command names (at most 1 MiB) after CheckFile.
std::string ReadText(std::string_view raw, const Scope& scope, std::string* text);

// The result of one filter graph.
struct Graph {
  std::string refusal;                   // empty: acceptable
  std::optional<std::string> rewritten;  // the graph to run instead, when files were inlined
};
Graph CheckGraph(std::string_view graph, const Scope& scope);

// Whether a value of the concat demuxer's safe option keeps it on: only its plain spellings
// are accepted (ffmpeg reads many texts and expressions as off).
bool SafeOn(std::string_view value);
inline constexpr const char* kSafeOff = "concat 只能读取列表所在目录里的文件（safe 只能是 1）";

// Checks the value of an option given by name to a muxer, demuxer or encoder (also inside tee
// slave options and format option dictionaries). Empty for options that name no file.
std::string CheckAVOption(std::string_view name, std::string_view value, const Scope& scope);

}  // namespace corvanta::mediatool::guard
