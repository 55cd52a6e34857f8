// Winsock stand-in for the legacy runtime over BSD sockets: start-up with version 2.2,
// the per-thread last socket error carrying Winsock numbers (errno mapped), and thin
// socket calls that set it. Callers keep the Windows result conventions.
//   if (Recv(s, buf, n, 0) < 0 && WSAGetLastError() == kWsaEnotsock) return;
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/net/winsock_errors.h"

namespace legacy::platform {

using Socket = int;
inline constexpr Socket kInvalidSocket = -1;
inline constexpr int kSocketError = -1;

// Winsock error numbers used by the runtime's texts and decisions (one table in base).
using namespace base::net::winsock_numbers;

// errno -> Winsock number as a Winsock call reports it; unknown values pass through unchanged.
int WsaErrorFromErrno(int err);
int WSAGetLastError();
void WSASetLastError(int err);

struct WsaData {
  uint16_t version = 0;
  uint16_t high_version = 0;
};
// Accepts only the request 2.2 (0x0202); returns 0 or kWsaVernotsupported.
int WSAStartup(uint16_t requested, WsaData* data);
int WSACleanup();

inline constexpr int kSockStream = 1;
inline constexpr int kSockDgram = 2;

// Each returns the BSD result and, on failure, sets the last socket error.
Socket OpenSocket(int type);  // IPv4 of kSockStream or kSockDgram
int SetReuseAddress(Socket s);
int SetBroadcast(Socket s);
int BindIpv4(Socket s, uint32_t addr_host_order, uint16_t port);
int ListenOn(Socket s, int backlog);
Socket AcceptFrom(Socket s, uint32_t* addr_host_order, uint16_t* port);
int ConnectIpv4(Socket s, uint32_t addr_host_order, uint16_t port);
int Recv(Socket s, void* buf, size_t len, int flags);
int Send(Socket s, const void* buf, size_t len, int flags);
int SendToIpv4(Socket s, const void* buf, size_t len, int flags, uint32_t addr_host_order, uint16_t port);
int ShutdownBoth(Socket s);
int CloseSocket(Socket s);
// FIONBIO: value 1 non-blocking, 0 blocking.
int SetNonBlocking(Socket s, bool on);
// 1 readable, 0 timed out, -1 error.
int WaitReadable(Socket s, uint32_t timeout_ms);
// The port a socket is bound to, 0 on failure.
uint16_t LocalPort(Socket s);

inline constexpr int kMsgPeek = 2;  // flags for Recv; mapped to MSG_PEEK

// Parses a dotted IPv4 address; false for anything else.
bool ParseDottedIpv4(const std::string& text, uint32_t* addr_host_order);
// A dotted address or else a host name's first IPv4 address; false when neither.
bool ResolveIpv4(const std::string& name, uint32_t* addr_host_order);

}  // namespace legacy::platform
