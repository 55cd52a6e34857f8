#include "base/testkit/free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <utility>

namespace base::testkit {

namespace {

// Binds fd to 127.0.0.1 and a port the kernel picks, listening when asked; that port, 0
// when a step fails.
uint16_t BindLoopback(int fd, bool listen) {
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (listen && ::listen(fd, 1) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

// Binds a fresh socket to 0.0.0.0:port without address reuse: it fails while anything
// at all holds the port (a listener, a connection, one lingering in TIME_WAIT), so a
// server binding it later with or without reuse finds it free.
bool Bindable(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The first port of the kernel's ephemeral range; 0 when it cannot be read.
unsigned EphemeralStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned first = 0;
  return in >> first ? first : 0;
}

constexpr uint16_t kRangeFirst = 20000;
constexpr uint16_t kRangeLast = 32767;
// Fewer candidates than this below the ephemeral range: the kernel's choice instead.
constexpr unsigned kRangeMinimum = 1000;
constexpr int kClaimAttempts = 1000;
constexpr std::size_t kKeptClaims = 128;

enum class Lock { kTaken, kHeldElsewhere, kUnusable };

// Opens and locks the port's lock file; its descriptor in *fd when taken.
Lock LockPort(const std::string& folder, uint16_t port, int* fd) {
  if (::mkdir(folder.c_str(), 01777) == 0) {
    ::chmod(folder.c_str(), 01777);  // past the umask: every user's tests share it
  } else if (errno != EEXIST) {
    return Lock::kUnusable;
  }
  const std::string path = folder + "/" + std::to_string(port) + ".lock";
  int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (f < 0 && errno == EACCES) f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return Lock::kUnusable;
  for (;;) {
    if (::flock(f, LOCK_EX | LOCK_NB) == 0) {
      *fd = f;
      return Lock::kTaken;
    }
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(f);
    return e == EWOULDBLOCK ? Lock::kHeldElsewhere : Lock::kUnusable;
  }
}

// A candidate port: from the registry's range, or the kernel's choice.
uint16_t Candidate(const PortRegistry& registry) {
  if (registry.first == 0 && registry.last == 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const uint16_t port = BindLoopback(fd, /*listen=*/false);
    if (fd >= 0) ::close(fd);
    return port;
  }
  thread_local std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<unsigned> pick(registry.first, std::max(registry.first, registry.last));
  return static_cast<uint16_t>(pick(random));
}

}  // namespace

PortRegistry PortRegistry::Shared() {
  PortRegistry r;
  const char* folder = std::getenv("TESSIVA_TEST_PORT_REGISTRY");
  r.folder = folder && *folder ? folder : "/tmp/tessiva-test-ports";
  if (const char* range = std::getenv("TESSIVA_TEST_PORT_RANGE"); range && *range) {
    unsigned first = 0, last = 0;
    if (std::sscanf(range, "%u-%u", &first, &last) == 2 && first > 0 && first <= last && last <= 65535) {
      r.first = static_cast<uint16_t>(first);
      r.last = static_cast<uint16_t>(last);
      return r;
    }
  }
  const unsigned ephemeral = EphemeralStart();
  const unsigned last = ephemeral == 0 ? kRangeLast : std::min<unsigned>(kRangeLast, ephemeral - 1);
  if (last >= kRangeFirst + kRangeMinimum) {
    r.first = kRangeFirst;
    r.last = static_cast<uint16_t>(last);
  }
  return r;
}

PortClaim::PortClaim(PortClaim&& other) noexcept
    : port_(std::exchange(other.port_, 0)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

PortClaim& PortClaim::operator=(PortClaim&& other) noexcept {
  if (this != &other) {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    port_ = std::exchange(other.port_, 0);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

PortClaim::~PortClaim() {
  // Closing the only descriptor of the lock file releases the lock.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

PortClaim ClaimPort(uint16_t port, const PortRegistry& registry) {
  int fd = -1;
  if (port == 0 || LockPort(registry.folder, port, &fd) != Lock::kTaken) return PortClaim();
  return PortClaim(port, fd);
}

PortClaim ClaimFreePort(const PortRegistry& registry) {
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    const uint16_t port = Candidate(registry);
    if (port == 0) continue;
    int fd = -1;
    const Lock lock = LockPort(registry.folder, port, &fd);
    if (lock == Lock::kHeldElsewhere) continue;
    // Claimed first, then looked at: free now, it stays free of every other claimant.
    PortClaim claim = lock == Lock::kTaken ? PortClaim(port, fd) : PortClaim(port, -1);
    if (Bindable(port)) return claim;
  }
  return PortClaim();
}

uint16_t FreePort() {
  static std::mutex mu;
  static std::deque<PortClaim> kept;  // guarded by mu
  PortClaim claim = ClaimFreePort();
  const uint16_t port = claim.port();
  if (!claim) return 0;
  std::lock_guard lock(mu);
  kept.push_back(std::move(claim));
  if (kept.size() > kKeptClaims) kept.pop_front();
  return port;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

RefusedPort::RefusedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  port_ = BindLoopback(fd_, /*listen=*/false);
}

RefusedPort::~RefusedPort() {
  if (fd_ >= 0) ::close(fd_);
}

HeldPort::HeldPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  port_ = BindLoopback(fd_, /*listen=*/true);
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace base::testkit
