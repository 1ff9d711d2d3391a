// The todo group: one tool with which the model keeps a task list for multi-step work, one
// list per assistant session, held in memory for the life of the process.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/canvasagent/tool/registry.h"

namespace corvanta::todotool {

// A task's state, one of the four texts below.
using TodoStatus = std::string;
inline constexpr const char* kPending = "PENDING";
inline constexpr const char* kInProgress = "IN_PROGRESS";
inline constexpr const char* kComplete = "COMPLETE";
inline constexpr const char* kCancelled = "CANCELLED";

struct TodoItem {
  std::string ID;
  std::string Content;
  TodoStatus Status;
  bool operator==(const TodoItem&) const = default;
};
inline auto json_fields(const TodoItem*) {
  return json::fields(json::field(&TodoItem::ID, "id"), json::field(&TodoItem::Content, "content"),
                      json::field(&TodoItem::Status, "status"));
}

// Every method may be called from any thread and returns at once; lists are copied in and
// out.
class Store {
 public:
  std::vector<TodoItem> Get(const std::string& session_key) const;
  // An empty list removes the session's entry.
  void Set(const std::string& session_key, const std::vector<TodoItem>& list);
  void Clear(const std::string& session_key);

 private:
  mutable std::shared_mutex mu_;  // guards lists_
  std::map<std::string, std::vector<TodoItem>> lists_;
};

// The process-wide store.
Store& GetStore();

struct TaskIn {
  std::string ID;
  std::string Content;
  std::string Status;
};
inline auto json_fields(const TaskIn*) {
  return json::fields(
      json::field(&TaskIn::ID, "id").omitempty().desc("任务 id。update 必填，取 create 返回的 id；create 时忽略"),
      json::field(&TaskIn::Content, "content").omitempty().desc("任务描述。create 必填；update 留空表示不改文案"),
      json::field(&TaskIn::Status, "status")
          .omitempty()
          .desc("任务状态：PENDING/IN_PROGRESS/COMPLETE/CANCELLED。create 留空为 PENDING"));
}

struct TodoIn {
  std::string Action;
  std::vector<TaskIn> Tasks;
};
inline auto json_fields(const TodoIn*) {
  return json::fields(json::field(&TodoIn::Action, "action").desc("操作：create 追加新任务，update 按 id 改已有任务"),
                      json::field(&TodoIn::Tasks, "tasks").desc("任务数组，一次可传多条"));
}

struct TodoOut {
  std::string Action;
  int Total = 0;
  std::vector<TodoItem> Todos;
  std::string Message;
};
inline auto json_fields(const TodoOut*) {
  return json::fields(json::field(&TodoOut::Action, "action"), json::field(&TodoOut::Total, "total"),
                      json::field(&TodoOut::Todos, "todos"), json::field(&TodoOut::Message, "message"));
}

// The handler of todo_write, shared by every run; Execute is called on a run thread. It
// reads a session's list and writes it back in two steps, which holds because a list is
// changed only by its own session's run, one tool call at a time.
class Tool {
 public:
  explicit Tool(Store& store) : store_(store) {}
  Result<TodoOut> Execute(const Context& ctx, TodoIn in);

 private:
  Result<TodoOut> createTasks(const std::string& key, const std::vector<TaskIn>& tasks);
  Result<TodoOut> updateTasks(const std::string& key, const std::vector<TaskIn>& tasks);
  Store& store_;
};

// The status the text names (trimmed, any case), else the fallback.
TodoStatus normalizeStatus(std::string_view text, const TodoStatus& fallback);
// The checklist text of a list.
std::string formatTodoResult(const std::vector<TodoItem>& list);

// Registers todo_write (group "todo") over the process-wide store.
void Register(canvastools::Registry& r);

}  // namespace corvanta::todotool
