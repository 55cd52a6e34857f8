// The TLS stream under the WebSocket layer, behind a face whose operations are not
// templates on that layer's handlers: the WebSocket units instantiate their composed
// operations (upgrade, read, write) over this small class, and the TLS stream's own
// (records, beast's write coalescing, the shutdown, the TLS handshake) are compiled once,
// in websocket_tls_link.cpp. That halved the TLS dial unit. Internal.
#pragma once

#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstddef>
#include <functional>
#include <vector>

namespace veskcore::codexappserver::ws_internal {

class TlsLink {
 public:
  using next_layer_type = boost::beast::ssl_stream<boost::beast::tcp_stream>;
  using executor_type = next_layer_type::executor_type;
  using IoDone = std::move_only_function<void(boost::beast::error_code, std::size_t)>;
  using Done = std::move_only_function<void(boost::beast::error_code)>;

  TlsLink(boost::asio::io_context& ioc, boost::asio::ssl::context& tls) : tls_(ioc, tls) {}

  next_layer_type& next_layer() noexcept { return tls_; }
  const next_layer_type& next_layer() const noexcept { return tls_; }
  executor_type get_executor() noexcept { return tls_.get_executor(); }

  // Reads into the first non-empty buffer, as a read_some may.
  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      first = *it;
      if (first.size() != 0) break;
    }
    ReadSome(first, IoDone(std::forward<Handler>(handler)));
  }
  // Hands the whole sequence down, so that a frame's header and payload share a record.
  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    std::vector<boost::asio::const_buffer> list(boost::asio::buffer_sequence_begin(buffers),
                                                boost::asio::buffer_sequence_end(buffers));
    WriteSome(std::move(list), IoDone(std::forward<Handler>(handler)));
  }

  // The TLS stream's operations; each completes through the connection's context, never
  // inside the call.
  void ReadSome(boost::asio::mutable_buffer buffer, IoDone done);
  void WriteSome(std::vector<boost::asio::const_buffer> buffers, IoDone done);
  void AsyncTeardown(boost::beast::role_type role, Done done);
  void Teardown(boost::beast::role_type role, boost::beast::error_code& ec);

 private:
  next_layer_type tls_;
};

// How the WebSocket layer closes the connection, found by argument-dependent lookup.
inline void teardown(boost::beast::role_type role, TlsLink& link, boost::beast::error_code& ec) {
  link.Teardown(role, ec);
}
template <class Handler>
void async_teardown(boost::beast::role_type role, TlsLink& link, Handler&& handler) {
  link.AsyncTeardown(role, TlsLink::Done(std::forward<Handler>(handler)));
}

}  // namespace veskcore::codexappserver::ws_internal
