/*
 * Maps an errno to its Winsock number with a single switch. The reading changes the answer only
 * for EBADF, EAGAIN (with EWOULDBLOCK) and EINPROGRESS; the other cases ignore it.
 */
#include "base/net/winsock_errors.h"

#include <cerrno>

namespace base::net {

int WinsockErrorFromErrno(int errnum, WinsockErrnoReading reading) {
  const bool timed = reading == WinsockErrnoReading::kTimedBlocking;
  switch (errnum) {
    case EINTR:
      return kWsaEintr;
    case EBADF:
      return timed ? kWsaEbadf : kWsaEnotsock;
    case ENOTSOCK:
      return kWsaEnotsock;
    case EACCES:
    case EPERM:
      return kWsaEacces;
    case EFAULT:
      return kWsaEfault;
    case EINVAL:
      return kWsaEinval;
    case EMFILE:
    case ENFILE:
      return kWsaEmfile;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      // EWOULDBLOCK gets its own label only where its value differs from EAGAIN, since two equal
      // case labels don't compile. Both share this answer.
      return timed ? kWsaEtimedout : kWsaEwouldblock;
    case EINPROGRESS:
      return timed ? kWsaEwouldblock : kWsaEinprogress;
    case EALREADY:
      return kWsaEalready;
    case EMSGSIZE:
      return kWsaEmsgsize;
    case EPROTONOSUPPORT:
      return kWsaEprotonosupport;
    case EOPNOTSUPP:
      return kWsaEopnotsupp;
    case EAFNOSUPPORT:
      return kWsaEafnosupport;
    case EADDRINUSE:
      return kWsaEaddrinuse;
    case EADDRNOTAVAIL:
      return kWsaEaddrnotavail;
    case ENETDOWN:
      return kWsaEnetdown;
    case ENETUNREACH:
      return kWsaEnetunreach;
    case ECONNABORTED:
      return kWsaEconnaborted;
    case ECONNRESET:
    case EPIPE:
      // A write to a connection that is already shut reports EPIPE; it is folded into the reset
      // code.
      return kWsaEconnreset;
    case ENOBUFS:
    case ENOMEM:
      return kWsaEnobufs;
    case EISCONN:
      return kWsaEisconn;
    case ENOTCONN:
      return kWsaEnotconn;
    case ESHUTDOWN:
      return kWsaEshutdown;
    case ETIMEDOUT:
      return kWsaEtimedout;
    case ECONNREFUSED:
      return kWsaEconnrefused;
    case EHOSTUNREACH:
      return kWsaEhostunreach;
    default:
      // Zero also lands here and stays 0, so a caller can pass errno on without testing for
      // success first.
      return errnum;
  }
}

}  // namespace base::net
