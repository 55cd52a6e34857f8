#include "bench/codexappserver/websocket_floor.h"

#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace codexbench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct BareWebSocket::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer in;
};

BareWebSocket::BareWebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BareWebSocket::~BareWebSocket() = default;

std::unique_ptr<BareWebSocket> BareWebSocket::Dial(int port) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  impl->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return nullptr;
  impl->ws.next_layer().set_option(tcp::no_delay(true), ec);
  impl->ws.read_message_max(16 * 1024 * 1024);
  impl->ws.handshake("127.0.0.1:" + std::to_string(port), "/", ec);
  if (ec) return nullptr;
  impl->ws.text(true);
  return std::unique_ptr<BareWebSocket>(new BareWebSocket(std::move(impl)));
}

bool BareWebSocket::Send(std::string_view message) {
  beast::error_code ec;
  impl_->ws.write(asio::buffer(message.data(), message.size()), ec);
  return !ec;
}

bool BareWebSocket::Receive(std::string& message) {
  for (;;) {
    beast::error_code ec;
    impl_->in.clear();
    impl_->ws.read(impl_->in, ec);
    if (ec) return false;
    if (!impl_->ws.got_text()) continue;
    message = beast::buffers_to_string(impl_->in.data());
    return true;
  }
}

}  // namespace codexbench
