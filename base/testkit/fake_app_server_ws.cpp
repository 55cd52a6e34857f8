/*
 * Accepts WebSocket clients on a loopback port and serves each one on a thread of its own. The
 * constructor opens the listener and starts the accept thread, which hands each socket to
 * Impl::Connection; that runs ServeTls or ServeConnection against the shared FakeAppServer. A
 * connection leaves a closer in Impl while it is served. Stop calls the closers to wake blocked
 * threads, then joins them, and Impl::mu settles whether a new connection or Stop came first.
 */
#include "base/testkit/fake_app_server_ws.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/testkit/fake_app_server_ws_internal.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace base::testkit {

namespace ws_internal {
// Compiled in fake_app_server_ws_io.cpp: the stream's asynchronous reads and writes
// are half of what this listener costs to compile.
extern template class WsLineIO<tcp::socket&>;
}  // namespace ws_internal

using namespace ws_internal;

// options, tls and port are set before accept_thread starts and stay unchanged afterwards, so the
// threads read them without mu.
struct FakeAppServerWebSocket::Impl {
  std::shared_ptr<FakeAppServer> server;
  FakeWebSocketOptions options;
  std::string certificate_pem;
  asio::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};
  std::shared_ptr<ws_internal::TlsContext> tls;
  int port = 0;
  std::thread accept_thread;
  std::mutex mu;  // guards connections, closers, stopped
  std::list<std::thread> connections;
  std::list<std::function<void()>> closers;
  bool stopped = false;

  void Connection(tcp::socket socket) {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    beast::error_code ec;
    // The descriptor moves from accept_ioc to this connection's own io_context, so that its
    // asynchronous operations complete on the thread that ServeConnection runs for it.
    sock.assign(tcp::v4(), socket.release(ec), ec);
    if (ec) return;
    // A turn is several small messages in a row, as a real app-server sends them.
    sock.set_option(tcp::no_delay(true), ec);
    // Stop shuts the socket down, which ends any read or handshake on it; the entry goes
    // before the socket does.
    const int fd = sock.native_handle();
    std::list<std::function<void()>>::iterator closer;
    {
      std::lock_guard lock(mu);
      // Stop has already called the closers by now. A connection registered after that would never
      // be woken, and Stop would wait for its thread.
      if (stopped) return;
      closer = closers.insert(closers.end(), [fd] { ::shutdown(fd, SHUT_RDWR); });
    }
    // Removes the closer on every way out. A list iterator stays valid while other connections add
    // and remove their entries.
    struct Forget {
      Impl* impl;
      std::list<std::function<void()>>::iterator it;
      ~Forget() {
        std::lock_guard lock(impl->mu);
        impl->closers.erase(it);
      }
    } forget{this, closer};
    if (tls) {
      ws_internal::ServeTls(sock, ioc, *tls, *server, options.bearer_token);
    } else {
      websocket::stream<tcp::socket&> ws(sock);
      ws_internal::ServeConnection(ws, sock, ioc, *server, options.bearer_token);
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
  // Each step runs only if the one before it worked, so ec still holds the first error when it is
  // printed.
  if (!ec) impl_->acceptor.bind(at, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "FakeAppServerWebSocket: cannot listen: %s\n", ec.message().c_str());
    std::abort();
  }
  // Binding to port 0 lets the system choose, so the real number has to be read back from the
  // socket.
  impl_->port = impl_->acceptor.local_endpoint().port();
  if (impl_->options.tls) {
    impl_->tls = ws_internal::MakeTls(impl_->certificate_pem);
  }
  // The threads keep this bare pointer. It stays valid because the destructor runs Stop, which
  // joins them before impl_ is freed.
  Impl* impl = impl_.get();
  impl_->accept_thread = std::thread([impl] {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket(impl->accept_ioc);
      impl->acceptor.accept(socket, ec);
      if (ec) return;
      std::lock_guard lock(impl->mu);
      // Checked under the same lock that adds the thread, so nothing joins the list after Stop has
      // taken it.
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
std::string FakeAppServerWebSocket::certificate_pem() const { return impl_->certificate_pem; }

void FakeAppServerWebSocket::Stop() {
  std::list<std::thread> connections;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (auto& close : impl_->closers) close();
    // Taken out under the lock but joined without it: a finishing connection needs mu to remove
    // its closer, so joining with mu held would deadlock.
    connections.swap(impl_->connections);
  }
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // The shutdown above wakes a blocked accept. The acceptor is closed only after the join, as the
  // accept thread uses it until then.
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  for (auto& t : connections) t.join();
}

}  // namespace base::testkit
