// Checks on the paths handed to ffmpeg and ffprobe, safe file names, today's temporary
// folder and unique output names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvanta::ffmpeg {

// The input check: links resolved and made absolute and canonical, so no input can be
// read as a protocol ("concat:a|b"); refuses a file whose resolved name begins with "-"
// (an option to the tools) and anything but an existing regular file.
Result<std::string> resolveInput(const std::string& path);
// The input check for a file made after the command line that reads it: its folder is
// resolved as resolveInput resolves, its name checked the same way (a name beginning with
// "-" is refused); the file need not exist yet (resolveInput checks it once made).
Result<std::string> resolveLaterInput(const std::string& path);

// The name rule of both checks alone, for a step that takes a file for the tools long before
// they read it: a file whose name, after links, begins with "-" is refused.
Result<void> checkToolName(const std::string& path);

// The output check: absolute, `wantExt` forced when given, never one of `inputs`,
// folders created. Returns the absolute output path.
Result<std::string> prepareOutput(const std::string& path, std::string_view wantExt,
                                  const std::vector<std::string>& inputs);
// prepareOutput without creating the folders.
Result<std::string> checkOutputPath(const std::string& path, std::string_view wantExt,
                                    const std::vector<std::string>& inputs);

// The output exists and is not empty.
Result<void> checkOutput(const std::string& path);

// Whether two paths name the same file: by device and inode when both exist, else by
// their absolute, cleaned and link-resolved forms (compared case-sensitively).
bool samePath(const std::string& a, const std::string& b);

// The extension of a path: from its last "." to the end, when no "/" or "\" follows it.
std::string extOf(std::string_view path);

std::string safeName(std::string_view text);
std::string nameWithoutExt(std::string_view path);

// Today's temporary folder below the working folder (temp/YYYY/MM/DD), created.
Result<std::string> tempDir();
// A unique file in `dir` (today's temporary folder when empty) named after the input, the
// tag and the time.
Result<std::string> tempOutputPath(const std::string& input, std::string_view tag, std::string_view ext,
                                   const std::string& dir = "");
// A file in `dir` (today's temporary folder when empty) named after `name` and the time to
// the microsecond.
Result<std::string> tempFilePath(std::string_view name, std::string_view ext, const std::string& dir = "");

// The first free name: dir/base+ext, then dir/base_1+ext, dir/base_2+ext, ...
Result<std::string> uniquePath(const std::string& dir, const std::string& base, std::string_view ext);
// `path` itself when free, else the first free "_n" variant; nothing is created.
Result<std::string> UniqueOutput(const std::string& path);

// Seconds with exactly three decimals, independent of the locale.
std::string formatSeconds(double sec);

}  // namespace corvanta::ffmpeg
