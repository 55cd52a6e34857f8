#include "tessicore/net/socket_error.h"

namespace tessicore::net {
namespace {
thread_local int last_socket_error = 0;
}  // namespace

int ToWinsockError(int errnum) {
  return base::net::WinsockErrorFromErrno(errnum, base::net::WinsockErrnoReading::kTimedBlocking);
}

int LastSocketError() { return last_socket_error; }

void SetLastSocketError(int winsock_error) { last_socket_error = winsock_error; }

std::string SocketErrorText(std::string_view operation) {
  std::string text(operation);
  text += " failed: ";
  text += std::to_string(LastSocketError());
  return text;
}

}  // namespace tessicore::net
