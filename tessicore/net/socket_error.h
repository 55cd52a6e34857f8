// Winsock-style error numbers for the native core's socket layer. The core's error
// texts carry these numbers ("bind/listen failed: 10048"), so POSIX errno values are
// mapped onto them and kept per thread like WSAGetLastError.
//   if (!Listen(sock, 16)) return SocketErrorText("bind/listen");
#pragma once

#include <string>
#include <string_view>

namespace tessicore::net {

inline constexpr int kWsaEintr = 10004;
inline constexpr int kWsaEbadf = 10009;
inline constexpr int kWsaEacces = 10013;
inline constexpr int kWsaEfault = 10014;
inline constexpr int kWsaEinval = 10022;
inline constexpr int kWsaEmfile = 10024;
inline constexpr int kWsaEwouldblock = 10035;
inline constexpr int kWsaEnotsock = 10038;
inline constexpr int kWsaEafnosupport = 10047;
inline constexpr int kWsaEaddrinuse = 10048;
inline constexpr int kWsaEaddrnotavail = 10049;
inline constexpr int kWsaEnetdown = 10050;
inline constexpr int kWsaEnetunreach = 10051;
inline constexpr int kWsaEconnaborted = 10053;
inline constexpr int kWsaEconnreset = 10054;
inline constexpr int kWsaEnobufs = 10055;
inline constexpr int kWsaEnotconn = 10057;
inline constexpr int kWsaEtimedout = 10060;
inline constexpr int kWsaEconnrefused = 10061;
inline constexpr int kWsaEhostunreach = 10065;
inline constexpr int kWsaHostNotFound = 11001;

// The Winsock number of a POSIX errno. A receive or send time-out (EAGAIN on a
// socket with SO_RCVTIMEO/SO_SNDTIMEO) is WSAETIMEDOUT, as on Windows.
int ToWinsockError(int errnum);

// The calling thread's last socket error, as a Winsock number; 0 when none.
int LastSocketError();
void SetLastSocketError(int winsock_error);

// operation + " failed: " + the thread's last socket error in signed decimal.
std::string SocketErrorText(std::string_view operation);

}  // namespace tessicore::net
