// Requests are decided from their heads before their bodies are read: refusals answer
// while the client is still sending, and every route's body has a cap with that route's
// own bad-request answer. Through the real tessiadapter over loopback.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace veskcore::adapter {
namespace {

using testing::AdapterProcess;
using testing::HttpAnswer;

constexpr const char* kToken = "t0k";
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kAnnounced = 256 * kMiB;

std::string Head(const std::string& method, const std::string& path, const std::vector<std::string>& lines) {
  std::string rq = method + " " + path + " HTTP/1.1\r\nHost: x\r\n";
  for (const auto& l : lines) rq += l + "\r\n";
  return rq + "\r\n";
}

// The answer split like RawHttp does.
HttpAnswer Parse(std::string raw) {
  HttpAnswer a;
  a.raw = std::move(raw);
  auto end = a.raw.find("\r\n\r\n");
  if (a.raw.size() >= 12) a.status = std::atoi(a.raw.substr(9, 3).c_str());
  if (end != std::string::npos) a.body = a.raw.substr(end + 4);
  return a;
}

// Announces `announced` body bytes, sends only `sent` of them, and reads the answer
// without sending more: a server that waits for the body never answers.
HttpAnswer SendPartOfBody(const std::string& addr, const std::string& head, std::uint64_t sent) {
  int fd = testing::ConnectTCP(addr);
  if (fd < 0) return {};
  testing::SendAll(fd, head);
  const std::string chunk(64 * 1024, 'x');
  for (std::uint64_t done = 0; done < sent; done += chunk.size()) {
    if (!testing::SendAll(fd, chunk)) break;  // the server may close once it answered
  }
  std::string raw = testing::ReadToEOF(fd);
  ::close(fd);
  return Parse(std::move(raw));
}

// Sends a whole request and reads the answer until the server closes.
HttpAnswer Exchange(const std::string& addr, const std::string& head, const std::string& body) {
  int fd = testing::ConnectTCP(addr);
  if (fd < 0) return {};
  testing::SendAll(fd, head);
  testing::SendAll(fd, body);
  std::string raw = testing::ReadToEOF(fd);
  ::close(fd);
  return Parse(std::move(raw));
}

// The adapter's pid, found by its runtime directory in its environment.
int PidOf(const AdapterProcess& p) {
  const std::string needle = "TESSI_DESKTOP_RUNTIME_DIR=" + p.runtime_dir;
  DIR* proc = ::opendir("/proc");
  int found = -1;
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at < env.size();) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      if (env.compare(at, end - at, needle) == 0) found = pid;
      at = end + 1;
    }
    if (found > 0) break;
  }
  if (proc) ::closedir(proc);
  return found;
}

std::string Dispatch() {
  return R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","enterprise_code":"ENT-1",)"
         R"("instance_code":"desk-01","task_id":"task-1","domain_code":"office","task_code":"t",)"
         R"("tool_name":"desktop.echo","executor_type":"local_skill","arguments":{"text":"hi"}})";
}

// A JSON text padded with trailing white space to exactly `size` bytes.
std::string Padded(const std::string& json, std::uint64_t size) {
  std::string body = json;
  body.resize(size, ' ');
  return body;
}

class AdmissionProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
    ASSERT_TRUE(p) << p.error().text();
    adapter_ = std::move(*p);
  }
  static void TearDownTestSuite() { adapter_.reset(); }

  static std::unique_ptr<AdapterProcess> adapter_;
};

std::unique_ptr<AdapterProcess> AdmissionProcess::adapter_;

TEST_F(AdmissionProcess, RefusalsAnswerBeforeTheBodyWithTheRoutesOwnAnswer) {
  const std::string& addr = adapter_->http_addr;
  const std::string token = std::string("X-Vesk-Token: ") + kToken;
  struct Case {
    std::string method, path;
    std::vector<std::string> lines;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST", "/orvanta/v1/ready", {}, 405},                                // open GET route, wrong method
      {"POST", "/orvanta/v1/runtime/policy", {}, 401},                       // no token
      {"POST", "/orvanta/v1/runtime/policy", {"X-Vesk-Token: wrong"}, 401},  // wrong token
      {"PUT", "/orvanta/v1/skills/invoke", {token}, 405},                    // wrong method, good token
      {"POST", "/orvanta/v1/skills/invoke", {}, 401},                        // no token
      {"POST", "/orvanta/v1/workflow/instances/control", {}, 401},           // workflow guard
      {"POST", "/orvanta/v1/workflow/instances/detail", {token}, 409},       // no bound identity
      {"POST", "/orvanta/v1/no/such/route", {token}, 404},                   // unknown path
      {"POST", "/orvanta/v1//ready", {}, 301},                               // canonical redirect
      {"POST", "/orvanta/v1/resources/native/invoke", {token}, 400},         // the route's own bad request
      {"GET", "/mcp", {token}, 405},                                         // the endpoint's own answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The route's own answer to the same request without a body.
    std::vector<std::string> empty = c.lines;
    empty.push_back("Content-Length: 0");
    empty.push_back("Connection: close");
    HttpAnswer own = Exchange(addr, Head(c.method, c.path, empty), "");
    ASSERT_EQ(own.status, c.status) << own.raw;

    std::vector<std::string> big = c.lines;
    big.push_back("Content-Length: " + std::to_string(kAnnounced));
    HttpAnswer early = SendPartOfBody(addr, Head(c.method, c.path, big), 1 * kMiB);
    EXPECT_EQ(early.status, c.status) << early.raw.substr(0, 300);
    EXPECT_EQ(early.body, own.body);
  }
}

TEST_F(AdmissionProcess, ParallelUnreadBodiesDoNotGrowTheProcess) {
  const std::string& addr = adapter_->http_addr;
  const int pid = PidOf(*adapter_);
  ASSERT_GT(pid, 0);
  const long before = testing::ProcStatusKiB(pid, "VmHWM");
  ASSERT_GT(before, 0);
  // Four clients each push 64 MiB of a 256 MiB body at routes that refuse it; a server
  // that read them would hold 256 MiB.
  const std::vector<std::string> heads = {
      Head("POST", "/orvanta/v1/ready", {"Content-Length: " + std::to_string(kAnnounced)}),
      Head("POST", "/orvanta/v1/runtime/policy", {"Content-Length: " + std::to_string(kAnnounced)}),
      Head("POST", "/orvanta/v1/skills/invoke", {"Content-Length: " + std::to_string(kAnnounced)}),
      Head("POST", "/orvanta/v1/runtime/sync", {"Content-Length: " + std::to_string(kAnnounced)}),
  };
  std::vector<int> statuses(heads.size());
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < heads.size(); ++i) {
    clients.emplace_back([&, i] { statuses[i] = SendPartOfBody(addr, heads[i], 64 * kMiB).status; });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{405, 401, 401, 401}));
  const long after = testing::ProcStatusKiB(pid, "VmHWM");
  EXPECT_LT(after - before, static_cast<long>(96 * 1024))
      << "peak RSS grew from " << before << " KiB to " << after << " KiB";
}

TEST_F(AdmissionProcess, EachRouteCapsItsBodyWithItsBadRequestAnswer) {
  const std::string& addr = adapter_->http_addr;
  const std::string token = std::string("X-Vesk-Token: ") + kToken;
  const std::string invalid =
      Exchange(addr,
               Head("POST", "/orvanta/v1/runtime/policy", {token, "Content-Length: 1", "Connection: close"}),
               "x")
          .body;
  ASSERT_NE(invalid.find("invalid_json"), std::string::npos) << invalid;

  struct Case {
    std::string path;
    std::uint64_t size;
    int status;
  };
  const std::string policy = R"({"mode":"local"})";
  const std::vector<Case> cases = {
      {"/orvanta/v1/runtime/policy", 4 * kMiB, 200},      // at the cap
      {"/orvanta/v1/runtime/policy", 4 * kMiB + 1, 400},  // one byte over
      {"/orvanta/v1/skills/invoke", 32 * kMiB, 200},      // invoke keeps its larger cap
      {"/orvanta/v1/skills/invoke", 32 * kMiB + 1, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size));
    const std::string json = c.path.ends_with("invoke") ? Dispatch() : policy;
    const std::string body = Padded(json, c.size);
    HttpAnswer a = Exchange(
        addr,
        Head("POST", c.path, {token, "Content-Length: " + std::to_string(body.size()), "Connection: close"}),
        body);
    EXPECT_EQ(a.status, c.status) << a.raw.substr(0, 300);
    if (c.status == 400) {
      EXPECT_EQ(a.body, invalid);
    }
  }

  // A chunked body is cut at the same cap.
  const std::string chunk = Padded(policy, 4 * kMiB + 1);
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  HttpAnswer chunked = Exchange(
      addr,
      Head("POST", "/orvanta/v1/runtime/policy", {token, "Transfer-Encoding: chunked", "Connection: close"}),
      size_line + chunk + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status, 400) << chunked.raw.substr(0, 300);
  EXPECT_EQ(chunked.body, invalid);
}

}  // namespace
}  // namespace veskcore::adapter
