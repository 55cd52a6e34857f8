/*
 * Emits the reading half of the TLS WebSocket stream, Read and StartReading, for units that
 * declare these two instantiations extern.
 */
#include "veskcore/platform/codexappserver/websocket_stream.h"

namespace veskcore::codexappserver::ws_internal {

template base::Result<std::size_t> WebSocketJSONLStream<TlsWebSocket::next_layer_type>::Read(char*,
                                                                                             std::size_t);
template void WebSocketJSONLStream<TlsWebSocket::next_layer_type>::StartReading();

}  // namespace veskcore::codexappserver::ws_internal
