// The TLS listener's line transport, compiled apart from the listener itself (see
// fake_app_server_wss.cpp) so that neither unit is heavy.
#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/testkit/fake_app_server_ws_internal.h"

namespace beast = boost::beast;

namespace base::testkit::ws_internal {

template class WsLineIO<beast::ssl_stream<tcp::socket&>>;

}  // namespace base::testkit::ws_internal
