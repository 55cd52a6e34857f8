// The real tessiadapter binary over real TCP on loopback: one framed exchange per
// connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "veskcore/internal/adapter/core/adapter_process_testing.h"
#include "veskcore/internal/socketipc/frame/frame.h"

namespace veskcore::socketipc {
namespace {

using adapter::testing::AdapterProcess;
using adapter::testing::ConnectTCP;
using adapter::testing::RawHttp;
using adapter::testing::SendAll;
using adapter::testing::TcpRow;
using adapter::testing::TcpRowPort;
using adapter::testing::TcpTable;

std::string Header(std::uint32_t length) {
  std::string h(reinterpret_cast<const char*>(kFrameMagic), 4);
  for (int shift : {24, 16, 8, 0}) h.push_back(static_cast<char>(length >> shift));
  return h;
}

struct Reply {
  bool ok = false;
  std::string payload;
  bool closed_after = false;
};

// Sends bytes (then half-closes when asked), reads one reply frame and checks that the
// server then closes the connection.
Reply Exchange(const std::string& addr, const std::string& bytes, bool half_close) {
  Reply r;
  int fd = ConnectTCP(addr);
  if (fd < 0) return r;
  SendAll(fd, bytes);
  if (half_close) ::shutdown(fd, SHUT_WR);
  FdReader in(fd);
  auto frame = DecodeFrame(in);
  if (frame) {
    r.ok = frame->packet_type == kResponseType;
    r.payload = frame->payload;
    char extra;
    r.closed_after = ::read(fd, &extra, 1) == 0;
  }
  ::close(fd);
  return r;
}

std::string Failed(const std::string& cmd, const std::string& message) {
  return R"({"schema":"veskcore.socket_command_result.v1","cmd":")" + cmd +
         R"(","status":"failed","message":")" + message + "\"}";
}

class SocketProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "s3cret"}});
    ASSERT_TRUE(p) << p.error().text();
    process_ = std::move(*p);
  }
  static void TearDownTestSuite() { process_.reset(); }
  static std::unique_ptr<AdapterProcess> process_;
};
std::unique_ptr<AdapterProcess> SocketProcess::process_;

TEST_F(SocketProcess, LogsTheBoundLoopbackAddress) {
  ASSERT_TRUE(process_);
  EXPECT_TRUE(process_->socket_addr.starts_with("127.0.0.1:")) << process_->socket_addr;
  EXPECT_NE(process_->socket_addr, "127.0.0.1:0");
}

TEST_F(SocketProcess, AnswersCommands) {
  ASSERT_TRUE(process_);
  const std::string& addr = process_->socket_addr;
  Reply health = Exchange(addr, EncodeFrame(kDefaultPacketType, R"({"cmd":" health "})"), false);
  ASSERT_TRUE(health.ok);
  EXPECT_TRUE(health.closed_after);
  EXPECT_TRUE(health.payload.starts_with(
      R"({"schema":"veskcore.socket_command_result.v1","cmd":"health_result","status":"success","message":"ok","payload":{"runtime":"enterprise_ai_desktop",)"))
      << health.payload;

  Reply control = Exchange(
      addr,
      EncodeFrame(kDefaultPacketType, R"({"cmd":"runtime_control","session_id":"s","action":"resume"})"),
      false);
  ASSERT_TRUE(control.ok);
  EXPECT_EQ(
      control.payload,
      R"({"schema":"veskcore.socket_command_result.v1","cmd":"runtime_control_result","status":"success",)"
      R"("message":"ok","payload":{"schema":"veskcore.runtime_control_ack.v1","session_id":"s","job_id":"s",)"
      R"("workflow_id":"","skill_code":"","runtime_type":"","action":"resume","reason":"","input_data":null}})");

  Reply unknown = Exchange(addr, EncodeFrame(kResponseType, R"({"cmd":"reboot"})"), false);
  ASSERT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.payload, Failed("unknown_command", "socket_command_unsupported"));
}

TEST_F(SocketProcess, FrameLimitsAndBrokenStreams) {
  ASSERT_TRUE(process_);
  const std::string& addr = process_->socket_addr;
  const std::string big_body =
      R"({"cmd":"health","pad":")" +
      std::string(kMaxFrameBody - 1 - std::string(R"({"cmd":"health","pad":""})").size(), 'x') + "\"}";
  ASSERT_EQ(big_body.size() + 1, kMaxFrameBody);
  struct Case {
    const char* name;
    std::string bytes;
    bool half_close;
    std::string want;  // whole reply, or a prefix ending in "..."
  } cases[] = {
      {"length 0", Header(0), false, Failed("socket_error", "invalid_socket_frame_length")},
      {"length 1: empty body", Header(1) + "\x80", false,
       R"({"schema":"veskcore.socket_command_result.v1","cmd":"invalid_json","status":"failed","message":"json_...)"},
      {"length max is served", Header(kMaxFrameBody) + "\x80" + big_body, false,
       R"({"schema":"veskcore.socket_command_result.v1","cmd":"health_result","status":"success",...)"},
      {"length max+1, body never sent", Header(kMaxFrameBody + 1), false,
       Failed("socket_error", "invalid_socket_frame_length")},
      {"bad magic", "GET / HTTP/1.1\r\n\r\n", false, Failed("socket_error", "invalid_socket_frame_magic")},
      {"closed before the first byte", "", true, Failed("socket_error", "EOF")},
      {"closed inside the header", Header(5).substr(0, 6), true, Failed("socket_error", "unexpected EOF")},
      {"closed inside the body", Header(20) + "\x80{\"cmd\"", true, Failed("socket_error", "unexpected EOF")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Exchange(addr, c.bytes, c.half_close);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.closed_after);
    if (c.want.ends_with("...")) {
      std::string prefix = c.want.substr(0, c.want.size() - 3);
      EXPECT_EQ(r.payload.substr(0, prefix.size()), prefix);
    } else {
      EXPECT_EQ(r.payload, c.want);
    }
  }
  // The listener survives all of that.
  Reply after = Exchange(addr, EncodeFrame(kDefaultPacketType, R"({"cmd":"core_health"})"), false);
  EXPECT_TRUE(after.ok);
}

TEST_F(SocketProcess, ConnectionsAreServedConcurrently) {
  ASSERT_TRUE(process_);
  // A client that sends half a frame holds only its own connection.
  int stuck = ConnectTCP(process_->socket_addr);
  ASSERT_GE(stuck, 0);
  SendAll(stuck, Header(100));
  Reply other =
      Exchange(process_->socket_addr, EncodeFrame(kDefaultPacketType, R"({"cmd":"health"})"), false);
  EXPECT_TRUE(other.ok);
  ::close(stuck);
}

// {"a":{"a":...1...}}: `depth` objects.
std::string Nested(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += R"({"a":)";
  out += "1";
  out += std::string(depth, '}');
  return out;
}

TEST_F(SocketProcess, DeepJsonIsRefusedAndTheAdapterStaysUp) {
  ASSERT_TRUE(process_);
  const std::string& addr = process_->socket_addr;
  const std::string deep = Nested(9999);
  for (const std::string& body :
       {R"({"cmd":"runtime_control","session_id":"s","action":"a","input_data":)" + deep + "}",
        R"({"cmd":"run_skill","skill_name":"x","input":)" + deep + "}"}) {
    Reply r = Exchange(addr, EncodeFrame(kDefaultPacketType, body), false);
    ASSERT_TRUE(r.ok) << "the adapter is gone";
    EXPECT_TRUE(r.payload.starts_with(
        R"({"schema":"veskcore.socket_command_result.v1","cmd":"invalid_json","status":"failed","message":"json_too_deep)"))
        << r.payload.substr(0, 200);
  }
  // At the limit the value is read and written back whole.
  const std::string deepest = Nested(511);  // the request object is one more level
  Reply at_limit = Exchange(
      addr,
      EncodeFrame(kDefaultPacketType,
                  R"({"cmd":"runtime_control","session_id":"s","action":"a","input_data":)" + deepest + "}"),
      false);
  ASSERT_TRUE(at_limit.ok);
  EXPECT_TRUE(at_limit.payload.ends_with(R"("input_data":)" + deepest + "}}"))
      << at_limit.payload.substr(0, 200);
  // Invoke arguments go through the same reader.
  const std::string invoke =
      R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","task_id":"t","tool_name":"x",)"
      R"("executor_type":"local_skill","arguments":)" +
      deep + "}";
  auto answer = RawHttp(process_->http_addr,
                        "POST /orvanta/v1/skills/invoke HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                        "Authorization: Bearer s3cret\r\nContent-Length: " +
                            std::to_string(invoke.size()) + "\r\n\r\n" + invoke);
  EXPECT_EQ(answer.status, 400) << answer.raw.substr(0, 200);
  Reply after = Exchange(addr, EncodeFrame(kDefaultPacketType, R"({"cmd":"health"})"), false);
  EXPECT_TRUE(after.ok);
}

TEST_F(SocketProcess, HttpFrontEndAnswersLargeHeadsWith431) {
  ASSERT_TRUE(process_);
  for (std::size_t size : {100'000, 2'000'000}) {
    SCOPED_TRACE(size);
    int fd = ConnectTCP(process_->http_addr);
    ASSERT_GE(fd, 0);
    std::thread sender([&] {
      SendAll(fd,
              "GET /orvanta/v1/ready HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(size, 'a') + "\r\n\r\n");
    });
    const std::string answer = adapter::testing::ReadToEOF(fd);
    sender.join();
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
        << answer.substr(0, 80);
  }
}

// The tessiadapter child of this test process (the newest one).
int AdapterPid() {
  int found = -1;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(tessiadapter)") == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) found = std::max(found, std::stoi(name));
  }
  return found;
}

// A field of /proc/<pid>/status ("VmRSS"), in its own unit; -1 when absent.
long StatusField(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Bytes still queued unread on the server side of a loopback connection whose
// client end is bound to `client_port`; -1 while the kernel does not list it.
long UnreadByServer(int server_port, int client_port) {
  for (const TcpRow& r : TcpTable("/proc/net/tcp")) {
    if (TcpRowPort(r.local) != server_port || TcpRowPort(r.remote) != client_port) continue;
    return std::stol(r.queues.substr(r.queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

int LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

TEST(SocketListener, AnnouncedLengthsPinNoMemory) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "s3cret"}});
  ASSERT_TRUE(p) << p.error().text();
  const int pid = AdapterPid();
  ASSERT_GT(pid, 0);
  const int server_port = std::stoi((*p)->socket_addr.substr((*p)->socket_addr.rfind(':') + 1));
  const long rss_before = StatusField(pid, "VmRSS");
  std::vector<int> held;
  constexpr int kConns = 16;
  for (int i = 0; i < kConns; ++i) {
    int fd = ConnectTCP((*p)->socket_addr);
    ASSERT_GE(fd, 0);
    SendAll(fd, Header(kMaxFrameBody) + "\x80{");
    held.push_back(fd);
  }
  // Wait until the adapter has read every byte sent on every connection: each
  // is then past its header and waiting for the rest of its body.
  auto all_read = [&] {
    for (int fd : held) {
      if (UnreadByServer(server_port, LocalPort(fd)) != 0) return false;
    }
    return true;
  };
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!all_read() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(all_read()) << "the adapter did not read every held connection";
  Reply health = Exchange((*p)->socket_addr, EncodeFrame(kDefaultPacketType, R"({"cmd":"health"})"), false);
  EXPECT_TRUE(health.ok);
  // 16 × 32 MiB would be 512 MiB; what arrived is a few bytes each.
  const long grown_kib = StatusField(pid, "VmRSS") - rss_before;
  EXPECT_LT(grown_kib, 64 * 1024) << grown_kib << " KiB";
  for (int fd : held) ::close(fd);
}

// The adapter's descriptor of the server side of a loopback connection whose client end
// is bound to `client_port`, duplicated into this process; -1 when it is not found,
// errno set when the kernel refuses the duplicate.
int DuplicateServerSide(pid_t pid, int server_port, int client_port) {
  std::string inode;
  for (const TcpRow& r : TcpTable("/proc/net/tcp")) {
    if (TcpRowPort(r.local) == server_port && TcpRowPort(r.remote) == client_port) inode = r.inode;
  }
  if (inode.empty()) return -1;
  const std::string target = "socket:[" + inode + "]";
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() != target) continue;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return -1;
    const int fd =
        static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::atoi(e.path().filename().c_str()), 0));
    ::close(pidfd);
    return fd;
  }
  return -1;
}

// A reply is one small write the peer waits for; it goes out without waiting on the
// acknowledgement of the request's last segment.
TEST(SocketListener, AcceptedConnectionsSetNoDelay) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "s3cret"}});
  ASSERT_TRUE(p) << p.error().text();
  const int server_port = adapter::testing::PortOf((*p)->socket_addr);
  // A request begun and not finished keeps the connection open on the server's side.
  const int client = ConnectTCP((*p)->socket_addr);
  ASSERT_GE(client, 0);
  SendAll(client, Header(64) + "\x80{");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (UnreadByServer(server_port, LocalPort(client)) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(UnreadByServer(server_port, LocalPort(client)), 0) << "the adapter did not read the request";
  errno = 0;
  const int fd = DuplicateServerSide((*p)->pid(), server_port, LocalPort(client));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM))
    GTEST_SKIP() << "the kernel lends no descriptor of the adapter here: " << std::strerror(errno);
  ASSERT_GE(fd, 0) << "no server side found for the connection";
  int on = 0;
  socklen_t len = sizeof on;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  ::close(fd);
  ::close(client);
}

TEST(SocketListener, RunningOutOfDescriptorsPausesAccepting) {
  // The adapter raises its soft descriptor limit at start-up: the low limit is set on it
  // once it runs.
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "s3cret"}});
  ASSERT_TRUE(p) << p.error().text();
  rlimit low{};
  ASSERT_EQ(::prlimit((*p)->pid(), RLIMIT_NOFILE, nullptr, &low), 0);
  low.rlim_cur = 96;
  ASSERT_EQ(::prlimit((*p)->pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
  std::vector<int> held;
  for (int i = 0; i < 150; ++i) {
    int fd = ConnectTCP((*p)->socket_addr);
    if (fd < 0) break;  // the backlog is full: the limit was certainly reached
    SendAll(fd, Header(100));
    held.push_back(fd);
  }
  ASSERT_TRUE((*p)->WaitForLog("local socket adapter: accepting paused: Too many open files")) << (*p)->Log();
  for (int fd : held) ::close(fd);
  // As the held connections close, accepting goes on: a new command is answered.
  Reply health;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!health.ok && std::chrono::steady_clock::now() < until) {
    health = Exchange((*p)->socket_addr, EncodeFrame(kDefaultPacketType, R"({"cmd":"health"})"), false);
  }
  EXPECT_TRUE(health.ok);
  EXPECT_TRUE((*p)->WaitForLog("local socket adapter: accepting again"));
  EXPECT_EQ((*p)->Log().find("stopped:"), std::string::npos) << (*p)->Log();
}

}  // namespace
}  // namespace veskcore::socketipc
