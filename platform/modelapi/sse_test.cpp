/*
 * Checks that the parser gives the same events however the body is cut, and that it stops at its
 * size limits. Both tests go through one helper, which feeds a body in slices of a chosen size and
 * collects the events until the end or the first error.
 */
#include "platform/modelapi/sse.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvanta::modelapi {
namespace {

// The slice must be above zero or the loop would not advance. The error text is written only on
// failure, and the events gathered before it are still returned.
std::vector<Event> parse_sliced(std::string_view body, size_t slice, std::string* err = nullptr,
                                SSELimits limits = {}) {
  SSEParser p(limits);
  std::vector<Event> out;
  for (size_t i = 0; i < body.size(); i += slice) {
    auto r = p.feed(body.substr(i, slice), [&](Event& e) -> Result<void> {
      out.push_back(e);
      return {};
    });
    if (!r) {
      if (err) *err = r.error().message();
      break;
    }
  }
  return out;
}

struct Fixture {
  const char* name;
  std::string body;
  std::vector<Event> want;
};

TEST(ModelapiSSE, GivesTheSameEventsWhateverTheSlicing) {
  // In the "crlf" case the first event has no id because "id: 7" comes after it. In the case of a
  // name without data, the id 4 outlives its dropped block while the name "a" does not.
  const std::vector<Fixture> fixtures = {
      {"lf", "data: {\"a\":1}\n\ndata: [DONE]\n\n", {{"", "{\"a\":1}", ""}, {"", "[DONE]", ""}}},
      {"crlf", "event: delta\r\ndata: x\r\n\r\nid: 7\r\ndata: y\r\n\r\n", {{"delta", "x", ""}, {"", "y", "7"}}},
      {"bare cr", "data: a\rdata: b\r\r", {{"", "a\nb", ""}}},
      {"multi-line data", "data: one\ndata:two\ndata:  three\n\n", {{"", "one\ntwo\n three", ""}}},
      {"comments and unknown fields", ": keep-alive\nretry: 10\nfoo: bar\ndata: z\n\n:\n\n", {{"", "z", ""}}},
      {"empty data line", "data\n\n", {{"", "", ""}}},
      {"unfinished last event is dropped", "data: a\n\ndata: b", {{"", "a", ""}}},
      {"utf8", "data: 你好\n\n", {{"", "你好", ""}}},
      {"a name without data dispatches nothing", "event: ping\n\nevent: a\nid: 4\r\n\r\ndata: b\n\n", {{"", "b", "4"}}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {{"", "a", ""}}},
      {"only the first bytes may be a mark",
       "data: a\n\n\xEF\xBB\xBF"
       "data: b\n\n",
       {{"", "a", ""}}},
      {"a broken mark stays in the first line",
       "\xEF\xBB"
       "data: a\n\ndata: b\n\n",
       {{"", "b", ""}}},
  };
  for (const auto& f : fixtures) {
    // One-byte slices split every CRLF and byte-order mark, while the full size feeds the body in
    // one call.
    for (size_t slice : {size_t(1), size_t(7), f.body.size()}) {
      auto got = parse_sliced(f.body, slice);
      // A fatal check, since the loop below indexes the wanted events by the count received.
      ASSERT_EQ(got.size(), f.want.size()) << f.name << " slice " << slice;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].event, f.want[i].event) << f.name << " slice " << slice;
        EXPECT_EQ(got[i].data, f.want[i].data) << f.name << " slice " << slice;
        EXPECT_EQ(got[i].id, f.want[i].id) << f.name << " slice " << slice;
      }
    }
  }
}

TEST(ModelapiSSE, RefusesOverlongLinesAndEvents) {
  // "data: 0123456789" is exactly 16 bytes and passes the line limit, but two such lines make 10 +
  // 1 + 10 = 21 bytes of data, one over the event limit.
  SSELimits limits{.max_line = 16, .max_event = 20};
  for (size_t slice : {size_t(1), size_t(7), size_t(100)}) {
    std::string err;
    parse_sliced("data: 0123456789abcdef\n\n", slice, &err, limits);
    EXPECT_EQ(err, "sse: line too long") << slice;
    err.clear();
    parse_sliced("data: 0123456789\ndata: 0123456789\n\n", slice, &err, limits);
    EXPECT_EQ(err, "sse: event too large") << slice;
  }
}

}  // namespace
}  // namespace corvanta::modelapi
