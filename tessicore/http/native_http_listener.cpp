#include "tessicore/http/native_http_listener.h"

#include "tessicore/json/flat_fields.h"
#include "tessicore/net/socket_error.h"

namespace tessicore::http {

using json::ExtractJsonRawField;
using json::ExtractJsonStringField;
using json::FieldVariant;

NativeHttpListener::NativeHttpListener(SkillCallService service) : service_(std::move(service)) {}

NativeHttpListener::~NativeHttpListener() { Stop(); }

base::Status NativeHttpListener::Start(const net::ListenerEndpoint& endpoint, net::EndpointFailure* failure) {
  if (running_.load()) return base::Ok();
  // The code stays the caller's to compare; the endpoint and the system's reason go beside it.
  const auto fail = [&](std::string_view code, std::string reason = net::LastSocketErrorReason()) {
    if (failure) *failure = net::EndpointFailure{endpoint.host, endpoint.port, std::move(reason)};
    return base::Fail(code);
  };
  net::Socket socket = net::CreateTcpSocket();
  if (!socket.valid()) return fail("socket_create_failed");
  const auto address = net::ParseIpv4Address(endpoint.host);
  if (!address) return fail("invalid_listen_host", "not a dotted IPv4 address");
  (void)net::SetReuseAddress(socket);
  if (!net::Bind(socket, *address, endpoint.port)) return fail("socket_bind_failed");
  if (!net::Listen(socket, endpoint.backlog)) return fail("socket_listen_failed");
  if (auto port = net::LocalPort(socket)) port_.store(*port);

  running_.store(true);
  accept_loop_.Start(std::move(socket),
                     [this](const net::Socket& connection) { ServeConnection(connection); });
  return base::Ok();
}

void NativeHttpListener::Stop() {
  if (!running_.load()) return;
  accept_loop_.Stop();
  running_.store(false);
}

void NativeHttpListener::ServeConnection(const net::Socket& connection) const {
  // The whole request has one deadline: a silent or trickling peer holds this thread,
  // and every later call, for that long at most. The reply keeps the per-send time-out,
  // so a large reply to a peer that reads is never cut short.
  (void)net::SetIoTimeouts(connection, net::kConnectionIoTimeout);
  const HttpRequest request =
      ParseHttpRequest(ReceiveHttpRequest(connection, net::DeadlineIn(net::kConnectionIoTimeout)));
  const HttpResponse response = Route(request);
  // The answer to HEAD is the head alone: its Content-Length tells what a GET would
  // carry, and a body after it would be read as the start of another answer.
  const bool head_only = request.method == "HEAD";
  if (net::SendAll(connection, WriteHttpResponseHead(response), /*more=*/!head_only) && !head_only) {
    (void)net::SendAll(connection, response.body);
  }
}

std::string ReceiveHttpRequest(const net::Socket& connection, net::Deadline deadline) {
  std::string text(kMaxRequestBytes, '\0');
  size_t have = 0;
  while (have < kMaxRequestBytes) {
    const long n = net::Receive(connection, text.data() + have, kMaxRequestBytes - have, deadline);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    if (IsHttpRequestComplete(std::string_view(text.data(), have))) break;
  }
  text.resize(have);
  return text;
}

HttpResponse NativeHttpListener::Route(const HttpRequest& request) const {
  if (auto refused = FramingRefusal(request.framing)) return std::move(*refused);
  if (request.method == "GET" && request.path == "/orvanta/v1/health") {
    return MakeJsonResponse(200, std::string(kHealthBody));
  }
  if (request.method == "GET" && request.path == "/orvanta/v1/capabilities") {
    return MakeJsonResponse(200, service_.CapabilityInventoryJson());
  }
  if (request.method == "POST" && request.path == "/orvanta/v1/skills/invoke") {
    return HandleSkillInvoke(request);
  }
  return MakeJsonResponse(404, std::string(kNotFoundBody));
}

HttpResponse NativeHttpListener::HandleSkillInvoke(const HttpRequest& request) const {
  const std::string& body = request.body;
  SkillInvocation invocation;
  invocation.tenant_id = ExtractJsonStringField(body, "tenant_id", FieldVariant::kHttp);
  invocation.task_id = ExtractJsonStringField(body, "task_id", FieldVariant::kHttp);
  invocation.dispatch_id = ExtractJsonStringField(body, "dispatch_id", FieldVariant::kHttp);
  invocation.invocation_id = ExtractJsonStringField(body, "invocation_id", FieldVariant::kHttp);
  invocation.skill_name = ExtractJsonStringField(body, "skill_name", FieldVariant::kHttp);
  if (invocation.skill_name.empty()) {
    invocation.skill_name = ExtractJsonStringField(body, "tool_name", FieldVariant::kHttp);
  }
  invocation.input = ExtractJsonRawField(body, "input", FieldVariant::kHttp);
  SkillResult result = service_.Invoke(invocation);
  const int32_t status = result.IsSuccess() ? 200 : 422;
  // A large output (a capture) is wrapped in place, not copied.
  return MakeJsonResponse(status, ToolResultJson(invocation, std::move(result)));
}

}  // namespace tessicore::http
