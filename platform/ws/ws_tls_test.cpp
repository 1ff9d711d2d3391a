// wss:// against a TLS websocket server of the test's own, with a certificate made by the
// openssl program for 127.0.0.1 and trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <thread>

#include "base/testing/testing.h"
#include "platform/ws/ws.h"

namespace corvanta::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Serves websocket connections over TLS, one after another, echoing each message.
class TlsEchoServer {
 public:
  TlsEchoServer(const std::string& cert, const std::string& key) : tls_(ssl::context::tls_server) {
    tls_.use_certificate_chain_file(cert);
    tls_.use_private_key_file(key, ssl::context::pem);
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port, which is read back below once the socket is bound.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The thread starts after listen(), so a client that dials before accept() runs waits in the
    // backlog instead of being refused.
    thread_ = std::thread([this] {
      while (true) {
        tcp::socket sock(ioc_);
        beast::error_code ec;
        acceptor_.accept(sock, ec);
        if (ec) return;
        websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(sock), tls_);
        ws.next_layer().handshake(ssl::stream_base::server, ec);
        // A client that rejects the certificate can make the handshake fail; the loop moves on so
        // that later dials still find a server.
        if (ec) continue;
        ws.accept(ec);
        // Echoes until a read or write fails, as when the client closes. Connections are served
        // one at a time, so a client left open would keep the next one waiting.
        while (!ec) {
          beast::flat_buffer buf;
          ws.read(buf, ec);
          if (!ec) ws.write(buf.data(), ec);
        }
      }
    });
  }
  // Every client connection is closed by then; shutting the listener down ends accept().
  ~TlsEchoServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // The join comes before close(), so the acceptor is not closed while the thread may still be
    // using it.
    thread_.join();
    beast::error_code ignored;
    acceptor_.close(ignored);
  }
  uint16_t port() const { return port_; }

 private:
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context ioc_;
  ssl::context tls_;
  tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(WsTls, WssVerifiesTheServerCertificateAndItsHostName) {
  testkit::TempDir dir("ws-tls");
  std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
  // The certificate is self-signed and -nodes leaves the key unencrypted, so the server can load
  // it without a passphrase.
  auto made = testkit::run_shell(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + cert + "'");
  ASSERT_EQ(made.status, 0) << made.out;
  TlsEchoServer srv(cert, key);
  std::string port = std::to_string(srv.port());

  {
    // Nothing creates none.pem, so the certificate has no trusted issuer. The block restores the
    // variable before the next case.
    testkit::ScopedEnv untrusted("SSL_CERT_FILE", (dir.path() / "none.pem").string());
    EXPECT_FALSE(Conn::dial("wss://127.0.0.1:" + port + "/"));
  }
  // Being self-signed, the certificate acts as its own trust anchor. It stays trusted for the
  // localhost dial too.
  testkit::ScopedEnv trusted("SSL_CERT_FILE", cert);
  auto c = Conn::dial("wss://127.0.0.1:" + port + "/echo");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE((*c)->write_text("加密的你好"));
  auto m = (*c)->read();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data, "加密的你好");
  (*c)->close();

  // The certificate names 127.0.0.1, not "localhost".
  EXPECT_FALSE(Conn::dial("wss://localhost:" + port + "/"));
}

}  // namespace
}  // namespace corvanta::ws
