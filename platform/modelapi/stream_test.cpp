#include <gtest/gtest.h>

#include <deque>

#include "platform/modelapi/chat.h"
#include "platform/modelapi/gemini.h"
#include "platform/modelapi/messages.h"
#include "platform/modelapi/responses.h"

namespace corvanta::modelapi {
namespace {

// Events as the SSE layer hands them on, from memory.
class Events : public EventStream {
 public:
  explicit Events(std::deque<Event> events) : events_(std::move(events)) {}
  bool next() override {
    if (events_.empty()) return false;
    current_ = std::move(events_.front());
    events_.pop_front();
    return true;
  }
  const Event& current() const override { return current_; }
  const std::optional<Error>& err() const override { return err_; }
  void close() override { events_.clear(); }

 private:
  std::deque<Event> events_;
  Event current_;
  std::optional<Error> err_;
};

// Reads a stream of one good object and then `bad`: the good one comes through, then the
// stream ends with the expected error (empty: it reads `bad` as a plain object) and stays ended.
template <typename Stream>
void expectEnding(const Event& bad, const std::string& want) {
  SCOPED_TRACE(bad.data);
  Stream s(std::make_unique<Events>(std::deque<Event>{{"", R"({"type":"ok"})", ""}, bad, {"", "{}", ""}}));
  ASSERT_TRUE(s.next());
  EXPECT_EQ(s.current().get_string("type"), "ok");
  if (want.empty()) {
    ASSERT_TRUE(s.next());
    EXPECT_FALSE(s.err());
    return;
  }
  EXPECT_FALSE(s.next());
  ASSERT_TRUE(s.err());
  EXPECT_NE(s.err()->message().find(want), std::string::npos) << s.err()->message();
  EXPECT_FALSE(s.next());
}

TEST(ModelapiStream, EachProtocolEndsOnItsOwnErrors) {
  Event notObject{"", "[1]", ""}, notJSON{"", "{oops", ""};
  Event errorMember{"", R"({"error":{"message":"busy"}})", ""};
  Event errorText{"", R"({"error":"quota"})", ""};
  Event namedError{"error", R"({"type":"error","error":{"type":"overloaded_error","message":"later"}})", ""};

  expectEnding<ChatChunkStream>(notObject, "a stream chunk is not a JSON object");
  expectEnding<ChatChunkStream>(notJSON, "decoding a stream chunk");
  expectEnding<ChatChunkStream>(errorMember, "the stream reported an error: busy");
  expectEnding<GeminiChunkStream>(errorText, "the stream reported an error: quota");
  expectEnding<GeminiChunkStream>(Event{"", R"({"error":null,"candidates":[]})", ""}, "");
  expectEnding<MessageEventStream>(namedError, "the stream reported an error: overloaded_error: later");
  expectEnding<MessageEventStream>(notObject, "a stream event is not a JSON object");
  // The Responses protocol reports failures as events of their own, read by the caller.
  expectEnding<ResponseEventStream>(Event{"", R"({"type":"error","message":"x"})", ""}, "");
}

}  // namespace
}  // namespace corvanta::modelapi
