// The template text fill against devcloud: a clip task with its narration and chosen
// model, the model's answer through the one-shot completion, and the retry with a
// corrective prompt.
#include <gtest/gtest.h>

#include "agent/provider/testing.h"
#include "base/testing/testing.h"
#include "core/services/posttemplate/posttemplate.h"
#include "internal/material/testing.h"

namespace corvanta::services::posttemplate {
namespace {

using testkit::ParseJSON;

// Runs the real service and client against a local model cloud. The members are built in the order
// they are declared, and several depend on an earlier one.
class PostTemplateAIFill : public ::testing::Test {
 protected:
  void SetUp() override {
    client = material::testing::demoClient(cloud.url());
    ASSERT_TRUE(client);
    svc = std::make_shared<Service>(client, post::tpl::NewRegistryWithRoots({CORVANTA_TEMPLATES_SRC}, user.str()),
                                    cache.str());
  }
  // Submits one manual narration task with the given configuration and returns its id. It uses
  // EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
  int64_t task(apiclient::Object config) {
    apiclient::ClipTaskSubmit t;
    t.clip_type = "narration";
    t.exec_mode = "manual";
    t.material_ids = {1};
    t.config = std::move(config);
    auto made = client->SubmitClipTasks({t});
    EXPECT_TRUE(made) << made.error().message();
    return made->tasks.at(0).id;
  }
  // Parsed bodies of the requests recorded under /v1/, so a test can count the completions and
  // read what each one sent.
  std::vector<json::Value> prompts() {
    std::vector<json::Value> out;
    for (const auto& r : cloud.requests("/v1/")) out.push_back(ParseJSON(r.get_string("body")));
    return out;
  }

  ::agent::provider::testing::ModelCloud cloud;
  // Reads cloud.url() in its initializer, so cloud has to be declared above it.
  testkit::ScopedEnv server{"CORVANTA_SERVER_URL", cloud.url()};
  testkit::TempDir user, cache;
  // Its own working folder, where the configuration the service reads is written.
  testkit::TempDir run;
  // Declared after run, whose path it needs. Destruction goes in reverse, so this guard ends
  // before the folder it points to.
  testkit::ScopedCwd cwd{run.path()};
  std::shared_ptr<apiclient::Client> client;
  std::shared_ptr<Service> svc;
};

TEST_F(PostTemplateAIFill, FillsTheTemplateFromTheModelsAnswer) {
  // The blanks around the language here and around the hint below test the trimming, which is
  // checked on the sent prompt.
  int64_t id = task({{"modelId", 401}, {"language", " 英语 "}, {"reasoningEffort", "high"}});
  cloud.reset();
  // One answer in two pieces, split inside the JSON, wrapped in a code fence and in a params
  // object. The fill must join the pieces and take off both wrappers.
  cloud.script(R"([{"text":["```json\n{\"params\":{\"title\":\"春日来信\",", "\"text\":\"一段温暖的旅程\"}}\n```"]}])");
  auto got = svc->GeneratePostTemplateContent(id, "title-card", " 轻松一点 ");
  ASSERT_TRUE(got) << got.error().message();
  // text comes before title although the model wrote title first: the result follows the order of
  // the merged values.
  EXPECT_EQ(got->params.dump(), R"({"text":"一段温暖的旅程","title":"春日来信"})");
  EXPECT_EQ(got->modelName, "云思 标准");

  auto sent = prompts();
  ASSERT_EQ(sent.size(), 1u);
  // The first preferred protocol the model speaks, with the model's name on the server.
  EXPECT_EQ(sent[0].get_string("model"), "qx-401");
  const json::Value& messages = *sent[0].find("messages");
  EXPECT_EQ(messages.as_array()[0].get_string("role"), "system");
  auto prompt = json::parse(messages.as_array()[1].get_string("content"));
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->find("task")->get_string("language"), "英语");
  EXPECT_EQ(prompt->get_string("hint"), "轻松一点");
  EXPECT_EQ(prompt->find("fields")->size(), 2u);
  // No maxItems or description appears, which shows that zero and empty properties are left out of
  // the brief.
  EXPECT_EQ(prompt->find("fields")->as_array()[0].dump(),
            R"({"key":"title","label":"标题","maxLength":18,"type":"text"})");
  EXPECT_NE(prompt->find("task")->get_string("narration").find("解说文案"), std::string::npos);
  // The fill sends no reasoning settings, whatever the task chose.
  EXPECT_FALSE(sent[0].find("reasoning_effort"));
}

// Covers both kinds of bad answer: text without JSON, which the second attempt repairs, and JSON
// with unknown keys twice in a row, which ends in an error.
TEST_F(PostTemplateAIFill, RetriesOnceWithTheProblemThenGivesUp) {
  int64_t id = task({{"modelId", 401}});
  cloud.reset();
  cloud.script(R"([{"text":"没有 JSON"},{"text":"{\"title\":\"好\"}"}])");
  auto got = svc->GeneratePostTemplateContent(id, "title-card", "");
  ASSERT_TRUE(got) << got.error().message();
  // Only one of the two fields is filled, and the answer is still accepted.
  EXPECT_EQ(got->params.dump(), R"({"title":"好"})");
  auto sent = prompts();
  ASSERT_EQ(sent.size(), 2u);
  std::string retry = sent[1].find("messages")->as_array()[1].get_string("content");
  EXPECT_NE(retry.find("上一次输出不是合法 JSON：输出中没有 JSON 对象"), std::string::npos);

  cloud.reset();
  cloud.script(R"([{"text":"{\"other\":1}"},{"text":"{\"other\":2}"}])");
  auto failed = svc->GeneratePostTemplateContent(id, "title-card", "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "生成模板文案失败：AI 返回的内容没有命中任何模板字段");
}

// Three configurations that stop before any completion: no model id, an id given as a string,
// which does not count as a number, and a numeric id that the model list lacks.
TEST_F(PostTemplateAIFill, RefusesTasksWithoutAUsableModel) {
  struct Case {
    apiclient::Object config;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{{{}, "请先在剪辑配置中选择文案大模型"},
                                         {{{"modelId", "401"}}, "请先在剪辑配置中选择文案大模型"},
                                         {{{"modelId", 999}}, "任务所选模型不在可用模型列表中"}}) {
    auto got = svc->GeneratePostTemplateContent(task(c.config), "title-card", "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
}

}  // namespace
}  // namespace corvanta::services::posttemplate
