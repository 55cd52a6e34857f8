// Test support: a TCP port on 127.0.0.1 that was free a moment ago (bound to 0, read
// back, released). Another process may take it before the caller binds it.
//   uint16_t port = base::testkit::FreePort();  // 0 when no socket could be bound
// RefusedPort holds a port that refuses connections for as long as it lives: bound,
// never listening, so no other test's server can take it.
//   base::testkit::RefusedPort refused;  // "http://127.0.0.1:" + refused.port() is unreachable
// HeldPort holds a port with a listener of its own that never accepts, so a server under
// test cannot bind it ("address already in use") while connections to it still succeed.
//   base::testkit::HeldPort held;  // "127.0.0.1:" + held.port() cannot be bound
// ConnectLoopback opens a plain TCP connection to a port on 127.0.0.1, with the system's
// socket defaults.
//   const int fd = base::testkit::ConnectLoopback(port);  // -1 when refused
#pragma once

#include <cstdint>

namespace base::testkit {

uint16_t FreePort();

// A connected socket (close-on-exec) to 127.0.0.1:port, the caller's to close; -1 when
// the connection cannot be made.
int ConnectLoopback(int port);

class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class HeldPort {
 public:
  HeldPort();  // port() is 0 when no listener could be made
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace base::testkit
