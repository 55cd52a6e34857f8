// fake_app_server: the scripted Codex app-server on standard input and output. It takes
// the app-server command line ("app-server --stdio"), reads its script from the file
// named by CODEX_FAKE_APP_SERVER_SCRIPT and logs to CODEX_FAKE_APP_SERVER_LOG.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/testkit/fake_app_server.h"

// POSIX leaves the declaration of environ to the program; main walks it up to its null entry.
extern char** environ;

namespace {

// buf_ keeps whatever a read brought beyond the current line, so several lines arriving in one
// chunk come out one per call without another read.
class StdioIO : public base::testkit::FakeLineIO {
 public:
  std::optional<std::string> ReadLine() override {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // A last line without a line feed still counts: input "a\nb" yields "a", then "b", then
      // nothing.
      if (eof_) {
        if (buf_.empty()) return std::nullopt;
        std::string line;
        line.swap(buf_);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // End of input and read errors alike set eof_; the next pass hands out what is still
      // buffered.
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool WriteRaw(std::string_view bytes) override {
    if (closed_) return false;
    // A pipe may take only part of the bytes, so the rest is offered again until none is left.
    while (!bytes.empty()) {
      ssize_t n = ::write(1, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void CloseOutput() override {
    if (closed_) return;
    // Makes later writes fail at once and keeps a second call from closing a reused descriptor 1.
    closed_ = true;
    ::close(1);
  }
  void Exit(int status, std::string_view stderr_text) override {
    if (!stderr_text.empty()) (void)!::write(2, stderr_text.data(), stderr_text.size());
    ::_exit(status);
  }

 private:
  std::string buf_;
  bool eof_ = false;
  bool closed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // argc is tested first, so args[1] and args[2] exist when compared; further arguments are
  // accepted.
  if (argc < 3 || args[1] != "app-server" || args[2] != "--stdio") {
    std::fprintf(stderr, "usage: fake_app_server app-server --stdio\n");
    return 2;
  }
  const char* script_path = std::getenv(std::string(base::testkit::kFakeAppServerScriptEnv).c_str());
  // An unset or empty script variable leaves this empty object, which still gives a working
  // engine.
  std::string script = "{}";
  if (script_path && *script_path) {
    std::ifstream in(script_path);
    if (!in) {
      std::fprintf(stderr, "fake_app_server: cannot read %s\n", script_path);
      return 2;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    script = ss.str();
  }
  auto server = base::testkit::FakeAppServer::FromScript(script);
  if (!server) {
    std::fprintf(stderr, "fake_app_server: %s\n", server.error().text().c_str());
    return 2;
  }
  if (const char* log = std::getenv(std::string(base::testkit::kFakeAppServerLogEnv).c_str()); log && *log) {
    (*server)->SetLog(log);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // The error_code overload does not throw; on failure the logged directory is an empty string.
  std::error_code ec;
  (*server)->LogStart(args, std::filesystem::current_path(ec).string(), env);
  StdioIO io;
  (*server)->Serve(io);
  return 0;
}
