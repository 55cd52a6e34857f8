// Test-only helpers for the station transport: an INI file for a loopback station, a
// configuration server played by the test over real UDP, and a raw TCP peer.
//   FakeConfigServer cfg;  auto ini = WriteStationIni(dir, cfg.Port());
//   XMBS_Server s("a", ini.c_str(), dir.c_str());  s.Start();  auto reg = cfg.Expect(kCmd...);
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "legacy/platform/profile.h"
#include "legacy/xmbs/bus_ids.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/result_codes.h"
#include "legacy/xmbs/server.h"
#include "legacy/xmbs/tcp_channel.h"

namespace legacy::xmbs::testing {

// Returns the path of the written file. The two ports of "0" let the system pick free ones, so
// several stations can run on one machine; a test gets the TCP port from the station afterwards. A
// different name lets two stations keep their INI files in the same directory.
inline std::string WriteStationIni(const std::string& dir, uint16_t config_port,
                                   const char* name = "station.ini") {
  const std::string ini = dir + "/" + name;
  using platform::WritePrivateProfileString;
  WritePrivateProfileString("UTMQ", "Serverip", "127.0.0.1", ini.c_str());
  WritePrivateProfileString("UTMQ", "udpconfigport", std::to_string(config_port).c_str(), ini.c_str());
  WritePrivateProfileString("UTMQ", "udpserverport", "0", ini.c_str());
  WritePrivateProfileString("UTMQ", "localip", "127.0.0.1", ini.c_str());
  WritePrivateProfileString("XMBS", "TcpPort", "0", ini.c_str());
  return ini;
}

// Takes the port in host order; port 0 is for binding to any free port.
inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A UDP socket on 127.0.0.1 speaking XMBS frames.
class FakeConfigServer {
 public:
  FakeConfigServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // The bind asked for port 0, so the port actually given has to be read back before a station's
    // INI file can name it.
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~FakeConfigServer() { ::close(fd_); }
  uint16_t Port() const { return port_; }

  struct Got {
    XMBS_CTpdu msg;
    sockaddr_in from{};
    bool compressed = false;  // it came as an LZHUF-compressed frame
  };
  // The next message with this id (others are skipped), within the bound.
  std::optional<Got> Expect(uint32_t msg_id, int timeout_ms = 20000) {
    return ExpectAny({msg_id}, timeout_ms);
  }
  // Messages with other ids are taken off the socket and lost, so a test has to expect messages in
  // the order they arrive or name all acceptable ids in one call.
  std::optional<Got> ExpectAny(std::initializer_list<uint32_t> ids, int timeout_ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Larger than the payload of any IPv4 UDP datagram, so nothing received is cut off.
    auto buf = std::make_unique<uint8_t[]>(65536);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      // Waiting in slices of 200 ms rechecks the deadline regularly; a call can overrun its bound
      // by about one slice.
      if (::poll(&p, 1, 200) <= 0) continue;
      Got g;
      socklen_t len = sizeof g.from;
      const ssize_t n = ::recvfrom(fd_, buf.get(), 65536, 0, reinterpret_cast<sockaddr*>(&g.from), &len);
      if (n <= 0) continue;
      uint32_t used = 0;
      if (g.msg.Unpack(buf.get(), static_cast<uint32_t>(n), &used) != kXmbsOk) continue;
      // Noted before unpacking the inner message, because the ids below are compared with what
      // msgId holds after Decompress.
      g.compressed = g.msg.msgId == kMsgIdCompressed;
      if (g.compressed && g.msg.Decompress() != kXmbsOk) continue;
      for (uint32_t id : ids) {
        if (g.msg.msgId == id) return g;
      }
    }
    return std::nullopt;
  }
  void Send(const XMBS_CTpdu& msg, const sockaddr_in& to) {
    auto buf = std::make_unique<uint8_t[]>(kUdpBufferSize);
    uint32_t len = 0;
    // A message that cannot be packed is not sent and not reported; the test notices only that the
    // expected reaction does not come.
    if (msg.Pack(buf.get(), kUdpBufferSize, &len) != kXmbsOk) return;
    SendRaw(buf.get(), len, to);
  }
  // Sends the bytes as they are, so a test can also deliver frames that Pack would not produce.
  void SendRaw(const void* data, size_t len, const sockaddr_in& to) {
    ::sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A plain TCP connection to a loopback port.
class RawPeer {
 public:
  // A failed connect does not stop the test here; Connected tells whether the peer can be used.
  explicit RawPeer(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = Loopback(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawPeer() { ::close(fd_); }
  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  bool SendAll(const void* data, size_t len) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
      // send may take only part of the data, so the loop goes on from where it stopped.
      // MSG_NOSIGNAL turns a connection closed by the station into an error return instead of a
      // SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd_, p, len, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }
  bool SendMsg(const XMBS_CTpdu& msg) {
    auto buf = std::make_unique<uint8_t[]>(kTcpBufferSize);
    uint32_t len = 0;
    return msg.Pack(buf.get(), kTcpBufferSize, &len) == kXmbsOk && SendAll(buf.get(), len);
  }
  // True once the other end has closed (read returns 0 or an error) within the bound.
  bool WaitClosed(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char tmp[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      // Data that arrives before the close is read and dropped, without going into buf_, so
      // ReadMsg cannot return it later.
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
    }
    return false;
  }
  // The next whole frame, unpacked, within the bound.
  std::optional<XMBS_CTpdu> ReadMsg(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      // The buffer is looked at before the socket, because one recv can bring several frames and
      // the later ones would otherwise wait for new data.
      if (buf_.size() >= 8) {
        // Bytes 4 to 7 hold the length of the whole frame, lowest byte first: 2C 01 00 00 gives 44
        // + 256 = 300. The uint8_t casts keep a char of 0x80 or more from being sign-extended into
        // the upper bits.
        const uint32_t len = uint32_t(uint8_t(buf_[4])) | uint32_t(uint8_t(buf_[5])) << 8 |
                             uint32_t(uint8_t(buf_[6])) << 16 | uint32_t(uint8_t(buf_[7])) << 24;
        if (len >= 12 && buf_.size() >= len) {
          XMBS_CTpdu msg;
          uint32_t used = 0;
          const int rc = msg.Unpack(reinterpret_cast<const uint8_t*>(buf_.data()), len, &used);
          // Removes exactly one frame and keeps the start of the next. A frame that does not
          // unpack is dropped here too, and the search goes on with the remaining bytes.
          buf_.erase(0, len);
          if (rc == kXmbsOk) return msg;
          continue;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char tmp[4096];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      // The connection ended or failed, so a partly received frame can no longer be completed.
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet returned as a frame; they are kept from one ReadMsg call to the
  // next.
  std::string buf_;
};

// A station list (key 0x2001A and its seven lists) on 127.0.0.1.
inline void PutStationList(XMBS_CTpdu* m, uint32_t n, std::vector<std::string> names,
                           std::vector<uint32_t> numbers, std::vector<uint32_t> ports,
                           std::vector<uint32_t> types, std::vector<uint32_t> states) {
  std::vector<XMBS_CTstring> ns;
  for (const std::string& name : names) ns.emplace_back(name.c_str());
  std::vector<XMBS_CTstring> ips(names.size(), "127.0.0.1");
  // The announced count is independent of the list lengths, so a test can announce more entries
  // than it supplies.
  m->SetUInt(kKeyEntryCount, n);
  m->SetStringArray(kKeyStationName, ns.data(), static_cast<uint32_t>(ns.size()));
  m->SetUIntArray(kKeyStationNumbers, numbers.data(), static_cast<uint32_t>(numbers.size()));
  m->SetStringArray(kKeyIp, ips.data(), static_cast<uint32_t>(ips.size()));
  m->SetUIntArray(kKeyTcpPort, ports.data(), static_cast<uint32_t>(ports.size()));
  // The UDP list simply repeats the TCP ports.
  m->SetUIntArray(kKeyUdpPort, ports.data(), static_cast<uint32_t>(ports.size()));
  m->SetUIntArray(kKeyLinkType, types.data(), static_cast<uint32_t>(types.size()));
  m->SetUIntArray(kKeyLinkState, states.data(), static_cast<uint32_t>(states.size()));
}

// Plays the configuration server for two started stations: a becomes station 1 and
// connects to b, station 2, which takes its table first. Returns "" once a is
// handshaken, else what went wrong; *from_a and *from_b get their UDP addresses.
inline std::string LinkTwoStations(FakeConfigServer& cfg, XMBS_Server& a, XMBS_Server& b, sockaddr_in* from_a,
                                   sockaddr_in* from_b) {
  // The two stations may register in either order, so the name in the message decides whose
  // address it is.
  for (int i = 0; i < 2; ++i) {
    auto reg = cfg.Expect(kCmdXMBS_IXMBSConfig_Register);
    if (!reg.has_value()) return "no register";
    XMBS_CTstring name;
    (void)reg->msg.GetString(kKeyStationName, &name);
    *(name == a.StationName() ? from_a : from_b) = reg->from;
  }
  // Numbers go by role and not by arrival: a is 1 and b is 2 even if b registered first.
  for (auto [addr, number] : {std::pair{*from_a, 1u}, std::pair{*from_b, 2u}}) {
    XMBS_CTpdu r;
    r.msgId = kRespXMBS_IXMBSConfig_Register;
    r.SetUInt(kKeyStationNumber, number);
    cfg.Send(r, addr);
  }
  // Each request and each first confirmation is answered with a one-row table, until both stations
  // have confirmed. The answer to a's confirmation is held back until b has confirmed, so that b
  // already knows station 1 when a connects. If 1 confirms first, its message waits in a_ok; once
  // 2 has confirmed and been answered, the next pass takes it out and answers it.
  std::set<uint32_t> confirmed;
  std::optional<FakeConfigServer::Got> a_ok;
  while (confirmed.size() < 2) {
    std::optional<FakeConfigServer::Got> got;
    if (a_ok.has_value() && confirmed.count(2) != 0) {
      got = std::move(a_ok);
      // A moved-from optional still has a value, so it is cleared to show that the held message
      // has been taken.
      a_ok.reset();
    } else {
      got = cfg.ExpectAny({kCmdXMBS_IXMBSConfig_Request, kCmdXMBS_IXMBSConfig_ConfigOK});
    }
    if (!got.has_value()) return "no request or confirmation";
    const uint32_t want = got->msg.msgId;
    uint32_t number = 0;
    (void)got->msg.GetUInt(kKeyStationNumber, &number);
    if (want == kCmdXMBS_IXMBSConfig_ConfigOK) {
      // A repeated confirmation gets no second answer.
      if (confirmed.count(number) != 0) continue;
      if (number == 1 && confirmed.count(2) == 0) {
        a_ok = std::move(got);
        continue;
      }
      confirmed.insert(number);
    }
    XMBS_CTpdu page;
    // An answer's id is the request's id plus 0x20000000, so the same code answers both kinds of
    // message.
    page.msgId = want + 0x20000000;
    page.senderObj = got->msg.senderObj;
    page.status = 0;
    page.SetUInt(kKeyStationNumber, number);
    page.SetUInt(kKeyPageTotal, 1);
    // Each station is told about the other one only. The row for a carries the values that make it
    // connect at once, the row for b those of a peer that waits to be called.
    if (number == 1) {
      PutStationList(&page, 1, {b.StationName().c_str()}, {2}, {b.TcpPort()}, {kLinkConnects},
                     {kLinkStateConnectNow});
    } else {
      PutStationList(&page, 1, {a.StationName().c_str()}, {1}, {a.TcpPort()}, {2}, {0});
    }
    cfg.Send(page, got->from);
  }
  // The first connect status to arrive decides: anything but peer 2 with status 2 ends the set-up,
  // and both numbers are returned, as in "connect status 2/1".
  auto status = cfg.Expect(kEvtXMBS_IXMBSConfig_ConnectStatus);
  if (!status.has_value()) return "no connect status";
  uint32_t peer = 0;
  uint32_t st = 0;
  (void)status->msg.GetUInt(kKeyPeerStation, &peer);
  (void)status->msg.GetUInt(kKeyConnectStatus, &st);
  if (peer != 2 || st != 2) return "connect status " + std::to_string(peer) + "/" + std::to_string(st);
  // The status goes out before the record is marked handshaken.
  for (int i = 0; i < 400; ++i) {
    // The station is looked up anew on each pass, and a null result counts as not ready yet. 400
    // passes of 50 ms give it about 20 s.
    if (a.FindStation(2) != nullptr && a.FindStation(2)->connect_status.load() == kStationHandshaken)
      return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "never handshaken";
}

// Polls a file until it holds the text, within the bound.
inline bool WaitForText(const std::string& path, const std::string& text, int timeout_ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    // A file that does not exist yet reads as empty text, so the wait can begin before the station
    // has created its log.
    if (base::ReadFile(path).value_or("").find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace legacy::xmbs::testing
