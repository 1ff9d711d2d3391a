// A conversation's turn at 100, 1,000 and 10,000 stored messages, on a real SQLite file: the
// user text stored, the history provider's replay of the session before the model call and
// its storing of the answer after it (the model itself takes no time here). Each turn adds two
// messages. The turns with the replay kept between turns (as the runtime runs them) take
// turns in one run, round by round over the three sessions; then, for reference, the turns
// that read the whole session every turn, in rounds of their own. Prints each load's median
// microseconds per turn and, last, the
// kept turn at 10,000 messages over the kept turn at 100 (1 means the turn's cost does not
// grow with the conversation).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/message/content.h"
#include "agent/message/message.h"
#include "base/testing/testing.h"
#include "bench/load_average.h"
#include "internal/canvasagent/history/repo.h"
#include "internal/canvasagent/history/schema.h"
#include "internal/canvasagent/providers/providers.h"
#include "internal/store/db.h"
#include "internal/store/sqlite.h"

namespace {

using namespace corvanta;
using Clock = std::chrono::steady_clock;
namespace message = agent::message;

constexpr int kLoads[] = {100, 1000, 10000};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string key_of(int n) { return "1:bench-" + std::to_string(n); }

// Fills a session with `n` messages as turns leave them: user texts, answers with text,
// answers with only tool calls, and a meta row per turn.
bool fill(store::Conn& db, const std::string& key, int n) {
  auto tx = db.begin();
  if (!tx) return false;
  for (int i = 1; i <= n; ++i) {
    const char* role = i % 4 == 1 ? "user" : i % 4 == 0 ? "meta" : "assistant";
    std::string content = i % 4 == 3 ? "" : "第 " + std::to_string(i) + " 条：把第三个镜头换成黄昏的海边，色调偏暖。";
    std::string calls = i % 4 == 3 ? R"([{"call_id":"c","name":"canvas_update_node","arguments":"{}"}])" : "";
    if (!tx->session().exec("INSERT INTO agent_message (session_key, seq, role, content, tool_calls_json, created_at) "
                            "VALUES (?, ?, ?, ?, ?, ?)",
                            key, i, role, content, calls, 1700000000000 + i))
      return false;
  }
  return static_cast<bool>(tx->commit());
}

// One turn; gives its microseconds.
double turn(const std::shared_ptr<history::Repo>& repo, const std::string& key,
            const std::shared_ptr<providers::HistoryCache>& cache, int round) {
  const std::string text = "第 " + std::to_string(round) + " 轮：再加一个镜头";
  auto t = Clock::now();
  history::Message user;
  user.SessionKey = key;
  user.Role = history::kRoleUser;
  user.Content = text;
  if (!repo->AppendMessage(user)) std::exit(1);
  auto p = providers::NewHistoryProvider(repo, key, cache);
  agent::InvokingContext in;
  in.Messages = {message::NewText(message::RoleUser, text)};
  auto sent = p->Invoking(Context::background(), in);
  if (!sent) {
    std::fprintf(stderr, "replay: %s\n", sent.error().what().c_str());
    std::exit(1);
  }
  agent::InvokedContext out;
  out.ResponseMessages = {message::NewText(message::RoleAssistant, "已添加一个镜头。")};
  if (!p->Invoked(Context::background(), out)) std::exit(1);
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 41;
  std::printf("load average at start: %s\n", load_average().c_str());
  testkit::TempDir dir{"history_bench"};
  auto db = store::DB::Open((dir.path() / "app.db").string());
  if (!db || !history::EnsureSchema((*db)->SQL())) return 1;
  auto repo = std::make_shared<history::Repo>((*db)->SQL());
  for (int n : kLoads)
    if (!fill(*(*db)->SQL(), key_of(n), n)) return 1;

  auto cache = std::make_shared<providers::HistoryCache>();
  std::vector<std::vector<double>> kept(std::size(kLoads)), whole(std::size(kLoads));
  // One unmeasured turn of each kind first.
  for (int n : kLoads) {
    turn(repo, key_of(n), cache, 0);
    turn(repo, key_of(n), nullptr, 0);
  }
  // The kept turns of the three loads take turns round by round, the order reversed every
  // other round, so no load always runs right after another. The reference runs in rounds of
  // its own afterwards: a whole read of 10,000 messages leaves the caches and the heap to the
  // turn after it in a state a read of 100 does not, which would weigh on one side only.
  const size_t loads = std::size(kLoads);
  for (int r = 1; r <= rounds; ++r)
    for (size_t k = 0; k < loads; ++k) {
      size_t i = r % 2 ? k : loads - 1 - k;
      kept[i].push_back(turn(repo, key_of(kLoads[i]), cache, r));
    }
  for (int r = 1; r <= rounds; ++r)
    for (size_t k = 0; k < loads; ++k) {
      size_t i = r % 2 ? k : loads - 1 - k;
      whole[i].push_back(turn(repo, key_of(kLoads[i]), nullptr, r));
    }
  std::printf("%-10s %14s %18s\n", "messages", "kept µs/turn", "read whole µs/turn");
  for (size_t i = 0; i < std::size(kLoads); ++i)
    std::printf("%-10d %14.1f %18.1f\n", kLoads[i], median(kept[i]), median(whole[i]));
  std::printf("load average at end: %s\n", load_average().c_str());
  std::printf("kept turn at %d messages / at %d:\n", kLoads[2], kLoads[0]);
  std::printf("ratio: %.2f\n", median(kept[2]) / median(kept[0]));
  return 0;
}
