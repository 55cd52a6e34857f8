// Winsock-style error numbers for the native core's socket layer. The core's error
// texts carry these numbers ("bind/listen failed: 10048"), so POSIX errno values are
// mapped onto them (the shared table in base) and kept per thread like WSAGetLastError.
//   if (!Listen(sock, 16)) return SocketErrorText("bind/listen");
#pragma once

#include <string>
#include <string_view>

#include "base/net/winsock_errors.h"

namespace tessicore::net {

using base::net::kWsaEacces;
using base::net::kWsaEaddrinuse;
using base::net::kWsaEaddrnotavail;
using base::net::kWsaEafnosupport;
using base::net::kWsaEbadf;
using base::net::kWsaEconnaborted;
using base::net::kWsaEconnrefused;
using base::net::kWsaEconnreset;
using base::net::kWsaEfault;
using base::net::kWsaEhostunreach;
using base::net::kWsaEintr;
using base::net::kWsaEinval;
using base::net::kWsaEmfile;
using base::net::kWsaEnetdown;
using base::net::kWsaEnetunreach;
using base::net::kWsaEnobufs;
using base::net::kWsaEnotconn;
using base::net::kWsaEnotsock;
using base::net::kWsaEtimedout;
using base::net::kWsaEwouldblock;
using base::net::kWsaHostNotFound;

// The Winsock number of a POSIX errno. A receive or send time-out (EAGAIN on a
// socket with SO_RCVTIMEO/SO_SNDTIMEO) is WSAETIMEDOUT, as on Windows.
int ToWinsockError(int errnum);

// The calling thread's last socket error, as a Winsock number; 0 when none.
int LastSocketError();
void SetLastSocketError(int winsock_error);

// operation + " failed: " + the thread's last socket error in signed decimal.
std::string SocketErrorText(std::string_view operation);

}  // namespace tessicore::net
