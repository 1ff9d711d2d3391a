/*
 * Cuts a streamed body into lines and folds the lines into events, handing each finished event to
 * the callback at its blank line. A line cut by the end of a piece waits in the parser until a
 * later piece completes it, and the pending event, the last id and the CR flag also carry over
 * between calls. Pieces must therefore reach the same parser in body order.
 */
#include "platform/modelapi/sse.h"

#include <cstring>

namespace corvanta::modelapi {

namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
}  // namespace

Result<void> SSEParser::feed(std::string_view bytes, const OnEvent& on_event) {
  size_t i = 0;
  // A byte-order mark may arrive split over pieces; bytes that turn out not to be one are
  // the start of the first line.
  while (!body_begun_ && i < bytes.size()) {
    if (bytes[i] != kByteOrderMark[bom_seen_]) {
      body_begun_ = true;
      // The matched bytes were already consumed, perhaps in an earlier piece, so they are put
      // back: after EF BB and then "d", the line starts with EF BB.
      line_.assign(kByteOrderMark.substr(0, bom_seen_));
      break;
    }
    ++i;
    if (++bom_seen_ == kByteOrderMark.size()) body_begun_ = true;
  }
  if (after_cr_ && !bytes.empty()) {
    after_cr_ = false;
    if (bytes[0] == '\n') i = 1;
  }
  while (i < bytes.size()) {
    // Find the end of the current line in this piece.
    const char* start = bytes.data() + i;
    size_t n = bytes.size() - i;
    const void* lf = std::memchr(start, '\n', n);
    const void* cr = std::memchr(start, '\r', n);
    const char* end = nullptr;
    if (lf && cr)
      end = static_cast<const char*>(lf < cr ? lf : cr);
    else
      end = static_cast<const char*>(lf ? lf : cr);
    if (!end) {
      // Checked before the line end is found, so a line that never ends cannot grow the buffer
      // past the limit.
      if (line_.size() + n > limits_.max_line) return fail("sse: line too long");
      line_.append(start, n);
      return {};
    }
    size_t len = static_cast<size_t>(end - start);
    if (line_.size() + len > limits_.max_line) return fail("sse: line too long");
    Result<void> r;
    if (line_.empty()) {
      r = line(std::string_view(start, len), on_event);
    } else {
      line_.append(start, len);
      std::string whole = std::move(line_);
      line_.clear();
      r = line(whole, on_event);
    }
    if (!r) return r;
    i += len + 1;
    if (*end == '\r') {
      if (i < bytes.size()) {
        if (bytes[i] == '\n') ++i;
      } else {
        // The line was already handled; without this flag an LF opening the next piece would count
        // as a blank line and end the event early.
        after_cr_ = true;
      }
    }
  }
  return {};
}

Result<void> SSEParser::line(std::string_view l, const OnEvent& on_event) {
  if (l.empty()) {
    // A block without data (a name alone, say) dispatches nothing.
    if (!has_data_) {
      // Drops the name so that it cannot attach to the next event; last_id_ is kept.
      event_ = Event{};
      return {};
    }
    Event out = std::move(event_);
    out.id = last_id_;
    event_ = Event{};
    has_data_ = false;
    return on_event(out);
  }
  if (l[0] == ':') return {};
  std::string_view field = l, value;
  if (size_t colon = l.find(':'); colon != std::string_view::npos) {
    field = l.substr(0, colon);
    value = l.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    // The joining LF counts towards the limit.
    size_t add = value.size() + (has_data_ ? 1 : 0);
    if (event_.data.size() + add > limits_.max_event) return fail("sse: event too large");
    if (has_data_) event_.data += '\n';
    event_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_.event.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  }
  return {};
}

}  // namespace corvanta::modelapi
