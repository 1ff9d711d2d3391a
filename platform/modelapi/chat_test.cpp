/*
 * Checks the chunk accumulator, then the client's retry and error helpers. The first test feeds
 * hand-written chunks to AddChunk and compares the dump of the completion with that of the
 * expected JSON. The second calls the delay, status and error functions directly, so it needs no
 * server.
 */
#include "platform/modelapi/chat.h"

#include <gtest/gtest.h>

#include "base/testing/testing.h"

namespace corvanta::modelapi {
namespace {

using corvanta::testkit::ParseJSON;

TEST(ModelapiChat, AccumulatesChunksByChoiceAndToolCallIndex) {
  ChatCompletionAccumulator acc;
  // Choices and tool calls arrive with index 1 before index 0, yet must come out sorted. The
  // argument pieces join per call: "" and "[1]" for t1, "{" and "}" for t2. Since t1 never gets a
  // type, the expected "function" is the fallback.
  const char* chunks[] = {
      R"({"id":"c","created":5,"model":"m","choices":[{"index":1,"delta":{"role":"assistant","content":"B"}},
                                                   {"index":0,"delta":{"role":"assistant","content":"A"}}]})",
      R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"t2","type":"function","function":{"name":"g","arguments":"{"}},
                                                               {"index":0,"id":"t1","function":{"name":"f","arguments":""}}]}}]})",
      R"({"id":"c","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"[1]"}},{"index":1,"function":{"arguments":"}"}}]}}]})",
      R"({"id":"c","choices":[{"index":0,"delta":{"refusal":"no"},"finish_reason":"tool_calls"}]})",
      R"({"id":"c","choices":[],"usage":{"total_tokens":3}})",
  };
  for (const char* c : chunks) EXPECT_TRUE(acc.AddChunk(ParseJSON(c)));
  // Both refused chunks come before the comparison, which therefore also shows that "X" left no
  // trace.
  EXPECT_FALSE(acc.AddChunk(ParseJSON(R"({"id":"other","choices":[{"index":0,"delta":{"content":"X"}}]})")));
  EXPECT_FALSE(acc.AddChunk(ParseJSON("[]")));
  EXPECT_EQ(
      acc.completion().dump(),
      ParseJSON(R"({"id":"c","object":"chat.completion","created":5,"model":"m","usage":{"total_tokens":3},"choices":[
              {"index":0,"finish_reason":"tool_calls","message":{"role":"assistant","content":"A","refusal":"no","tool_calls":[
                {"id":"t1","type":"function","function":{"name":"f","arguments":"[1]"}},
                {"id":"t2","type":"function","function":{"name":"g","arguments":"{}"}}]}},
              {"index":1,"finish_reason":"","message":{"role":"assistant","content":"B"}}]})")
          .dump());
}

TEST(ModelapiChat, RetryDelayHonoursTheServerAndBacksOffWithJitter) {
  ClientOptions o;
  o.initial_backoff = std::chrono::milliseconds(500);
  // Our own first delay is at most 500 ms, so 2000 can only come from the header, read as seconds;
  // the next case is read as milliseconds.
  EXPECT_EQ(detail::retry_delay(o, 0, {{"retry-after", "2"}}), std::chrono::milliseconds(2000));
  EXPECT_EQ(detail::retry_delay(o, 0, {{"retry-after-ms", "40"}}), std::chrono::milliseconds(40));
  for (int attempt : {0, 1, 5}) {
    auto d = detail::retry_delay(o, attempt, {{"retry-after", "3600"}});  // too long: our own back-off
    // The delay doubles with each attempt up to a cap: 500, 1000, and for attempt 5 500 << 5 =
    // 16000, cut to 8000.
    int64_t full = std::min<int64_t>(500 << std::min(attempt, 5), 8000);
    EXPECT_LE(d.count(), full) << attempt;
    // Jitter takes off at most a quarter, so only a range can be checked: 375 to 500 ms for
    // attempt 0, 6000 to 8000 for attempt 5.
    EXPECT_GE(d.count(), full * 3 / 4) << attempt;
  }
  for (int s : {408, 409, 429, 500, 503}) EXPECT_TRUE(retryable_status(s)) << s;
  for (int s : {400, 401, 404, 422}) EXPECT_FALSE(retryable_status(s)) << s;
  // The message joins the status line with the text found in the body's error object.
  Error e = api_error(503, {}, R"({"error":{"message":"busy"}})");
  EXPECT_EQ(e.message(), "503 Service Unavailable: busy");
  // Asserted, because the next line dereferences the result.
  ASSERT_TRUE(e.as<APIError>());
  EXPECT_EQ(e.as<APIError>()->status, 503);
}

}  // namespace
}  // namespace corvanta::modelapi
