// The legacy skill path beside its peers. One LocalSkill run of a trivial python3 skill
// beside the adapter's skill runtime running the same skill through the same runner
// (target: within 1.1x); one 1 MiB GET through the skill HTTP proxy beside libcurl
// fetching it directly (the floor; target: within 1.5x). The interpreter is
// SKILLRT_BENCH_PYTHON, else /usr/bin/python3, else python3.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <json/value.h>

#include "base/testkit/temp_dir.h"
#include "legacy/skills/local_skill.h"
#include "legacy/skills/skill_http_proxy.h"
#include "legacy/xmbs/json_text.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace {

using namespace veskcore::skillruntime;

// An environment variable set to an empty string counts as unset. The error_code overload of
// exists makes a failed lookup fall through to the bare name instead of throwing.
std::string Python() {
  if (const char* p = std::getenv("SKILLRT_BENCH_PYTHON"); p && *p) return p;
  std::error_code ec;
  if (std::filesystem::exists("/usr/bin/python3", ec)) return "/usr/bin/python3";
  return "python3";
}

// Both skill benchmarks run this source. Its one parameter, name, has to match the key in the
// dispatch JSON and in params below.
constexpr const char* kSkill = "def run(name):\n    return {'greeting': 'hi ' + name}\n";

// Built before the timing loops start, so writing the skill costs the figures nothing. fx is
// declared ahead of dispatch because the dispatch is made from it.
struct SkillSetup {
  testing::SkillFixture fx;
  veskcore::skill::Dispatch dispatch;
  SkillSetup()
      : fx([] {
          // The fixture takes its Config at construction, so a lambda called in the initializer
          // fills in the interpreter first.
          Config c;
          c.PythonCommand = Python();
          return c;
        }()) {
    fx.AddSkill("bench", kSkill);
    dispatch = fx.Dispatch("bench", R"({"name":"bench"})");
  }
};

void BM_AdapterSkillRuntime(benchmark::State& state) {
  SkillSetup s;
  for (auto _ : state) {
    const Outcome out = s.fx.runtime().Execute(base::Context::Background(), s.dispatch);
    // Both the call's status and the skill's own result must be good, so a run that fails quickly
    // ends the benchmark instead of improving its average.
    if (!out.status || out.result.status != "success") {
      state.SkipWithError("run failed");
      break;
    }
  }
}

void BM_LegacyLocalSkill(benchmark::State& state) {
  SkillSetup s;
  ::setenv(legacy::skills::kPythonVariable, Python().c_str(), 1);
  // The root is the fixture's directory, where AddSkill has put the skill, so both benchmarks run
  // the same source with the same argument.
  legacy::skills::LocalSkillOptions o;
  o.root = s.fx.dir();
  o.entry = "bench.py";
  Json::Value params(Json::objectValue);
  params["name"] = "bench";
  for (auto _ : state) {
    Json::Value answer;
    std::string error;
    // LocalSkill's return value decides success here; the error text it fills in becomes the
    // reason shown for the skipped benchmark.
    if (!legacy::skills::LocalSkill(answer, "s", "i", "wf", "bench", params, "workspace/wf", "tmp/vesk_agent",
                                    false, 60, 0, "", "", true, nullptr, error, o)) {
      state.SkipWithError(error.c_str());
      break;
    }
  }
}

// A loopback server answering every request with the same 1 MiB body.
class MibServer {
 public:
  // The socket is bound and listening before the thread starts, so a client that connects as soon
  // as the constructor returns waits in the backlog instead of being refused.
  MibServer() : body_(1u << 20, 'x') {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left at 0, so the kernel chose a free one. getsockname writes the bound address
    // back into a, and port_ is taken from there.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 16);
    // One thread serves one connection at a time and closes it after the answer. For the 1 << 20
    // byte body the header reads Content-Length: 1048576.
    thread_ = std::thread([this] {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                               "\r\nConnection: close\r\n\r\n";
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // Shutting down the listening socket makes accept return with an error, which ends the
        // thread. The flag covers a connection that was accepted just as the server was stopping.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        std::string req;
        char buf[4096];
        // A request can arrive in pieces, so reading goes on until the blank line that ends the
        // headers. A GET has no body to read after it.
        while (req.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        const std::string out = head + body_;
        size_t off = 0;
        while (off < out.size()) {
          // send may take only part of the 1 MiB, so off moves on by what was accepted.
          // MSG_NOSIGNAL turns a client that has gone away into an error return, where SIGPIPE
          // would end the process.
          const ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<size_t>(n);
        }
        ::close(c);
      }
    });
  }
  ~MibServer() {
    // The flag is set before the socket is shut down, so the thread sees it once accept returns.
    // The join is required: destroying a std::thread that is still joinable terminates the
    // program.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string body_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// in keeps its capacity between calls, as a client reusing its buffer would.
void ProxyExchange(const std::string& path, const std::string& line, std::string& in) {
  // Cleared first, so after a failed connect the caller finds an empty reply and not the one from
  // the previous call.
  in.clear();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure is zeroed and at most one byte less than the field is copied, so sun_path stays
  // null-terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string out = line + "\n";
    (void)!::write(fd, out.data(), out.size());
    char buf[1 << 16];
    // The reply is read until end of stream, so an exchange is over only when the proxy closes the
    // connection, and that wait is part of the measured time.
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
}

void BM_ProxiedGet1MiB(benchmark::State& state) {
  base::testkit::TempDir dir("proxy_bench");
  const auto old = std::filesystem::current_path();
  // The proxy is started with the temporary directory as the working directory, so anything it
  // creates by relative path lands there. The old directory is restored before the ready check, so
  // the early return leaves it restored too.
  std::filesystem::current_path(dir.path());
  legacy::skills::SkillHttpProxy& proxy = legacy::skills::SkillHttpProxy::Instance();
  const bool ready = proxy.EnsureStarted();
  std::filesystem::current_path(old);
  if (!ready) {
    state.SkipWithError("proxy not ready");
    return;
  }
  MibServer server;
  // The made-up host name is mapped to loopback, so the request reaches MibServer without a DNS
  // lookup. The token and the URL below must name this same host.
  proxy.SetResolverForTesting({{"bench.example.test", "127.0.0.1"}});
  Json::Value r(Json::objectValue);
  r["op"] = "http_request";
  r["method"] = "GET";
  r["token"] = proxy.IssueToken("bench.example.test", false);
  r["url"] = "http://bench.example.test:" + std::to_string(server.port()) + "/";
  const std::string line = legacy::xmbs::JsonToCompactText(r);
  // ProxyExchange ends the request with a newline of its own, so the last character of the compact
  // text is cut off here.
  const std::string path = proxy.PipeName(), request = line.substr(0, line.size() - 1);
  std::string reply;
  for (auto _ : state) {
    ProxyExchange(path, request, reply);
    if (reply.find("\"http_status\":200") == std::string::npos) {
      state.SkipWithError("proxied GET failed");
      break;
    }
  }
  // The proxy is a process-wide instance that would outlive this function, so it is stopped before
  // the server and the temporary directory are destroyed.
  proxy.Stop();
}

void BM_CurlDirectGet1MiB(benchmark::State& state) {
  void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    state.SkipWithError("no libcurl");
    return;
  }
  auto init = reinterpret_cast<CURL* (*)()>(::dlsym(h, "curl_easy_init"));
  auto setopt = reinterpret_cast<CURLcode (*)(CURL*, CURLoption, ...)>(::dlsym(h, "curl_easy_setopt"));
  auto perform = reinterpret_cast<CURLcode (*)(CURL*)>(::dlsym(h, "curl_easy_perform"));
  auto cleanup = reinterpret_cast<void (*)(CURL*)>(::dlsym(h, "curl_easy_cleanup"));
  MibServer server;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  // The body kept, as the proxy keeps it, in a buffer reused between calls.
  auto sink = +[](char* data, size_t size, size_t n, void* user) -> size_t {
    // libcurl may deliver the body in many pieces, so each is appended. Returning any count other
    // than size * n would make it abort the transfer.
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
  };
  std::string got;
  for (auto _ : state) {
    got.clear();
    // A new handle for each pass means a new connection each time, as ProxyExchange also opens one
    // per call.
    CURL* c = init();
    setopt(c, CURLOPT_URL, url.c_str());
    // The wildcard turns off any proxy named in the environment, so the fetch really is direct.
    setopt(c, CURLOPT_NOPROXY, "*");
    setopt(c, CURLOPT_WRITEFUNCTION, sink);
    setopt(c, CURLOPT_WRITEDATA, &got);
    const CURLcode rc = perform(c);
    cleanup(c);
    // The length is checked as well as the return code, so only a complete 1 MiB body counts as a
    // pass.
    if (rc != CURLE_OK || got.size() != (1u << 20)) {
      state.SkipWithError("direct GET failed");
      break;
    }
  }
}

// Iteration counts are fixed, so the two sides of each comparison do the same number of runs. Each
// repetition calls the function again, setup included.
BENCHMARK(BM_AdapterSkillRuntime)->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(3);
BENCHMARK(BM_LegacyLocalSkill)->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(3);
BENCHMARK(BM_CurlDirectGet1MiB)->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(3);
BENCHMARK(BM_ProxiedGet1MiB)->Unit(benchmark::kMillisecond)->Iterations(50)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
