#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include "base/testkit/fake_app_server_ws.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "base/testkit/fake_app_server.h"

namespace base::testkit {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

struct Pem {
  std::string cert, key;
};

// A P-256 key and a one-day self-signed certificate for 127.0.0.1.
Pem SelfSigned() {
  Pem out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  out.cert.assign(data, static_cast<std::size_t>(n));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &data);
  out.key.assign(data, static_cast<std::size_t>(n));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// One connection as the engine sees it. Reads and writes run as async operations on the
// connection's own io_context thread (one of each at a time), so a read that waits never
// holds up a write.
template <class Stream>
class WsLineIO : public FakeLineIO {
 public:
  WsLineIO(websocket::stream<Stream>& ws, asio::io_context& ioc) : ws_(ws), ioc_(ioc) {}

  std::optional<std::string> ReadLine() override {
    std::promise<std::optional<std::string>> done;
    auto result = done.get_future();
    asio::post(ioc_, [&] {
      ws_.async_read(in_, [&](beast::error_code ec, std::size_t) {
        if (ec) {
          done.set_value(std::nullopt);
          return;
        }
        std::string text = beast::buffers_to_string(in_.data());
        in_.consume(in_.size());
        if (!text.empty() && text.back() == '\n') text.pop_back();
        done.set_value(std::move(text));
      });
    });
    return result.get();
  }

  bool WriteRaw(std::string_view bytes) override {
    pending_.append(bytes);
    for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
      std::string message = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (!Send(message)) return false;
    }
    return true;
  }

  void CloseOutput() override {
    if (closed_) return;
    closed_ = true;
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(ioc_, [&] {
      ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { done.set_value(); });
    });
    f.get();
  }
  void Exit(int, std::string_view) override { CloseOutput(); }

 private:
  bool Send(const std::string& message) {
    if (closed_) return false;
    std::promise<bool> done;
    auto f = done.get_future();
    asio::post(ioc_, [&] {
      ws_.text(true);
      ws_.async_write(asio::buffer(message), [&](beast::error_code ec, std::size_t) { done.set_value(!ec); });
    });
    return f.get();
  }

  websocket::stream<Stream>& ws_;
  asio::io_context& ioc_;
  beast::flat_buffer in_;
  std::string pending_;  // written bytes not yet ending in a line feed
  bool closed_ = false;  // the engine serialises writes, so this needs no lock
};

bool Authorized(const http::request<http::string_body>& req, const std::string& token) {
  if (token.empty()) return true;
  auto it = req.find(http::field::authorization);
  return it != req.end() && std::string(it->value()) == "Bearer " + token;
}

}  // namespace

struct FakeAppServerWebSocket::Impl {
  std::shared_ptr<FakeAppServer> server;
  FakeWebSocketOptions options;
  Pem pem;
  asio::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};
  std::unique_ptr<ssl::context> tls;
  int port = 0;
  std::thread accept_thread;
  std::mutex mu;  // guards connections, closers, stopped
  std::list<std::thread> connections;
  std::list<std::function<void()>> closers;
  bool stopped = false;

  template <class Stream>
  void Serve(websocket::stream<Stream>& ws, tcp::socket& raw, asio::io_context& ioc) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(ws.next_layer(), buffer, req, ec);
    if (ec) return;
    if (!websocket::is_upgrade(req) || !Authorized(req, options.bearer_token)) {
      http::response<http::string_body> res{http::status::unauthorized, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "unauthorized\n";
      res.prepare_payload();
      http::write(ws.next_layer(), res, ec);
      return;
    }
    ws.read_message_max(64 * 1024 * 1024);
    ws.accept(req, ec);
    if (ec) return;
    auto guard = asio::make_work_guard(ioc);
    std::thread runner([&] { ioc.run(); });
    {
      WsLineIO<Stream> io(ws, ioc);
      server->Serve(io);
      io.CloseOutput();
    }
    guard.reset();
    asio::post(ioc, [&] {
      beast::error_code ignored;
      raw.shutdown(tcp::socket::shutdown_both, ignored);
      raw.close(ignored);
    });
    runner.join();
  }

  void Connection(tcp::socket socket) {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    beast::error_code ec;
    sock.assign(tcp::v4(), socket.release(ec), ec);
    if (ec) return;
    // Stop shuts the socket down, which ends any read or handshake on it; the entry goes
    // before the socket does.
    const int fd = sock.native_handle();
    std::list<std::function<void()>>::iterator closer;
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      closer = closers.insert(closers.end(), [fd] { ::shutdown(fd, SHUT_RDWR); });
    }
    struct Forget {
      Impl* impl;
      std::list<std::function<void()>>::iterator it;
      ~Forget() {
        std::lock_guard lock(impl->mu);
        impl->closers.erase(it);
      }
    } forget{this, closer};
    if (tls) {
      websocket::stream<beast::ssl_stream<tcp::socket&>> ws(sock, *tls);
      ws.next_layer().handshake(ssl::stream_base::server, ec);
      if (!ec) Serve(ws, sock, ioc);
    } else {
      websocket::stream<tcp::socket&> ws(sock);
      Serve(ws, sock, ioc);
    }
  }
};

FakeAppServerWebSocket::FakeAppServerWebSocket(std::shared_ptr<FakeAppServer> server,
                                               FakeWebSocketOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->server = std::move(server);
  impl_->options = std::move(options);
  beast::error_code ec;
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol(), ec);
  if (!ec) impl_->acceptor.bind(at, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "FakeAppServerWebSocket: cannot listen: %s\n", ec.message().c_str());
    std::abort();
  }
  impl_->port = impl_->acceptor.local_endpoint().port();
  if (impl_->options.tls) {
    impl_->pem = SelfSigned();
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(impl_->pem.cert));
    impl_->tls->use_private_key(asio::buffer(impl_->pem.key), ssl::context::pem);
  }
  Impl* impl = impl_.get();
  impl_->accept_thread = std::thread([impl] {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(impl->accept_ioc);
      impl->acceptor.accept(socket, ec);
      if (ec) return;
      std::lock_guard lock(impl->mu);
      if (impl->stopped) return;
      impl->connections.emplace_back(
          [impl, s = std::move(socket)]() mutable { impl->Connection(std::move(s)); });
    }
  });
}

FakeAppServerWebSocket::~FakeAppServerWebSocket() { Stop(); }

std::string FakeAppServerWebSocket::url() const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(impl_->port);
}
int FakeAppServerWebSocket::port() const { return impl_->port; }
std::string FakeAppServerWebSocket::certificate_pem() const { return impl_->pem.cert; }

void FakeAppServerWebSocket::Stop() {
  std::list<std::thread> connections;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (auto& close : impl_->closers) close();
    connections.swap(impl_->connections);
  }
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  for (auto& t : connections) t.join();
}

}  // namespace base::testkit
