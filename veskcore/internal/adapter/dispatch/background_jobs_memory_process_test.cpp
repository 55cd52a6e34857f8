// The adapter's memory over many background jobs, through the real tessiadapter binary:
// what it holds follows the jobs in flight, not every job id it has seen. The job files
// stay on disk; nothing of a finished job stays in memory.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json/reader.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
using testing::AdapterProcess;

// A field of /proc/<pid>/status in its own unit (kB for the memory fields, a count for
// Threads); -1 when it cannot be read.
long ProcStatus(pid_t pid, std::string_view field) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return -1;
  const std::string key = std::string(field) + ":";
  auto at = text->find(key);
  return at == std::string::npos ? -1 : std::atol(text->c_str() + at + key.size());
}

// The runtime directory of the soak: in memory (/dev/shm) where there is such a folder,
// since the job files' writes and syncs would otherwise be most of the test's time;
// removed with everything in it at the end.
class SoakRuntimeDir {
 public:
  SoakRuntimeDir() {
    std::error_code ec;
    if (!std::filesystem::is_directory("/dev/shm", ec)) return;
    std::string tmpl = "/dev/shm/tessiva-soak-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~SoakRuntimeDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  SoakRuntimeDir(const SoakRuntimeDir&) = delete;
  SoakRuntimeDir& operator=(const SoakRuntimeDir&) = delete;
  // Empty when there is no /dev/shm: the adapter then keeps its default test folder.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One keep-alive connection to the adapter: each request waits for its whole answer.
class KeepAlive {
 public:
  explicit KeepAlive(const std::string& addr) : addr_(addr), fd_(testing::ConnectTCP(addr)) {}
  ~KeepAlive() {
    if (fd_ >= 0) ::close(fd_);
  }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

  // The status of the answer and its body; status 0 when the connection failed.
  std::pair<int, std::string> Post(const std::string& path, const std::string& body) {
    if (fd_ < 0) return {0, {}};
    const std::string rq =
        "POST " + path + " HTTP/1.1\r\nHost: " + addr_ +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    if (!testing::SendAll(fd_, rq)) return {0, {}};
    std::size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return {0, {}};
    const std::string head = in_.substr(0, head_end);
    const int status = head.size() >= 12 ? std::atoi(head.c_str() + 9) : 0;
    std::size_t length = 0;
    for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
      if (auto at = head.find(name); at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    }
    while (in_.size() < head_end + 4 + length)
      if (!Fill()) return {0, {}};
    std::string answer = in_.substr(head_end + 4, length);
    in_.erase(0, head_end + 4 + length);
    return {status, std::move(answer)};
  }

 private:
  bool Fill() {
    char buf[16384];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  std::string addr_;
  int fd_;
  std::string in_;
};

std::string BackgroundEcho(int i) {
  const std::string id = "soak-" + std::to_string(i);
  return R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","enterprise_code":"ENT-1","instance_code":"desk-01",)"
         R"("task_id":")" +
         id + R"(","idempotency_key":")" + id +
         R"(","domain_code":"office","task_code":"t","tool_name":"desktop.echo","executor_type":"local_skill",)"
         R"("arguments":{"text":"hi"},"invocation_policy":{"background":true}})";
}

// Submits jobs [from, to) over `clients` connections at once; false on any answer but 202.
bool Submit(const std::string& addr, int from, int to, int clients) {
  std::atomic<int> next{from};
  std::atomic<bool> ok{true};
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&] {
      KeepAlive conn(addr);
      for (int i = next++; i < to && ok; i = next++) {
        auto [status, body] = conn.Post("/orvanta/v1/skills/invoke", BackgroundEcho(i));
        if (status != 202) {
          ADD_FAILURE() << "job " << i << ": " << status << " " << body;
          ok = false;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  return ok;
}

// Waits until the last jobs submitted have ended and their threads are gone (bounded).
bool Settle(const AdapterProcess& p, int last, long idle_threads) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool ended = false;
  while (std::chrono::steady_clock::now() < until) {
    if (!ended) {
      auto rs = testing::Http(p.http_addr, "GET", "/orvanta/v1/tasks/status?id=soak-" + std::to_string(last));
      ended = rs.body.find("\"status\":\"succeeded\"") != std::string::npos;
    }
    // A task's thread is joined when the next task starts: at most one finished thread
    // besides the idle ones.
    if (ended && ProcStatus(p.pid(), "Threads") <= idle_threads + 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// 30,000 background jobs: resident memory after them stays within 4 MB of where it was
// after the first 1,000. Each job id once left an entry in the per-key lock map for the
// life of the process: 0.2-0.23 kB a job, 5.9-6.6 MB over the 29,000 jobs between the
// two readings. Without that the two readings differ by under 0.5 MB (the allocator's
// pools, which settle after the first jobs but not to the page), and 90,000 jobs end
// where 10,000 did.
TEST(BackgroundJobsMemoryProcess, MemoryFollowsTheJobsInFlightNotTheirHistory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep freed blocks, so resident memory does not tell "
                  "what the adapter keeps";
#endif
  constexpr int kWarm = 1000, kJobs = 30000, kClients = 6;
  constexpr long kBoundKiB = 4 * 1024;
  SoakRuntimeDir shm;
  AdapterProcess::Env env = {{"TESSI_DESKTOP_SOCKET_ADDR", "off"}};
  if (!shm.path().empty()) env["TESSI_DESKTOP_RUNTIME_DIR"] = shm.path() + "/runtime";
  auto p = AdapterProcess::Start(env);
  ASSERT_TRUE(p) << p.error().text();
  const std::string runtime = shm.path().empty() ? (*p)->runtime_dir : env["TESSI_DESKTOP_RUNTIME_DIR"];
  const pid_t pid = (*p)->pid();
  const long idle_threads = ProcStatus(pid, "Threads");
  ASSERT_GT(idle_threads, 0);

  // The connections' own threads are part of the idle count while they are open, so the
  // clients submit and close before each reading.
  ASSERT_TRUE(Submit((*p)->http_addr, 0, kWarm, kClients));
  ASSERT_TRUE(Settle(**p, kWarm - 1, idle_threads));
  const long warm = ProcStatus(pid, "VmRSS");
  ASSERT_GT(warm, 0);

  ASSERT_TRUE(Submit((*p)->http_addr, kWarm, kJobs, kClients));
  ASSERT_TRUE(Settle(**p, kJobs - 1, idle_threads));
  const long after = ProcStatus(pid, "VmRSS");
  EXPECT_LT(after - warm, kBoundKiB) << "VmRSS after " << kWarm << " jobs " << warm << " kB, after " << kJobs
                                     << " jobs " << after << " kB";
  RecordProperty("vmrss_after_warm_kib", std::to_string(warm));
  RecordProperty("vmrss_after_all_kib", std::to_string(after));

  // Every job left its file.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(runtime) / "data" / "background_jobs"))
    ++files;
  EXPECT_EQ(files, static_cast<std::size_t>(kJobs));
}

}  // namespace
}  // namespace veskcore::adapter
