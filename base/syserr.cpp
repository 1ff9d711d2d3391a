/*
 * Builds error texts from an operation name, its operands and an errno, and attaches the number as
 * a typed payload. error_errno() reads that payload back and disk_full() builds on it, so callers
 * need not parse the text of errors made here.
 */
#include "base/syserr.h"

#include <cerrno>
#include <cstring>

namespace corvanta::syserr {

namespace {

struct Errno {
  int value = 0;
};

bool upper(char c) { return c >= 'A' && c <= 'Z'; }

Error with_errno(std::string text, int err) { return Error::with_payload(std::move(text), Errno{err}); }

}  // namespace

std::string errno_text(int err) {
  const char* d = strerrordesc_np(err);
  std::string s = d ? d : "errno " + std::to_string(err);
  // The second letter decides: "No such file" becomes "no such file", while "RFS specific error"
  // keeps its capital.
  if (s.size() > 1 && upper(s[0]) && !upper(s[1])) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error path_error(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errno_text(err);
  return with_errno(std::move(text), err);
}

Error link_error(std::string_view op, std::string_view from, std::string_view to, int err) {
  std::string text(op);
  text += ' ';
  text += from;
  text += ' ';
  text += to;
  text += ": ";
  text += errno_text(err);
  return with_errno(std::move(text), err);
}

Error syscall_error(std::string_view op, int err) {
  std::string text(op);
  text += ": ";
  text += errno_text(err);
  return with_errno(std::move(text), err);
}

int error_errno(const Error& e) {
  const Errno* p = e.as<Errno>();
  return p ? p->value : 0;
}

bool disk_full(const Error& e) {
  // errno_text lower-cases the first letter, so errors built here match by their payload; the text
  // search serves messages that carry the C library's own wording.
  return error_errno(e) == ENOSPC || e.message().find("No space left on device") != std::string::npos;
}

std::string disk_full_text(std::string_view dir) {
  return "磁盘空间不足，无法写入 " + std::string(dir) + "，请清理磁盘后重试";
}

Error reword_disk_full(const Error& e, std::string_view dir) {
  if (!disk_full(e)) return e;
  return Error::wrap(disk_full_text(dir), {e});
}

}  // namespace corvanta::syserr
