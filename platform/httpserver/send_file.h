// Sending a byte range of an open file on a connected socket, for the server's file pieces.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvanta::httpserver::detail {

// Sends `length` bytes of `file_fd` from `offset` on the (blocking or non-blocking) socket:
// the kernel copies them (sendfile, no pass through our memory); where it cannot (a file
// system without it), a buffer of the calling thread, made once and reused. False when
// the peer went away or the file ended early (the promised length cannot be kept).
bool send_file_range(int sock_fd, int file_fd, uint64_t offset, uint64_t length);

// Sends all of `data`; with `more`, the kernel holds it back to go out with what follows
// (a response head together with the first bytes of its file).
bool send_bytes(int sock_fd, std::string_view data, bool more);

}  // namespace corvanta::httpserver::detail
