// Filling a template's AI text fields from a clip task's narration with the model the
// task's configuration chose, through the one-shot completion.
#include <chrono>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "core/services/posttemplate/posttemplate.h"
#include "internal/apiclient/client.h"
#include "internal/canvasagent/runner/complete.h"
#include "internal/canvasagent/runner/runner.h"
#include "internal/config/config.h"
#include "internal/post/template/store.h"

namespace corvanta::services::posttemplate {

namespace tpl = post::tpl;

namespace {

// Passed to utf8::cut, so a long narration is shortened before it goes into the prompt.
constexpr size_t kNarrationLimit = 6000;
// Set on the request that both attempts share, so it applies to each completion and not to the
// whole fill.
constexpr auto kCompleteTimeout = std::chrono::seconds(90);

// The rules refer to task.language and maxLength, which are keys written by buildPrompt and
// fieldBrief; renaming them there means changing this text too.
constexpr const char* kInstructions =
    "你是短视频后期包装的文案助手。请根据任务标题、源文件名和解说文案，为模板生成需要的文字内容，并遵守以下规则：\n"
    "1. 只输出一个 JSON 对象，不要 Markdown、解释或代码块；\n"
    "2. 键只能来自给定的字段列表，不得增加，也不得遗漏；\n"
    "3. 每个字段都不能超过它的 maxLength；\n"
    "4. 使用 task.language 指定的语言，未指定时使用简体中文；\n"
    "5. 不要使用 emoji。";

// The task configuration's model id: an integer as it stands, a fraction cut toward zero,
// anything else 0.
int64_t modelIdOf(const apiclient::Object& config) {
  auto it = config.find("modelId");
  if (it == config.end() || !it->second.is_number()) return 0;
  if (auto i = it->second.as_int()) return *i;
  return static_cast<int64_t>(it->second.as_double());
}

// A missing key, a value that is not a string and a blank string all give the same empty result.
std::string trimmedString(const apiclient::Object& config, const char* key) {
  auto it = config.find(key);
  if (it == config.end() || !it->second.is_string()) return "";
  return std::string(utf8::trim_space(it->second.as_string()));
}

// Zero limits and an empty description are left out. A maxLength of 0 sent as it stands would,
// under rule 3 of the instructions, forbid any text in that field.
json::Value fieldBrief(const tpl::ParamField& f) {
  json::Value v = json::Value::object({{"key", f.Key}, {"label", f.Label}, {"type", f.Type}});
  if (f.MaxLength != 0) v.set("maxLength", f.MaxLength);
  if (f.MaxItems != 0) v.set("maxItems", f.MaxItems);
  if (!f.Description.empty()) v.set("description", f.Description);
  return v;
}

// Returns the user prompt as an indented JSON document. Title and source go in as the task has
// them, while narration, language and hint are trimmed first.
Result<std::string> buildPrompt(const apiclient::ClipTaskDetail& task, const tpl::Descriptor& d,
                                const std::vector<tpl::ParamField>& fields, const std::string& hint) {
  json::Value briefs = json::Value::array();
  for (const auto& f : fields) briefs.push_back(fieldBrief(f));
  const std::string narration(utf8::cut(utf8::trim_space(task.narration), kNarrationLimit));
  json::Value doc =
      json::Value::object({{"task", json::Value::object({{"title", task.title},
                                                         {"source", task.source_title},
                                                         {"language", trimmedString(task.config, "language")},
                                                         {"narration", narration}})},
                           {"template", json::Value::object({{"name", d.Name}, {"description", d.Description}})},
                           {"fields", briefs},
                           {"hint", std::string(utf8::trim_space(hint))}});
  return json::marshal_indent(doc);
}

// The pointer refers into the caller's vector, so it is valid only while that vector lives and is
// not changed.
const apiclient::LLMModel* findModel(const std::vector<apiclient::LLMModel>& models, int64_t id) {
  for (const auto& m : models)
    if (m.id == id) return &m;
  return nullptr;
}

// The first protocol of the preference order that the model speaks; empty when none.
std::string pickFormat(const apiclient::LLMModel& m) {
  // The outer loop runs over the supported formats, so their order decides and not the model's:
  // supported A, B with a model listing B, A gives A.
  for (const auto& f : runner::SupportedFormats())
    for (const auto& have : m.formats)
      if (have == f) return f;
  return "";
}

}  // namespace

// Checks the template first, then the task, the model and the login, so that no completion is
// requested for a fill that cannot succeed. It returns the accepted values together with the name
// of the model that wrote them.
Result<GenerateResult> Service::GeneratePostTemplateContent(int64_t taskId, std::string templateId, std::string hint) {
  if (!client_) return fail(Error("服务未就绪"));
  auto d = templates_->Get(templateId);
  if (!d) return fail(d.error());
  const std::vector<tpl::ParamField> fields = (*d)->AISchema();
  if (fields.empty()) return fail(Error("该模板没有可 AI 生成的文字字段"));
  auto task = client_->GetClipTask(taskId);
  if (!task) return fail(task.error());
  if (utf8::trim_space(task->narration).empty())
    return fail(Error("解说文案尚未生成，请先生成解说文案再使用 AI 填写模板"));
  const int64_t modelId = modelIdOf(task->config);
  // Zero covers a missing or non-numeric id, and also a fraction below one: 0.9 is cut to 0 and
  // refused here.
  if (modelId <= 0) return fail(Error("请先在剪辑配置中选择文案大模型"));
  auto models = client_->ListScriptModels();
  if (!models) return fail(models.error());
  // Points into models, which stays in scope until the name is read for the result.
  const apiclient::LLMModel* model = findModel(*models, modelId);
  if (!model) return fail(Error("任务所选模型不在可用模型列表中"));
  const std::string format = pickFormat(*model);
  if (format.empty()) return fail(Error("该模型没有客户端可用的协议格式"));
  auto cred = client_->Credential();
  if (!cred || cred->Token.empty()) return fail(Error("登录已失效，请重新登录"));
  auto prompt = buildPrompt(*task, **d, fields, hint);
  if (!prompt) return fail(errorf("组装生成上下文失败: %w", prompt.error()));

  runner::CompleteRequest req;
  req.ServerBaseURL = config::ServerBaseURL();
  req.Token = cred->Token;
  req.ModelID = modelId;
  req.ModelFormat = format;
  req.ReasoningEffort = trimmedString(task->config, "reasoningEffort");
  req.SupportReasoning = model->capabilities.support_reasoning;
  req.Instructions = kInstructions;
  req.Timeout = kCompleteTimeout;

  std::optional<Error> problem;
  std::string userPrompt = *prompt;
  // At most two completions: the plain prompt, then the same prompt with a correction. A failed
  // completion returns at once and is not tried again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    req.Prompt = userPrompt;
    auto reply = runner::Complete(Context::background(), req);
    if (!reply) return fail(reply.error());
    auto obj = detail::extractJSON(*reply);
    if (!obj) {
      problem = obj.error();
      // Built from the original prompt and not from userPrompt, so the correction follows one
      // clean copy of the task.
      userPrompt = *prompt + "\n\n上一次输出不是合法 JSON：" + obj.error().message() + "\n请只输出一个 JSON 对象。";
      continue;
    }
    tpl::Params answer;
    for (const auto& m : obj->as_object()) answer[m.key] = m.value;
    tpl::Merged merged = tpl::SanitizeAIContent(d->get(), &answer);
    // One usable value is enough as long as there are no warnings. An answer with any warning is
    // rejected as a whole, and its good values are not carried into the next attempt.
    if (!merged.values.empty() && merged.warnings.empty()) {
      json::Value params = json::Value::object();
      for (const auto& [k, v] : merged.values) params.set(k, v);
      return GenerateResult{std::move(params), model->name};
    }
    std::string joined;
    for (const auto& w : merged.warnings) joined += (joined.empty() ? "" : "；") + w;
    problem = Error(joined);
    userPrompt = *prompt + "\n\n上一次输出存在问题：" + joined + "\n请重新输出，键必须来自字段列表并遵守 maxLength。";
  }
  // Reports the problem of the last attempt, since each failed attempt overwrites the one before.
  return fail(errorf("生成模板文案失败：%w", problem ? *problem : Error("AI 未返回可用内容")));
}

}  // namespace corvanta::services::posttemplate
