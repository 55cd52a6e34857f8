#include "tessicore/net/socket_error.h"

#include <cerrno>

namespace tessicore::net {
namespace {
thread_local int last_socket_error = 0;
}  // namespace

int ToWinsockError(int errnum) {
  switch (errnum) {
    case 0: return 0;
    case EINTR: return kWsaEintr;
    case EBADF: return kWsaEbadf;
    case EACCES:
    case EPERM: return kWsaEacces;
    case EFAULT: return kWsaEfault;
    case EINVAL: return kWsaEinval;
    case EMFILE:
    case ENFILE: return kWsaEmfile;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT: return kWsaEtimedout;
    case EINPROGRESS: return kWsaEwouldblock;
    case ENOTSOCK: return kWsaEnotsock;
    case EAFNOSUPPORT: return kWsaEafnosupport;
    case EADDRINUSE: return kWsaEaddrinuse;
    case EADDRNOTAVAIL: return kWsaEaddrnotavail;
    case ENETDOWN: return kWsaEnetdown;
    case ENETUNREACH: return kWsaEnetunreach;
    case ECONNABORTED: return kWsaEconnaborted;
    case ECONNRESET:
    case EPIPE: return kWsaEconnreset;
    case ENOBUFS:
    case ENOMEM: return kWsaEnobufs;
    case ENOTCONN: return kWsaEnotconn;
    case ECONNREFUSED: return kWsaEconnrefused;
    case EHOSTUNREACH: return kWsaEhostunreach;
    default: return errnum;
  }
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
