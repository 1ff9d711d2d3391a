#include "agent/skills/provider.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "agent/agent.h"
#include "agent/internal/jsonx/jsonx.h"
#include "agent/internal/telemetry/telemetry.h"
#include "agent/option.h"
#include "agent/session.h"
#include "agent/tool/functool/functool.h"
#include "base/gofmt.h"
#include "base/utf8.h"
#include "platform/jsonschema/jsonschema.h"

namespace corvanta::skills {

namespace {

namespace functool = ::agent::tool::functool;

const char* const kClosed = "skills: provider is closed";

[[noreturn]] void programError(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::abort();
}

struct loadSkillInput {
  std::string SkillName;
};
inline auto json_fields(const loadSkillInput*) {
  return json::fields(json::field(&loadSkillInput::SkillName, "skillName").desc("The name of the skill to load"));
}
struct readSkillResourceInput {
  std::string SkillName;
  std::string ResourceName;
};
inline auto json_fields(const readSkillResourceInput*) {
  return json::fields(
      json::field(&readSkillResourceInput::SkillName, "skillName").desc("The name of the skill"),
      json::field(&readSkillResourceInput::ResourceName, "resourceName").desc("The exact resource name to read"));
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto d = utf8::decode(s.substr(i));
    char32_t r = d.rune;
    bool invalid = r == utf8::kRuneError && d.size == 1;
    i += static_cast<size_t>(d.size);
    switch (r) {
      case '"':
        out += "&#34;";
        continue;
      case '\'':
        out += "&#39;";
        continue;
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '\t':
        out += "&#x9;";
        continue;
      case '\n':
        out += "&#xA;";
        continue;
      case '\r':
        out += "&#xD;";
        continue;
      default:
        break;
    }
    bool outside = invalid || r < 0x20 || (r >= 0xD800 && r <= 0xDFFF) || r == 0xFFFE || r == 0xFFFF;
    utf8::append(out, outside ? utf8::kRuneError : r);
  }
  return out;
}

bool blank(const std::string& s) { return utf8::trim_space(s).empty(); }

struct Indexed {
  std::shared_ptr<const Skill> skill;
  std::map<std::string, std::shared_ptr<const Resource>> resources;
  std::map<std::string, std::shared_ptr<const Script>> scripts;
};
using Index = std::map<std::string, Indexed>;

}  // namespace

struct ContextProvider::State {
  std::atomic<bool> closed{false};
  ContextProviderOptions opts;
  void note(log::Level l, std::string_view m, const std::vector<log::Attr>& a) const {
    if (opts.Logger) opts.Logger(l, m, a);
  }
};

namespace {

using StatePtr = std::shared_ptr<const ContextProvider::State>;

// run_skill_script: its own function tool, since its "arguments" member takes any value.
class skillScriptTool : public ::agent::tool::FuncTool {
 public:
  skillScriptTool(StatePtr st, std::shared_ptr<const Index> index) : st_(std::move(st)), index_(std::move(index)) {
    static const json::Value schema = *json::parse(
        R"({"type":"object","properties":{"skillName":{"type":"string","description":"The name of the skill"},)"
        R"("scriptName":{"type":"string","description":"The exact script name to run"},)"
        R"("arguments":{"description":"JSON arguments in the format described by the script"}},)"
        R"("required":["skillName","scriptName"],"additionalProperties":false})");
    static const auto resolved = [] {
      auto r = jsonschema::Resolve(schema);
      if (!r) programError("skills: resolve run_skill_script schema: " + r.error().message());
      return *r;
    }();
    schema_ = schema;
    resolved_ = resolved;
  }
  std::string Name() const override { return "run_skill_script"; }
  std::string Description() const override { return "Runs a script associated with a skill."; }
  json::Value Schema() const override { return schema_; }
  json::Value ReturnSchema() const override { return json::Value::object(); }

  Result<std::any> Call(const Context& ctx, std::string_view arguments) override {
    if (st_->closed.load()) return fail(kClosed);
    auto v = json::parse(arguments);
    if (!v) return fail(errorf("skills: decode script call: %w", v.error()));
    if (!v->is_object())
      return fail(errorf("skills: decode script call: %w", agent::internal::jsonx::TypeError(*v, "an object")));
    if (auto r = resolved_->Validate(*v); !r) return fail(errorf("skills: invalid script call: %w", r.error()));
    std::string skillName = v->get_string("skillName");
    std::string scriptName = v->get_string("scriptName");
    std::string raw;
    if (const json::Value* a = v->find("arguments")) raw = a->dump();
    auto text = [](std::string t) -> Result<std::any> { return std::any(json::Value(std::move(t))); };
    if (blank(skillName)) return text("Error: Skill name cannot be empty.");
    if (blank(scriptName)) return text(sprintf("Error: %s name cannot be empty.", "Script"));
    auto it = index_->find(skillName);
    if (it == index_->end()) return text(sprintf("Error: Skill '%s' not found.", skillName));
    const Indexed& in = it->second;
    std::shared_ptr<const Script> script;
    std::optional<Error> err;
    if (auto s = in.scripts.find(scriptName); s != in.scripts.end()) {
      script = s->second;
    } else if (in.skill->GetScript) {
      auto got = in.skill->GetScript(ctx, scriptName);
      if (!got) {
        err = got.error();
      } else {
        script = *got;
      }
    }
    if (!err && !script) return text(sprintf("Error: Script '%s' not found in skill '%s'.", scriptName, skillName));
    if (!err) {
      if (!script->Run) {
        err = Error("script runner is nil");
      } else {
        auto out = script->Run(ctx, *in.skill, raw);
        if (out) return std::any(std::move(*out));
        err = out.error();
      }
    }
    st_->note(log::Level::Error, "Failed to execute script from skill",
              {{"scriptName", scriptName}, {"skillName", skillName}, {"error", err->message()}});
    if (!st_->opts.IncludeDetailedErrors) return fail(*err);
    return text(sprintf("Error: Failed to execute script '%s' from skill '%s'. Exception: %s", scriptName, skillName,
                        err->message()));
  }

 private:
  StatePtr st_;
  std::shared_ptr<const Index> index_;
  json::Value schema_;
  jsonschema::ResolvedPtr resolved_;
};

std::vector<::agent::tool::FuncToolPtr> buildTools(const StatePtr& st, const std::shared_ptr<const Index>& index) {
  auto load = functool::MustNew<loadSkillInput, std::string>(
      {"load_skill", "Loads the full content of a specific skill.", ""},
      [st, index](const Context& ctx, loadSkillInput in) -> Result<std::string> {
        if (st->closed.load()) return fail(kClosed);
        if (blank(in.SkillName)) return std::string("Error: Skill name cannot be empty.");
        auto it = index->find(in.SkillName);
        if (it == index->end()) return sprintf("Error: Skill '%s' not found.", in.SkillName);
        st->note(log::Level::Info, "Loading skill", {{"skillName", in.SkillName}});
        const auto& skill = it->second.skill;
        if (!skill->GetContent) {
          Error e(sprintf("skills: skill %q has no content loader", in.SkillName));
          st->note(log::Level::Error, "Failed to load skill content",
                   {{"skillName", in.SkillName}, {"error", e.message()}});
          return fail(e);
        }
        auto text = skill->GetContent(ctx);
        if (!text) {
          st->note(log::Level::Error, "Failed to load skill content",
                   {{"skillName", in.SkillName}, {"error", text.error().message()}});
          return fail(text.error());
        }
        return *text;
      });
  auto read = functool::MustNew<readSkillResourceInput, json::Value>(
      {"read_skill_resource", "Reads a resource associated with a skill, such as references, assets, or dynamic data.",
       ""},
      [st, index](const Context& ctx, readSkillResourceInput in) -> Result<json::Value> {
        if (st->closed.load()) return fail(kClosed);
        if (blank(in.SkillName)) return json::Value("Error: Skill name cannot be empty.");
        if (blank(in.ResourceName)) return json::Value(sprintf("Error: %s name cannot be empty.", "Resource"));
        auto it = index->find(in.SkillName);
        if (it == index->end()) return json::Value(sprintf("Error: Skill '%s' not found.", in.SkillName));
        const Indexed& ix = it->second;
        auto logFail = [&](const char* msg, const Error& e) {
          st->note(log::Level::Error, msg,
                   {{"resourceName", in.ResourceName}, {"skillName", in.SkillName}, {"error", e.message()}});
        };
        std::shared_ptr<const Resource> res;
        if (auto r = ix.resources.find(in.ResourceName); r != ix.resources.end()) {
          res = r->second;
        } else if (ix.skill->GetResource) {
          auto got = ix.skill->GetResource(ctx, in.ResourceName);
          if (!got) {
            logFail("Failed to resolve resource from skill", got.error());
            return fail(got.error());
          }
          res = *got;
        }
        if (!res)
          return json::Value(sprintf("Error: Resource '%s' not found in skill '%s'.", in.ResourceName, in.SkillName));
        if (!res->Read) {
          Error e(sprintf("skills: resource %q in skill %q has no reader", in.ResourceName, in.SkillName));
          logFail("Failed to read resource from skill", e);
          return fail(e);
        }
        auto v = res->Read(ctx);
        if (!v) {
          logFail("Failed to read resource from skill", v.error());
          return fail(v.error());
        }
        return *v;
      });
  ::agent::tool::FuncToolPtr run = std::make_shared<skillScriptTool>(st, index);
  const auto& o = st->opts;
  if (!o.DisableLoadSkillApproval) load = ::agent::tool::ApprovalRequiredFunc(load);
  if (!o.DisableReadSkillResourceApproval) read = ::agent::tool::ApprovalRequiredFunc(read);
  if (!o.DisableRunSkillScriptApproval) run = ::agent::tool::ApprovalRequiredFunc(run);
  return {load, read, run};
}

}  // namespace

std::string defaultSkillsPrompt() {
  return "You have access to skills containing domain-specific knowledge and capabilities.\n"
         "Each skill provides specialized instructions, reference documents, and assets for specific tasks.\n"
         "\n"
         "<available_skills>\n"
         "{skills}\n"
         "</available_skills>\n"
         "\n"
         "When a task aligns with a skill's domain, follow these steps in exact order:\n"
         "- Use `load_skill` to retrieve the skill's instructions.\n"
         "- Follow the provided guidance.\n"
         "- Use `read_skill_resource` to read any referenced resources, using the name exactly as listed\n"
         "   (e.g. `\"style-guide\"` not `\"style-guide.md\"`, `\"references/FAQ.md\"` not `\"FAQ.md\"`).\n"
         "- Use `run_skill_script` to run referenced scripts, using the name exactly as listed.\n"
         "Only load what is needed, when it is needed.";
}

std::string buildProviderSkillsInstructionPrompt(const std::string& tmpl, const SkillList& skills) {
  SkillList sorted = skills;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a->Name < b->Name; });
  std::string list;
  for (const auto& s : sorted) {
    list += "  <skill>\n";
    list += sprintf("    <name>%s</name>\n", xmlEscape(s->Name));
    list += sprintf("    <description>%s</description>\n", xmlEscape(s->Description));
    list += "  </skill>\n";
  }
  while (!list.empty() && list.back() == '\n') list.pop_back();
  std::string out;
  const std::string ph = "{skills}";
  size_t pos = 0;
  for (size_t at; (at = tmpl.find(ph, pos)) != std::string::npos; pos = at + ph.size())
    out += tmpl.substr(pos, at - pos) + list;
  return out + tmpl.substr(pos);
}

std::shared_ptr<ContextProvider> NewContextProvider(ContextProviderOptions opts) {
  if (opts.SkillsInstructionPrompt && opts.SkillsInstructionPrompt->find("{skills}") == std::string::npos)
    programError(sprintf("custom prompt template must contain the %q placeholder", "{skills}"));
  std::vector<SourcePtr> configured;
  if (!opts.Skills.empty()) configured.push_back(std::make_shared<skillSliceSource>(opts.Skills));
  for (size_t i = 0; i < opts.Sources.size(); ++i) {
    if (!opts.Sources[i]) programError(sprintf("source %d is nil", i));
    configured.push_back(opts.Sources[i]);
  }
  std::vector<SourcePtr> checked;
  for (size_t i = 0; i < configured.size(); ++i)
    checked.push_back(
        std::make_shared<providerSource>(configured[i], static_cast<int>(i), opts.Logger, opts.OwnsSources));
  SourcePtr chain = NewAggregatingSource(std::move(checked));
  if (!opts.DisableCaching)
    chain = NewCachingSource(chain, CachingSourceConfig{opts.CacheIsolationKeySelector, opts.RefreshInterval});
  if (opts.SkillFilter) chain = NewFilteringSource(chain, opts.SkillFilter, opts.Logger);
  if (!opts.DisableSourceDeduplication) chain = NewDeduplicatingSource(chain, opts.Logger);

  auto p = std::shared_ptr<ContextProvider>(new ContextProvider());
  auto st = std::make_shared<ContextProvider::State>();
  st->opts = std::move(opts);
  p->state_ = st;
  p->source_ = chain;
  ::agent::ContextProviderConfig cfg;
  cfg.SourceID = st->opts.SourceID.empty() ? "skills" : st->opts.SourceID;
  cfg.Provide = [st, chain](const Context& ctx, const ::agent::InvokingContext& ic) -> Result<::agent::ProvideResult> {
    try {
      SourceContext sc;
      auto [session, has] = ::agent::GetOption<::agent::Session>(ic.Options, ::agent::WithSession);
      if (has) sc.Session = std::make_shared<const ::agent::Session>(session);
      sc.Agent = ::agent::AgentFromContext(ctx);
      auto skills = chain->Skills(ctx, sc);
      if (!skills) return fail(skills.error());
      ::agent::ProvideResult out;
      if (skills->empty()) return out;
      ::agent::internal::telemetry::MarkUsed(8);
      auto index = std::make_shared<Index>();
      for (const auto& s : *skills) {
        Indexed ix{s, {}, {}};
        for (const auto& r : s->Resources) ix.resources[r->Name] = r;
        for (const auto& x : s->Scripts) ix.scripts[x->Name] = x;
        (*index)[s->Name] = std::move(ix);
      }
      for (auto& t : buildTools(st, index)) out.Options.push_back(::agent::WithTool(t));
      std::string prompt = buildProviderSkillsInstructionPrompt(
          st->opts.SkillsInstructionPrompt.value_or(defaultSkillsPrompt()), *skills);
      std::string trimmed(utf8::trim_space(prompt));
      if (!trimmed.empty()) out.Options.push_back(::agent::WithInstructions(trimmed));
      return out;
    } catch (const std::exception& e) {
      return fail(sprintf("building skills context panicked: %v", e.what()));
    }
  };
  p->inner_ = ::agent::NewContextProvider(std::move(cfg));
  return p;
}

Result<::agent::InvokingResult> ContextProvider::Invoking(const Context& ctx, const ::agent::InvokingContext& ic) {
  if (state_->closed.load()) return fail(kClosed);
  return inner_->Invoking(ctx, ic);
}

Result<void> ContextProvider::Invoked(const Context& ctx, const ::agent::InvokedContext& ic) {
  if (state_->closed.load()) return fail(kClosed);
  return inner_->Invoked(ctx, ic);
}

Result<void> ContextProvider::Close() {
  std::call_once(close_once_, [this] {
    state_->closed.store(true);
    if (source_->Closable())
      if (auto r = source_->Close(); !r) close_err_ = r.error();
  });
  if (close_err_) return fail(*close_err_);
  return {};
}

}  // namespace corvanta::skills
