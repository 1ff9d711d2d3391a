/*
 * Runs a scripted streaming turn that hands out continuation tokens, then resumes it from the last
 * one. It checks that each token carries the input and the updates up to its own point, and that
 * the history is told the whole exchange after resuming.
 */
#include "agent/continuation.h"

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/testing/testing.h"

namespace agent {
namespace {

using message::NewText;
using message::RoleUser;
namespace at = agent::testing;

// Joins with commas and shows a null message as "<nil>", so the number of messages is visible in
// the result.
std::string Texts(const Messages& ms) {
  std::string out;
  for (const auto& m : ms) out += (out.empty() ? "" : ",") + (m ? m->String() : "<nil>");
  return out;
}

ResponseUpdatePtr WithToken(std::string text, std::string token) {
  auto u = at::TextUpdate(std::move(text));
  u->ContinuationToken = std::move(token);
  return u;
}

TEST(AgentContinuation, TokensGrowWithTheStreamAndResumingGivesHistoryTheWholeExchange) {
  EXPECT_TRUE(detail::responseFromUpdates({})->Messages.empty());
  detail::continuationTokenState st;
  st.InputMessages = {NewText(RoleUser, "stored")};
  EXPECT_EQ(Texts(detail::inputMessagesForContinuation({}, st)), "stored");
  EXPECT_EQ(Texts(detail::inputMessagesForContinuation({NewText(RoleUser, "given")}, st)), "given");

  // The first answer serves the initial run, with tokens on its 2nd and 4th updates; the second
  // serves the resumed run.
  auto model = std::make_shared<at::ScriptedModel>(std::vector<at::Answer>{
      {at::TextUpdate("a"), WithToken("b", "t2"), at::TextUpdate("c"), WithToken("d", "t4")},
      {at::TextUpdate("e")},
  });
  auto history = std::make_shared<at::RecordingHistory>();
  agent::Config cfg;
  cfg.HistoryProvider = history;
  auto a = New(model->Provider(), cfg);
  Session s = Session::Make();
  std::vector<std::string> tokens;
  a->RunText({}, "hi", {WithSession(s), Stream(true), AllowBackgroundResponses(true)})(
      [&](const ResponseUpdatePtr& u, const std::optional<Error>& e) {
        EXPECT_FALSE(e);
        if (u && !u->ContinuationToken.empty()) tokens.push_back(u->ContinuationToken);
        return true;
      });
  ASSERT_EQ(tokens.size(), 2u);
  auto second = detail::parseContinuationToken(tokens[0]);
  auto fourth = detail::parseContinuationToken(tokens[1]);
  ASSERT_TRUE(second && fourth);
  // Each token includes the update that carries it: a and b for the first, a to d for the second.
  EXPECT_EQ(second->ResponseUpdates.size(), 2u);
  EXPECT_EQ(fourth->ResponseUpdates.size(), 4u);
  EXPECT_EQ(fourth->ResponseUpdates[3]->ContinuationToken, "t4");  // the provider's own token is kept
  EXPECT_EQ(Texts(fourth->InputMessages), "hi");

  // Counters are compared with their values before resuming, since the first run may have moved
  // them.
  int invoked_before = history->invoked;
  int invoking_before = history->invoking;
  // No messages are passed, so the "hi" expected below has to come out of the token.
  auto resumed = Collect(a->Run({}, {}, {WithSession(s), Stream(true), WithContinuationToken(tokens[1])}));
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(GetOption<std::string>(model->Requests().back().options, WithContinuationToken).first, "t4");
  EXPECT_EQ(history->invoking, invoking_before);  // a continuing turn asks no provider for messages
  ASSERT_EQ(history->invoked, invoked_before + 1);
  const auto& told = history->told.back();
  EXPECT_EQ(Texts(told.RequestMessages), "hi");
  // "abcd" comes from the token and "e" from the resumed run; the lack of commas shows that they
  // form one message.
  EXPECT_EQ(Texts(told.ResponseMessages), "abcde");
}

}  // namespace
}  // namespace agent
