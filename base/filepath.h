// Go's path/filepath for "/"-separated paths (lexical: the file system is not consulted),
// and os.MkdirAll, os.WriteFile and File.Write with their Go-style errors.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanta::filepath {

// filepath.Clean: "." and ".." resolved, repeated and trailing "/" removed; "." when empty.
std::string clean(std::string_view path);
// filepath.Dir: all but the last element, cleaned ("." when there is no "/").
std::string dir(std::string_view path);
// filepath.Base: the last element, trailing "/" ignored ("." for "", "/" for "/").
std::string base(std::string_view path);
// filepath.Join: the non-empty parts joined by "/" and cleaned; "" when all are empty.
std::string join(std::initializer_list<std::string_view> parts);

// filepath.Abs: a relative path joined to the working folder, cleaned.
Result<std::string> abs(std::string_view path);

// Whether a path holds a NUL or another control character (U+0000–U+001F, U+007F, and in
// UTF-8 the C1 controls U+0080–U+009F and the separators U+2028, U+2029, which break a line
// as a line feed does). Such a path from outside (a URL, the page, the backend) is refused
// before any system call: the kernel would read it only up to a NUL, and no file name the
// user picks holds them.
bool has_control_char(std::string_view path);
// The same as an error for callers that hand errors on: "路径包含非法控制字符: %q".
Result<void> check_path_text(std::string_view path);

// os.MkdirAll: creates the folder and its missing parents with `mode`; an existing folder
// is fine, an existing file is "mkdir <path>: not a directory".
Result<void> mkdir_all(const std::string& path, mode_t mode);

// (*os.File).Write: all of `data` to the open file `fd` of `path`; "write <path>: ..." on failure.
Result<void> write_all(int fd, std::string_view data, std::string_view path);
// io.Copy between open files: everything left in `src` onto `dst`; "read <src_path>: ..." or
// "write <dst_path>: ..." on failure. Neither file is closed.
Result<void> copy_all(int src, std::string_view src_path, int dst, std::string_view dst_path);
// os.WriteFile: the whole file in place (created with `mode`, an existing one truncated and
// keeping its mode); "open|write|close <path>: ..." on failure.
Result<void> write_file(const std::string& path, std::string_view data, mode_t mode);

// Replaces a file whole, for every file the program rewrites: the data goes to a temporary
// file beside it ("<name>.<random>.tmp"), created with `mode` before anything is written
// (never looser than the mode of the file it replaces), flushed to disk, renamed over
// `path`, and the folder flushed. A crash at any moment leaves the old file or the new one,
// never a part of one. A symbolic link is followed: its target is replaced.
// Errors read "open|write|sync|rename ...: <reason>".
Result<void> write_file_atomic(const std::string& path, std::string_view data, mode_t mode);
// Removes the temporaries that interrupted write_file_atomic calls left beside `path`.
// Call it only where no write of that file can be running (before its first save of a run).
void remove_atomic_leftovers(const std::string& path);

}  // namespace corvanta::filepath
