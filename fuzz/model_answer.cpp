// The model providers' mapping of a model server's answer into the agent framework's
// updates, through the whole run: the provider's request goes to a loopback server that
// answers with the input, and every update the run delivers is folded into a response, as a
// turn does. The first byte picks the protocol (chat, Responses, Anthropic, Gemini) and a
// whole or a streamed call; the rest is the answer's body. A malformed answer may end the
// run with an error, never the process. CORVANTA_FUZZ_PROTOCOL (0 to 3) holds a run to one
// protocol, so each protocol can be given its own run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/provider/anthropicprovider/anthropicprovider.h"
#include "agent/provider/geminiprovider/geminiprovider.h"
#include "agent/provider/openaiprovider/openaiprovider.h"
#include "agent/provider/openaiprovider/responses.h"
#include "agent/response.h"
#include "fuzz/loopback.h"

using namespace corvanta;
namespace modelapi = corvanta::modelapi;

namespace {

// A keep-alive HTTP server on 127.0.0.1 that answers every request with the current body.
class AnswerServer {
 public:
  AnswerServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) std::thread([this, c] { serve(c); }).detach();
      }
    }).detach();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void set(std::string body, std::string type) {
    std::lock_guard lk(mu_);
    body_ = std::move(body);
    type_ = std::move(type);
  }

 private:
  void serve(int c) {
    std::string buf;
    char tmp[65536];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return fuzzing::close_at_once(c);
        buf.append(tmp, size_t(n));
      }
      size_t length = 0;
      for (size_t p = buf.find("\r\n"); p < end; p = buf.find("\r\n", p + 2))
        if (strncasecmp(buf.c_str() + p + 2, "Content-Length:", 15) == 0) length = std::stoull(buf.substr(p + 17));
      while (buf.size() < end + 4 + length) {
        ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
        if (n <= 0) return fuzzing::close_at_once(c);
        buf.append(tmp, size_t(n));
      }
      buf.erase(0, end + 4 + length);
      std::string out;
      {
        std::lock_guard lk(mu_);
        out = "HTTP/1.1 200 OK\r\nContent-Type: " + type_ + "\r\nContent-Length: " + std::to_string(body_.size()) +
              "\r\n\r\n" + body_;
      }
      if (!fuzzing::send_all(c, out)) return fuzzing::close_at_once(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;  // guards body_ and type_
  std::string body_, type_;
};

AnswerServer& server() {
  static AnswerServer* s = new AnswerServer();
  return *s;
}

std::shared_ptr<modelapi::Client> client(const std::string& path, modelapi::KeyStyle style) {
  modelapi::ClientOptions o;
  o.base_url = server().url() + path;
  o.api_key = "key";
  o.key_style = style;
  o.max_retries = 0;
  return std::make_shared<modelapi::Client>(o);
}

agent::RunFunc run(int protocol) {
  static const agent::RunFunc runs[4] = {
      [] {
        agent::openaiprovider::AgentConfig c;
        c.Model = "qx-1";
        return agent::openaiprovider::detail::chatRun(
            modelapi::ChatCompletions(client("/v1", modelapi::KeyStyle::Bearer)), c);
      }(),
      [] {
        agent::openaiprovider::AgentConfig c;
        c.Model = "qx-1";
        return agent::openaiprovider::detail::responsesRun(
            modelapi::Responses(client("/v1", modelapi::KeyStyle::Bearer)), c);
      }(),
      [] {
        agent::anthropicprovider::AgentConfig c;
        c.Model = "qx-1";
        return agent::anthropicprovider::detail::messagesRun(
            agent::anthropicprovider::MessagesClient(client("/v1", modelapi::KeyStyle::Anthropic)), c);
      }(),
      [] {
        agent::geminiprovider::AgentConfig c;
        c.Model = "qx-1";
        return agent::geminiprovider::detail::geminiRun(
            std::make_shared<modelapi::GeminiModels>(client("/v1beta", modelapi::KeyStyle::Google)), c);
      }(),
  };
  return runs[protocol];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  static const int only = [] {
    const char* p = std::getenv("CORVANTA_FUZZ_PROTOCOL");
    return p && *p >= '0' && *p <= '3' ? *p - '0' : -1;
  }();
  const int protocol = only >= 0 ? only : data[0] % 4;
  const bool streamed = (data[0] / 4) % 2 == 1;
  server().set(std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
               streamed ? "text/event-stream" : "application/json");
  agent::Response response;
  auto stream = run(protocol)({}, {agent::message::NewText("user", "hi")}, {agent::Stream(streamed)});
  stream([&](const agent::ResponseUpdatePtr& u, const std::optional<Error>&) {
    response.Update(u);
    return true;
  });
  (void)response.String();
  (void)response.Usage();
  for (const auto& u : response.ToUpdates()) (void)u->String();
  return 0;
}
