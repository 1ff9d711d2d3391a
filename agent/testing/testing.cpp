/*
 * Provides the doubles used by agent tests: a scripted model, a weather tool, a history and a
 * logger that record what they receive, and helpers that build contents and drain streams. A test
 * gives ScriptedModel its answers, passes on Run or Provider, and afterwards reads the recorded
 * requests. The model and the logger guard their records with a mutex and hand out copies.
 */
#include "agent/testing/testing.h"

#include "base/testing/testing.h"

namespace agent::testing {

message::ContentPtr Text(std::string text) {
  return Make<message::TextContent>([&](auto& c) { c.Text = std::move(text); });
}

// The size is tested after the append: with stopAfter 2 the first item answers true and the second
// false, so two are kept. An error is recorded like an update and does not end the pull by itself.
Pulled Pull(const ResponseStream& s, size_t stopAfter) {
  Pulled out;
  s([&](const ResponseUpdatePtr& u, const std::optional<Error>& e) {
    out.emplace_back(u, e);
    return out.size() < stopAfter;
  });
  return out;
}

corvanta::json::Value WeatherTool::Schema() const {
  return corvanta::testkit::ParseJSON(
      R"({"type":"object","properties":{"city":{"type":"string"}},"required":["city"]})");
}

Result<std::any> WeatherTool::Call(const Context&, std::string_view args) {
  ++calls;
  return std::any(
      corvanta::json::Value::object({{"city", corvanta::testkit::ParseJSON(args).get_string("city")}, {"sky", "晴"}}));
}

ResponseUpdatePtr TextUpdate(std::string text) {
  auto u = std::make_shared<ResponseUpdate>();
  u->Role = message::RoleAssistant;
  auto t = std::make_shared<message::TextContent>();
  t->Text = std::move(text);
  u->Contents.push_back(t);
  return u;
}

ScriptedModel::ScriptedModel(std::vector<Answer> answers) : answers_(std::move(answers)) {}

RunFunc ScriptedModel::Run() {
  // shared_from_this requires a model already owned by a shared_ptr and throws otherwise; the
  // captured pointer then keeps the model alive as long as the function or its streams.
  return [self = shared_from_this()](const Context&, const Messages& messages, const Options& opts) -> ResponseStream {
    return [self, messages, opts](const Yield& yield) {
      Answer answer;
      {
        std::lock_guard lock(self->mu_);
        self->requests_.push_back(Request{messages, opts});
        // The last answer repeats once the script runs out: with two answers, three runs get
        // answers 0, 1 and 1. An empty script gives a stream without items.
        if (!self->answers_.empty()) answer = self->answers_[std::min(self->next_, self->answers_.size() - 1)];
        ++self->next_;
      }
      bool stopped = false;
      for (const auto& step : answer) {
        {
          // Released before yield, so a consumer may call Requests or start another run from
          // inside its callback without deadlock.
          std::lock_guard lock(self->mu_);
          if (stopped) self->after_stop_ = true;
          ++self->yielded_;
        }
        // Each call gets its own update objects, as a real provider makes new ones.
        ResponseUpdatePtr u = step.update ? std::make_shared<ResponseUpdate>(*step.update) : nullptr;
        if (!yield(u, step.err)) {
          stopped = true;
          break;
        }
        if (step.err) break;
      }
    };
  };
}

ProviderConfig ScriptedModel::Provider(std::string name) {
  ProviderConfig p;
  p.ProviderName = std::move(name);
  p.Run = Run();
  return p;
}

std::vector<Request> ScriptedModel::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t ScriptedModel::Yielded() const {
  std::lock_guard lock(mu_);
  return yielded_;
}

bool ScriptedModel::YieldedAfterStop() const {
  std::lock_guard lock(mu_);
  return after_stop_;
}

Result<void> RecordingHistory::Invoked(const Context& ctx, const InvokedContext& ic) {
  std::lock_guard lock(mu);
  ++invoked;
  told.push_back(ic);
  toldOn.push_back(ctx);
  return {};
}

Result<Messages> RecordingHistory::Invoking(const Context&, const InvokingContext& ic) {
  std::lock_guard lock(mu);
  ++invoking;
  // The stored history comes first and the new messages follow; history itself stays unchanged
  // from run to run.
  Messages out = history;
  out.insert(out.end(), ic.Messages.begin(), ic.Messages.end());
  return out;
}

void CapturingLogger::Handle(const Context&, int level, std::string_view msg,
                             const std::vector<internal::slogx::Field>& fields) {
  std::lock_guard lock(mu_);
  records_.push_back(Record{level, std::string(msg), fields});
}

std::vector<CapturingLogger::Record> CapturingLogger::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

// The first matching field wins, and null means absent. The pointer leads into this record, so the
// copy returned by Records must be kept while it is used.
const std::string* CapturingLogger::Record::Get(std::string_view key) const {
  for (const auto& f : fields)
    if (f.key == key) return &f.value;
  return nullptr;
}

}  // namespace agent::testing
