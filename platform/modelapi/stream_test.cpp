#include <gtest/gtest.h>

#include <deque>

#include "platform/http/testing.h"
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

// An index is a whole number from 0 up; anything else ends the stream of the protocol that
// reads it, and the accumulators never take such a chunk.
TEST(ModelapiStream, IndexOutOfRangeEndsTheStream) {
  for (const char* index : {"1e300", "-1", "1.5", "\"2\"", "-9223372036854775809"}) {
    SCOPED_TRACE(index);
    const std::string i = index;
    const std::string choice = R"({"choices":[{"index":)" + i + R"(,"delta":{"content":"x"}}]})";
    const std::string call =
        R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + i + R"(,"function":{"name":"f"}}]}}]})";
    expectEnding<ChatChunkStream>(Event{"", choice, ""}, "a stream chunk has an index out of range: \"index\": " + i);
    expectEnding<ChatChunkStream>(Event{"", call, ""}, "a stream chunk has an index out of range");
    expectEnding<MessageEventStream>(
        Event{"content_block_delta", R"({"type":"content_block_delta","index":)" + i + "}", ""},
        "a stream event has an index out of range");
    expectEnding<ResponseEventStream>(
        Event{"", R"({"type":"response.output_text.delta","output_index":)" + i + "}", ""},
        "a stream event has an index out of range: \"output_index\"");

    ChatCompletionAccumulator acc;
    EXPECT_FALSE(acc.AddChunk(*json::parse(call)));
    EXPECT_FALSE(acc.AddChunk(*json::parse(choice)));
  }
  // Indexes in range pass, an absent one is 0.
  expectEnding<ChatChunkStream>(Event{"", R"({"choices":[{"delta":{"tool_calls":[{"index":3}]}}]})", ""}, "");
  expectEnding<MessageEventStream>(Event{"", R"({"type":"content_block_stop","index":9223372036854775807})", ""}, "");

  // A block may only start right after the ones before it.
  MessageAccumulator acc;
  ASSERT_TRUE(acc.Accumulate(*json::parse(R"({"type":"message_start","message":{"content":[]}})")));
  ASSERT_TRUE(acc.Accumulate(
      *json::parse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})")));
  auto far = acc.Accumulate(*json::parse(
      R"({"type":"content_block_start","index":4000000000000000000,"content_block":{"type":"text","text":""}})"));
  ASSERT_FALSE(far);
  EXPECT_NE(far.error().message().find("out of order"), std::string::npos) << far.error().message();
}

// Every protocol's stream over HTTP: a byte-order mark before the first event is skipped and
// a block with a name and no data lines (a keep-alive) dispatches nothing.
TEST(ModelapiStream, EveryProtocolSkipsAByteOrderMarkAndBlocksWithoutData) {
  const std::string body =
      "\xEF\xBB\xBF"
      "data: {\"type\":\"first\"}\n\n"
      "event: ping\n\n"
      ": comment\nevent: keep-alive\nid: 2\n\n"
      "data: {\"type\":\"second\"}\n\n";
  http::testing::TestServer server([&](const http::testing::SeenRequest&) {
    return http::testing::Reply{200, {{"Content-Type", "text/event-stream"}}, body};
  });
  ClientOptions opts;
  opts.base_url = server.url();
  opts.max_retries = 0;
  auto client = std::make_shared<Client>(opts);
  const Context ctx = Context::background();
  auto types = [](auto opened) {
    std::vector<std::string> out;
    if (!opened) return std::vector<std::string>{"open: " + opened.error().message()};
    auto& s = **opened;
    while (s.next()) out.push_back(s.current().get_string("type"));
    if (s.err()) out.push_back("error: " + s.err()->message());
    return out;
  };
  const std::vector<std::string> want = {"first", "second"};
  EXPECT_EQ(types(ChatCompletions(client).NewStreaming(ctx, {})), want);
  EXPECT_EQ(types(Responses(client).NewStreaming(ctx, {})), want);
  EXPECT_EQ(types(Messages(client).NewStreaming(ctx, json::Value::object())), want);
  EXPECT_EQ(types(GeminiModels(client).GenerateContentStream(ctx, "m", json::Value::array(), json::Value())), want);
}

}  // namespace
}  // namespace corvanta::modelapi
