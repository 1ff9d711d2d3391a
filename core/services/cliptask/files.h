// The file operations the UI may ask for on a finished clip task: open the finished video,
// show it in the file manager, copy it to the Desktop, show a Jianying draft folder. The
// paths come from the page (which read them from the backend's task record), so each
// operation first proves that the path names what it should: a plain video file, or a
// folder holding a Jianying draft. Symbolic links are never followed.
#pragma once

#include <string>

#include "base/error.h"

namespace corvanta::services::cliptask {

// Each blocks on the file system (and the desktop shell); callable from any thread.
Result<void> OpenOutput(const std::string& path);
Result<void> RevealOutput(const std::string& path);
// Copies from the file handle the checks proved, never from the path again; returns the
// path of the copy on the Desktop ("name (1).mp4" when the name is taken).
Result<std::string> CopyOutputToDesktop(const std::string& path);
Result<void> RevealDraft(const std::string& dir);

namespace detail {
// The verified absolute path of a finished video (name and kind checks, no link followed).
Result<std::string> CheckOutput(const std::string& path);
// The verified absolute path of a Jianying draft folder.
Result<std::string> CheckDraftDir(const std::string& dir);
}  // namespace detail

}  // namespace corvanta::services::cliptask
