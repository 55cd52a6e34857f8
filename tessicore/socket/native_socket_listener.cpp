#include "tessicore/socket/native_socket_listener.h"

#include <algorithm>

#include "tessicore/net/socket_error.h"
#include "tessicore/socket/socket_frame.h"
#include "veskcore/internal/socketipc/frame/frame.h"

namespace tessicore::socket {

namespace ipc = veskcore::socketipc;

NativeSocketListener::NativeSocketListener(SkillCallService service) : service_(std::move(service)) {}

NativeSocketListener::~NativeSocketListener() { Stop(); }

base::Status NativeSocketListener::Start(const net::ListenerEndpoint& endpoint,
                                         net::EndpointFailure* failure) {
  if (running_.load()) return base::Ok();
  // The text stays the caller's to compare; the endpoint and the system's reason go beside it.
  const auto fail = [&](std::string text, std::string reason = net::LastSocketErrorReason()) {
    if (failure) *failure = net::EndpointFailure{endpoint.host, endpoint.port, std::move(reason)};
    return base::Fail(text);
  };
  net::Socket socket = net::CreateTcpSocket();
  if (!socket.valid()) return fail(net::SocketErrorText("socket"));
  const auto address = net::ParseIpv4Address(endpoint.host);
  if (!address) return fail("invalid listener host", "not a dotted IPv4 address");
  if (!net::Bind(socket, *address, endpoint.port) || !net::Listen(socket, endpoint.backlog)) {
    return fail(net::SocketErrorText("bind/listen"));
  }
  const auto port = net::LocalPort(socket);
  if (!port) return fail(net::SocketErrorText("getsockname"));
  port_.store(*port);

  running_.store(true);
  accept_loop_.Start(std::move(socket),
                     [this](const net::Socket& connection) { HandleConnection(connection); });
  return base::Ok();
}

void NativeSocketListener::Stop() {
  accept_loop_.Stop();
  port_.store(0);
  running_.store(false);
}

bool ReadFrame(const net::Socket& connection, std::string* frame, net::Deadline deadline) {
  char header[ipc::kFrameHeaderSize];
  if (!net::ReceiveExactly(connection, header, sizeof header, deadline)) return false;
  const auto byte = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(header[i])); };
  const uint32_t length = (byte(4) << 24) | (byte(5) << 16) | (byte(6) << 8) | byte(7);
  // Checked before anything is allocated: a huge announcement costs only the header.
  if (length == 0 || length > ipc::kMaxFrameBody) return false;
  // The buffer grows with the bytes that arrive, so an announcement alone pins no memory:
  // it doubles while it fills, but never past the frame's size, which it ends at exactly.
  const size_t total = sizeof header + size_t{length};
  frame->assign(header, sizeof header);
  frame->reserve(std::min(total, sizeof header + size_t{64} * 1024));
  while (frame->size() < total) {
    if (frame->size() == frame->capacity()) frame->reserve(std::min(total, frame->capacity() * 2));
    const size_t at = frame->size();
    const size_t room = std::min(frame->capacity(), total) - at;
    long n = 0;
    frame->resize_and_overwrite(at + room, [&](char* bytes, size_t) {
      n = net::Receive(connection, bytes + at, room, deadline);
      return at + static_cast<size_t>(std::max(n, 0L));
    });
    if (n <= 0) return false;
  }
  return true;
}

void NativeSocketListener::HandleConnection(const net::Socket& connection) const {
  // The whole frame has one deadline: a peer that sends half a frame, or trickles it,
  // holds this thread and a pending stop for that long at most. The reply keeps the
  // per-send time-out, so a large reply to a peer that reads is never cut short.
  (void)net::SetIoTimeouts(connection, net::kConnectionIoTimeout);
  std::string frame;
  if (!ReadFrame(connection, &frame, net::DeadlineIn(net::kConnectionIoTimeout))) return;
  // One buffer goes the whole way: frame, payload, the skill's input; the reply is sent
  // as its head and then its body, neither copied next to the other.
  auto decoded = DecodeSocketFrameInPlace(std::move(frame));
  const SocketCommandResult reply =
      decoded
          ? DispatchSocketCommandInPlace(service_, decoded->code, std::move(decoded->payload))
          : SocketCommandResultJson(kReplyFrameCode, "decode_frame", "failed", decoded.error().text(), "{}");
  if (net::SendAll(connection, EncodeSocketFrameHead(reply.code, reply.json.size()), /*more=*/true)) {
    (void)net::SendAll(connection, reply.json);
  }
}

SocketCommandResult NativeSocketListener::DispatchSocketCommand(int32_t code,
                                                                std::string_view payload) const {
  return socket::DispatchSocketCommand(service_, code, payload);
}

}  // namespace tessicore::socket
