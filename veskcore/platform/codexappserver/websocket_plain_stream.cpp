/*
 * Builds the JSON-lines stream over a bare TCP connection and hands it out as a StreamBase.
 */
#include "veskcore/platform/codexappserver/websocket_stream.h"

namespace asio = boost::asio;

namespace ssl = boost::asio::ssl;

namespace veskcore::codexappserver::ws_internal {

// tls is null here: Dial creates an SSL context for the TLS type alone.
std::shared_ptr<StreamBase> MakeStream(std::unique_ptr<asio::io_context> ioc,
                                       std::unique_ptr<ssl::context> tls,
                                       std::unique_ptr<PlainWebSocket> ws) {
  return std::make_shared<WebSocketJSONLStream<PlainWebSocket::next_layer_type>>(
      std::move(ioc), std::move(tls), std::move(ws));
}

}  // namespace veskcore::codexappserver::ws_internal
