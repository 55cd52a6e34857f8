// Winsock-style error numbers for the native core's socket layer. The core's error
// texts carry these numbers ("bind/listen failed: 10048"), so POSIX errno values are
// mapped onto them (the shared table in base) and kept per thread like WSAGetLastError.
//   if (!Listen(sock, 16)) return SocketErrorText("bind/listen");
#pragma once

#include <string>
#include <string_view>

#include "base/net/winsock_errors.h"

namespace tessicore::net {

// Winsock error numbers used by the texts and decisions (one table in base).
using namespace base::net::winsock_numbers;

// The Winsock number of a POSIX errno. A receive or send time-out (EAGAIN on a
// socket with SO_RCVTIMEO/SO_SNDTIMEO) is WSAETIMEDOUT, as on Windows.
int ToWinsockError(int errnum);

// The calling thread's last socket error, as a Winsock number; 0 when none.
int LastSocketError();
void SetLastSocketError(int winsock_error);

// operation + " failed: " + the thread's last socket error in signed decimal.
std::string SocketErrorText(std::string_view operation);

}  // namespace tessicore::net
