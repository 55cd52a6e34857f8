// Test support: a git repository served over HTTPS behind an HTTP CONNECT proxy, both on
// loopback (python3 with git http-backend, testdata/https_git_peer.py), for tests of what
// git finds in its environment. The server's name, kHost, resolves nowhere: only the
// proxy knows it, so a clone that succeeds went through the proxy. Its certificate is a
// throwaway one made here, trusted only where a test hands it on.
//   HttpsGitPeer peer(HttpsGitPeer::Files{{"src/app.txt", "x\n"}});
//   setenv("https_proxy", peer.proxy_url()); setenv("SSL_CERT_FILE", peer.cert_file());
//   git clone peer.url() ...;  EXPECT_TRUE(peer.Saw("CONNECT " + peer.authority()));
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/testkit/child_process.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/codingagent/codingagent_testing.h"

namespace veskcore::codingagent::testing {

class HttpsGitPeer {
 public:
  static constexpr std::string_view kHost = "git.test";
  using Files = std::vector<std::pair<std::string, std::string>>;

  explicit HttpsGitPeer(const Files& files) : dir_("https-git-peer") {
    const std::filesystem::path root = dir_.path() / "root";
    std::filesystem::create_directories(root);
    head_ = MakeRepo(dir_.path() / "work", files);
    RunGit(dir_.path(),
           {"clone", "-q", "--bare", (dir_.path() / "work").string(), (root / "project.git").string()});
    std::filesystem::create_directories(cert_dir());
    const std::string san = "subjectAltName=DNS:" + std::string(kHost);
    if (!Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", dir_.File("key.pem"), "-out", cert_file(), "-days", "2", "-subj",
                  "/CN=" + std::string(kHost), "-addext", san}))
      return;
    std::filesystem::copy_file(cert_file(), cert_dir() + "/peer.pem");
    if (!Openssl({"rehash", cert_dir()})) return;
    child_ = base::testkit::ChildProcess::Start(
        "/usr/bin/python3",
        {std::string(TESSIVA_SOURCE_DIR) + "/veskcore/internal/codingagent/testdata/https_git_peer.py",
         root.string(), cert_file(), dir_.File("key.pem"), std::string(kHost)});
    if (!child_) {
      error_ = "python3 could not be started";
      return;
    }
    for (int want = 0; want < 2; ++want) {
      auto line = child_->ReadStdoutLine(std::chrono::seconds(60));
      if (!line) {
        error_ = "the peer did not start: " + child_->ReadAllStderr(std::chrono::seconds(5));
        return;
      }
      if (line->starts_with("git ")) git_port_ = line->substr(4);
      if (line->starts_with("proxy ")) proxy_port_ = line->substr(6);
    }
  }

  // Empty once both listen; otherwise why not.
  const std::string& error() const { return error_; }
  // The commit the repository's branch points at.
  const std::string& head() const { return head_; }
  // Commits the files on top and updates the served branch; the new head.
  std::string Commit(const Files& files) {
    const std::filesystem::path work = dir_.path() / "work";
    for (const auto& [rel, text] : files) WriteText(work / rel, text);
    RunGit(work, {"add", "--all"});
    RunGit(work, {"commit", "-q", "-m", "more"});
    RunGit(work, {"push", "-q", (dir_.path() / "root" / "project.git").string(), "HEAD:refs/heads/main"});
    return head_ = RunGit(work, {"rev-parse", "HEAD"});
  }
  std::string authority() const { return std::string(kHost) + ":" + git_port_; }
  std::string url() const { return "https://" + authority() + "/project.git"; }
  std::string proxy_url() const { return "http://127.0.0.1:" + proxy_port_; }
  // The server's certificate, and a folder that holds it under its hash name.
  std::string cert_file() const { return dir_.File("cert.pem"); }
  std::string cert_dir() const { return dir_.File("certs"); }

  // Events are read once; `from` counts those seen before.
  std::size_t EventCount() const { return events_.size(); }
  // True once an event line from index `from` on starts with prefix (waits up to a minute
  // for the peer to write it).
  bool Saw(std::string_view prefix, std::size_t from = 0) {
    for (std::size_t i = from;; ++i) {
      if (i == events_.size()) {
        auto line = child_ ? child_->ReadStdoutLine(std::chrono::seconds(60)) : std::nullopt;
        if (!line) return false;
        events_.push_back(std::move(*line));
      }
      if (events_[i].starts_with(prefix)) return true;
    }
  }
  // Every event read so far, a line each (for failure messages).
  std::string Events() const {
    std::string out;
    for (const std::string& e : events_) out += e + "\n";
    return out;
  }

 private:
  bool Openssl(std::vector<std::string> args) {
    auto r = base::RunProcess({.program = "openssl", .args = std::move(args)}, base::Context::Background());
    if (r && r->Success()) return true;
    error_ = "openssl failed: " + (r ? r->stderr_data : r.error().text());
    return false;
  }

  base::testkit::TempDir dir_;
  std::string head_, error_, git_port_, proxy_port_;
  std::unique_ptr<base::testkit::ChildProcess> child_;
  std::vector<std::string> events_;
};

// Sets (a value) or unsets (nullopt) variables of this process for its life, then puts
// back what was there.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> set) {
    for (auto& [name, value] : set) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      Put(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Put(it->first, it->second);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  static void Put(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace veskcore::codingagent::testing
