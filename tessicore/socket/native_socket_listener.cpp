#include "tessicore/socket/native_socket_listener.h"

#include <algorithm>

#include "tessicore/net/socket_error.h"
#include "tessicore/socket/socket_frame.h"
#include "veskcore/internal/socketipc/frame/frame.h"

namespace tessicore::socket {

namespace ipc = veskcore::socketipc;

NativeSocketListener::NativeSocketListener(SkillCallService service) : service_(std::move(service)) {}

NativeSocketListener::~NativeSocketListener() { Stop(); }

base::Status NativeSocketListener::Start(const net::ListenerEndpoint& endpoint) {
  if (running_.load()) return base::Ok();
  const auto fail = [](std::string text) { return base::Fail(text); };
  net::Socket socket = net::CreateTcpSocket();
  if (!socket.valid()) return fail(net::SocketErrorText("socket"));
  const auto address = net::ParseIpv4Address(endpoint.host);
  if (!address) return fail("invalid listener host");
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
  // The buffer grows with the bytes that arrive, so an announcement alone pins no memory.
  frame->assign(header, sizeof header);
  char chunk[64 * 1024];
  size_t left = length;
  while (left > 0) {
    const long n = net::Receive(connection, chunk, std::min(left, sizeof chunk), deadline);
    if (n <= 0) return false;
    frame->append(chunk, static_cast<size_t>(n));
    left -= static_cast<size_t>(n);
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
  const auto decoded = DecodeSocketFrame(frame);
  const SocketCommandResult reply = decoded ? DispatchSocketCommand(decoded->code, decoded->payload)
                                            : SocketCommandResultJson(kReplyFrameCode, "decode_frame",
                                                                      "failed", decoded.error().text(), "{}");
  (void)net::SendAll(connection, EncodeSocketFrame(reply.code, reply.json));
}

SocketCommandResult NativeSocketListener::DispatchSocketCommand(int32_t code,
                                                                std::string_view payload) const {
  return socket::DispatchSocketCommand(service_, code, payload);
}

}  // namespace tessicore::socket
