#include "internal/apiclient/client.h"

#include <chrono>

#include "base/ascii.h"
#include "base/guard.h"
#include "base/log.h"
#include "internal/apiclient/util.h"
#include "platform/http/http.h"

namespace corvanta::apiclient {

namespace {

int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The envelope of every API answer, without its data: the data member is taken out of the
// parsed answer as it is, not decoded into a copy.
struct apiResponse {
  int64_t code = 0;
  std::string msg;
};
inline auto json_fields(const apiResponse*) { return json::fields(CV_F(apiResponse, code), CV_F(apiResponse, msg)); }

// The answer's one parse: the envelope's code and msg decoded with the records' rules, and
// its data member (matched by name as a record field is, the last one winning) moved out.
Result<apiResponse> parseEnvelope(const std::string& body, Data& data) {
  auto root = json::parse(body);
  if (!root) return fail(root.error());
  apiResponse env;
  if (auto r = json::from_value(*root, env); !r) return fail(r.error());
  if (!root->is_object()) return env;  // null: nothing at all
  for (auto it = root->as_object().rbegin(); it != root->as_object().rend(); ++it)
    if (json::detail::fold_equal(it->key, "data")) {
      data.present = true;
      data.value = std::move(it->value);
      break;
    }
  return env;
}

// The longest token the client holds: far above any token the server issues, and well
// inside the header limits of the servers and proxies on the way.
constexpr size_t kMaxTokenBytes = 8192;

// Whether a token can go back to the server as the bearer token of a header: 1 to
// kMaxTokenBytes visible ASCII characters. A longer one, or one with a blank, a control
// character or other text, would make every request that carries it fail (or, with a line
// break, add headers of its own).
bool sendable(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  for (unsigned char c : token)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

// A new login or registration goes out without the held token: a token the server no longer
// takes must not stand in the way of the one that replaces it.
bool opensLogin(const std::string& path) { return path == "/api/login" || path == "/api/register"; }

// The client's own pool: 20 idle connections, 90 s idle, 10 s TLS handshake, never a proxy.
std::shared_ptr<http::Transport> api_transport() {
  http::TransportOptions o;
  o.max_idle_conns = 20;
  o.idle_conn_timeout = std::chrono::seconds(90);
  o.tls_handshake_timeout = std::chrono::seconds(10);
  o.proxy = http::ProxyMode::None;
  return std::make_shared<http::Transport>(o);
}

}  // namespace

namespace detail {

Result<Data> readAnswer(int status, const std::string& body) {
  Data data;
  auto env = parseEnvelope(body, data);
  if (!env) {
    // A body that is no JSON at all (a proxy's error page) is not quoted; a member of the
    // wrong kind is named.
    if (is(env.error(), json::ErrSyntax())) return fail(Error(sprintf("解析响应失败(HTTP %d)", status)));
    return fail(Error(sprintf("解析响应失败(HTTP %d): %s", status, env.error().message())));
  }
  if (env->code != 0) return fail(NewAPIError(env->code, env->msg, data.text()));
  return data;
}

}  // namespace detail

std::string Data::text() const {
  if (!present) return {};
  json::Writer w(json::EncodeOptions{false, "", "", false});
  w.value(value);
  return w.take();
}

const Error& ErrUnauthorized() {
  static const Error e = Error::sentinel("登录已失效，请重新登录");
  return e;
}

Error NewAPIError(int64_t code, std::string msg, std::string data) {
  // Without a message of the server's the user reads at least the code.
  std::string text = ascii::trim_space(msg).empty() ? sprintf("服务器返回错误（错误码 %d）", code) : msg;
  return Error::with_payload(std::move(text), APIError{code, std::move(msg), std::move(data)});
}

std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, vs] : q) {
    std::string key = http::query_escape(k);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += http::query_escape(v);
    }
  }
  return out;
}

std::string withQuery(const std::string& path, const Query* q) {
  if (!q || q->empty()) return path;
  return path + "?" + encodeQuery(*q);
}

// ---------------------------------------------------------------------------------------
// Construction and credential access

Client::Client(std::string base, std::shared_ptr<credential::Store> st)
    : baseURL(std::move(base)), store(std::move(st)) {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(300);
  o.transport = api_transport();
  http_ = std::make_unique<http::Client>(o);
  if (store) {
    cred = store->Load();
    // A token no header can carry (stored by an older build) would fail every request,
    // logging in and out included: it is no login.
    if (cred && !cred->Token.empty() && !sendable(cred->Token)) {
      cred.reset();
      (void)store->Clear();
    }
    if (cred && !cred->Token.empty()) log::register_secret(cred->Token);
  }
  channelCredential = credential::GetManager()->Get();
}

Client::~Client() = default;

std::shared_ptr<Client> Client::New(std::string baseURL, std::shared_ptr<credential::Store> store) {
  return std::make_shared<Client>(std::move(baseURL), std::move(store));
}

void Client::SetUnauthorizedHandler(std::function<void()> handler) {
  std::unique_lock lk(mu);
  onUnauthorized = std::move(handler);
}

void Client::SetCredentialChangedHandler(CredentialChangedHandler handler) {
  std::unique_lock lk(mu);
  onCredentialChanged = std::move(handler);
}

std::optional<credential::UserCredential> Client::Credential() const {
  std::shared_lock lk(mu);
  return cred;
}

void Client::SetCredential(std::optional<credential::UserCredential> c) {
  std::string tok = c ? c->Token : std::string();
  if (!tok.empty()) log::register_secret(tok);
  {
    std::lock_guard order(storeMu);
    std::shared_ptr<credential::Store> st;
    {
      std::unique_lock lk(mu);
      cred = c;
      st = store;
    }
    if (st) (void)st->Save(c);
  }
  if (!tok.empty()) notifyCredentialChanged(tok);
}

void Client::ClearCredential() {
  {
    std::lock_guard order(storeMu);
    std::shared_ptr<credential::Store> st;
    {
      std::unique_lock lk(mu);
      cred.reset();
      st = store;
    }
    if (st) (void)st->Clear();
  }
  notifyCredentialChanged("");
}

bool Client::HasCredential() const {
  std::shared_lock lk(mu);
  return cred.has_value();
}

bool Client::CredentialValid() const {
  std::shared_lock lk(mu);
  return credential::Valid(cred);
}

std::string Client::token() const {
  std::shared_lock lk(mu);
  return cred ? cred->Token : std::string();
}

void Client::handleUnauthorized() {
  bool had = false;
  std::function<void()> handler;
  {
    std::lock_guard order(storeMu);
    std::shared_ptr<credential::Store> st;
    {
      std::unique_lock lk(mu);
      had = cred.has_value();
      cred.reset();
      st = store;
      handler = onUnauthorized;
    }
    if (st) (void)st->Clear();
  }
  if (had) notifyCredentialChanged("");
  if (handler) guard::thread("apiclient.credential", [handler] { handler(); }).detach();
}

void Client::notifyCredentialChanged(const std::string& tok) {
  CredentialChangedHandler handler;
  {
    std::shared_lock lk(mu);
    handler = onCredentialChanged;
  }
  if (!handler) return;
  guard::thread("apiclient.credential", [handler, tok] { handler(tok); }).detach();
}

Result<void> Client::ensureCredential() {
  if (CredentialValid()) return {};
  handleUnauthorized();
  return fail(ErrUnauthorized());
}

bool Client::needsCredential(const std::string& path) {
  return path == "/api/register" || path == "/api/login" || path == "/api/order/create";
}

Body Client::injectCredential(const std::string& path, const Body& body) const {
  if (!needsCredential(path) || !channelCredential) return body;
  // The identity travels as a JSON string inside the body, not as a nested object.
  json::Value member(credential::ToJSON(channelCredential));
  if (!body.present()) return Body::of(json::Value::object({{"credential", member}}));
  if (body.error()) return body;
  auto v = json::parse(body.json());
  if (!v || !v->is_object()) return body;
  v->set("credential", member);
  return Body::of(*v);  // re-encoded as a map: keys in sorted order
}

// ---------------------------------------------------------------------------------------
// The exchange

// The user reads one sentence for a server that cannot be reached; libcurl's own words
// (address, port, timings) go to the log and stay the error's cause.
std::optional<Error> detail::networkFailure(std::string_view what, const Error& err) {
  const auto* failure = err.as<http::TransportFailure>();
  if (!failure) return std::nullopt;
  const char* sentence = "";
  switch (failure->kind) {
    case http::NetFailure::Refused:
      sentence = "无法连接服务器，请确认网络或稍后重试";
      break;
    case http::NetFailure::TimedOut:
      sentence = "请求超时，请检查网络后重试";
      break;
    case http::NetFailure::NameNotResolved:
      sentence = "网络异常，无法解析服务器地址";
      break;
    case http::NetFailure::Reset:
      sentence = "与服务器的连接已中断，请重试";
      break;
  }
  log::warn("[网络] %s: %s", what, err.message());
  return Error::wrap(sentence, {err});
}

Result<detail::Answer> Client::exchangeCtx(const Context& ctx, const std::string& method, const std::string& path,
                                           const Body& given) {
  Body body = injectCredential(path, given);
  if (body.present() && body.error()) return fail(errorf("序列化请求失败: %w", *body.error()));

  std::string url = baseURL + path;
  if (auto bad = http::check_url(url)) return fail(errorf("创建请求失败: %w", *bad));
  http::Request req;
  req.method = method;
  req.url = url;
  req.ctx = ctx;
  req.headers.set("Content-Type", "application/json");
  const std::string tok = opensLogin(path) ? std::string() : token();
  const bool carried = sendable(tok);
  if (carried) req.headers.set("Authorization", "Bearer " + tok);
  if (body.present()) req.body = http::Body::bytes(body.json());

  auto resp = http_->Do(req);
  if (!resp) {
    if (auto friendly = detail::networkFailure(method + " " + path, resp.error())) return fail(*friendly);
    if (resp.error().as<http::BodyReadError>()) return fail(errorf("读取响应失败: %w", resp.error()));
    return fail(errorf("网络请求失败: %w", resp.error()));
  }
  // A 431 to a request whose one large header is the token refuses that token, as a 401
  // does: held on, it would fail every request, logging out included.
  if (resp->status == 401 || (resp->status == 431 && carried)) {
    handleUnauthorized();
    return fail(ErrUnauthorized());
  }
  return detail::Answer{resp->status, std::move(resp->body)};
}

Result<Data> Client::doCtx(const Context& ctx, const std::string& method, const std::string& path, const Body& body) {
  auto answer = exchangeCtx(ctx, method, path, body);
  if (!answer) return fail(answer.error());
  return detail::readAnswer(answer->status, answer->body);
}

Result<Data> Client::do_(const std::string& method, const std::string& path, const Body& body) {
  return doCtx(Context::background(), method, path, body);
}

Result<Data> Client::post(const std::string& path, const Body& body) { return do_("POST", path, body); }

Result<Data> Client::get(const std::string& path, const Query* query) {
  return do_("GET", withQuery(path, query), Body());
}

Result<Data> Client::postAuthCtx(const Context& ctx, const std::string& path, const Body& body) {
  if (auto r = ensureCredential(); !r) return fail(r.error());
  return doCtx(ctx, "POST", path, body);
}

Result<Data> Client::postAuth(const std::string& path, const Body& body) {
  return postAuthCtx(Context::background(), path, body);
}

Result<Data> Client::getAuthCtx(const Context& ctx, const std::string& path, const Query* query) {
  if (auto r = ensureCredential(); !r) return fail(r.error());
  return doCtx(ctx, "GET", withQuery(path, query), Body());
}

Result<Data> Client::getAuth(const std::string& path, const Query* query) {
  return getAuthCtx(Context::background(), path, query);
}

Result<detail::Answer> Client::getAuthAnswer(const std::string& path, const Query* query) {
  if (auto r = ensureCredential(); !r) return fail(r.error());
  return exchangeCtx(Context::background(), "GET", withQuery(path, query), Body());
}

namespace {
Result<std::string> as_text(const Result<Data>& r) {
  if (!r) return fail(r.error());
  return r->text();
}
}  // namespace

Result<std::string> Client::Post(const std::string& path, const Body& body) { return as_text(post(path, body)); }
Result<std::string> Client::Get(const std::string& path) { return as_text(get(path, nullptr)); }
Result<std::string> Client::PostAuth(const std::string& path, const Body& body) {
  return as_text(postAuth(path, body));
}
Result<std::string> Client::GetAuth(const std::string& path, const Query* query) {
  return as_text(getAuth(path, query));
}

// ---------------------------------------------------------------------------------------
// Login state

Result<LoginResult> Client::applyLogin(LoginResult r) {
  // An answer without a token is no login, whatever its code: holding it would count as
  // logged in with nothing to show the server.
  if (r.token.empty()) return fail(Error("服务器未返回登录凭证"));
  // Nor is a token that could not be sent back: every later request would fail with it.
  if (!sendable(r.token)) return fail(Error("服务器返回的登录凭证无效（过长或含有非法字符），请稍后重试"));
  if (r.expires_in > 0) r.expires_at = now_unix() + r.expires_in;
  credential::UserCredential c;
  c.Token = r.token;
  c.ExpiresAt = r.expires_at;
  c.User = {r.user_info.user_id,  r.user_info.account_id, r.user_info.phone,
            r.user_info.nickname, r.user_info.avatar,     r.user_info.role};
  SetCredential(c);
  return r;
}

void Client::SaveUserInfo(const UserProfile& p) {
  auto c = Credential();
  // A profile without a user id names nobody: the stored user stays.
  if (!c || p.user_id == 0) return;
  credential::UserInfo u{p.user_id, p.account_id, p.phone, p.nickname, p.avatar, p.role};
  if (c->User == u) return;
  c->User = u;
  SetCredential(c);
}

}  // namespace corvanta::apiclient
