// The WebSocket front end's connection code, shared by the plain and the TLS listener
// units (each instantiates one stream type, which keeps both units small). Internal.
#pragma once

#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/testkit/fake_app_server.h"

namespace base::testkit::ws_internal {

using tcp = boost::asio::ip::tcp;

// One connection as the engine sees it. Reads and writes run as async operations on the
// connection's own io_context thread (one of each at a time), so a read that waits never
// holds up a write.
template <class Stream>
class WsLineIO : public FakeLineIO {
 public:
  WsLineIO(boost::beast::websocket::stream<Stream>& ws, boost::asio::io_context& ioc) : ws_(ws), ioc_(ioc) {}

  std::optional<std::string> ReadLine() override;
  bool WriteRaw(std::string_view bytes) override;
  void CloseOutput() override;
  void Exit(int, std::string_view) override { CloseOutput(); }

 private:
  bool Send(const std::string& message);

  boost::beast::websocket::stream<Stream>& ws_;
  boost::asio::io_context& ioc_;
  boost::beast::flat_buffer in_;
  std::string pending_;  // written bytes not yet ending in a line feed
  bool closed_ = false;  // the engine serialises writes, so this needs no lock
};

// Defined out of the class, so not inline: the listeners declare their instantiation
// `extern template` and leave its compilation to their *_io.cpp units.
template <class Stream>
std::optional<std::string> WsLineIO<Stream>::ReadLine() {
  std::promise<std::optional<std::string>> done;
  auto result = done.get_future();
  boost::asio::post(ioc_, [&] {
    ws_.async_read(in_, [&](boost::beast::error_code ec, std::size_t) {
      if (ec) {
        done.set_value(std::nullopt);
        return;
      }
      std::string text = boost::beast::buffers_to_string(in_.data());
      in_.consume(in_.size());
      if (!text.empty() && text.back() == '\n') text.pop_back();
      done.set_value(std::move(text));
    });
  });
  return result.get();
}

template <class Stream>
bool WsLineIO<Stream>::WriteRaw(std::string_view bytes) {
  pending_.append(bytes);
  for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n')) {
    std::string message = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    if (!Send(message)) return false;
  }
  return true;
}

template <class Stream>
void WsLineIO<Stream>::CloseOutput() {
  if (closed_) return;
  closed_ = true;
  std::promise<void> done;
  auto f = done.get_future();
  boost::asio::post(ioc_, [&] {
    ws_.async_close(boost::beast::websocket::close_code::normal,
                    [&](boost::beast::error_code) { done.set_value(); });
  });
  f.get();
}

template <class Stream>
bool WsLineIO<Stream>::Send(const std::string& message) {
  if (closed_) return false;
  std::promise<bool> done;
  auto f = done.get_future();
  boost::asio::post(ioc_, [&] {
    ws_.text(true);
    ws_.async_write(boost::asio::buffer(message),
                    [&](boost::beast::error_code ec, std::size_t) { done.set_value(!ec); });
  });
  return f.get();
}

inline bool Authorized(const boost::beast::http::request<boost::beast::http::string_body>& req,
                       const std::string& token) {
  if (token.empty()) return true;
  auto it = req.find(boost::beast::http::field::authorization);
  return it != req.end() && std::string(it->value()) == "Bearer " + token;
}

template <class Stream>
void ServeConnection(boost::beast::websocket::stream<Stream>& ws, tcp::socket& raw,
                     boost::asio::io_context& ioc, FakeAppServer& server, const std::string& token) {
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> req;
  boost::beast::error_code ec;
  boost::beast::http::read(ws.next_layer(), buffer, req, ec);
  if (ec) return;
  if (!boost::beast::websocket::is_upgrade(req) || !Authorized(req, token)) {
    boost::beast::http::response<boost::beast::http::string_body> res{
        boost::beast::http::status::unauthorized, req.version()};
    res.set(boost::beast::http::field::content_type, "text/plain");
    res.body() = "unauthorized\n";
    res.prepare_payload();
    boost::beast::http::write(ws.next_layer(), res, ec);
    return;
  }
  ws.read_message_max(64 * 1024 * 1024);
  ws.accept(req, ec);
  if (ec) return;
  auto guard = boost::asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  {
    WsLineIO<Stream> io(ws, ioc);
    server.Serve(io);
    io.CloseOutput();
  }
  guard.reset();
  boost::asio::post(ioc, [&] {
    boost::beast::error_code ignored;
    raw.shutdown(tcp::socket::shutdown_both, ignored);
    raw.close(ignored);
  });
  runner.join();
}

// The TLS side, in two units of its own (fake_app_server_wss.cpp serves a connection,
// fake_app_server_wss_io.cpp compiles its WsLineIO): a server context over a fresh
// self-signed certificate for 127.0.0.1, and one connection served over it.
struct TlsContext;
std::shared_ptr<TlsContext> MakeTls(std::string& certificate_pem);
void ServeTls(tcp::socket& sock, boost::asio::io_context& ioc, TlsContext& tls, FakeAppServer& server,
              const std::string& token);

}  // namespace base::testkit::ws_internal
