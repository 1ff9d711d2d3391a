// Go's texts for failed system calls, so messages that wrap them read as the Go runtime's
// do: "open /a/b: no such file or directory", "rename a b: permission denied",
// "setenv: invalid argument". The errno is kept with the error for callers that branch on it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanta::syserr {

// syscall.Errno's text: the C library's description (never translated) with a lower-case
// first letter unless it begins an acronym ("RFS specific error"); "errno N" when unknown.
std::string errno_text(int err);

// *os.PathError: "<op> <path>: <errno text>".
Error path_error(std::string_view op, std::string_view path, int err);
// *os.LinkError: "<op> <from> <to>: <errno text>".
Error link_error(std::string_view op, std::string_view from, std::string_view to, int err);
// *os.SyscallError: "<op>: <errno text>".
Error syscall_error(std::string_view op, int err);

// The errno carried by one of the errors above anywhere in `e`'s chain, or 0.
int error_errno(const Error& e);

// Whether `e` comes from a full disk: ENOSPC anywhere in its chain, or a tool's
// "No space left on device" in its text.
bool disk_full(const Error& e);
// What the user is told when a full disk stopped a write into `dir`:
// "磁盘空间不足，无法写入 <dir>，请清理磁盘后重试".
std::string disk_full_text(std::string_view dir);
// `e` reworded as disk_full_text(dir), keeping `e` as its cause, when it comes from a full
// disk; else `e` itself.
Error reword_disk_full(const Error& e, std::string_view dir);

}  // namespace corvanta::syserr
