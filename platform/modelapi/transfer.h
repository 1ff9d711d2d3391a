// One HTTP exchange whose answer body is pulled piece by piece on the caller's thread (the
// model streams are read by whoever iterates them; no thread of its own). http and https
// only; redirects are not followed (an answer of 3xx is handed back as it is). Closing, or
// destroying, the transfer aborts it and drops the connection.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/http.h"

namespace corvanta::modelapi {

class Transfer {
 public:
  // Sends the request and waits for the answer's status and headers.
  static Result<std::unique_ptr<Transfer>> open(const http::Request& req);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  int status() const;
  const http::Headers& headers() const;
  // The next piece of the body; none at its end. A body cut short (the connection closed
  // before its announced or chunked end) is an error, as is the context ending.
  Result<std::optional<std::string>> read();
  // Reads the rest of the body, keeping at most `cap` bytes.
  Result<std::string> read_all(size_t cap);
  void close();

 private:
  struct Impl;
  explicit Transfer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvanta::modelapi
