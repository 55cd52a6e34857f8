#include "tessicore/net/socket_error.h"

#include <cctype>
#include <cstring>

namespace tessicore::net {
namespace {
thread_local int last_socket_error = 0;
thread_local int last_socket_errno = 0;  // behind last_socket_error; 0 when set as a number alone

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

int ToWinsockError(int errnum) {
  return base::net::WinsockErrorFromErrno(errnum, base::net::WinsockErrnoReading::kTimedBlocking);
}

int LastSocketError() { return last_socket_error; }

void SetLastSocketError(int winsock_error) {
  last_socket_error = winsock_error;
  last_socket_errno = 0;
}

void SetLastSocketErrorFromErrno(int errnum) {
  last_socket_error = ToWinsockError(errnum);
  last_socket_errno = errnum;
}

std::string LastSocketErrorReason() {
  if (last_socket_errno != 0) return LowerFirst(std::strerror(last_socket_errno));
  switch (last_socket_error) {
    case 0:
      return "no error";
    case kWsaEtimedout:
      return "timed out";
    case kWsaHostNotFound:
      return "host not found";
    case kWsaEconnreset:
      return "connection reset by peer";
    default:
      return "socket error " + std::to_string(last_socket_error);
  }
}

std::string SocketErrorText(std::string_view operation) {
  std::string text(operation);
  text += " failed: ";
  text += std::to_string(LastSocketError());
  return text;
}

}  // namespace tessicore::net
