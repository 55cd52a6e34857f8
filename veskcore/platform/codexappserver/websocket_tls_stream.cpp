#include "veskcore/platform/codexappserver/websocket_stream.h"

namespace asio = boost::asio;

namespace ssl = boost::asio::ssl;

namespace veskcore::codexappserver::ws_internal {

// The reading side is instantiated in a unit of its own, which keeps this one small.
extern template base::Result<std::size_t> WebSocketJSONLStream<TlsWebSocket::next_layer_type>::Read(
    char*, std::size_t);
extern template void WebSocketJSONLStream<TlsWebSocket::next_layer_type>::StartReading();

std::shared_ptr<StreamBase> MakeStream(std::unique_ptr<asio::io_context> ioc,
                                       std::unique_ptr<ssl::context> tls, std::unique_ptr<TlsWebSocket> ws) {
  return std::make_shared<WebSocketJSONLStream<TlsWebSocket::next_layer_type>>(std::move(ioc), std::move(tls),
                                                                               std::move(ws));
}

}  // namespace veskcore::codexappserver::ws_internal
