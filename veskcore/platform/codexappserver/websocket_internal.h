// The WebSocket transport's connection code, shared by the plain and the TLS units
// (each instantiates one stream type, which keeps every unit small). Internal.
#pragma once

#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"
#include "veskcore/platform/codexappserver/websocket.h"

namespace veskcore::codexappserver::ws_internal {

using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

struct URL {
  std::string scheme;  // lower case
  std::string userinfo;
  std::string host;  // without brackets
  std::string port;  // may be empty
  std::string target;
  bool has_userinfo = false;
  bool has_fragment = false;
};

struct DialPlan {
  URL target;
  std::optional<URL> proxy;
  std::string token;
  std::string host_header;
};

// The connection as the client's stream.
class StreamBase : public StreamReader, public StreamWriter, public StreamCloser {};

// Runs the io_context until the operation started by start() completes or the deadline
// passes; on the deadline the socket is closed, which completes the operation.
template <class Start>
boost::beast::error_code Await(boost::asio::io_context& ioc, SteadyClock::time_point deadline,
                               tcp::socket& socket, Start start) {
  std::optional<boost::beast::error_code> result;
  start([&](boost::beast::error_code ec) { result = ec; });
  ioc.restart();
  while (!result) {
    if (ioc.run_one_until(deadline) == 0 && !result) {
      boost::beast::error_code ignored;
      socket.close(ignored);
      ioc.restart();
      while (!result && ioc.run_one() != 0) {
      }
      return boost::asio::error::timed_out;
    }
  }
  return *result;
}

// Resolves and connects the TCP stream to the target, through the proxy's CONNECT tunnel
// when there is one.
boost::beast::error_code DialTcp(boost::asio::io_context& ioc, boost::beast::tcp_stream& tcp_stream,
                                 const DialPlan& plan, SteadyClock::time_point deadline);

base::Result<std::shared_ptr<StreamBase>> DialPlain(const base::Context& ctx, const DialPlan& plan,
                                                    SteadyClock::time_point deadline);
base::Result<std::shared_ptr<StreamBase>> DialTls(const base::Context& ctx, const DialPlan& plan,
                                                  SteadyClock::time_point deadline);

}  // namespace veskcore::codexappserver::ws_internal
