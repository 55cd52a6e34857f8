// Test support: TCP ports on 127.0.0.1 for the peers and programs a test starts.
// FreePort hands out a port that is free and claimed for this process: every test
// process on the machine shares one registry of claims (a lock file per port, flock'ed
// by its holder), and a claimed port is handed to nobody else while its holder lives, so
// a peer may let go of it (stopped, restarted) and find it still its own. Ports come from
// below the kernel's ephemeral range, where neither a bind to port 0 nor an outgoing
// connection lands. Under CTest a test is a process of its own, so a claim lasts the test.
//   uint16_t port = base::testkit::FreePort();  // 0 when no port could be found
//   base::testkit::PortClaim claim = base::testkit::ClaimFreePort();  // released when it goes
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
#include <string>

namespace base::testkit {

// Where claims are kept and which ports are handed out.
struct PortRegistry {
  // Holds "<port>.lock" for every port ever claimed (never removed: a lock file that
  // went away under its holder would let a second holder lock a new one).
  std::string folder;
  // The candidates, both included; both 0 for the kernel's choice (a bind to port 0).
  uint16_t first = 0;
  uint16_t last = 0;

  // $TESSIVA_TEST_PORT_REGISTRY, else /tmp/tessiva-test-ports (one for every checkout on
  // the machine); $TESSIVA_TEST_PORT_RANGE ("first-last"), else 20000 up to the start of
  // the kernel's ephemeral range (32767 at most), else the kernel's choice when that
  // leaves too few.
  static PortRegistry Shared();
};

// A claim on a port, held until the claim goes (or its process ends). Movable.
class PortClaim {
 public:
  PortClaim() = default;
  PortClaim(PortClaim&& other) noexcept;
  PortClaim& operator=(PortClaim&& other) noexcept;
  PortClaim(const PortClaim&) = delete;
  PortClaim& operator=(const PortClaim&) = delete;
  ~PortClaim();

  // 0 when nothing is claimed.
  uint16_t port() const { return port_; }
  explicit operator bool() const { return port_ != 0; }

 private:
  friend PortClaim ClaimPort(uint16_t port, const PortRegistry& registry);
  friend PortClaim ClaimFreePort(const PortRegistry& registry);
  PortClaim(uint16_t port, int lock_fd) : port_(port), lock_fd_(lock_fd) {}

  uint16_t port_ = 0;
  int lock_fd_ = -1;
};

// Claims `port`, whether or not it is free; an empty claim when another holder (in this
// process or another) has it, or the registry cannot be used.
[[nodiscard]] PortClaim ClaimPort(uint16_t port, const PortRegistry& registry = PortRegistry::Shared());

// A claimed port that nothing is bound to now (checked by binding it on every address
// without address reuse); an empty claim when none was found. When the registry folder
// cannot be used at all, the port is handed out unclaimed.
[[nodiscard]] PortClaim ClaimFreePort(const PortRegistry& registry = PortRegistry::Shared());

// ClaimFreePort's port, its claim kept until this process ends: the most recent 128
// claims are kept, so a long run of many tests in one process does not gather
// descriptors without end. 0 when no port could be found.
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
