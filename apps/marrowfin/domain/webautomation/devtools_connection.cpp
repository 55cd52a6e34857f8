#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include "apps/marrowfin/domain/webautomation/devtools_connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <optional>

namespace apps::marrowfin::domain::webautomation {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct DevToolsConnection::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  // A read outlives the wait that started it: its result lands here for a later Read.
  bool reading = false, read_done = false;
  beast::error_code read_ec;
  // Set once the stream is unusable; every later operation answers it.
  std::optional<base::Error> failure;
};

namespace {

struct WsAddress {
  std::string host, port, target;
};

base::Result<WsAddress> ParseWsAddress(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return base::Fail(kErrWebSocketAddressInvalid);
  url.remove_prefix(kScheme.size());
  const auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  WsAddress a;
  a.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    a.host = std::string(authority);
    a.port = "80";
  } else {
    a.host = std::string(authority.substr(0, colon));
    a.port = std::string(authority.substr(colon + 1));
  }
  if (a.host.empty() || a.port.empty()) return base::Fail(kErrWebSocketAddressInvalid);
  return a;
}

// Runs the io_context until `done` is set, the deadline passes or ctx ends. What has
// already arrived is handled even when the wait is over; pending operations are left
// as they are.
base::Status RunUntil(DevToolsConnection::Impl& impl, const base::Context& ctx,
                      DevToolsConnection::SteadyTime deadline, const bool& done) {
  using namespace std::chrono_literals;
  impl.ioc.restart();
  impl.ioc.poll();
  while (!done) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return base::Fail(kErrIoTimeout);
    impl.ioc.restart();
    impl.ioc.run_one_until(std::min(deadline, now + 50ms));
  }
  return base::Ok();
}

// Closes the socket and lets every pending handler finish; the stream is then unusable.
void Abandon(DevToolsConnection::Impl& impl, base::Error why) {
  if (!impl.failure) impl.failure = std::move(why);
  beast::error_code ignored;
  impl.ws.next_layer().cancel(ignored);
  impl.ws.next_layer().close(ignored);
  impl.ioc.restart();
  impl.ioc.run();
}

DevToolsConnection::SteadyTime ContextDeadline(const base::Context& ctx, std::chrono::seconds fallback) {
  return ctx.Deadline().value_or(std::chrono::steady_clock::now() + fallback);
}

base::Error FromBeast(const beast::error_code& ec) { return base::Error(ec.message()); }

// The errors of a stream whose other end has gone away.
bool PeerGone(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
         ec == asio::error::not_connected || ec == asio::error::shut_down;
}

base::Error StreamError(const beast::error_code& ec) {
  return PeerGone(ec) ? base::Error(std::string(kErrBrowserExited)) : FromBeast(ec);
}

}  // namespace

DevToolsConnection::DevToolsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DevToolsConnection::~DevToolsConnection() { Close(); }

base::Result<std::unique_ptr<DevToolsConnection>> DevToolsConnection::Open(const base::Context& ctx,
                                                                           std::string_view ws_url) {
  auto addr = ParseWsAddress(ws_url);
  if (!addr) return base::Fail(addr.error());
  auto impl = std::make_unique<Impl>();
  const auto deadline = ContextDeadline(ctx, std::chrono::seconds(15));
  try {
    tcp::resolver resolver(impl->ioc);
    beast::error_code ec;
    auto endpoints = resolver.resolve(addr->host, addr->port, ec);
    if (ec) return base::Fail(FromBeast(ec));
    bool done = false;
    asio::async_connect(impl->ws.next_layer(), endpoints,
                        [&](const beast::error_code& e, const tcp::endpoint&) {
                          ec = e;
                          done = true;
                        });
    if (auto st = RunUntil(*impl, ctx, deadline, done); !st) {
      Abandon(*impl, st.error());
      return base::Fail(st.error());
    }
    if (ec) return base::Fail(FromBeast(ec));
    impl->ws.next_layer().set_option(tcp::no_delay(true), ec);
    impl->ws.read_message_max(kDevToolsMessageLimit);
    impl->ws.auto_fragment(false);
    impl->ws.text(true);
    done = false;
    impl->ws.async_handshake(addr->host + ":" + addr->port, addr->target, [&](const beast::error_code& e) {
      ec = e;
      done = true;
    });
    if (auto st = RunUntil(*impl, ctx, deadline, done); !st) {
      Abandon(*impl, st.error());
      return base::Fail(st.error());
    }
    if (ec) return base::Fail(FromBeast(ec));
  } catch (const std::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
  return std::unique_ptr<DevToolsConnection>(new DevToolsConnection(std::move(impl)));
}

base::Status DevToolsConnection::Send(const base::Context& ctx, std::string_view text) {
  if (impl_->failure) return base::Fail(*impl_->failure);
  // Nothing is written once the wait is over, so the stream stays whole.
  if (auto st = ctx.Err(); !st) return st;
  beast::error_code ec;
  bool done = false;
  impl_->ws.text(true);
  impl_->ws.async_write(asio::buffer(text.data(), text.size()), [&](const beast::error_code& e, std::size_t) {
    ec = e;
    done = true;
  });
  if (auto st = RunUntil(*impl_, ctx, ContextDeadline(ctx, std::chrono::seconds(15)), done); !st) {
    // A frame written in part cannot be finished by a later write.
    Abandon(*impl_, st.error());
    return st;
  }
  if (ec) {
    Abandon(*impl_, StreamError(ec));
    return base::Fail(*impl_->failure);
  }
  return base::Ok();
}

base::Result<std::string> DevToolsConnection::Read(const base::Context& ctx, SteadyTime deadline) {
  Impl& impl = *impl_;
  if (impl.failure) return base::Fail(*impl.failure);
  if (!impl.reading) {
    impl.reading = true;
    impl.read_done = false;
    impl.buffer.clear();
    impl.ws.async_read(impl.buffer, [&impl](const beast::error_code& e, std::size_t) {
      impl.read_ec = e;
      impl.read_done = true;
    });
  }
  if (auto st = RunUntil(impl, ctx, deadline, impl.read_done); !st) return base::Fail(st.error());
  impl.reading = false;
  if (impl.read_ec) {
    Abandon(impl, StreamError(impl.read_ec));
    return base::Fail(*impl.failure);
  }
  return beast::buffers_to_string(impl.buffer.data());
}

const base::Error* DevToolsConnection::Failure() const { return impl_->failure ? &*impl_->failure : nullptr; }

void DevToolsConnection::Close() {
  if (!impl_ || impl_->failure) return;
  beast::error_code ec;
  bool done = false;
  if (impl_->ws.is_open()) {
    impl_->ws.async_close(websocket::close_code::normal, [&](const beast::error_code& e) {
      ec = e;
      done = true;
    });
    (void)RunUntil(*impl_, base::Context(), std::chrono::steady_clock::now() + std::chrono::seconds(1), done);
  }
  Abandon(*impl_, base::Error("use of closed network connection"));
}

}  // namespace apps::marrowfin::domain::webautomation
