// The model-API client against a real devcloud: keys sent each protocol's way, streams of
// every protocol, hooks, pass-through members and retries of streamed calls.
#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "devcloud/testing.h"
#include "platform/modelapi/chat.h"
#include "platform/modelapi/client.h"

namespace corvanta::modelapi {
namespace {

using corvanta::testkit::ParseJSON;

// Holds one running devcloud and the token of a login to it; the token serves as the API key of
// the clients made here.
struct Cloud {
  devcloud::testing::Devcloud dc;
  http::Client http;
  std::string token;
  Cloud() {
    EXPECT_TRUE(dc.ok()) << dc.error();
    auto r = http.PostJSON({}, dc.url() + "/api/login", R"({"phone":"13800000000","password":"corvanta-demo"})");
    token = ParseJSON(r->body).find("data")->get_string("token");
  }
  // The instance is shared, so each test starts by clearing the recorded requests and the model
  // script left by the one before.
  void reset() {
    http.Do(http::Request{"DELETE", dc.url() + "/admin/requests", {}, {}, {}});
    http.Do(http::Request{"DELETE", dc.url() + "/admin/model/script", {}, {}, {}});
  }
  json::Value requests() {
    json::Value listed = ParseJSON(http.Get({}, dc.url() + "/admin/requests")->body);
    return *listed.find("requests");
  }
  // Retries are off by default, so a call shows its first failure; where a test turns them on, the
  // 5 ms back-off keeps the waits short.
  Client client(KeyStyle style, std::string base, int retries = 0) {
    ClientOptions o;
    o.base_url = dc.url() + base;
    o.api_key = token;
    o.key_style = style;
    o.max_retries = retries;
    o.initial_backoff = std::chrono::milliseconds(5);
    return Client(o);
  }
};

// Starts the devcloud and logs in on the first call, and hands the same instance to later ones.
Cloud& cloud() {
  static Cloud c;
  return c;
}

// The cases put the joining slash now on the base and now on the path, so the URL building is
// checked along with the headers.
TEST(ModelapiClient, SendsTheKeyEachProtocolsWay) {
  cloud().reset();
  const std::string t = cloud().token;
  struct Case {
    KeyStyle style;
    std::string base, path;
    json::Value body;
    // Headers expected in the recorded request; an empty value stands for a header that must not
    // carry anything.
    std::vector<std::pair<std::string, std::string>> want;
  };
  const std::vector<Case> cases = {
      {KeyStyle::Bearer,
       "/v1/",
       "chat/completions",
       ParseJSON(R"({"model":"qx-1","messages":[{"role":"user","content":"a"}]})"),
       {{"authorization", "Bearer " + t}}},
      {KeyStyle::Anthropic,
       "/v1",
       "/messages",
       ParseJSON(R"({"model":"qx-1","max_tokens":9,"messages":[{"role":"user","content":"a"}]})"),
       {{"x-api-key", t}, {"anthropic-version", "2023-06-01"}, {"authorization", ""}}},
      {KeyStyle::Google,
       "/v1beta/",
       "models/qx-1:generateContent",
       ParseJSON(R"({"contents":[{"role":"user","parts":[{"text":"a"}]}]})"),
       {{"x-goog-api-key", t}, {"authorization", ""}}},
  };
  for (const auto& c : cases) {
    auto r = cloud().client(c.style, c.base).call({}, "POST", c.path, c.body);
    ASSERT_TRUE(r) << r.error().message();
    // The newest record is last, so this is the call just made.
    json::Value req = cloud().requests().as_array().back();
    EXPECT_EQ(req.get_string("query"), "") << c.path;
    for (const auto& [k, v] : c.want) EXPECT_EQ(req.find("headers")->get_string(k), v) << c.path << " " << k;
  }
}

TEST(ModelapiClient, PassesMembersThroughAndRunsHooksOnEveryAttempt) {
  cloud().reset();
  // The first attempt is answered with 503, which is retried; the second goes through, so two
  // requests are recorded.
  cloud().http.PostJSON({}, cloud().dc.url() + "/admin/force",
                        R"({"path":"/v1/chat/completions","status":503,"times":1})");
  ChatCompletionNewParams params;
  // The null temperature must arrive as null, the extra member unchanged, and top_p, which is not
  // set here, must be absent.
  params.fields = ParseJSON(R"({"model":"qx-1","messages":[{"role":"user","content":"a"}],"temperature":null})");
  params.extra["thinking"] = ParseJSON(R"({"type":"disabled"})");
  int hooked = 0;
  RequestOptions ro;
  // The counter grows with each run, so "2" on the second request proves that the hook ran again
  // for the retry.
  ro.hooks.push_back([&](http::Request& r) { r.headers.set("X-Attempt", std::to_string(++hooked)); });
  ChatCompletions chat(std::make_shared<Client>(cloud().client(KeyStyle::Bearer, "/v1", 2)));
  auto r = chat.New({}, params, ro);
  ASSERT_TRUE(r) << r.error().message();
  auto reqs = cloud().requests().as_array();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].find("headers")->get_string("x-attempt"), "2");
  json::Value body = ParseJSON(reqs[1].get_string("body"));
  EXPECT_TRUE(body.find("temperature") && body.find("temperature")->is_null());
  EXPECT_EQ(body.find("thinking")->dump(), R"({"type":"disabled"})");
  EXPECT_EQ(body.find("top_p"), nullptr);
}

TEST(ModelapiClient, StreamsNamedEventsRetriesBeforeTheFirstAndClosesAtOnce) {
  cloud().reset();
  cloud().http.PostJSON({}, cloud().dc.url() + "/admin/model/script",
                        R"({"turns":[{"text":["a","b","c"]},{"text":["x"]}]})");
  // 529 has no text of its own in the client but is at least 500, so it is retried before any
  // event is read.
  cloud().http.PostJSON({}, cloud().dc.url() + "/admin/force", R"({"path":"/v1/messages","status":529,"times":1})");
  Client c = cloud().client(KeyStyle::Anthropic, "/v1", 2);
  auto s = c.stream(
      {}, "POST", "messages",
      ParseJSON(R"({"model":"qx-1","max_tokens":9,"stream":true,"messages":[{"role":"user","content":"a"}]})"));
  ASSERT_TRUE(s) << s.error().message();
  std::vector<std::string> names;
  while ((*s)->next()) names.push_back((*s)->current().event);
  EXPECT_FALSE((*s)->err());
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "message_start");
  EXPECT_EQ(names.back(), "message_stop");
  EXPECT_EQ(cloud().requests().size(), 2u);

  auto g = cloud()
               .client(KeyStyle::Google, "/v1beta")
               .stream({}, "POST", "models/qx-1:streamGenerateContent?alt=sse",
                       ParseJSON(R"({"contents":[{"role":"user","parts":[{"text":"a"}]}]})"));
  ASSERT_TRUE(g);
  ASSERT_TRUE((*g)->next());
  (*g)->close();
  // After close() the stream ends without an error, although its answer was not read to the end.
  EXPECT_FALSE((*g)->next());
  EXPECT_FALSE((*g)->err());

  auto bad = cloud().client(KeyStyle::Bearer, "/v1").stream({}, "POST", "chat/completions", ParseJSON("{}"));
  ASSERT_FALSE(bad);
  // The text joins the status, its name and the message that api_error took from the body.
  EXPECT_EQ(bad.error().message(), "400 Bad Request: model is required");
}

}  // namespace
}  // namespace corvanta::modelapi
