// A minimal keep-alive HTTP/1.1 client over loopback for the adapter benchmarks: connect,
// then read exactly one answer (head plus Content-Length bytes) per request sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

namespace bench {

inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads one whole answer into buf (the length header in any case); false on a closed
// connection or a head without a length.
inline bool ReadAnswer(int fd, std::string& buf) {
  buf.clear();
  char chunk[8192];
  std::size_t need = std::string::npos;
  while (need == std::string::npos || buf.size() < need) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (need == std::string::npos) {
      auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::string head = buf.substr(0, end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto cl = head.find("content-length:");
      if (cl == std::string::npos) return false;
      need = end + 4 + std::stoul(head.substr(cl + 15));
    }
  }
  return buf.size() == need;
}

}  // namespace bench
