#include "platform/cdp/cdp.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/gofmt.h"
#include "platform/process/process.h"
#include "platform/ws/ws.h"

namespace corvanta::cdp {

namespace {

using namespace std::chrono_literals;

// Screenshots of 1080×1920 frames are several megabytes of base64.
constexpr uint64_t kReadLimit = uint64_t(256) << 20;

std::string scheme_of(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  std::string s(url.substr(0, colon));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

const Error& ErrBrowserClosed() {
  static const Error e = Error::sentinel("浏览器已关闭");
  return e;
}

struct Browser::Impl : std::enable_shared_from_this<Browser::Impl> {
  std::unique_ptr<process::Child> child;
  std::unique_ptr<ws::Conn> conn;
  std::string profile_dir;
  std::thread reader;

  std::mutex mu;  // guards every member below
  std::condition_variable_any cv;
  int64_t next_id = 1;
  std::map<int64_t, std::optional<Result<json::Value>>> pending;
  // Events seen per session and method, counted so that waiters can tell a new one apart.
  std::map<std::pair<std::string, std::string>, uint64_t> event_counts;
  // Sessions whose paused requests are answered on the reader thread.
  std::map<std::string, bool> local_only;
  bool broken = false;
  bool closed = false;

  void read_loop() {
    for (;;) {
      auto msg = conn->read();
      if (!msg) break;
      auto v = json::parse(msg->data);
      if (!v) continue;
      if (const json::Value* id = v->find("id")) {
        int64_t n = id->as_int().value_or(-1);
        std::lock_guard lock(mu);
        auto it = pending.find(n);
        if (it == pending.end()) continue;
        if (const json::Value* err = v->find("error"))
          it->second = fail(Error(err->get_string("message")));
        else if (const json::Value* res = v->find("result"))
          it->second = *res;
        else
          it->second = json::Value::object();
        cv.notify_all();
        continue;
      }
      std::string method = v->get_string("method");
      std::string session = v->get_string("sessionId");
      if (method == "Fetch.requestPaused") handle_paused(session, *v);
      std::lock_guard lock(mu);
      ++event_counts[{session, method}];
      cv.notify_all();
    }
    std::lock_guard lock(mu);
    broken = true;
    for (auto& [id, slot] : pending)
      if (!slot) slot = fail(ErrBrowserClosed());
    cv.notify_all();
  }

  // Answers a paused request without waiting for the reply (this is the reader thread).
  void handle_paused(const std::string& session, const json::Value& ev) {
    const json::Value* params = ev.find("params");
    if (!params) return;
    std::string request_id = params->get_string("requestId");
    std::string url;
    if (const json::Value* req = params->find("request")) url = req->get_string("url");
    std::string s = scheme_of(url);
    bool allowed = s == "file" || s == "data" || s == "blob";
    json::Value cmd = json::Value::object();
    cmd.set("id", json::Value(int64_t(0)));
    cmd.set("sessionId", session);
    if (allowed) {
      cmd.set("method", "Fetch.continueRequest");
      cmd.set("params", json::Value::object({{"requestId", request_id}}));
    } else {
      cmd.set("method", "Fetch.failRequest");
      cmd.set("params", json::Value::object({{"requestId", request_id}, {"errorReason", "BlockedByClient"}}));
    }
    (void)conn->write_text(cmd.dump());
  }

  Result<json::Value> call(const std::string& session, std::string_view method, json::Value params, const Context& ctx,
                           std::chrono::milliseconds timeout) {
    int64_t id;
    {
      std::lock_guard lock(mu);
      if (broken || closed) return fail(ErrBrowserClosed());
      id = next_id++;
      pending[id];
    }
    json::Value cmd = json::Value::object();
    cmd.set("id", json::Value(id));
    cmd.set("method", std::string(method));
    cmd.set("params", params.is_null() ? json::Value::object() : std::move(params));
    if (!session.empty()) cmd.set("sessionId", session);
    if (auto w = conn->write_text(cmd.dump()); !w) {
      std::lock_guard lock(mu);
      pending.erase(id);
      return fail(Error::wrap(sprintf("发送 %s 失败", std::string(method)), {w.error()}));
    }
    auto deadline =
        timeout.count() > 0 ? std::chrono::steady_clock::now() + timeout : std::chrono::steady_clock::time_point::max();
    std::unique_lock lock(mu);
    auto ready = [&] { return pending[id].has_value(); };
    std::stop_token st = ctx.stop_token();
    bool got = cv.wait_until(lock, st, deadline, ready);
    Result<json::Value> out = fail(ErrDeadlineExceeded());
    if (got) {
      out = std::move(*pending[id]);
    } else if (ctx.done()) {
      out = fail(*ctx.err());
    } else {
      out = fail(Error::wrap(sprintf("%s 超时", std::string(method)), {ErrDeadlineExceeded()}));
    }
    pending.erase(id);
    return out;
  }

  uint64_t event_count(const std::string& session, const std::string& method) {
    std::lock_guard lock(mu);
    return event_counts[{session, method}];
  }

  // Waits until the count of the event passes `seen`.
  Result<void> wait_event(const std::string& session, const std::string& method, uint64_t seen, const Context& ctx) {
    std::unique_lock lock(mu);
    bool got = cv.wait(lock, ctx.stop_token(), [&] { return broken || event_counts[{session, method}] > seen; });
    if (!got) return fail(*ctx.err());
    if (event_counts[{session, method}] <= seen) return fail(ErrBrowserClosed());
    return {};
  }

  std::once_flag shutdown_once;
  void shutdown() {
    std::call_once(shutdown_once, [this] { shutdown_now(); });
  }
  void shutdown_now() {
    if (conn && !broken_now()) (void)call("", "Browser.close", json::Value::object(), Context{}, 3000ms);
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    if (child) {
      if (!child->wait_for(5000ms)) {
        child->kill();
        (void)child->wait();
      }
    }
    if (conn) conn->close();
    if (reader.joinable()) reader.join();
    if (!profile_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(profile_dir, ec);
    }
  }

  bool broken_now() {
    std::lock_guard lock(mu);
    return broken;
  }
};

Browser::Browser(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Browser::~Browser() { close(); }
void Browser::close() { impl_->shutdown(); }
bool Browser::alive() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->broken && !impl_->closed;
}
int Browser::pid() const { return impl_->child ? impl_->child->pid() : 0; }

Result<json::Value> Browser::call(const std::string& session, std::string_view method, json::Value params,
                                  const Context& ctx, std::chrono::milliseconds timeout) {
  return impl_->call(session, method, std::move(params), ctx, timeout);
}

Result<std::shared_ptr<Browser>> Browser::launch(const LaunchOptions& opts, const Context& ctx) {
  auto impl = std::make_shared<Impl>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvanta-browser-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return fail(Error("创建浏览器临时配置目录失败"));
  impl->profile_dir = tmpl;
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(impl->profile_dir, ec);
  };

  process::Options po;
  po.program = opts.exec_path;
  po.args = opts.switches;
  po.args.push_back("--user-data-dir=" + impl->profile_dir);
  po.args.push_back("--remote-debugging-port=0");
  po.args.push_back("about:blank");
  po.stdout_mode = process::Output::Discard;
  po.stderr_mode = process::Output::Discard;
  auto child = process::Child::start(std::move(po));
  if (!child) {
    cleanup();
    return fail(child.error());
  }
  impl->child = std::move(*child);

  // The browser writes its port and browser path into the profile once it listens.
  auto deadline = std::chrono::steady_clock::now() + opts.start_timeout;
  std::string port, path;
  std::string port_file = impl->profile_dir + "/DevToolsActivePort";
  for (;;) {
    std::ifstream in(port_file);
    if (in && std::getline(in, port) && std::getline(in, path) && !port.empty() && !path.empty()) break;
    if (auto ended = impl->child->wait_for(0ms)) {
      cleanup();
      return fail(Error("浏览器进程意外退出"));
    }
    if (std::chrono::steady_clock::now() > deadline || ctx.done()) {
      impl->child->kill();
      (void)impl->child->wait();
      cleanup();
      return fail(ctx.done() ? *ctx.err() : Error("等待浏览器调试端口超时"));
    }
    std::this_thread::sleep_for(25ms);
  }
  ws::DialOptions dial;
  dial.ctx = ctx;
  auto conn = ws::Conn::dial("ws://127.0.0.1:" + port + path, dial);
  if (!conn) {
    impl->child->kill();
    (void)impl->child->wait();
    cleanup();
    return fail(Error::wrap("连接浏览器调试端口失败", {conn.error()}));
  }
  impl->conn = std::move(*conn);
  impl->conn->set_read_limit(kReadLimit);
  Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->read_loop(); });
  return std::shared_ptr<Browser>(new Browser(std::move(impl)));
}

Result<std::unique_ptr<Tab>> Browser::new_tab(const Context& ctx) {
  auto created = impl_->call("", "Target.createTarget", json::Value::object({{"url", "about:blank"}}), ctx, 30000ms);
  if (!created) return fail(created.error());
  std::string target = created->get_string("targetId");
  auto attached = impl_->call("", "Target.attachToTarget",
                              json::Value::object({{"targetId", target}, {"flatten", true}}), ctx, 30000ms);
  if (!attached) {
    (void)impl_->call("", "Target.closeTarget", json::Value::object({{"targetId", target}}), {}, 5000ms);
    return fail(attached.error());
  }
  std::string session = attached->get_string("sessionId");
  auto tab = std::unique_ptr<Tab>(new Tab(impl_, target, session));
  for (const char* domain : {"Page.enable", "Runtime.enable"}) {
    if (auto r = tab->call(domain, json::Value::object(), ctx, 30000ms); !r) return fail(r.error());
  }
  return tab;
}

Tab::Tab(std::shared_ptr<Browser::Impl> b, std::string target, std::string session)
    : b_(std::move(b)), target_id_(std::move(target)), session_(std::move(session)) {}
Tab::~Tab() { close(); }

void Tab::close() {
  if (closed_) return;
  closed_ = true;
  (void)b_->call("", "Target.closeTarget", json::Value::object({{"targetId", target_id_}}), {}, 5000ms);
}

Result<json::Value> Tab::call(std::string_view method, json::Value params, const Context& ctx,
                              std::chrono::milliseconds timeout) {
  return b_->call(session_, method, std::move(params), ctx, timeout);
}

Result<void> Tab::set_viewport(int width, int height, const Context& ctx) {
  auto r = call(
      "Emulation.setDeviceMetricsOverride",
      json::Value::object({{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}), ctx);
  if (!r) return fail(r.error());
  return {};
}

Result<void> Tab::navigate(const std::string& url, const Context& ctx) {
  uint64_t seen = b_->event_count(session_, "Page.loadEventFired");
  auto r = call("Page.navigate", json::Value::object({{"url", url}}), ctx);
  if (!r) return fail(r.error());
  if (std::string err = r->get_string("errorText"); !err.empty()) return fail(Error("打开页面失败: " + err));
  return b_->wait_event(session_, "Page.loadEventFired", seen, ctx);
}

Result<void> Tab::wait_visible(const std::string& selector, const Context& ctx) {
  std::string expr = "(()=>{const e=document.querySelector(" + json::Value(selector).dump() +
                     ");if(!e)return 'no';const r=e.getBoundingClientRect();"
                     "return (r.width>0||r.height>0||e.getClientRects().length>0)?'yes':'no';})()";
  for (;;) {
    auto v = evaluate(expr, false, ctx);
    if (!v) return fail(v.error());
    if (*v == "yes") return {};
    if (!ctx.sleep_for(50ms)) return fail(*ctx.err());
  }
}

Result<std::string> Tab::evaluate(const std::string& expression, bool await_promise, const Context& ctx) {
  auto r = call(
      "Runtime.evaluate",
      json::Value::object({{"expression", expression}, {"returnByValue", true}, {"awaitPromise", await_promise}}), ctx);
  if (!r) return fail(r.error());
  if (const json::Value* ex = r->find("exceptionDetails")) {
    std::string text = ex->get_string("text");
    if (const json::Value* e = ex->find("exception")) {
      std::string d = e->get_string("description");
      if (!d.empty()) text = d;
    }
    return fail(Error("脚本执行异常: " + text));
  }
  const json::Value* res = r->find("result");
  if (!res) return std::string();
  const json::Value* value = res->find("value");
  if (!value || value->is_null()) return std::string();
  if (value->is_string()) return value->as_string();
  return value->dump();
}

Result<std::string> Tab::screenshot_png(const Context& ctx) {
  auto text = screenshot_png_base64(ctx);
  if (!text) return fail(text.error());
  return base64_decode(*text);
}

Result<std::string> Tab::screenshot_png_base64(const Context& ctx) {
  auto r = call(
      "Page.captureScreenshot",
      json::Value::object(
          {{"format", "png"}, {"fromSurface", true}, {"optimizeForSpeed", true}, {"captureBeyondViewport", false}}),
      ctx);
  if (!r) return fail(r.error());
  return r->get_string("data");
}

Result<void> Tab::allow_only_local(const Context& ctx) {
  // Only addresses that can leave the machine are paused (and failed): intercepting the
  // page's own file reads would cost a round trip on every video seek.
  json::Value patterns = json::Value::array();
  for (const char* p : {"http://*", "https://*", "ws://*", "wss://*", "ftp://*"})
    patterns.push_back(json::Value::object({{"urlPattern", p}}));
  auto r = call("Fetch.enable", json::Value::object({{"patterns", patterns}}), ctx);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace corvanta::cdp
