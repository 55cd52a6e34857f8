// The real VeskCoreLegacyXMBS and its station transport: idle by default, and started by
// [XMBS] StartTransport 1, when it registers with a configuration server on loopback.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/process.h"
#include "base/testkit/free_port.h"
#include "base/testkit/temp_dir.h"
#include "legacy/xmbs/bus_ids.h"
#include "legacy/xmbs/station_test_support.h"

namespace legacy {
namespace {
namespace fs = std::filesystem;

const std::string kTransportBin = std::string(TESSIVA_BIN_DIR) + "/VeskCoreLegacyXMBS";

// Socket inodes the process holds open.
std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    const std::string target = fs::read_symlink(e.path(), lec).string();
    if (target.rfind("socket:[", 0) == 0) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

// IPv4 UDP sockets and listening TCP sockets, inode -> local address, as /proc/net shows
// them, but for the desktop shell's listener on `shell_port` (the shell module's, not the
// station's).
std::map<std::string, std::string> InternetInodes(pid_t pid, uint16_t shell_port) {
  char shell_suffix[8];
  std::snprintf(shell_suffix, sizeof shell_suffix, ":%04X", shell_port);
  std::map<std::string, std::string> out;
  for (const char* table : {"udp", "tcp"}) {
    std::istringstream in(base::ReadFile("/proc/" + std::to_string(pid) + "/net/" + table).value_or(""));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
      if (local.ends_with(shell_suffix)) continue;
      if (std::string(table) == "udp" || st == "0A") out[inode] = local;
    }
  }
  return out;
}

class TransportStart : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<base::testkit::TempDir>("legacy_xmbs_start");
    dir_ = temp_->path();
  }
  void TearDown() override { temp_.reset(); }
  // Starts "--stay" and waits for the start-up line (bounded).
  std::optional<base::Process> StartStaying() {
    base::ProcessOptions o;
    o.program = kTransportBin;
    o.args = {"--stay"};
    o.env = base::EnvironmentWithout(base::CurrentEnvironment(), {"TESSI_DESKTOP_SOCKET_ADDR"});
    o.env->push_back("TESSI_DESKTOP_SOCKET_ADDR=127.0.0.1:" + std::to_string(shell_port_));
    o.dir = dir_.string();
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    o.stdout_fd = fds[1];
    auto p = base::Process::Start(o);
    ::close(fds[1]);
    std::string out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (p.has_value() && out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    EXPECT_NE(out.find("\"status\":\"started\""), std::string::npos) << out;
    if (!p.has_value()) return std::nullopt;
    return std::move(*p);
  }
  void Stop(base::Process& p) {
    ::kill(p.pid(), SIGTERM);
    auto r = p.Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20)));
    EXPECT_TRUE(r.has_value());
  }

  std::unique_ptr<base::testkit::TempDir> temp_;
  fs::path dir_;
  const uint16_t shell_port_ = base::testkit::FreePort();
};

TEST_F(TransportStart, ADefaultStartOpensNoInternetSocket) {
  auto p = StartStaying();
  ASSERT_TRUE(p.has_value());
  const std::set<std::string> mine = SocketInodes(p->pid());
  const auto inet = InternetInodes(p->pid(), shell_port_);
  for (const std::string& inode : mine) EXPECT_EQ(inet.count(inode), 0u) << "socket inode " << inode;
  Stop(*p);
  const std::string log = base::ReadFile(dir_ / "log" / "XMBSserver.log").value_or("");
  EXPECT_EQ(log.find("[XMBS_Server::Start]"), std::string::npos);
}

TEST_F(TransportStart, StartTransportOneRegistersWithTheConfigurationServer) {
  xmbs::testing::FakeConfigServer cfg;
  fs::create_directories(dir_ / "data");
  std::ofstream(dir_ / "data" / "Hostserver.ini")
      << "[UTMQ]\nServerip=127.0.0.1\nudpconfigport=" << cfg.Port()
      << "\nudpserverport=0\nlocalip=127.0.0.1\n[XMBS]\nStartTransport=1\nTcpPort=0\n";
  auto p = StartStaying();
  ASSERT_TRUE(p.has_value());
  auto reg = cfg.Expect(xmbs::kCmdXMBS_IXMBSConfig_Register, 30000);
  ASSERT_TRUE(reg.has_value());
  xmbs::XMBS_CTstring name;
  ASSERT_EQ(reg->msg.GetString(xmbs::kKeyStationName, &name), xmbs::kXmbsOk);
  EXPECT_EQ(name, "VeskCoreLegacyXMBS");
  uint32_t udp_port = 0;
  ASSERT_EQ(reg->msg.GetUInt(xmbs::kKeyUdpPort, &udp_port), xmbs::kXmbsOk);
  EXPECT_EQ(udp_port, ntohs(reg->from.sin_port));  // the port it reports is the one it sends from
  // Its UDP socket and TCP listener are bound to the local IP, never the wildcard address.
  const auto inet = InternetInodes(p->pid(), shell_port_);
  int bound = 0;
  for (const std::string& inode : SocketInodes(p->pid())) {
    auto it = inet.find(inode);
    if (it == inet.end()) continue;
    ++bound;
    EXPECT_EQ(it->second.rfind("0100007F:", 0), 0u) << it->second;
  }
  EXPECT_EQ(bound, 2);
  Stop(*p);
}

}  // namespace
}  // namespace legacy
