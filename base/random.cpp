/*
 * Reads the requested bytes from the kernel and turns them into hexadecimal text; random_hex wraps
 * read_random_hex and aborts where that returns an error.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/syserr.h"

namespace corvanta {

Result<std::string> read_random_hex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(syserr::syscall_error("getrandom", errno));
    }
    // A call may deliver fewer bytes than asked, so the loop continues behind what has arrived.
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char c : buf) {
    // High half first: 0xAF gives "af".
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string random_hex(size_t bytes) {
  auto r = read_random_hex(bytes);
  if (r) return std::move(*r);
  std::fputs("getrandom failed\n", stderr);
  std::abort();
}

}  // namespace corvanta
