/*
 * Holds the backend's state in one ordered map of texts, plus lists of recorded requests and
 * forced answers that live only in memory. KvStore has no lock of its own: State holds mu_ around
 * each use of it. Logins, user records and counters share the map under the prefixes "token:",
 * "user:" and "seq:", so other keys must keep clear of these. mu_ is not recursive, so a method
 * that holds it works on kv_ directly instead of calling get, put or erase.
 */
#include "devcloud/state.h"

#include <sqlite3.h>

#include "base/ascii.h"
#include "base/gofmt.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "devcloud/hub.h"

namespace corvanta::devcloud {

namespace hs = corvanta::httpserver;

// The key/value pairs in memory, written through to a SQLite file when one is open.
class KvStore {
 public:
  ~KvStore() {
    if (db_) sqlite3_close(db_);
  }

  Result<void> open(const std::string& file) {
    // A failed open usually still yields a handle, which carries the error text and is closed by
    // the destructor; it is null only when SQLite could not allocate it.
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) {
      std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      return fail(sprintf("打开状态文件失败: %s: %s", file, msg));
    }
    const char* setup =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
    if (auto r = exec(setup); !r) return r;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT key, value FROM kv", -1, &st, nullptr) != SQLITE_OK)
      return fail(sprintf("读取状态文件失败: %s", sqlite3_errmsg(db_)));
    while (sqlite3_step(st) == SQLITE_ROW)
      mem_[reinterpret_cast<const char*>(sqlite3_column_text(st, 0))] =
          reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    sqlite3_finalize(st);
    return {};
  }

  std::map<std::string, std::string>& mem() { return mem_; }

  void put(const std::string& k, const std::string& v) {
    mem_[k] = v;
    if (db_) write("INSERT INTO kv(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2", k, &v);
  }
  void erase(const std::string& k) {
    mem_.erase(k);
    if (db_) write("DELETE FROM kv WHERE key = ?1", k, nullptr);
  }

 private:
  Result<void> exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "";
      // SQLite allocated the text, so it is copied first and then released with sqlite3_free.
      sqlite3_free(err);
      return fail(sprintf("初始化状态文件失败: %s", msg));
    }
    return {};
  }
  // `v` is null for the DELETE, which has no second parameter to bind.
  void write(const char* sql, const std::string& k, const std::string* v) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) return;
    sqlite3_bind_text(st, 1, k.data(), static_cast<int>(k.size()), SQLITE_TRANSIENT);
    if (v) sqlite3_bind_text(st, 2, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }

  sqlite3* db_ = nullptr;
  std::map<std::string, std::string> mem_;
};

namespace {

int64_t now_seconds() { return timefmt::unix_seconds(std::chrono::system_clock::now()); }

}  // namespace

State::State(Settings settings)
    : settings_(std::move(settings)), kv_(std::make_unique<KvStore>()), hub_(std::make_unique<Hub>()) {}

// The threads are joined here, before the members they may use are destroyed.
State::~State() { stopping(); }

Result<void> State::open() {
  if (!settings_.state_file.empty())
    if (auto r = kv_->open(settings_.state_file); !r) return r;
  std::lock_guard lk(mu_);
  // The demo account; its phone and password follow the command line at every start.
  json::Value user = json::Value::object({
      {"user_id", demo_user_id()},
      {"account_id", int64_t{1001}},
      {"phone", settings_.demo_phone},
      {"nickname", "演示用户"},
      {"avatar", ""},
      {"role", "user"},
      {"balance", 100.0},
      {"available", 100.0},
  });
  std::string key = "user:" + std::to_string(demo_user_id());
  // A stored record keeps its other members, such as the balance, and only the phone is replaced.
  // Text that does not parse as an object gives way to the defaults above.
  if (auto it = kv_->mem().find(key); it != kv_->mem().end()) {
    if (auto old = json::parse(it->second); old && old->is_object()) {
      user = *old;
      user.set("phone", settings_.demo_phone);
    }
  }
  kv_->put(key, user.dump());
  return {};
}

std::optional<std::string> State::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = kv_->mem().find(key);
  if (it == kv_->mem().end()) return std::nullopt;
  return it->second;
}

void State::put(const std::string& key, const std::string& value) {
  std::lock_guard lk(mu_);
  kv_->put(key, value);
}

void State::erase(const std::string& key) {
  std::lock_guard lk(mu_);
  kv_->erase(key);
}

std::vector<std::pair<std::string, std::string>> State::list(const std::string& prefix) const {
  std::lock_guard lk(mu_);
  std::vector<std::pair<std::string, std::string>> out;
  // The map is ordered, so keys with a common prefix lie side by side: the walk starts at the
  // first and ends at the first key without it. An empty prefix lists everything.
  for (auto it = kv_->mem().lower_bound(prefix); it != kv_->mem().end() && it->first.starts_with(prefix); ++it)
    out.emplace_back(it->first, it->second);
  return out;
}

// With `first` 100 and no stored counter, the calls return 100, 101 and so on. Reading and storing
// happen under one lock, so two threads cannot get the same number. The stored text must be a
// number, since stoll throws otherwise.
int64_t State::next_id(const std::string& name, int64_t first) {
  std::lock_guard lk(mu_);
  std::string key = "seq:" + name;
  int64_t next = first;
  if (auto it = kv_->mem().find(key); it != kv_->mem().end()) next = std::stoll(it->second) + 1;
  kv_->put(key, std::to_string(next));
  return next;
}

State::Token State::issue_token(int64_t user_id) {
  Token t{random_hex(32), user_id, now_seconds() + settings_.token_ttl_seconds};
  put("token:" + t.token, json::Value::object({{"user_id", t.user_id}, {"expires_at", t.expires_at}}).dump());
  return t;
}

void State::revoke_token(const std::string& token) {
  erase("token:" + token);
  hub_->close_token(token);
}

std::optional<int64_t> State::user_for_token(const std::string& token) const {
  if (token.empty()) return std::nullopt;
  auto v = get("token:" + token);
  if (!v) return std::nullopt;
  auto j = json::parse(*v);
  if (!j) return std::nullopt;
  const json::Value* uid = j->find("user_id");
  const json::Value* exp = j->find("expires_at");
  if (!uid || !exp || !uid->as_int() || !exp->as_int()) return std::nullopt;
  // An expiry of 0 means no expiry. Otherwise the token ends at the very second: one issued at
  // 1000 with a lifetime of 60 is still good at 1059 and refused at 1060.
  if (*exp->as_int() != 0 && now_seconds() >= *exp->as_int()) return std::nullopt;
  return *uid->as_int();
}

std::string State::bearer(const hs::Request& req) {
  std::string h = req.header("Authorization");
  // The scheme is compared without regard to case, and 7 is the length of "Bearer " with its
  // space. "bearer   abc" gives "abc"; a bare "Bearer " gives an empty token, which user_for_token
  // refuses.
  if (h.size() > 7 && ascii::equal_fold(std::string_view(h).substr(0, 7), "Bearer ")) {
    std::string_view t = std::string_view(h).substr(7);
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    return std::string(t);
  }
  return {};
}

std::optional<int64_t> State::authenticate(const hs::Request& req) const { return user_for_token(bearer(req)); }

json::Value State::user_profile(int64_t user_id) const {
  auto v = get("user:" + std::to_string(user_id));
  if (!v) return json::Value();
  auto j = json::parse(*v);
  return j ? *j : json::Value();
}

void State::record(const hs::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.query = req.raw_query;
  r.headers = req.headers.entries();
  r.body_size = req.body_size;
  // A body streamed to a file or larger than 1048576 bytes is left out; body_size still tells its
  // length.
  if (req.body_file.empty() && req.body.size() <= (1u << 20)) r.body = req.body;
  std::lock_guard lk(mu_);
  // Numbering and appending share the lock, so the list is in seq order. Clearing the list does
  // not restart the numbers.
  r.seq = ++request_seq_;
  requests_.push_back(std::move(r));
}

std::vector<RecordedRequest> State::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void State::clear_requests() {
  std::lock_guard lk(mu_);
  requests_.clear();
}

void State::force(ForcedAnswer f) {
  std::lock_guard lk(mu_);
  // A new answer replaces the one with the same path and method. One for any method and one for
  // "POST" can stand side by side; take_forced then uses the one that was added first.
  std::erase_if(forced_, [&](const ForcedAnswer& o) { return o.path == f.path && o.method == f.method; });
  forced_.push_back(std::move(f));
}

void State::clear_forced(const std::string& path) {
  std::lock_guard lk(mu_);
  if (path.empty())
    forced_.clear();
  else
    std::erase_if(forced_, [&](const ForcedAnswer& o) { return o.path == path; });
}

std::optional<ForcedAnswer> State::take_forced(const hs::Request& req) {
  std::lock_guard lk(mu_);
  for (auto it = forced_.begin(); it != forced_.end(); ++it) {
    if (it->path != req.path || (!it->method.empty() && it->method != req.method)) continue;
    ForcedAnswer f = *it;
    // With times 2, the first use leaves 1 and the second reaches 0 and removes the entry. An
    // entry that starts at 0 fails the first test and stays. The copy is taken beforehand because
    // erasing destroys the entry.
    if (it->times > 0 && --it->times == 0) forced_.erase(it);
    return f;
  }
  return std::nullopt;
}

bool State::sleep(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // wait_for gives up mu_ while it waits, so other calls go on. It returns the value of stopping_,
  // hence the negation; if stopping has already begun, it returns without waiting.
  return !stop_cv_.wait_for(lk, d, [&] { return stopping_; });
}

void State::run_later(std::function<void()> fn) {
  // Held across both the check and the append: a stopping() that sets the flag just after the
  // check must wait for this lock before it takes the list, so it still joins the new thread.
  std::lock_guard lk(workers_mu_);
  {
    std::lock_guard slk(mu_);
    if (stopping_) return;
  }
  workers_.emplace_back(std::move(fn));
}

void State::stopping() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(workers_mu_);
    // The list is taken out so that joining needs no lock. A second call, as from the destructor,
    // finds it empty.
    workers.swap(workers_);
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
}

}  // namespace corvanta::devcloud
