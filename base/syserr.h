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

}  // namespace corvanta::syserr
