// Test helper: a Client over the pipes of a fake_app_server child that runs a script.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/platform/codexappserver/client.h"

namespace veskcore::codexappserver::testing {

// A test's calls end after 30 s whatever happens, so a stuck peer fails the test.
inline base::Context Bounded() {
  return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
}

inline std::string Text(const base::json::Value& v) {
  auto s = base::json::Write(v);
  return s ? *s : "";
}

class FdReader : public StreamReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return base::Fail(kEndOfStream);
      if (errno != EINTR) return base::Fail(base::Error::FromErrno(errno));
    }
  }

 private:
  int fd_;
};

class FdWriter : public StreamWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Fail(base::Error::FromErrno(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::Ok();
  }

 private:
  int fd_;
};

// Ends the child: its standard output then reaches its end, which ends the read loop.
class ChildCloser : public StreamCloser {
 public:
  explicit ChildCloser(base::testkit::PipedChild& child) : child_(child) {}
  base::Status Close() override {
    child_.Kill();
    return base::Ok();
  }

 private:
  base::testkit::PipedChild& child_;
};

struct FakePeer {
  base::testkit::TempDir dir{"codex-client"};
  std::string log = dir.File("log.jsonl");
  std::unique_ptr<base::testkit::PipedChild> child;
  std::unique_ptr<Client> client;

  explicit FakePeer(std::string_view script, ToolHandler handler = nullptr) {
    child = base::testkit::StartFakeAppServer(dir.path().string(), script, log);
    client = Client::New(std::make_shared<FdReader>(child->stdout_fd()),
                         std::make_shared<FdWriter>(child->stdin_fd()), std::make_shared<ChildCloser>(*child),
                         std::move(handler));
  }
  ~FakePeer() { client.reset(); }

  base::testkit::FakeAppServerLog Log() const { return base::testkit::FakeAppServerLog::Read(log); }
  // The params of the n-th request of this method the fake received.
  base::json::Object Params(std::string_view method, std::size_t n = 0) const {
    auto requests = Log().Requests(method);
    if (n >= requests.size()) return {};
    const base::json::Object* p = requests[n].FindObject("params");
    return p ? *p : base::json::Object{};
  }
  // Initialize and start a thread in dir (or the peer's own directory).
  std::string Thread(const base::Context& ctx, std::string cwd = {}) {
    if (!client->Initialize(ctx)) return {};
    auto id = client->StartThread(ctx, {.WorkingDirectory = cwd.empty() ? dir.path().string() : cwd});
    return id ? *id : std::string();
  }
};

inline base::json::Value J(std::string_view text) {
  auto v = base::json::Read(text);
  return v ? *v : base::json::Value();
}

}  // namespace veskcore::codexappserver::testing
