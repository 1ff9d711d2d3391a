/*
 * Turns text frames from connected pages into method calls, UI events and dialog answers, and
 * sends results and dialog requests back. A call frame is checked, counted against two limits and
 * run on a detached thread, which sends its result before it gives its place back. A dialog
 * request blocks its asking thread until receive, on another thread, stores the answer or close
 * cancels it. Shutdown must come before waiting for idle, because a call blocked in a dialog ends
 * only once it is answered or cancelled.
 */
#include "platform/shell/bridge.h"

#include "base/gofmt.h"
#include "base/guard.h"
#include "base/log.h"
#include "base/stack_thread.h"

namespace corvanta::shell {

// What sessions and call threads share with the bridge; it outlives both.
struct BridgeSession::Core {
  Dispatcher dispatch;
  std::function<void(const std::string&, const json::Value&)> on_ui_event;
  std::string tag;
  std::mutex mu;                                       // guards sessions, down, calls and every session's calls_
  // Weak, so the list keeps no page alive; whoever uses an entry must lock it and skip it if that
  // fails.
  std::vector<std::weak_ptr<BridgeSession>> sessions;  // in order of connection
  bool down = false;
  int calls = 0;  // call threads running
  std::condition_variable idle;
  log::Throttle busy_log{std::chrono::seconds(10)};
};

namespace {

// The page whose call runs on this thread (dialogs asked during the call go to it).
thread_local std::weak_ptr<BridgeSession> t_caller;

std::string_view kind_word(DialogKind k) {
  switch (k) {
    case DialogKind::Open:
      return "open";
    case DialogKind::Save:
      return "save";
    case DialogKind::Folder:
      return "folder";
    case DialogKind::Message:
      return "message";
  }
  return "message";
}

std::optional<int64_t> int_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m) return std::nullopt;
  return m->as_int();
}

}  // namespace

void BridgeSession::send(std::string frame) {
  {
    std::lock_guard lk(mu_);
    if (!open_) return;
  }
  // Runs without mu_, so the callback cannot hold up threads that need the session's state. A
  // close may slip in after the check, which is why the callback must tolerate a page that is
  // gone.
  send_(std::move(frame));
}

bool BridgeSession::is_open() const {
  std::lock_guard lk(mu_);
  return open_;
}

void BridgeSession::close() {
  {
    std::lock_guard lk(mu_);
    if (!open_) return;
    open_ = false;
    // Each waiting ask holds its own reference to its Pending, so it can still read done after the
    // map is cleared.
    for (auto& [seq, p] : dialogs_) p->done = true;  // value stays empty: cancelled
    dialogs_.clear();
  }
  cv_.notify_all();
  // Taken only after mu_ is released: the lock order is the bridge's lock first, and holding both
  // the other way round could deadlock with open or session_count. The sweep also drops entries
  // whose session has expired.
  std::lock_guard lk(core_->mu);
  std::erase_if(core_->sessions, [this](const std::weak_ptr<BridgeSession>& w) {
    auto s = w.lock();
    return !s || s.get() == this;
  });
}

void BridgeSession::receive(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    log::warn("[桥接] 无法解析的消息，已忽略: %v", parsed.error());
    return;
  }
  if (!parsed->is_object()) {
    log::warn("[桥接] 无法解析的消息，已忽略");
    return;
  }
  const json::Value& f = *parsed;
  const std::string t = f.get_string("t");
  if (t == "call") {
    auto seq = int_member(f, "seq");
    auto id = int_member(f, "id");
    if (!seq) {
      log::warn("[桥接] 调用缺少序号，已忽略");
      return;
    }
    // The range is checked before the cast to uint32_t, which would otherwise wrap 4294967296 to
    // method 0.
    if (!id || *id < 0 || *id > int64_t(UINT32_MAX)) {
      send(Bridge::result_frame(*seq, fail("调用缺少有效的方法编号")));
      return;
    }
    std::vector<json::Value> args;
    if (const json::Value* a = f.find("args"); a && a->is_array())
      args = a->as_array();
    else if (a && !a->is_null()) {
      send(Bridge::result_frame(*seq, fail("调用参数必须是列表")));
      return;
    }
    // Each call on a thread of its own: a slow method holds up no other call. Its stack
    // fits the decoding of outside text (the arguments, and the backend's answers). The
    // threads are bounded: past the bound a call is answered busy at once.
    const std::string busy = "系统繁忙，请稍后重试";
    {
      std::lock_guard lk(core_->mu);
      // Both counts are tested and raised under one hold of the lock, so frames arriving together
      // on several pages cannot pass the limit. With 127 calls running a page gets one more; with
      // 128 it is refused, even if the total has room.
      if (core_->calls >= Bridge::kMaxCalls || calls_ >= Bridge::kMaxCallsPerPage) {
        log::throttled(core_->busy_log, log::Level::Warn, "busy",
                       sprintf("[桥接] 同时进行的调用已达上限 (本页 %d, 共 %d)，拒绝新的调用", calls_, core_->calls));
        send(Bridge::result_frame(*seq, fail(busy)));
        return;
      }
      ++core_->calls;
      ++calls_;
    }
    auto self = shared_from_this();
    auto started = StackThread::start_detached(
        json::kDecodeStackBytes, [self, seq = *seq, id = uint32_t(*id), args = std::move(args)]() mutable {
          t_caller = self;
          // A separate reference, because self.reset() below may destroy the session and its core_
          // while this thread still holds core->mu.
          std::shared_ptr<Core> core = self->core_;
          Result<std::string> r = fail("内部错误");
          bool done = false;
          guard::run(core->tag, [&] {
            r = core->dispatch(id, args);
            done = true;
          });
          // done stays false when the dispatcher throws, which tells that apart from an error it
          // returned itself; the latter goes to the page unchanged.
          if (!done) r = fail(sprintf("调用方法 %d 时发生内部错误", id));
          self->send(Bridge::result_frame(seq, std::move(r)));
          t_caller.reset();
          std::lock_guard lk(core->mu);
          // Comes before self.reset(), since the count lives in the session. The result has been
          // sent by now, so wait_idle returning means that finished calls have handed over their
          // frames.
          --self->calls_;
          self.reset();
          if (--core->calls == 0) core->idle.notify_all();
        });
    if (!started) {
      log::warn("[桥接] 无法启动调用线程: %v", started.error());
      send(Bridge::result_frame(*seq, fail(busy)));
      // No thread will give these places back, so both counts are undone here; otherwise wait_idle
      // would block forever.
      std::lock_guard lk(core_->mu);
      --calls_;
      if (--core_->calls == 0) core_->idle.notify_all();
    }
    return;
  }
  if (t == "emit") {
    const std::string name = f.get_string("name");
    if (name.empty()) return;
    json::Value data;
    if (const json::Value* d = f.find("data")) data = *d;
    if (core_->on_ui_event) core_->on_ui_event(name, data);
    return;
  }
  if (t == "dialog-result") {
    auto seq = int_member(f, "seq");
    if (!seq) return;
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lk(mu_);
      auto it = dialogs_.find(*seq);
      if (it == dialogs_.end()) return;
      p = it->second;
      // Removing the entry makes a second answer to the same dialog a no-op. The map belongs to
      // this session, so another page cannot answer with the same number.
      dialogs_.erase(it);
      const json::Value* ok = f.find("ok");
      if (ok && ok->is_bool() && ok->as_bool()) {
        const json::Value* v = f.find("value");
        // Accepted without a value becomes JSON null, which the asker can tell from the empty
        // optional of a cancelled dialog.
        p->value = v ? *v : json::Value();
      }
      p->done = true;
    }
    cv_.notify_all();
    return;
  }
  log::warn("[桥接] 未知的消息类型 %q，已忽略", t);
}

std::optional<json::Value> BridgeSession::ask(DialogKind kind, const DialogOptions& opts) {
  auto p = std::make_shared<Pending>();
  int64_t seq;
  {
    std::lock_guard lk(mu_);
    if (!open_) return std::nullopt;
    seq = ++dialog_seq_;
    // Registered before the frame goes out, so even an immediate answer finds it. If close comes
    // in between, it sets done and the wait below returns at once.
    dialogs_[seq] = p;
  }
  json::Writer w(json::EncodeOptions{true, "", "", false});
  w.begin_object();
  w.key("t");
  w.string("dialog");
  w.key("seq");
  w.integer(seq);
  w.key("kind");
  w.string(kind_word(kind));
  w.key("options");
  w.begin_object();
  w.key("title");
  w.string(opts.title);
  w.key("message");
  w.string(opts.message);
  w.key("defaultPath");
  w.string(opts.default_path);
  w.key("filters");
  w.begin_array();
  for (const auto& fl : opts.filters) {
    w.begin_object();
    w.key("name");
    w.string(fl.name);
    w.key("pattern");
    w.string(fl.pattern);
    w.end_object();
  }
  w.end_array();
  w.key("multiple");
  w.boolean(opts.multiple);
  w.key("buttons");
  w.begin_array();
  for (const auto& b : opts.buttons) w.string(b);
  w.end_array();
  w.key("error");
  w.string(opts.error);
  w.end_object();
  w.end_object();
  send(w.take());

  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return p->done; });
  return p->value;
}

Bridge::Bridge(Dispatcher dispatch, std::function<void(const std::string&, const json::Value&)> on_ui_event,
               std::string tag)
    : core_(std::make_shared<BridgeSession::Core>()) {
  core_->dispatch = std::move(dispatch);
  core_->on_ui_event = std::move(on_ui_event);
  core_->tag = std::move(tag);
}

Bridge::~Bridge() {
  shutdown();
  wait_idle();
}

std::shared_ptr<BridgeSession> Bridge::open(BridgeSession::Send send) {
  // Plain new, because the constructor is private and make_shared could not reach it.
  std::shared_ptr<BridgeSession> s(new BridgeSession(core_, std::move(send)));
  std::lock_guard lk(core_->mu);
  // Checked under the same lock as the insertion: a session is either listed in time for shutdown
  // to close it, or returned already closed.
  if (core_->down) {
    std::lock_guard slk(s->mu_);
    s->open_ = false;
    return s;
  }
  core_->sessions.push_back(s);
  return s;
}

void Bridge::broadcast(const std::string& frame) {
  std::vector<std::shared_ptr<BridgeSession>> live;
  {
    std::lock_guard lk(core_->mu);
    for (auto& w : core_->sessions)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  for (auto& s : live) s->send(frame);
}

size_t Bridge::session_count() const {
  std::lock_guard lk(core_->mu);
  size_t n = 0;
  for (auto& w : core_->sessions)
    if (auto s = w.lock(); s && s->is_open()) ++n;
  return n;
}

std::optional<json::Value> Bridge::ask(DialogKind kind, const DialogOptions& opts) {
  std::shared_ptr<BridgeSession> target = t_caller.lock();
  if (!target || !target->is_open()) {
    target.reset();
    std::lock_guard lk(core_->mu);
    for (auto it = core_->sessions.rbegin(); it != core_->sessions.rend() && !target; ++it) {
      auto s = it->lock();
      if (s && s->is_open()) target = std::move(s);
    }
  }
  if (!target) {
    log::warn("[桥接] 没有已连接的页面可以回答对话框，按取消处理");
    return std::nullopt;
  }
  return target->ask(kind, opts);
}

void Bridge::shutdown() {
  std::vector<std::shared_ptr<BridgeSession>> live;
  {
    std::lock_guard lk(core_->mu);
    core_->down = true;
    for (auto& w : core_->sessions)
      if (auto s = w.lock()) live.push_back(std::move(s));
  }
  // Closed after the lock is released, since close takes core_->mu itself and the mutex is not
  // recursive.
  for (auto& s : live) s->close();
}

void Bridge::wait_idle() {
  std::unique_lock lk(core_->mu);
  core_->idle.wait(lk, [&] { return core_->calls == 0; });
}

std::string Bridge::result_frame(int64_t seq, Result<std::string> r) {
  std::string out = "{\"t\":\"result\",\"seq\":" + std::to_string(seq);
  // The value is already JSON text and goes in unquoted and unescaped: seq 7 with value 4 gives
  // {"t":"result","seq":7,"ok":true,"value":4}. An empty text would break the frame, so it is sent
  // as null below.
  if (r && !r->empty()) {
    // A value runs to megabytes (a long listing): the frame is built around its own text.
    out += ",\"ok\":true,\"value\":";
    std::string& value = *r;
    value.reserve(out.size() + value.size() + 1);
    value.insert(0, out);
    value += '}';
    return std::move(value);
  }
  if (r) {
    out += ",\"ok\":true,\"value\":null";
  } else {
    out += ",\"ok\":false,\"error\":";
    json::append_string(out, r.error().message());
  }
  out += "}";
  return out;
}

}  // namespace corvanta::shell
