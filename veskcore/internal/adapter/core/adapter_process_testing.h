// Test support only (included by *_test.cpp files): starts the real tessiadapter binary
// on free loopback ports with a temporary runtime directory, watches its log, and
// talks raw HTTP/1.1 and raw TCP to it.
//   auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "t"}});
//   auto rs = RawHttp(p->http_addr, "GET /orvanta/v1/ready HTTP/1.1\r\nHost: x\r\n\r\n");
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/process.h"
#include "base/testkit/free_port.h"
#include "base/testkit/temp_dir.h"

#ifndef TESSIVA_BIN_DIR
#error "adapter_process_testing.h is for tests only"
#endif

namespace veskcore::adapter::testing {

// A free port, claimed for this process so that no other test is handed it
// (base::testkit::FreePort).
inline int FreePort() { return base::testkit::FreePort(); }

// A connected TCP socket to "host:port" (IPv4 loopback), or -1. A read waits at most
// read_limit for the peer's next bytes.
inline int ConnectTCP(const std::string& addr, std::chrono::seconds read_limit = std::chrono::seconds(120)) {
  auto colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{static_cast<time_t>(read_limit.count()), 0};  // a loaded machine is slow
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The port of "host:port".
inline int PortOf(const std::string& addr) { return std::atoi(addr.c_str() + addr.rfind(':') + 1); }

// A row of the kernel's TCP table (/proc/net/tcp, /proc/net/tcp6): addresses as
// "hex address:hex port", state in hex ("0A" is LISTEN), queues as "tx:rx" in hex.
struct TcpRow {
  std::string local, remote, state, queues, inode;
};

inline std::vector<TcpRow> TcpTable(const char* path) {
  std::vector<TcpRow> rows;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, timer, retransmits, uid, timeout;
    TcpRow& r = rows.emplace_back();
    fields >> slot >> r.local >> r.remote >> r.state >> r.queues >> timer >> retransmits >> uid >> timeout >>
        r.inode;
  }
  return rows;
}

// The port of a TcpRow address.
inline int TcpRowPort(const std::string& addr) {
  return std::stoi(addr.substr(addr.find(':') + 1), nullptr, 16);
}

// True when the process itself holds a listening TCP socket on the port. A connect alone
// may reach another test's server that took the port after FreePort handed it out.
inline bool ProcessListensOn(pid_t pid, int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for (const TcpRow& r : TcpTable(table)) {
      if (r.state == "0A" && TcpRowPort(r.local) == port) inodes.insert(r.inode);
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

// A "Vm...:" line of /proc/<pid>/status (VmRSS, VmHWM) in KiB, -1 when unreadable.
inline long ProcStatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::atol(line.substr(key.size() + 1).c_str());
  }
  return -1;
}

// How far the process's resident memory peaks above where it stood while fn runs, in
// KiB: its peak (VmHWM) is first reset to the present through /proc/<pid>/clear_refs.
// -1 when /proc does not tell.
template <class Fn>
long PeakGrowthKiB(pid_t pid, Fn&& fn) {
  {
    std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
    reset << "5";
    if (!reset.flush()) return -1;
  }
  const long before = ProcStatusKiB(pid, "VmHWM");
  fn();
  const long peak = ProcStatusKiB(pid, "VmHWM");
  return before < 0 || peak < 0 ? -1 : peak - before;
}

inline bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything the peer sends until it closes (or the read time limit passes).
inline std::string ReadToEOF(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw;
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(a) == std::tolower(b);
          }))
        return v;
    }
    return {};
  }
};

// Sends request bytes as given (add "Connection: close") and parses the answer.
inline HttpAnswer RawHttp(const std::string& addr, const std::string& request,
                          std::chrono::seconds read_limit = std::chrono::seconds(120)) {
  HttpAnswer a;
  int fd = ConnectTCP(addr, read_limit);
  if (fd < 0) return a;
  SendAll(fd, request);
  a.raw = ReadToEOF(fd);
  ::close(fd);
  auto head_end = a.raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return a;
  std::istringstream head(a.raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  if (line.size() >= 12) a.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    a.headers.emplace_back(line.substr(0, colon), v);
  }
  a.body = a.raw.substr(head_end + 4);
  return a;
}

// "GET <target> HTTP/1.1" with Host, Connection: close and the given extra header lines.
inline HttpAnswer Http(const std::string& addr, const std::string& method, const std::string& target,
                       const std::vector<std::string>& header_lines = {}) {
  std::string rq = method + " " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n";
  for (const auto& h : header_lines) rq += h + "\r\n";
  if (method == "POST" || method == "PUT") rq += "Content-Length: 0\r\n";
  rq += "\r\n";
  return RawHttp(addr, rq);
}

// The head of an invoke request with the desktop token, for a body of `length` bytes.
inline std::string InvokeHead(std::string_view token, std::size_t length, std::string_view connection) {
  return "POST /orvanta/v1/skills/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vesk-Token: " + std::string(token) +
         "\r\nContent-Type: application/json\r\nConnection: " + std::string(connection) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A desktop.echo dispatch of about `bytes`, its text a run of one letter.
inline std::string EchoDispatch(std::size_t bytes, std::string_view task) {
  const std::string head = R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","task_id":")" +
                           std::string(task) +
                           R"(","domain_code":"office","task_code":"echo","tool_name":"desktop.echo",)"
                           R"("executor_type":"local_skill","arguments":{"text":")";
  const std::string tail = R"("}})";
  return head + std::string(bytes - std::min(bytes, head.size() + tail.size()), 'a') + tail;
}

// Waits (bounded) until the server on the port has read every byte sent to it: none of
// its connections has anything left to receive in the kernel's table of TCP sockets. A
// client's send returns once its bytes are on their way; the server reads them in its own
// time, and until then they are bytes it is still being brought.
inline bool ServerTookAll(int port, std::chrono::seconds limit = std::chrono::seconds(60)) {
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    bool left = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      for (const TcpRow& r : TcpTable(table)) {
        left = left || (r.state == "01" && TcpRowPort(r.local) == port &&
                        r.queues.substr(r.queues.find(':') + 1) != "00000000");
      }
    }
    if (!left) return true;
  }
  return false;
}

class AdapterProcess {
 public:
  using Env = std::map<std::string, std::string>;

  // Starts tessiadapter. Defaults: HTTP on a free 127.0.0.1 port, socket on
  // 127.0.0.1:0, a fresh runtime directory, no start-up sync; env overrides them (an
  // empty value sets the variable empty). With wait_ready the call returns once HTTP
  // answers and, when the socket is on, its log line names the bound address.
  static base::Result<std::unique_ptr<AdapterProcess>> Start(Env env = {}, bool wait_ready = true) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto p = std::unique_ptr<AdapterProcess>(new AdapterProcess());
      auto st = p->Launch(env, wait_ready);
      if (st) return p;
      // A port taken between FreePort and the child's bind: try another.
      if (!wait_ready || p->Log().find("in use") == std::string::npos) return base::Fail(st.error());
    }
    return base::Fail("adapter_start_failed");
  }

  ~AdapterProcess() {
    if (process_) {
      // A browser the adapter started runs in a process group of its own and would
      // outlive the adapter's kill: the groups of its children go with it.
      const std::vector<pid_t> groups = ChildGroups(process_->pid());
      process_->SignalGroup(SIGKILL);
      for (pid_t group : groups) ::kill(-group, SIGKILL);
      (void)process_->Wait(base::Context::Background());
    }
    temp_.reset();  // after the processes that write there have gone
  }

  std::string http_addr;
  std::string socket_addr;
  std::string runtime_dir;

  std::string Log() const { return base::ReadFile(log_path_).value_or(""); }

  // Waits until the log holds text; false after the limit.
  bool WaitForLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // Sends sig to the adapter alone (not its group), as a stop from outside would.
  void Signal(int sig) const {
    if (process_) ::kill(process_->pid(), sig);
  }

  // Waits for the process to end by itself (killed after the limit).
  base::Result<base::ProcessResult> WaitExit(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), limit);
    auto r = process_->Wait(ctx);
    process_.reset();
    return r;
  }

 private:
  AdapterProcess() = default;

  // The process groups, other than the parent's own, of the parent's children now.
  static std::vector<pid_t> ChildGroups(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto stat = base::ReadFile((entry.path() / "stat").string());
      if (!stat) continue;
      // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
      const auto close = stat->rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat->substr(close + 1));
      char state = 0;
      pid_t ppid = 0, pgrp = 0;
      if (!(rest >> state >> ppid >> pgrp) || ppid != parent || pgrp == parent) continue;
      if (std::find(out.begin(), out.end(), pgrp) == out.end()) out.push_back(pgrp);
    }
    return out;
  }

  base::Status Launch(const Env& overrides, bool wait_ready) {
    temp_ = std::make_unique<base::testkit::TempDir>("tessiadapter-test");
    dir_ = temp_->path().string();
    runtime_dir = dir_ + "/runtime";
    log_path_ = dir_ + "/stderr.log";
    Env env = {{"TESSI_DESKTOP_ADDR", "127.0.0.1:" + std::to_string(FreePort())},
               {"TESSI_DESKTOP_SOCKET_ADDR", "127.0.0.1:0"},
               {"TESSI_DESKTOP_RUNTIME_DIR", runtime_dir},
               {"TESSI_DESKTOP_AUTO_SYNC", "0"}};
    for (const auto& [k, v] : overrides) env[k] = v;
    std::vector<std::string> vars;
    for (const auto& entry : base::CurrentEnvironment()) {
      if (entry.starts_with("TESSI_") || entry.starts_with("CODEX_HOME=")) continue;
      // An inherited entry would come first, and getenv takes the first.
      if (env.contains(entry.substr(0, entry.find('=')))) continue;
      vars.push_back(entry);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    http_addr = env["TESSI_DESKTOP_ADDR"];

    int log_fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    base::ProcessOptions o;
    o.program = std::string(TESSIVA_BIN_DIR) + "/tessiadapter";
    o.env = vars;
    o.dir = dir_;
    o.stderr_fd = log_fd;
    o.stdout_fd = log_fd;
    auto started = base::Process::Start(o);
    ::close(log_fd);
    if (!started) return base::Fail(started.error());
    process_.emplace(std::move(*started));
    if (!wait_ready) return base::Ok();

    const bool socket_on = env["TESSI_DESKTOP_SOCKET_ADDR"] != "off";
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool http_up = false;
    while (std::chrono::steady_clock::now() < until) {
      if (!http_up) http_up = ProcessListensOn(process_->pid(), PortOf(http_addr));
      std::string log = Log();
      const std::string marker = "Tessiva local socket adapter listening on ";
      if (auto at = log.find(marker); at != std::string::npos && socket_addr.empty()) {
        auto end = log.find('\n', at);
        socket_addr = log.substr(at + marker.size(), end - at - marker.size());
      }
      if (http_up && (!socket_on || !socket_addr.empty())) return base::Ok();
      if (log.find("stopped:") != std::string::npos) return base::Fail("adapter_exited", base::Error(log));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return base::Fail("adapter_not_ready", base::Error(Log()));
  }

  std::unique_ptr<base::testkit::TempDir> temp_;
  std::string dir_;
  std::string log_path_;
  std::optional<base::Process> process_;
};

}  // namespace veskcore::adapter::testing
