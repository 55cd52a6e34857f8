// The handshake and dial of one stream type, instantiated by the plain and the TLS
// units. Internal.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <type_traits>

#include "veskcore/platform/codexappserver/websocket_internal.h"
#include "veskcore/platform/codexappserver/websocket_tls_link.h"

namespace veskcore::codexappserver::ws_internal {

using PlainWebSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using TlsWebSocket = boost::beast::websocket::stream<TlsLink>;

// Verifies the server for host (a name or an address literal) and shakes hands
// (websocket_tls_link.cpp).
boost::beast::error_code TlsHandshake(boost::asio::io_context& ioc,
                                      boost::beast::ssl_stream<boost::beast::tcp_stream>& tls,
                                      const std::string& host, SteadyClock::time_point deadline);

// Wraps a connection after its handshake (each in the unit of its stream type).
std::shared_ptr<StreamBase> MakeStream(std::unique_ptr<boost::asio::io_context> ioc,
                                       std::unique_ptr<boost::asio::ssl::context> tls,
                                       std::unique_ptr<PlainWebSocket> ws);
// The type of ws selects the overload, so Dial calls MakeStream the same way for both stream
// types.
std::shared_ptr<StreamBase> MakeStream(std::unique_ptr<boost::asio::io_context> ioc,
                                       std::unique_ptr<boost::asio::ssl::context> tls,
                                       std::unique_ptr<TlsWebSocket> ws);

// Builds the connection from the bottom up: TCP (and proxy tunnel), TLS if the type has it, then
// the WebSocket upgrade. The first error ends it.
template <class Next>
boost::beast::error_code Handshake(boost::asio::io_context& ioc, boost::beast::websocket::stream<Next>& ws,
                                   const DialPlan& plan, SteadyClock::time_point deadline) {
  auto& tcp_stream = boost::beast::get_lowest_layer(ws);
  auto& socket = tcp_stream.socket();
  if (auto ec = DialTcp(ioc, tcp_stream, plan, deadline)) return ec;
  // Has to be a compile-time choice, since a plain tcp_stream has no inner layers to name. The
  // certificate is checked for the target's host, even when a proxy was dialled.
  if constexpr (!std::is_same_v<Next, boost::beast::tcp_stream>) {
    if (auto ec = TlsHandshake(ioc, ws.next_layer().next_layer(), plan.target.host, deadline)) return ec;
  }
  ws.read_message_max(kMaxMessageBytes);
  if (!plan.token.empty()) {
    // Set before async_handshake, which applies the decorator to the upgrade request; the lambda
    // holds its own copy of the token.
    ws.set_option(boost::beast::websocket::stream_base::decorator(
        [token = plan.token](boost::beast::websocket::request_type& req) {
          req.set(boost::beast::http::field::authorization, "Bearer " + token);
        }));
  }
  return Await(ioc, deadline, socket, [&](auto done) {
    ws.async_handshake(plan.host_header, plan.target.target,
                       [done](boost::beast::error_code ec) { done(ec); });
  });
}

// Dials on this thread; the caller's context ends the dial by closing its socket.
template <class Next>
base::Result<std::shared_ptr<StreamBase>> Dial(const base::Context& ctx, const DialPlan& plan,
                                               SteadyClock::time_point deadline) {
  // The stream refers to both contexts, so it is declared last and, on an early return, destroyed
  // first.
  auto ioc = std::make_unique<boost::asio::io_context>(1);
  std::unique_ptr<boost::asio::ssl::context> tls;
  std::unique_ptr<boost::beast::websocket::stream<Next>> ws;
  if constexpr (std::is_same_v<Next, boost::beast::tcp_stream>) {
    ws = std::make_unique<boost::beast::websocket::stream<Next>>(*ioc);
  } else {
    tls = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(boost::asio::ssl::verify_peer);
    ws = std::make_unique<boost::beast::websocket::stream<Next>>(*ioc, *tls);
  }
  boost::beast::error_code ec;
  {
    auto* socket = &boost::beast::get_lowest_layer(*ws).socket();
    boost::asio::io_context* raw_ioc = ioc.get();
    // The callback may come from another thread, so it posts the close instead of touching the
    // socket. The inner block limits the registration to the dial: a later cancel must not close
    // the finished connection.
    auto registration = ctx.OnDone([raw_ioc, socket] {
      boost::asio::post(*raw_ioc, [socket] {
        boost::beast::error_code ignored;
        socket->close(ignored);
      });
    });
    // Checked after registering, so a context that ends in between is caught by one or the other.
    ec = ctx.Done() ? boost::asio::error::operation_aborted : Handshake(*ioc, *ws, plan, deadline);
  }
  // The context is asked again because it may have ended just as the handshake succeeded. Every
  // cause becomes the same error.
  if (ec || ctx.Done()) return base::Fail(kConnectFailed);
  // A stopped io_context returns from run_one at once without running handlers; the stream needs
  // it ready to run.
  ioc->restart();
  return MakeStream(std::move(ioc), std::move(tls), std::move(ws));
}

}  // namespace veskcore::codexappserver::ws_internal
