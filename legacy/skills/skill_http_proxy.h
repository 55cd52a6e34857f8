// The skill HTTP proxy: the one way a skill reaches the network. A Unix domain socket
// (mode 600, in a directory of its own with mode 700) takes one JSON request line and
// answers one reply line. Every request carries a token: a skill job's token binds the
// gate's domain list and private-address block for that job (the request may only
// narrow them), the HTTP client's in-process token lets the request name its own list.
// libcurl is loaded at run time by its soname, through the system loader's search only.
//   SkillHttpProxy& p = SkillHttpProxy::Instance();
//   if (p.EnsureStarted()) token = p.IssueToken("api.example.test", true);
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace legacy::skills {

class ReplyOut;

// The longest reply line, line feed included, that the reading side accepts.
inline constexpr size_t kProxyMaxLine = 2097152;

class SkillHttpProxy {
 public:
  static SkillHttpProxy& Instance();

  // Starts the server thread and loads libcurl once; true when both are ready. The
  // socket directory is made under the working directory of the first call.
  bool EnsureStarted();
  // The socket's path; empty before a successful start.
  std::string PipeName() const;
  // Stops the server and joins its threads (the process end does it otherwise).
  void Stop();

  // A token for one job: hosts from the comma-separated list, the private block flag.
  std::string IssueToken(const std::string& allowed_domains, bool block_private_ip);
  void RevokeToken(const std::string& token);
  // The HTTP client's own token: the request's allowed_domains and block_private_ip
  // are taken as given.
  std::string ClientToken();

  // The reply line (without its line feed) for one request line; what the socket
  // serves. Public so the fuzz target and the tests can drive it directly.
  std::string HandleLine(const std::string& line);

  // Host name to address text in place of the system resolver (tests only); a host the
  // map lacks does not resolve. An empty map restores the system resolver.
  void SetResolverForTesting(std::map<std::string, std::string> hosts);
  // True when libcurl was loaded.
  bool CurlLoaded() const;

  ~SkillHttpProxy();

 private:
  SkillHttpProxy() = default;
  struct Grant {
    std::vector<std::string> domains;
    bool block_private_ip = true;
    bool request_decides = false;  // the client token
  };
  struct Curl;
  void ServeLoop(int listen_fd, int wake_fd);
  void ServeConnection(int fd);
  // Writes the reply line (without its line feed) for one request line to out, the body
  // as it arrives.
  void Respond(const std::string& line, ReplyOut& out);

  mutable std::mutex mutex_;  // guards everything below
  bool started_ = false, ready_ = false;
  std::string socket_path_, socket_dir_;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::vector<std::thread> workers_;  // one per connection served at once
  std::map<std::string, Grant> grants_;
  std::string client_token_;
  std::map<std::string, std::string> test_hosts_;
  std::shared_ptr<Curl> curl_;
  std::atomic<bool> stopping_{false};  // ends reads and transfers under way
};

// "*." entries match one or more whole labels in front of the suffix; other entries
// match the host exactly (both compared in lower case).
bool HostAllowed(const std::string& host, const std::vector<std::string>& allowed);
// Loopback, private, link-local, shared, multicast, reserved and unspecified addresses,
// IPv4-mapped and NAT64 IPv6 addresses judged by their IPv4 part. Unparsable: true.
bool IsPrivateAddress(const std::string& address);

}  // namespace legacy::skills
