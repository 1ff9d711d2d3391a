/*
 * Reads the tool choice out of a mode's text and marks function tools as needing approval with a
 * wrapper that only reports the need: its own Call runs the inner tool at once.
 */
#include "agent/tool/tool.h"

namespace agent::tool {

namespace {
constexpr std::string_view kRequiredPrefix = "required:";

class approvalRequiredFunc final : public FuncTool, public ApprovalRequiredTool {
 public:
  explicit approvalRequiredFunc(FuncToolPtr inner) : inner_(std::move(inner)) {}
  bool ApprovalRequired() const override { return true; }
  Result<std::any> Call(const Context& ctx, std::string_view arguments) override {
    return inner_->Call(ctx, arguments);
  }
  std::string Description() const override { return inner_->Description(); }
  std::string Name() const override { return inner_->Name(); }
  corvanta::json::Value ReturnSchema() const override { return inner_->ReturnSchema(); }
  corvanta::json::Value Schema() const override { return inner_->Schema(); }

 private:
  FuncToolPtr inner_;  // shared, never copied
};
}  // namespace

ToolMode ToolMode::Mode() const {
  // A bare "required:" also counts as required, though RequiredTool finds no name in it.
  if (value.starts_with(kRequiredPrefix)) return ToolModeRequired;
  return *this;
}

std::pair<std::string, bool> ToolMode::RequiredTool() const {
  // The size test demands at least one character after the colon: "required:search" gives "search"
  // and true.
  if (value.size() > kRequiredPrefix.size() && value.starts_with(kRequiredPrefix))
    return {value.substr(kRequiredPrefix.size()), true};
  return {"", false};
}

FuncToolPtr ApprovalRequiredFunc(FuncToolPtr tool) {
  if (!tool) return nullptr;
  // A tool whose ApprovalRequired returns false is still wrapped.
  if (auto* a = dynamic_cast<ApprovalRequiredTool*>(tool.get()); a && a->ApprovalRequired()) return tool;
  return std::make_shared<approvalRequiredFunc>(std::move(tool));
}

}  // namespace agent::tool
