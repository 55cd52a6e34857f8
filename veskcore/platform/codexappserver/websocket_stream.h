// The open connection as the client's JSON-lines stream, for either stream type.
// Internal.
#pragma once

#include "veskcore/platform/codexappserver/websocket_dial.h"

namespace veskcore::codexappserver::ws_internal {

// Reads and writes run as async operations on the connection's own io_context thread
// (one of each at a time), so a read that waits never holds up a write; Close shuts the
// socket on that thread, which fails both.
template <class Next>
class WebSocketJSONLStream : public StreamBase {
 public:
  WebSocketJSONLStream(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<ssl::context> tls,
                       std::unique_ptr<websocket::stream<Next>> ws)
      : ioc_(std::move(ioc)), tls_(std::move(tls)), connection_(std::move(ws)), guard_(ioc_->get_executor()) {
    runner_ = std::thread([this] { ioc_->run(); });
  }
  ~WebSocketJSONLStream() override {
    (void)Close();
    guard_.reset();
    runner_.join();
    connection_.reset();
  }

  base::Result<std::size_t> Read(char* out, std::size_t size) override;

  base::Status Write(std::string_view bytes) override {
    std::lock_guard lock(writeMu_);
    const std::string message = base::TrimSpace(bytes);
    if (message.empty()) return base::Fail(kShortWrite);
    std::promise<beast::error_code> done;
    auto result = done.get_future();
    asio::post(*ioc_, [&] {
      connection_->text(true);
      connection_->async_write(asio::buffer(message),
                               [&](beast::error_code ec, std::size_t) { done.set_value(ec); });
    });
    if (const beast::error_code ec = result.get()) return base::Fail(ec.message());
    return base::Ok();
  }

  // Closes the network connection at once, without a closing handshake.
  base::Status Close() override {
    std::call_once(closeOnce_, [&] {
      std::promise<beast::error_code> done;
      auto result = done.get_future();
      asio::post(*ioc_, [&] {
        beast::error_code ec;
        auto& socket = beast::get_lowest_layer(*connection_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ec);
        ec = {};
        socket.close(ec);
        done.set_value(ec);
      });
      if (const beast::error_code ec = result.get()) closeErr_ = base::Fail(ec.message());
    });
    return closeErr_;
  }

 private:
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<websocket::stream<Next>> connection_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread runner_;
  std::mutex readMu_, writeMu_;
  beast::flat_buffer in_;
  std::string buffer_;
  std::once_flag closeOnce_;
  base::Status closeErr_;
};

template <class Next>
base::Result<std::size_t> WebSocketJSONLStream<Next>::Read(char* out, std::size_t size) {
  std::lock_guard lock(readMu_);
  while (buffer_.empty()) {
    std::promise<beast::error_code> done;
    auto result = done.get_future();
    bool text = false;
    asio::post(*ioc_, [&] {
      connection_->async_read(in_, [&](beast::error_code ec, std::size_t) {
        text = connection_->got_text();
        done.set_value(ec);
      });
    });
    if (const beast::error_code ec = result.get())
      return base::Fail(ec == asio::error::eof ? std::string(kEndOfStream) : ec.message());
    if (text) buffer_ = base::TrimSpace(beast::buffers_to_string(in_.data())) + "\n";
    in_.consume(in_.size());
  }
  const std::size_t n = std::min(size, buffer_.size());
  std::copy_n(buffer_.data(), n, out);
  buffer_.erase(0, n);
  return n;
}

}  // namespace veskcore::codexappserver::ws_internal
