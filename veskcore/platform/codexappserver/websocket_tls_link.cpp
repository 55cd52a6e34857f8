/*
 * Sets up the client side of a TLS session and carries the WebSocket layer's bytes, and its
 * closing, over that stream. The handshake fixes the expected peer name first, then runs under the
 * caller's deadline. Each asynchronous TlsLink call moves its move-only completion into a mutable
 * lambda, since a const capture could not be invoked.
 */
#include "veskcore/platform/codexappserver/websocket_tls_link.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "veskcore/platform/codexappserver/websocket_internal.h"

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace veskcore::codexappserver::ws_internal {

namespace ssl = boost::asio::ssl;

void TlsLink::ReadSome(asio::mutable_buffer buffer, IoDone done) {
  tls_.async_read_some(
      buffer, [done = std::move(done)](beast::error_code ec, std::size_t n) mutable { done(ec, n); });
}

void TlsLink::WriteSome(std::vector<asio::const_buffer> buffers, IoDone done) {
  // The vector holds only pointers and sizes, so the bytes behind it must stay valid until done
  // runs.
  tls_.async_write_some(
      buffers, [done = std::move(done)](beast::error_code ec, std::size_t n) mutable { done(ec, n); });
}

void TlsLink::AsyncTeardown(beast::role_type role, Done done) {
  using beast::websocket::async_teardown;
  async_teardown(role, tls_, [done = std::move(done)](beast::error_code ec) mutable { done(ec); });
}

void TlsLink::Teardown(beast::role_type role, beast::error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, tls_, ec);
}

beast::error_code TlsHandshake(asio::io_context& ioc, beast::ssl_stream<beast::tcp_stream>& tls,
                               const std::string& host, SteadyClock::time_point deadline) {
  SSL* handle = tls.native_handle();
  beast::error_code not_ip;
  (void)asio::ip::make_address(host, not_ip);
  // Parsing serves only as a test: "localhost" does not parse, sets not_ip and goes to the name
  // branch.
  if (!not_ip) {
    // An address literal is matched against the certificate's IP entries; no SNI.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), host.c_str()) != 1)
      return asio::error::invalid_argument;
  } else if (SSL_set_tlsext_host_name(handle, host.c_str()) != 1 ||
             SSL_set1_host(handle, host.c_str()) != 1) {
    return asio::error::invalid_argument;
  }
  // done is copied into a non-mutable lambda, so what Await passes must be copyable and callable
  // as const.
  return Await(ioc, deadline, beast::get_lowest_layer(tls).socket(), [&](auto done) {
    tls.async_handshake(ssl::stream_base::client, [done](beast::error_code ec) { done(ec); });
  });
}

}  // namespace veskcore::codexappserver::ws_internal
