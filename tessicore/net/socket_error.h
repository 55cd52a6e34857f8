// Winsock-style error numbers for the native core's socket layer. The core's error
// texts carry these numbers ("bind/listen failed: 10048"), so POSIX errno values are
// mapped onto them (the shared table in base) and kept per thread like WSAGetLastError,
// together with the system's reason in words for the entry error line.
//   if (!Listen(sock, 16)) return SocketErrorText("bind/listen");
//   EndpointFailure{host, port, LastSocketErrorReason()}  // "address already in use"
#pragma once

#include <cstdint>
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
// Sets the number alone; its reason is then read from the number.
void SetLastSocketError(int winsock_error);
// Sets the number of a POSIX errno and keeps the errno for the reason.
void SetLastSocketErrorFromErrno(int errnum);

// The reason of the thread's last socket error in words, lower case, as the system
// gives it ("address already in use", "connection refused").
std::string LastSocketErrorReason();

// operation + " failed: " + the thread's last socket error in signed decimal.
std::string SocketErrorText(std::string_view operation);

// Where a listener or the broker session failed to bind, listen, resolve or connect,
// and why: named beside the error code in the entry error line.
struct EndpointFailure {
  std::string host;
  uint16_t port = 0;
  std::string reason;
};

}  // namespace tessicore::net
