#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "platform/http/testing.h"
#include "platform/modelapi/chat.h"
#include "platform/modelapi/gemini.h"
#include "platform/modelapi/messages.h"
#include "platform/modelapi/responses.h"

namespace corvanta::modelapi {
namespace {

// Events as the SSE layer hands them on, from memory.
// "[DONE]" ends them, as the client's stream does.
class Events : public EventStream {
 public:
  explicit Events(std::deque<Event> events) : events_(std::move(events)) {}
  bool next() override {
    if (events_.empty()) return false;
    current_ = std::move(events_.front());
    events_.pop_front();
    if (current_.data == "[DONE]") {
      done_ = true;
      events_.clear();
      return false;
    }
    return true;
  }
  const Event& current() const override { return current_; }
  const std::optional<Error>& err() const override { return err_; }
  void close() override { events_.clear(); }
  bool done() const override { return done_; }

 private:
  std::deque<Event> events_;
  Event current_;
  std::optional<Error> err_;
  bool done_ = false;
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

// Reads a stream to its end: the objects' count and the error it ended with ("" for none).
template <typename Stream>
std::pair<int, std::string> drain(std::deque<Event> events, int closeAfter = -1) {
  Stream s(std::make_unique<Events>(std::move(events)));
  int n = 0;
  while (s.next())
    if (++n == closeAfter) s.close();
  return {n, s.err() ? s.err()->message() : ""};
}

// A stream that ends cleanly before its protocol's closing event holds a cut answer: it ends
// with an error in every protocol, unless the caller closed it.
TEST(ModelapiStream, AnEndBeforeTheClosingEventIsAnIncompleteAnswer) {
  const Event done{"", "[DONE]", ""};
  const std::string cut = "模型回复不完整";
  struct Case {
    const char* name;
    std::function<std::pair<int, std::string>(std::deque<Event>)> read;
    std::deque<Event> whole;  // ends with the protocol's closing event
  } cases[] = {
      {"chat",
       [](auto e) { return drain<ChatChunkStream>(std::move(e)); },
       {{"", R"({"choices":[{"index":0,"delta":{"content":"a"},"finish_reason":"stop"}]})", ""}, done}},
      {"responses",
       [](auto e) { return drain<ResponseEventStream>(std::move(e)); },
       {{"", R"({"type":"response.output_text.delta","delta":"a"})", ""},
        {"", R"({"type":"response.completed","response":{}})", ""}}},
      {"responses failed",
       [](auto e) { return drain<ResponseEventStream>(std::move(e)); },
       {{"", R"({"type":"response.failed","response":{"status":"failed"}})", ""}}},
      {"responses error event",
       [](auto e) { return drain<ResponseEventStream>(std::move(e)); },
       {{"", R"({"type":"error","message":"x"})", ""}}},
      {"messages",
       [](auto e) { return drain<MessageEventStream>(std::move(e)); },
       {{"content_block_delta", R"({"type":"content_block_delta","index":0})", ""},
        {"message_stop", R"({"type":"message_stop"})", ""}}},
      {"gemini",
       [](auto e) { return drain<GeminiChunkStream>(std::move(e)); },
       {{"", R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})", ""},
        {"", R"({"candidates":[{"content":{"parts":[]},"finishReason":"STOP"}]})", ""}}},
      {"gemini blocked prompt",
       [](auto e) { return drain<GeminiChunkStream>(std::move(e)); },
       {{"", R"({"promptFeedback":{"blockReason":"SAFETY"}})", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool endsDone = c.whole.back().data == "[DONE]";
    const int n = static_cast<int>(c.whole.size()) - (endsDone ? 1 : 0);
    EXPECT_EQ(c.read(c.whole), std::make_pair(n, std::string()));
    std::deque<Event> cutShort = c.whole;
    cutShort.pop_back();
    const int left = endsDone ? n : n - 1;
    EXPECT_EQ(c.read(cutShort), std::make_pair(left, cut));
    // "[DONE]" closes any protocol's stream.
    cutShort.push_back(done);
    EXPECT_EQ(c.read(cutShort), std::make_pair(left, std::string()));
  }
  // An empty answer is no answer either, and a stream the caller closed ends quietly.
  EXPECT_EQ(drain<MessageEventStream>({}), std::make_pair(0, cut));
  EXPECT_EQ(drain<ChatChunkStream>({{"", "{}", ""}, {"", "{}", ""}}, 1), std::make_pair(1, std::string()));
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
      "data: {\"type\":\"second\"}\n\n"
      "data: [DONE]\n\n";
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
