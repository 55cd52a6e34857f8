/*
 * Runs a table of errno values through both readings and compares each result with its expected
 * number.
 */
#include "base/net/winsock_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base::net {
namespace {

TEST(WinsockErrorFromErrnoTest, Table) {
  using enum WinsockErrnoReading;
  struct Case {
    int errnum;
    int timed_blocking;
    int winsock_call;
  };
  // The rows for EBADF, EAGAIN and EINPROGRESS differ between the two columns; the others must
  // agree. EPERM, ENFILE, EPIPE and ENOMEM stand for the values that share a code with another
  // errno.
  const Case cases[] = {
      {0, 0, 0},
      {EINTR, kWsaEintr, kWsaEintr},
      {EBADF, kWsaEbadf, kWsaEnotsock},
      {ENOTSOCK, kWsaEnotsock, kWsaEnotsock},
      {EPERM, kWsaEacces, kWsaEacces},
      {ENFILE, kWsaEmfile, kWsaEmfile},
      {EAGAIN, kWsaEtimedout, kWsaEwouldblock},
      {EINPROGRESS, kWsaEwouldblock, kWsaEinprogress},
      {EMSGSIZE, kWsaEmsgsize, kWsaEmsgsize},
      {EADDRINUSE, kWsaEaddrinuse, kWsaEaddrinuse},
      {EPIPE, kWsaEconnreset, kWsaEconnreset},
      {ENOMEM, kWsaEnobufs, kWsaEnobufs},
      {ESHUTDOWN, kWsaEshutdown, kWsaEshutdown},
      {ETIMEDOUT, kWsaEtimedout, kWsaEtimedout},
      {ECONNREFUSED, kWsaEconnrefused, kWsaEconnrefused},
      {ENOENT, ENOENT, ENOENT},  // no Winsock meaning: passed through
  };
  for (const Case& c : cases) {
    // The errno is printed on failure because the loop would otherwise not show which row broke.
    EXPECT_EQ(WinsockErrorFromErrno(c.errnum, kTimedBlocking), c.timed_blocking) << c.errnum;
    EXPECT_EQ(WinsockErrorFromErrno(c.errnum, kWinsockCall), c.winsock_call) << c.errnum;
  }
}

}  // namespace
}  // namespace base::net
