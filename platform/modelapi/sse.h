// Server-sent events (the text/event-stream framing the model protocols stream in). The
// parser takes the body in pieces of any size and gives the same events whatever the
// slicing: lines end in LF, CRLF or CR; "data" lines of one event are joined with LF;
// comment lines (":" first) and unknown fields are skipped; a blank line ends an event, and
// an event without "data" lines dispatches nothing; a byte-order mark opening the body is
// skipped.
// The body is outside text: a line or an event's data longer than the limits is an error.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvanta::modelapi {

struct Event {
  std::string event;  // the "event" field; empty when the server named none
  std::string data;   // the "data" lines joined with LF
  std::string id;     // the last "id" field seen
};

struct SSELimits {
  size_t max_line = size_t(4) << 20;   // one line, in bytes
  size_t max_event = size_t(8) << 20;  // one event's data, in bytes
};

class SSEParser {
 public:
  using OnEvent = std::function<Result<void>(Event&)>;
  explicit SSEParser(SSELimits limits = {}) : limits_(limits) {}

  // Feeds the next piece of the body; each event completed by it goes to `on_event` in
  // order. The first error (of the limits or of `on_event`) is returned and sticks.
  Result<void> feed(std::string_view bytes, const OnEvent& on_event);
  // At the end of the body: an event that was not closed by a blank line is dropped, as
  // the format says; answers whether such an unfinished event was pending.
  bool unfinished() const { return !line_.empty() || has_data_ || !event_.event.empty(); }

 private:
  Result<void> line(std::string_view l, const OnEvent& on_event);
  SSELimits limits_;
  size_t bom_seen_ = 0;      // bytes of a byte-order mark met at the start of the body so far
  bool body_begun_ = false;  // past the place where a byte-order mark may stand
  std::string line_;
  bool after_cr_ = false;  // the last byte was CR: a following LF belongs to the same line end
  bool has_data_ = false;
  Event event_;
  std::string last_id_;
};

}  // namespace corvanta::modelapi
