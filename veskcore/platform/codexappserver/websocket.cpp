/*
 * Turns an endpoint string into a connected Client. Connect checks the endpoint and token before
 * any network traffic, fills a DialPlan, picks a proxy from the environment and passes the plan to
 * the plain or the TLS dial. That dial comes back to DialTcp here for name resolution, the TCP
 * connect and, behind a proxy, the CONNECT exchange. Each of these network steps runs under the
 * same absolute deadline, so they share one time budget.
 */
#include "veskcore/platform/codexappserver/websocket.h"

#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <boost/asio/connect.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdlib>

#include "base/crypto.h"
#include "veskcore/platform/codexappserver/websocket_internal.h"

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace veskcore::codexappserver {

namespace ws_internal {
namespace http = boost::beast::http;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<URL> ParseURL(std::string_view text) {
  URL u;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (char c : text.substr(0, sep))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  u.scheme = Lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  // The fragment goes first, so a '/', '?' or '@' inside it can't be taken for a delimiter.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  const auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  // The target is never empty after this line, which the front() below relies on.
  u.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (u.target.front() == '?') u.target.insert(0, "/");
  // The last '@' separates, so "a@b@host" has the userinfo "a@b".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  // In brackets the colons belong to the address; only what follows ']' can be a port.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      u.port = std::string(after.substr(1));
    }
  } else {
    // Without a colon, substr(0, npos) takes the whole authority as the host. An IPv6 literal
    // therefore needs its brackets.
    const auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) u.port = std::string(authority.substr(colon + 1));
  }
  for (char c : u.port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  // The length is tested first because std::stoi throws on a number too large for int, and on an
  // empty string.
  if (u.port.size() > 5 || (!u.port.empty() && std::stoi(u.port) > 65535)) return std::nullopt;
  return u;
}

std::optional<std::string> Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset, and the lower-case name gets its turn.
    if (v && *v) return std::string(v);
  }
  return std::nullopt;
}

// Whether NO_PROXY exempts host:port: "*", an exact host, or a domain suffix
// (".example.com" and "example.com" both cover "a.example.com"), optionally with a port.
bool NoProxyMatches(const std::string& list, const std::string& host, const std::string& port) {
  const std::string h = Lower(host);
  std::size_t start = 0;
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    std::string entry = Lower(base::TrimSpace(std::string_view(list).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // The made-up scheme lets ParseURL split an entry such as ".example.com:8443" into host and
    // port. An entry with a port exempts that port alone.
    if (auto u = ParseURL("x://" + entry); u && !u->host.empty()) {
      if (!u->port.empty() && u->port != port) continue;
      entry = u->host;
    }
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    // The added dot keeps "badexample.com" from matching the entry "example.com".
    if (h == entry || (h.size() > entry.size() && h.ends_with("." + entry))) return true;
  }
  return false;
}

std::optional<URL> ProxyFor(const URL& target) {
  if (loopbackHost(target.host)) return std::nullopt;
  const auto proxy =
      target.scheme == "wss" ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
  if (!proxy) return std::nullopt;
  // Entries with a port are compared with target.port, so Connect must have filled in the default
  // port by now.
  if (auto no = Env("NO_PROXY", "no_proxy"); no && NoProxyMatches(*no, target.host, target.port))
    return std::nullopt;
  auto u = ParseURL(proxy->find("://") == std::string::npos ? "http://" + *proxy : *proxy);
  if (!u || u->host.empty()) return std::nullopt;
  if (u->port.empty()) u->port = u->scheme == "https" ? "443" : "80";
  return u;
}

// A colon in the host means an IPv6 literal, which gets its brackets back: "::1" and "80" give
// "[::1]:80".
std::string HostPort(const std::string& host, const std::string& port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace

// Connects the TCP stream to the target, through the proxy's CONNECT tunnel when there
// is one.
beast::error_code DialTcp(asio::io_context& ioc, beast::tcp_stream& tcp_stream, const DialPlan& plan,
                          SteadyClock::time_point deadline) {
  tcp::resolver resolver(ioc);
  // With a proxy, only the proxy's name is resolved here; the target's name travels in the CONNECT
  // request.
  const URL& peer = plan.proxy ? *plan.proxy : plan.target;
  tcp::resolver::results_type endpoints;
  auto& socket = tcp_stream.socket();
  if (auto ec = Await(ioc, deadline, socket, [&](auto done) {
        resolver.async_resolve(peer.host, peer.port, [&endpoints, done](beast::error_code ec, auto results) {
          endpoints = results;
          done(ec);
        });
      }))
    return ec;
  if (auto ec = Await(ioc, deadline, socket, [&](auto done) {
        tcp_stream.async_connect(endpoints, [done](beast::error_code ec, const auto&) { done(ec); });
      }))
    return ec;
  // Every line is a small message of its own: without this, a message written while the
  // previous one is unacknowledged waits for the peer's delayed acknowledgement.
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (!plan.proxy) return {};
  http::request<http::empty_body> req{http::verb::connect, HostPort(plan.target.host, plan.target.port), 11};
  req.set(http::field::host, HostPort(plan.target.host, plan.target.port));
  if (plan.proxy->has_userinfo) {
    req.set(http::field::proxy_authorization, "Basic " + base::Base64Encode(plan.proxy->userinfo));
  }
  if (auto ec = Await(ioc, deadline, socket, [&](auto done) {
        http::async_write(tcp_stream, req, [done](beast::error_code ec, std::size_t) { done(ec); });
      }))
    return ec;
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // The reply to CONNECT ends with its header; the parser must not expect a body.
  parser.skip(true);
  if (auto ec = Await(ioc, deadline, socket, [&](auto done) {
        http::async_read_header(tcp_stream, buffer, parser,
                                [done](beast::error_code ec, std::size_t) { done(ec); });
      }))
    return ec;
  // Bytes read beyond the header would be lost with this local buffer and corrupt the next layer's
  // stream, so they fail the dial like a status other than 200.
  if (parser.get().result() != http::status::ok || buffer.size() != 0) return asio::error::connection_refused;
  return {};
}

}  // namespace ws_internal

using namespace ws_internal;

bool loopbackHost(std::string_view host) {
  std::string h = base::TrimSpace(host);
  if (Lower(h) == "localhost") return true;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  beast::error_code ec;
  const auto address = asio::ip::make_address(h, ec);
  return !ec && address.is_loopback();
}

base::Result<std::unique_ptr<Client>> Connect(const base::Context& ctx, const ConnectionConfig& config,
                                              ToolHandler handler) {
  const auto url = ParseURL(base::TrimSpace(config.Endpoint));
  if (!url || url->has_userinfo || url->has_fragment || url->host.empty())
    return base::Fail(kEndpointInvalid);
  if (url->scheme != "ws" && url->scheme != "wss") return base::Fail(kEndpointInvalid);
  const bool loopback = loopbackHost(url->host);
  if (url->scheme == "ws" && !loopback) return base::Fail(kInsecureRemoteEndpoint);
  DialPlan plan{.target = *url, .token = base::TrimSpace(config.BearerToken)};
  // The token was trimmed above, so one made of blanks counts as missing.
  if (!loopback && plan.token.empty()) return base::Fail(kRemoteTokenRequired);
  // The default goes into the plan only; url keeps the endpoint as written, for the Host header.
  if (plan.target.port.empty()) plan.target.port = url->scheme == "wss" ? "443" : "80";
  // The Host header keeps the endpoint's own form (no default port added).
  plan.host_header = url->port.empty() ? url->host : HostPort(url->host, url->port);
  if (url->host.find(':') != std::string::npos && url->port.empty()) plan.host_header = "[" + url->host + "]";
  plan.proxy = ProxyFor(plan.target);

  auto deadline = SteadyClock::now() + std::chrono::seconds(kHandshakeTimeoutSeconds);
  // The caller's deadline can shorten the handshake limit, never extend it.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto stream = url->scheme == "ws" ? DialPlain(ctx, plan, deadline) : DialTls(ctx, plan, deadline);
  if (!stream) return base::Fail(stream.error());
  auto s = *stream;
  // One object serves as reader, writer and closer, and the client shares its ownership.
  return Client::New(s, s, s, std::move(handler));
}

}  // namespace veskcore::codexappserver
