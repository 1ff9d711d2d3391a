#include "agent/skills/provider.h"

#include <gtest/gtest.h>

#include "agent/option.h"

namespace corvanta::skills {
namespace {

std::shared_ptr<Skill> skill(const std::string& name, const std::string& desc = "d") {
  auto s = std::make_shared<Skill>();
  s->Name = name;
  s->Description = desc;
  return s;
}

struct Listed : Source {
  std::function<Result<SkillList>()> answer;
  Result<SkillList> Skills(const Context&, const SourceContext&) override { return answer(); }
};

std::shared_ptr<Listed> listed(SkillList l) {
  auto s = std::make_shared<Listed>();
  s->answer = [l] { return l; };
  return s;
}

// The tools and the instructions a run is given.
struct Offered {
  std::vector<::agent::tool::FuncToolPtr> tools;
  std::vector<std::string> instructions;
};
Offered offered(ContextProvider& p) {
  auto r = p.Invoking(Context::background(), {});
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  Offered out;
  if (!r) return out;
  for (const auto& o : r->Options) {
    auto [t, is_tool] = ::agent::GetOption<::agent::tool::ToolPtr>({o}, ::agent::WithTool);
    if (is_tool) out.tools.push_back(std::dynamic_pointer_cast<::agent::tool::FuncTool>(t));
    auto [i, is_text] = ::agent::GetOption<std::string>({o}, ::agent::WithInstructions);
    if (is_text) out.instructions.push_back(i);
  }
  return out;
}

std::string call(const ::agent::tool::FuncToolPtr& t, const std::string& args) {
  auto r = t->Call(Context::background(), args);
  if (!r) return "tool error: " + r.error().message();
  if (!r->has_value()) return "<none>";
  const auto& v = std::any_cast<const json::Value&>(*r);
  return v.is_string() ? v.as_string() : v.dump();
}

TEST(SkillsProvider, PromptListsSortedEscapedSkills) {
  const std::string def = defaultSkillsPrompt();
  EXPECT_EQ(std::count(def.begin(), def.end(), '\n'), 13);
  EXPECT_FALSE(def.ends_with("\n"));
  EXPECT_EQ(def.size(), 708u);
  EXPECT_NE(def.find("\n- Use `run_skill_script` to run referenced scripts, using the name exactly as listed.\n"),
            std::string::npos);
  auto text = buildProviderSkillsInstructionPrompt("[{skills}]{skills}",
                                                   {skill("alpha", "a<b & c\nd"), skill("Beta", "x\"y'")});
  const std::string list =
      "  <skill>\n    <name>Beta</name>\n    <description>x&#34;y&#39;</description>\n  </skill>\n"
      "  <skill>\n    <name>alpha</name>\n    <description>a&lt;b &amp; c&#xA;d</description>\n  </skill>";
  EXPECT_EQ(text, "[" + list + "]" + list);
}

TEST(SkillsProvider, NoSkillsNoToolsAndErrorsPassThrough) {
  ContextProviderOptions o;
  o.Sources = {listed({})};
  auto p = NewContextProvider(o);
  auto r = p->Invoking(Context::background(), {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Options.empty());

  auto failing = std::make_shared<Listed>();
  failing->answer = []() -> Result<SkillList> { return fail("source down"); };
  o.Sources = {failing};
  EXPECT_EQ(NewContextProvider(o)->Invoking(Context::background(), {}).error().message(), "source down");
}

TEST(SkillsProvider, ToolsAnswerAboutTheRunsSkills) {
  auto s = skill("demo");
  s->GetContent = [](const Context&) -> Result<std::string> { return std::string("full text"); };
  auto res = std::make_shared<Resource>();
  res->Name = "ref.md";
  res->Read = [](const Context&) -> Result<json::Value> { return json::Value("resource body"); };
  auto noreader = std::make_shared<Resource>();
  noreader->Name = "blind.md";
  s->Resources = {res, noreader};
  auto script = std::make_shared<Script>();
  script->Name = "go.sh";
  script->Run = [](const Context&, const Skill&, const std::string& args) -> Result<json::Value> {
    if (args == "\"boom\"") return fail("exploded");
    return json::Value("ran with [" + args + "]");
  };
  s->Scripts = {script};

  ContextProviderOptions o;
  o.Sources = {listed({s})};
  auto p = NewContextProvider(o);
  auto got = offered(*p);
  ASSERT_EQ(got.tools.size(), 3u);
  for (const auto& t : got.tools)
    EXPECT_TRUE(std::dynamic_pointer_cast<::agent::tool::ApprovalRequiredTool>(t)->ApprovalRequired()) << t->Name();
  ASSERT_EQ(got.instructions.size(), 1u);
  EXPECT_NE(got.instructions[0].find("<name>demo</name>"), std::string::npos);
  auto& load = got.tools[0];
  auto& read = got.tools[1];
  auto& run = got.tools[2];
  EXPECT_EQ(call(load, R"({"skillName":"demo"})"), "full text");
  EXPECT_EQ(call(load, R"({"skillName":" demo"})"), "Error: Skill ' demo' not found.");
  EXPECT_EQ(call(load, R"({"skillName":"  "})"), "Error: Skill name cannot be empty.");
  EXPECT_EQ(call(read, R"({"skillName":"demo","resourceName":"ref.md"})"), "resource body");
  EXPECT_EQ(call(read, R"({"skillName":"nope","resourceName":" "})"), "Error: Resource name cannot be empty.");
  EXPECT_EQ(call(read, R"({"skillName":"demo","resourceName":"x"})"), "Error: Resource 'x' not found in skill 'demo'.");
  EXPECT_EQ(call(read, R"({"skillName":"demo","resourceName":"blind.md"})"),
            "tool error: skills: resource \"blind.md\" in skill \"demo\" has no reader");
  EXPECT_EQ(call(run, R"({"skillName":"demo","scriptName":"go.sh"})"), "ran with []");
  EXPECT_EQ(call(run, R"({"skillName":"demo","scriptName":"go.sh","arguments":["a",1]})"), "ran with [[\"a\",1]]");
  EXPECT_EQ(call(run, R"({"skillName":"demo","scriptName":"go.sh","arguments":"boom"})"), "tool error: exploded");
  EXPECT_TRUE(call(run, R"({"skillName":"demo","scriptName":"go.sh","extra":1})")
                  .starts_with("tool error: skills: invalid script call: "));
  EXPECT_EQ(call(run, R"({"skillName":"demo","scriptName":"none"})"),
            "Error: Script 'none' not found in skill 'demo'.");
  EXPECT_EQ(call(run, R"(["demo","go.sh"])"),
            "tool error: skills: decode script call: json: expected an object, found an array");

  o.IncludeDetailedErrors = true;
  o.DisableLoadSkillApproval = o.DisableReadSkillResourceApproval = o.DisableRunSkillScriptApproval = true;
  auto detailed = NewContextProvider(o);
  auto tools = offered(*detailed).tools;
  for (const auto& t : tools)
    EXPECT_FALSE(std::dynamic_pointer_cast<::agent::tool::ApprovalRequiredTool>(t)) << t->Name();
  EXPECT_EQ(call(tools[2], R"({"skillName":"demo","scriptName":"go.sh","arguments":"boom"})"),
            "Error: Failed to execute script 'go.sh' from skill 'demo'. Exception: exploded");

  ASSERT_TRUE(p->Close());
  EXPECT_EQ(call(load, R"({"skillName":"demo"})"), "tool error: skills: provider is closed");
  EXPECT_EQ(p->Invoking(Context::background(), {}).error().message(), "skills: provider is closed");
}

}  // namespace
}  // namespace corvanta::skills
