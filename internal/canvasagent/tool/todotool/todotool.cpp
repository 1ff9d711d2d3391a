#include "internal/canvasagent/tool/todotool/todotool.h"

#include <mutex>

#include "agent/tool/functool/functool.h"
#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "internal/canvasagent/runctx/runctx.h"

namespace corvanta::todotool {

namespace {

const char* statusIcon(const std::string& s) {
  if (s == kComplete) return "✓";
  if (s == kCancelled) return "✗";
  if (s == kInProgress) return "⟳";
  return "○";
}

TodoOut out(const std::string& action, const std::vector<TodoItem>& list, const std::string& note) {
  TodoOut o{action, static_cast<int>(list.size()), list, formatTodoResult(list)};
  // The checklist already ends with a newline, so this one sets the note off by a blank line.
  if (!note.empty()) o.Message += "\n" + note;
  return o;
}

// A decimal id's value, or -1.
int64_t idNumber(const std::string& id) {
  // Eighteen digits always fit in an int64_t, so the multiplication below cannot overflow; longer
  // ids count as non-numeric.
  if (id.empty() || id.size() > 18) return -1;
  int64_t n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

constexpr const char* kDescription =
    "维护任务清单（Todo List），跟踪多步骤工作的进度，用户会实时看到。\n"
    "action=create 批量追加新任务（id 由系统分配并返回）；action=update 按 id 修改已有任务的状态或文案。\n"
    "状态：PENDING（待办）、IN_PROGRESS（进行中）、COMPLETE（已完成）、CANCELLED（已取消）。\n"
    "开始某一步之前先把它标为 IN_PROGRESS，验证完成后立刻标 COMPLETE，不要攒到最后一起更新。";

}  // namespace

std::vector<TodoItem> Store::Get(const std::string& key) const {
  std::shared_lock lk(mu_);
  auto it = lists_.find(key);
  return it == lists_.end() ? std::vector<TodoItem>{} : it->second;
}

void Store::Set(const std::string& key, const std::vector<TodoItem>& list) {
  std::unique_lock lk(mu_);
  // Storing no empty lists keeps the map free of finished sessions; Get answers the same for a
  // missing key as for an empty list.
  if (list.empty())
    lists_.erase(key);
  else
    lists_[key] = list;
}

void Store::Clear(const std::string& key) {
  std::unique_lock lk(mu_);
  lists_.erase(key);
}

Store& GetStore() {
  static Store s;
  return s;
}

TodoStatus normalizeStatus(std::string_view text, const TodoStatus& fallback) {
  // Only ASCII letters are raised, which is enough for the four names: " in_progress " becomes
  // IN_PROGRESS, while "done" matches none and gives the fallback.
  std::string s(ascii::trim_space(text));
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const char* v : {kPending, kInProgress, kComplete, kCancelled})
    if (s == v) return s;
  return fallback;
}

std::string formatTodoResult(const std::vector<TodoItem>& list) {
  int done = 0;
  for (const auto& t : list) done += t.Status == kComplete;
  std::string s = sprintf("任务清单已更新（%d/%d 已完成）：\n", done, list.size());
  for (const auto& t : list) s += sprintf("  [%s] %s %s - %s\n", t.ID, statusIcon(t.Status), t.Status, t.Content);
  return s;
}

// The checks run in a fixed order, so an unknown action with no tasks is reported as missing
// tasks. The action must match exactly: "Create" is refused.
Result<TodoOut> Tool::Execute(const Context& ctx, TodoIn in) {
  auto f = runctx::From(ctx);
  if (f.rc.SessionKey.empty()) return fail(Error("缺少会话上下文，无法定位任务清单"));
  if (in.Tasks.empty()) return fail(Error("tasks 不能为空"));
  if (in.Action == "create") return createTasks(f.rc.SessionKey, in.Tasks);
  if (in.Action == "update") return updateTasks(f.rc.SessionKey, in.Tasks);
  return fail(Error(sprintf("action %q 不合法，合法取值：create / update", in.Action)));
}

Result<TodoOut> Tool::createTasks(const std::string& key, const std::vector<TaskIn>& tasks) {
  auto list = store_.Get(key);
  // The next id is one above the largest numeric id in the list: with ids 1, x and 7, two new
  // tasks get 8 and 9. Non-numeric ids give -1 and never raise it.
  int64_t next = 1;
  for (const auto& t : list)
    if (int64_t n = idNumber(t.ID); n >= next) next = n + 1;
  size_t before = list.size();
  for (const auto& t : tasks) {
    std::string content(ascii::trim_space(t.Content));
    if (content.empty()) continue;
    list.push_back({std::to_string(next++), content, normalizeStatus(t.Status, kPending)});
  }
  // Tasks with blank content were skipped above; the call fails only when none was left to add.
  if (list.size() == before) return fail(Error("没有有效任务：每条任务的 content 不能为空"));
  store_.Set(key, list);
  return out("create", list, "");
}

// Tasks are applied in turn, so when an id occurs twice the later non-empty values win. Unknown
// ids are collected and reported, and do not stop the others from being applied.
Result<TodoOut> Tool::updateTasks(const std::string& key, const std::vector<TaskIn>& tasks) {
  auto list = store_.Get(key);
  if (list.empty()) return fail(Error("当前没有任务可更新，请先用 action=create 建清单"));
  std::vector<std::string> missing;
  int matched = 0;
  for (const auto& t : tasks) {
    std::string id(ascii::trim_space(t.ID));
    if (id.empty()) continue;
    TodoItem* item = nullptr;
    for (auto& x : list)
      if (x.ID == id) {
        item = &x;
        break;
      }
    if (!item) {
      missing.push_back(id);
      continue;
    }
    // The current status is the fallback, so an unrecognised text such as "finished" leaves the
    // state unchanged.
    if (!t.Status.empty()) item->Status = normalizeStatus(t.Status, item->Status);
    if (std::string c = std::string(ascii::trim_space(t.Content)); !c.empty()) item->Content = c;
    // Counts a found id even when the task carries nothing to change.
    ++matched;
  }
  if (matched == 0)
    return fail(Error(sprintf("没有匹配的任务 id：%s（id 取 create 返回值）", strings::join(missing, ", "))));
  store_.Set(key, list);
  return out("update", list,
             missing.empty() ? "" : sprintf("注意：以下 id 不存在，已跳过：%s", strings::join(missing, ", ")));
}

void Register(canvastools::Registry& r) {
  // The handler's lambda shares ownership of this object, so it lives as long as the registered
  // function does.
  auto tool = std::make_shared<Tool>(GetStore());
  auto ft = agent::tool::functool::MustNew<TodoIn, TodoOut>(
      {"todo_write", kDescription, ""},
      [tool](const Context& ctx, TodoIn in) -> Result<TodoOut> { return tool->Execute(ctx, std::move(in)); });
  r.Register({ft, "任务清单", false, "todo"});
}

}  // namespace corvanta::todotool
