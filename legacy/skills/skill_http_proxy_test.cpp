/*
 * Exercises the proxy singleton through direct calls and over its Unix socket, with a Python HTTP
 * peer on the loopback interface as the far end. The fixture starts proxy and peer once and the
 * tests built on it share both, so a test that stops the proxy starts it again before it ends. A
 * request travels as a Json::Value through Ask and Exchange to the socket, and the reply line
 * comes back parsed. Host names reach the peer through the resolver map installed at set-up, so
 * the tests need no DNS.
 */
#include "legacy/skills/skill_http_proxy.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/process.h"
#include "base/testkit/temp_dir.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::skills {
namespace {
namespace fs = std::filesystem;

// A job's token is masked in every log line while it opens the proxy and forgotten once
// revoked, so a runtime that ran many jobs still masks its lasting secrets; the HTTP
// client's own token is masked for good.
TEST(SkillHttpProxyTokens, AreMaskedWhileValidAndJobTokensGoAtRevocation) {
  SkillHttpProxy& proxy = SkillHttpProxy::Instance();
  // Registered ahead of the job tokens, so it is older than all of them: if revoked tokens piled
  // up in a bounded store, this entry would be an early one to be pushed out.
  xmbs::RememberSecret("lasting-access-key-0042");
  const std::string client = proxy.ClientToken();
  const std::string job = proxy.IssueToken("api.example.test", true);
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(xmbs::MaskedKnownSecrets("skill printed " + job), "skill printed ***");
  proxy.RevokeToken(job);
  EXPECT_EQ(xmbs::MaskedKnownSecrets("skill printed " + job), "skill printed " + job);
  // Twice the store's limit passes through, yet each token is revoked before the next is issued,
  // so the loop holds at most one at a time. The empty domain list does not matter, since no
  // request is made with these tokens.
  for (size_t i = 0; i < 2 * xmbs::kMaxKnownSecrets; ++i) proxy.RevokeToken(proxy.IssueToken("", true));
  EXPECT_EQ(xmbs::MaskedKnownSecrets("key lasting-access-key-0042 client " + client), "key *** client ***");
  // The store of known secrets outlives this test, so the entry is taken out again.
  xmbs::ForgetSecret("lasting-access-key-0042");
}

TEST(SkillHttpProxyRules, PrivateAddressesIncludeMappedForms) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},
      {"10.2.3.4", true},
      {"172.16.0.1", true},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"100.64.0.1", true},
      {"0.0.0.0", true},
      {"8.8.8.8", false},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"fd00::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"64:ff9b::a00:1", true},
      {"2606:4700::1111", false},
      {"not an address", true},
  };
  for (const auto& [address, is_private] : cases) EXPECT_EQ(IsPrivateAddress(address), is_private) << address;
}

TEST(SkillHttpProxyRules, WildcardsMatchWholeLabels) {
  const std::vector<std::string> list = {"api.example.test", "*.example.test"};
  EXPECT_TRUE(HostAllowed("api.example.test", list));
  EXPECT_TRUE(HostAllowed("a.b.example.test", list));
  EXPECT_TRUE(HostAllowed("CDN.Example.Test", list));
  // The host ends in "example.test" but not in ".example.test": the dot has to take part in the
  // suffix comparison.
  EXPECT_FALSE(HostAllowed("badexample.test", list));
  // The wildcard needs at least one label in front, so the bare domain is not covered by it.
  EXPECT_FALSE(HostAllowed("example.test", list));
  EXPECT_FALSE(HostAllowed("example.test.evil", list));
  EXPECT_FALSE(HostAllowed("api.example.test", {}));
  // With "*." nothing is left after the dot, and an empty suffix would fit every host; such an
  // entry has to match none.
  EXPECT_FALSE(HostAllowed("x", {"*."}));
}

// One request over the proxy's socket, as a skill makes it.
std::optional<std::string> Exchange(const std::string& socket_path, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed struct and the size less one keep the path terminated. A path too long for sun_path
  // would be cut short and name a different socket.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // Empty means only that the connection failed; a peer that closes without answering gives an
    // empty string instead.
    return std::nullopt;
  }
  const std::string out = line + "\n";
  (void)!::write(fd, out.data(), out.size());
  std::string in;
  char buf[65536];
  for (;;) {
    // A reply may arrive in many pieces, so reading goes on until a line feed is seen. End of
    // stream and a read error both end the loop with whatever has come so far.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (in.find('\n') != std::string::npos) break;
  }
  ::close(fd);
  // The line feed is still in the returned text, which the size check on the large body counts on.
  return in;
}

class SkillHttpProxyPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_dir_ = new base::testkit::TempDir("proxy");
    const fs::path old = fs::current_path();
    // The working directory belongs to the whole process, so it is changed just for this call and
    // put back right after.
    fs::current_path(peer_dir_->path());  // the socket directory goes here
    // Kept rather than asserted here; the tests check ready_ themselves before they use the
    // socket.
    ready_ = SkillHttpProxy::Instance().EnsureStarted();
    fs::current_path(old);
    const std::string port_file = peer_dir_->File("port");
    base::ProcessOptions o{.program = "python3",
                           .args = {std::string(TESSIVA_TESTDATA_DIR) + "/http_peer.py", port_file}};
    auto p = base::Process::Start(o);
    // If the peer does not start, peer_ stays null and port_ stays 0, which the tests' port_ > 0
    // assertions catch.
    if (p) peer_ = new base::Process(std::move(*p));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(port_file) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream(port_file) >> port_;
    // All names lead to loopback. badexample.test resolves too, so its refusal has to come from
    // the domain list and not from a failed lookup.
    SkillHttpProxy::Instance().SetResolverForTesting({{"api.example.test", "127.0.0.1"},
                                                      {"cdn.example.test", "127.0.0.1"},
                                                      {"badexample.test", "127.0.0.1"},
                                                      {"mapped.example.test", "::ffff:127.0.0.1"}});
  }
  static void TearDownTestSuite() {
    delete peer_;  // kills its group
    // Stopped before the directory is deleted, because the socket lives inside it.
    SkillHttpProxy::Instance().Stop();
    delete peer_dir_;
  }

  std::string Url(const std::string& host, const std::string& path) {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  // The request is taken by value, so the defaults go into a copy, and a case that sets its own op
  // keeps it.
  Json::Value Ask(Json::Value request) {
    if (!request.isMember("op")) request["op"] = "http_request";
    if (!request.isMember("method")) request["method"] = "GET";
    auto line = Exchange(SkillHttpProxy::Instance().PipeName(),
                         xmbs::JsonToCompactText(request).substr(0, std::string::npos));
    // A fatal ASSERT needs a function returning void, so failures here are recorded and the caller
    // goes on with an empty line and a null reply.
    EXPECT_TRUE(line.has_value());
    last_line_ = line.value_or("");
    Json::Reader reader;
    Json::Value reply;
    EXPECT_TRUE(reader.parse(last_line_, reply)) << last_line_.substr(0, 200);
    return reply;
  }

  // Static because the suite's set-up and tear-down run without a fixture object; last_line_
  // belongs to a single test.
  static inline base::testkit::TempDir* peer_dir_ = nullptr;
  static inline base::Process* peer_ = nullptr;
  static inline bool ready_ = false;
  static inline int port_ = 0;
  std::string last_line_;
};

TEST_F(SkillHttpProxyPeer, SocketIsPrivateToThisUser) {
  ASSERT_TRUE(ready_) << "libcurl.so.4 is installed here";
  struct stat st {};
  const std::string path = SkillHttpProxy::Instance().PipeName();
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SkillHttpProxyPeer, JobTokenBindsTheGatesLimits) {
  ASSERT_TRUE(ready_ && port_ > 0);
  SkillHttpProxy& proxy = SkillHttpProxy::Instance();
  // The blank after the comma has to be trimmed from the second entry: cdn.example.test is
  // admitted by "*.example.test" alone. The private block is off because the peer itself is on
  // loopback.
  const std::string open = proxy.IssueToken("api.example.test, *.example.test", false);
  const std::string guarded = proxy.IssueToken("api.example.test,*.example.test", true);
  const std::string none = proxy.IssueToken("", false);
  struct Case {
    const char* name;
    Json::Value request;
    const char* status;
    const char* code;  // error_code, or the http_status as text
  };
  auto req = [&](const std::string& token, const std::string& host, const std::string& path) {
    Json::Value r(Json::objectValue);
    // An empty token leaves the field out altogether, which keeps the "no token" case apart from
    // the unknown one.
    if (!token.empty()) r["token"] = token;
    r["url"] = Url(host, path);
    r["timeout_seconds"] = 20;
    return r;
  };
  Json::Value bad_op = req(open, "api.example.test", "/ok");
  bad_op["op"] = "shell";
  Json::Value widen_block = req(guarded, "api.example.test", "/ok");
  widen_block["block_private_ip"] = false;
  Json::Value widen_domains = req(open, "other.test", "/ok");
  widen_domains["allowed_domains"].append("other.test");
  // The token admits cdn.example.test through its wildcard but the request's own list does not; a
  // host has to pass both.
  Json::Value narrowed = req(open, "cdn.example.test", "/ok");
  narrowed["allowed_domains"].append("api.example.test");
  // An empty array is not the same as a missing field: without the field the token's list applies
  // alone, with an empty one nothing passes.
  Json::Value asked_none = req(open, "api.example.test", "/ok");
  asked_none["allowed_domains"] = Json::Value(Json::arrayValue);
  Json::Value header = req(open, "api.example.test", "/ok");
  header["headers"]["X-Probe"] = "p1";
  Json::Value header_injection = req(open, "api.example.test", "/ok");
  header_injection["headers"]["X-Probe"] = "a\r\nHost: evil";
  Json::Value slow = req(open, "api.example.test", "/slow");
  slow["timeout_seconds"] = 1;
  // Success means that the HTTP exchange completed, whatever its status, so 404 and 301 count as
  // success and their code column holds the status. Failed rows hold the error_code instead.
  const Case cases[] = {
      {"ok", header, "success", "200"},
      {"not found is an answer", req(open, "api.example.test", "/missing"), "success", "404"},
      {"redirect to a private address not followed", req(open, "api.example.test", "/redirect"), "success",
       "301"},
      {"wildcard host", req(open, "cdn.example.test", "/ok"), "success", "200"},
      {"only ends in the suffix", req(open, "badexample.test", "/ok"), "failed",
       "proxy_domain_not_whitelisted"},
      {"empty list refuses all", req(none, "api.example.test", "/ok"), "failed",
       "proxy_domain_not_whitelisted"},
      {"request cannot add a host", widen_domains, "failed", "proxy_domain_not_whitelisted"},
      {"request can narrow", narrowed, "failed", "proxy_domain_not_whitelisted"},
      {"request's empty list refuses all", asked_none, "failed", "proxy_domain_not_whitelisted"},
      {"private block", req(guarded, "api.example.test", "/ok"), "failed", "proxy_private_ip_blocked"},
      {"mapped address is IPv4", req(guarded, "mapped.example.test", "/ok"), "failed",
       "proxy_private_ip_blocked"},
      {"request cannot lift the block", widen_block, "failed", "proxy_private_ip_blocked"},
      {"no token", req("", "api.example.test", "/ok"), "failed", "proxy_invalid_request"},
      {"unknown token", req("feed", "api.example.test", "/ok"), "failed", "proxy_invalid_request"},
      {"header injection", header_injection, "failed", "proxy_invalid_request"},
      {"bad op", bad_op, "failed", "proxy_unsupported_op"},
      {"never answers", slow, "failed", "proxy_curl_timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json::Value reply = Ask(c.request);
    EXPECT_EQ(reply["status"].asString(), c.status);
    if (std::string(c.status) == "success")
      EXPECT_EQ(std::to_string(reply["http_status"].asInt()), c.code);
    else
      EXPECT_EQ(reply["error_code"].asString(), c.code) << reply["message"].asString();
  }
  EXPECT_EQ(Ask(header)["body"].asString(), "hello p1");
  // Sent through Exchange directly, since Ask can only send well-formed JSON.
  const auto garbage = Exchange(proxy.PipeName(), "{\"op\":");
  ASSERT_TRUE(garbage.has_value());
  EXPECT_NE(garbage->find("proxy_invalid_json"), std::string::npos);

  // The same token served the successful cases above; once revoked it gets the same error as one
  // that never existed.
  proxy.RevokeToken(open);
  EXPECT_EQ(Ask(req(open, "api.example.test", "/ok"))["error_code"].asString(), "proxy_invalid_request");
}

TEST_F(SkillHttpProxyPeer, LargeBodyIsCutBelowTheLineLimit) {
  ASSERT_TRUE(ready_ && port_ > 0);
  Json::Value r(Json::objectValue);
  r["token"] = SkillHttpProxy::Instance().IssueToken("api.example.test", false);
  r["url"] = Url("api.example.test", "/big");
  r["timeout_seconds"] = 60;
  const Json::Value reply = Ask(r);
  EXPECT_EQ(reply["status"].asString(), "success");
  EXPECT_TRUE(reply["body_truncated"].asBool());
  EXPECT_LT(last_line_.size(), kProxyMaxLine);  // the line feed included
  // A lower bound, so that cutting far too early fails as well. A quote takes two bytes once
  // escaped: 300000 of them fill 600000 bytes of the line.
  EXPECT_GT(reply["body"].asString().size(), 300000u) << "escaped quotes double; the cut keeps the rest";
}

// The body is passed on as it arrives; a transfer that breaks off after that still
// answers one JSON line, failed, not a success with half a body.
TEST_F(SkillHttpProxyPeer, BodyCutOffMidTransferIsAFailedLine) {
  ASSERT_TRUE(ready_ && port_ > 0);
  Json::Value r(Json::objectValue);
  r["token"] = SkillHttpProxy::Instance().IssueToken("api.example.test", false);
  r["url"] = Url("api.example.test", "/cut");
  r["timeout_seconds"] = 60;
  const Json::Value reply = Ask(r);
  EXPECT_EQ(reply["status"].asString(), "failed");
  EXPECT_EQ(reply["error_code"].asString(), "proxy_curl_failed") << reply["message"].asString();
  EXPECT_FALSE(reply.isMember("http_status"));
}

TEST_F(SkillHttpProxyPeer, ClientTokenTakesTheRequestsList) {
  ASSERT_TRUE(ready_ && port_ > 0);
  Json::Value r(Json::objectValue);
  r["token"] = SkillHttpProxy::Instance().ClientToken();
  r["url"] = Url("api.example.test", "/ok");
  r["block_private_ip"] = false;
  // The client token brings no list of its own, so a request without allowed_domains is refused;
  // the same request passes once it names the host.
  EXPECT_EQ(Ask(r)["error_code"].asString(), "proxy_domain_not_whitelisted");
  r["allowed_domains"].append("api.example.test");
  EXPECT_EQ(Ask(r)["http_status"].asInt(), 200);
}

// A skill that asks for a large body and never reads the reply holds a worker in its
// write; stopping the proxy still ends that worker.
TEST_F(SkillHttpProxyPeer, StopEndsAReplyNobodyReads) {
  ASSERT_TRUE(ready_ && port_ > 0);
  SkillHttpProxy& proxy = SkillHttpProxy::Instance();
  Json::Value r(Json::objectValue);
  r["op"] = "http_request";
  r["token"] = proxy.IssueToken("api.example.test", false);
  r["url"] = Url("api.example.test", "/big");
  r["timeout_seconds"] = 300;
  // A bare socket is used because Exchange would read the reply to its end.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, proxy.PipeName().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A small receive buffer makes the worker's write block after little data, instead of the reply
  // vanishing into kernel buffers.
  const int small = 4096;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string line = xmbs::JsonToCompactText(r);
  ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  // The reply has begun (so the worker is writing) before the stop.
  char first = 0;
  ASSERT_EQ(::read(fd, &first, 1), 1);
  EXPECT_EQ(first, '{');
  std::atomic<bool> stopped{false};
  // Stop runs on a thread of its own so that this one can bound the wait and close the socket if
  // need be.
  std::thread stopper([&] {
    proxy.Stop();
    stopped = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!stopped && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::close(fd);  // unblocks a worker that missed the stop, so the thread can be joined
  stopper.join();
  EXPECT_TRUE(stopped.load());
  // The tests after this one share the proxy, so it is brought back up from the same directory as
  // in the set-up.
  const fs::path old = fs::current_path();
  fs::current_path(peer_dir_->path());
  EXPECT_TRUE(proxy.EnsureStarted());
  fs::current_path(old);
}

TEST_F(SkillHttpProxyPeer, StopEndsATransferUnderWay) {
  ASSERT_TRUE(ready_ && port_ > 0);
  SkillHttpProxy& proxy = SkillHttpProxy::Instance();
  Json::Value r(Json::objectValue);
  r["op"] = "http_request";
  r["token"] = proxy.IssueToken("api.example.test", false);
  r["url"] = Url("api.example.test", "/slow-stop");
  r["timeout_seconds"] = 300;
  const std::string path = proxy.PipeName();
  // Written by the client thread and read only after join, so it needs no lock.
  std::optional<std::string> reply;
  std::thread client([&] { reply = Exchange(path, xmbs::JsonToCompactText(r)); });
  // The peer's sign that the request has reached it. Stopping before that could end the request
  // ahead of its transfer, which is a different path.
  const std::string marker = peer_dir_->File("port.slow-stop");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(marker));
  proxy.Stop();  // returns once the transfer has ended, long before its 300 s
  client.join();
  ASSERT_TRUE(reply.has_value());
  // The client still gets a full answer, and the code tells a transfer that was ended from one
  // that ran out of time, which gives proxy_curl_timeout.
  EXPECT_NE(reply->find("proxy_curl_failed"), std::string::npos) << *reply;
  const fs::path old = fs::current_path();
  fs::current_path(peer_dir_->path());
  EXPECT_TRUE(proxy.EnsureStarted());  // starts again for whoever comes next
  fs::current_path(old);
}

}  // namespace
}  // namespace legacy::skills
