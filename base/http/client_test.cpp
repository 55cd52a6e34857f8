/*
 * Checks the HTTP client end to end over loopback sockets, with real requests and real answers
 * rather than mocks. Most tests start a Peer, send it requests through Client::Do, then compare
 * two views: what the caller got back and what the peer recorded under its lock. The path chooses
 * the peer's behaviour: hang, redirect, fixed body, chunked body or an echo of the request.
 * Helpers supply temporary files, piecewise and failing body sources, scoped environment variables
 * and a raw socket peer for answers that the real Server would not produce.
 */
#include "base/http/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/server.h"
#include "base/testkit/temp_dir.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A loopback peer that records what it saw and answers by path.
class Peer {
 public:
  // Port 0 lets the kernel pick a free port, so tests can run side by side; url() then builds on
  // the address the server reports.
  Peer() : server_([this](Request& rq, Response& rs) { Serve(rq, rs); }) {
    auto st = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(st) << st.error().text();
  }
  std::string url(std::string_view path) const { return "http://" + server_.address() + std::string(path); }
  // Returns a copy made under the lock, so a test can inspect it while a handler thread records
  // another request.
  Request last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  // False when no /hang request arrives within d. entered_ never goes down, so a wait that starts
  // after the handler has entered returns at once instead of missing the notification.
  bool WaitEntered(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return entered_ > 0; });
  }
  bool hang_canceled() {
    std::lock_guard lock(mu_);
    return hang_canceled_;
  }
  void Stop() { server_.Stop(); }

 private:
  void Serve(Request& rq, Response& rs) {
    {
      // The lock is held in a block of its own: kept through the /hang wait below, it would block
      // last(), count() and WaitEntered for as long as that handler sleeps.
      std::lock_guard lock(mu_);
      // Recorded before the answer is made, so a test that holds its response also finds its
      // request here. After a followed redirect this is the last hop's request, while count_ has
      // grown by one for each hop.
      last_ = rq;
      ++count_;
    }
    if (rq.path == "/hang") {
      {
        std::lock_guard lock(mu_);
        ++entered_;
        cv_.notify_all();
      }
      // Waits without the lock until the request's context is cancelled; the 20 seconds bound the
      // handler's stay if nothing cancels it. The result tells the two endings apart.
      bool canceled = rq.context.WaitFor(20s);
      std::lock_guard lock(mu_);
      hang_canceled_ = canceled;
      return;
    }
    if (rq.path == "/redirect") {
      rs.status = 302;
      rs.headers.Add("Location", "/final?from=redirect");
      rs.body = "moved";  // a followed redirect's body reaches neither the sink nor the response
      return;
    }
    if (rq.path == "/moved") {  // a redirect that keeps the method and the body
      rs.status = 307;
      rs.headers.Add("Location", "/final");
      return;
    }
    // Points back at itself, so a client that follows it can stop only by its own limit on
    // redirects.
    if (rq.path == "/loop") {
      rs.status = 307;
      rs.headers.Add("Location", "/loop");
      return;
    }
    if (rq.path == "/sized") {  // exactly 10 bytes with a length
      rs.body = "0123456789";
      return;
    }
    if (rq.path == "/streamed") {  // exactly 10 bytes, chunked
      // No Content-Length is set, so the server sends each Write as a chunk to an HTTP/1.1 client,
      // which learns the total only at the end.
      rs.stream = [](ResponseStream& w) {
        (void)w.Write("01234");
        (void)w.Write("56789");
      };
      return;
    }
    rs.status = rq.path == "/teapot" ? 418 : 200;
    rs.headers.Add("X-Seen-Method", rq.method);
    rs.headers.Add("Set-Cookie", "a=1");
    // The name differs in case from the line above on purpose: a lookup must ignore case, return
    // both values and keep their order.
    rs.headers.Add("set-cookie", "b=2");
    // Echoes the parsed request, so one string comparison checks path, query and body together.
    // For HEAD the body is empty, and the server then adds no Content-Length either.
    rs.body = rq.method == "HEAD" ? "" : "path=" + rq.path + " query=" + rq.raw_query + " body=" + rq.body;
  }

  std::mutex mu_;  // guards last_, count_, entered_, hang_canceled_
  std::condition_variable cv_;
  Request last_;
  int count_ = 0;
  int entered_ = 0;
  bool hang_canceled_ = false;
  // Declared last, so it is built after the mutex and the fields its handler uses, and destroyed
  // before them. Moving it up would let a handler touch members that do not exist yet or any more.
  Server server_;
};

TEST(ClientTest, SendsOnlyWhatTheCallerAsked) {
  Peer peer;
  Client client;
  Headers h{{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}, {"X-Empty", ""}};
  auto rs = client.Do(Context(),
                      {.method = "POST", .url = peer.url("/api?x=1"), .headers = h, .body = "{\"a\":1}"});
  ASSERT_TRUE(rs) << rs.error().text();
  EXPECT_EQ(rs->status, 200);
  EXPECT_EQ(rs->body, "path=/api query=x=1 body={\"a\":1}");
  EXPECT_EQ(rs->headers.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  Request seen = peer.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.headers.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(seen.headers.Get("Content-Type"), "application/json");
  // libcurl takes a header line with nothing after the colon as an order to leave that header out,
  // so an empty value has to be passed in another form to reach the wire.
  EXPECT_TRUE(seen.headers.Has("X-Empty"));
  EXPECT_EQ(seen.headers.Get("Content-Length"), "7");
  // Headers the caller did not ask for. libcurl adds Accept by itself, for one, so its absence has
  // to be arranged.
  for (const char* absent : {"Accept", "Expect", "User-Agent", "Accept-Encoding", "Transfer-Encoding"}) {
    EXPECT_FALSE(seen.headers.Has(absent)) << absent;
  }

  // Without a Content-Type none is invented (libcurl would send a form type).
  auto plain = client.Do(Context(), {.method = "POST", .url = peer.url("/p"), .body = "x"});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(peer.last().headers.Has("Content-Type"));
}

TEST(ClientTest, Methods) {
  Peer peer;
  Client client;
  for (std::string m : {"GET", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    auto rs = client.Do(Context(), {.method = m, .url = peer.url("/m")});
    ASSERT_TRUE(rs) << m << ": " << rs.error().text();
    EXPECT_EQ(rs->headers.Get("X-Seen-Method"), m);
  }
  // The answer to HEAD carries no length here, so the client must know from the method that no
  // body follows; waiting for one would run into the time-out.
  auto head = client.Do(Context(), {.method = "HEAD", .url = peer.url("/m")});
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->headers.Get("X-Seen-Method"), "HEAD");
  EXPECT_EQ(head->body, "");
  // Any status is an answer, not an error.
  auto teapot = client.Do(Context(), {.url = peer.url("/teapot")});
  ASSERT_TRUE(teapot);
  EXPECT_EQ(teapot->status, 418);
}

TEST(ClientTest, TimeOutEndsTheCallAndTheServerSeesTheClientLeave) {
  Peer peer;
  Client client({.timeout = 10s});
  // The call's 200 ms must win over the client's 10 s. The handler would wait 20 s, so no answer
  // can come first.
  auto rs = client.Do(Context(), {.url = peer.url("/hang"), .timeout = 200ms});
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().code(), "http_timeout");
  peer.Stop();  // waits for the handler, which must have been woken by the disconnect
  EXPECT_TRUE(peer.hang_canceled());
}

TEST(ClientTest, ContextCancelAndDeadline) {
  Peer peer;
  Client client;
  Context ctx = Context::WithCancel(Context());
  // Cancels only once the handler has the request, so the call is ended in flight and not before
  // it starts. The bounded wait lets this thread finish even if the request never arrives.
  std::thread canceler([&] {
    peer.WaitEntered(10s);
    ctx.Cancel();
  });
  auto rs = client.Do(ctx, {.url = peer.url("/hang")});
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // still joinable would terminate the whole program.
  canceler.join();
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().text(), "http_canceled:context canceled");
  EXPECT_TRUE(IsContextError(rs.error()));

  // A deadline on the context reports http_canceled with the context's own text, unlike the
  // request's timeout field, which reports http_timeout.
  auto dl = client.Do(Context::WithTimeout(Context(), 100ms), {.url = peer.url("/hang")});
  ASSERT_FALSE(dl);
  EXPECT_EQ(dl.error().text(), "http_canceled:context deadline exceeded");

  // A context cancelled before the call gives the same error as one cancelled during it.
  Context done = Context::WithCancel(Context());
  done.Cancel();
  auto before = client.Do(done, {.url = peer.url("/m")});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), "http_canceled:context canceled");
}

TEST(ClientTest, ConnectRefused) {
  // The kernel picks this port for a server that lives only for the block below. Once it is gone
  // nothing is expected to listen there, so connecting is refused at once instead of timing out.
  int port;
  {
    Server s([](Request&, Response&) {});
    ASSERT_TRUE(s.Listen("127.0.0.1:0"));
    port = s.port();
  }
  Client client;
  auto rs = client.Do(Context(), {.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().code(), "http_connect_refused");
}

TEST(ClientTest, BadUrls) {
  Client client;
  // Covers empty and malformed text as well as well-formed URLs of other schemes. libcurl can be
  // built to fetch ftp and file URLs, so refusing them cannot be left to it.
  for (std::string url : {"", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd"}) {
    auto rs = client.Do(Context(), {.url = url});
    ASSERT_FALSE(rs) << url;
    EXPECT_EQ(rs.error().code(), "http_url_invalid") << url << ": " << rs.error().text();
  }
}

TEST(ClientTest, ResponseCapReadsOneByteMore) {
  Peer peer;
  Client client;
  // Both bodies are 10 bytes, so a cap of 10 passes and a cap of 9 fails. The first announces its
  // length; the second can be found too long only by counting as it arrives.
  for (std::string path : {"/sized", "/streamed"}) {
    auto at_cap = client.Do(Context(), {.url = peer.url(path), .max_response_bytes = 10});
    ASSERT_TRUE(at_cap) << path << ": " << at_cap.error().text();
    EXPECT_EQ(at_cap->body, "0123456789");
    auto over = client.Do(Context(), {.url = peer.url(path), .max_response_bytes = 9});
    ASSERT_FALSE(over) << path;
    EXPECT_EQ(over.error().code(), "http_response_too_large") << path;
  }
  // The client's default applies when the call sets none.
  Client capped({.max_response_bytes = 3});
  auto rs = capped.Do(Context(), {.url = peer.url("/sized")});
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().code(), "http_response_too_large");
}

TEST(ClientTest, BodySinkReceivesTheBody) {
  Peer peer;
  Client client;
  std::string got;
  auto rs =
      client.Do(Context(), {.url = peer.url("/streamed"), .body_sink = [&](std::string_view b) -> Status {
                              got.append(b);
                              return Ok();
                            }});
  ASSERT_TRUE(rs) << rs.error().text();
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(rs->body, "");

  // The sink's own error is kept after the colon, behind the code that tells which side of the
  // transfer failed.
  auto failing = client.Do(
      Context(),
      {.url = peer.url("/sized"), .body_sink = [](std::string_view) -> Status { return Fail("disk_full"); }});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().text(), "http_body_sink_failed:disk_full");
}

TEST(ClientTest, RedirectsOnAndOff) {
  Peer peer;
  Client client;
  auto followed = client.Do(Context(), {.url = peer.url("/redirect")});
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "path=/final query=from=redirect body=");
  // The response's url is the address that gave the final answer, with the relative Location
  // resolved against the peer's address.
  EXPECT_EQ(followed->url, peer.url("/final?from=redirect"));
  EXPECT_FALSE(followed->headers.Has("Location"));  // headers of the final answer only

  auto kept = client.Do(Context(), {.url = peer.url("/redirect"), .follow_redirects = false});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->headers.Get("Location"), "/final?from=redirect");

  // Running out of redirects is an error; the last 307 is not handed back as an answer.
  auto loop = client.Do(Context(), {.url = peer.url("/loop")});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().code(), "http_too_many_redirects");
}

// A temporary file that goes away with the test.
struct TempFile {
  // The members' initialisers have run by now, so path is ready. O_EXCL refuses an existing file,
  // and a short write fails the expectation rather than leaving a truncated body unnoticed.
  explicit TempFile(std::string_view content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }
  // Each call gives a new descriptor with its own offset at 0. The tests hand it to FileBody and
  // do not close it themselves.
  int Open() const { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }
  // Must stay above path, whose initialiser calls dir.File.
  const testkit::TempDir dir{"tessiva-client-test"};
  const std::string path = dir.File("body");
};

// Repeatable text in which lost or shifted bytes show up. The division moves the letters on by one
// every 4099 bytes, so the text is not one 26-byte cycle throughout: index 1 gives 'h', and index
// 4099 gives 'q' where the plain cycle would give 'p'.
std::string Pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  return out;
}

// A source of unknown length that hands out its bytes in small pieces, and can fail.
class PieceSource final : public BodySource {
 public:
  explicit PieceSource(std::string bytes, std::optional<std::size_t> fail_at = std::nullopt)
      : bytes_(std::move(bytes)), fail_at_(fail_at) {}
  Result<std::size_t> Read(std::span<char> out) override {
    // Checked before reading, so the failure comes on the first call at or past the mark. With
    // full 1000-byte pieces and a mark of 30000, thirty reads succeed and the next one fails.
    if (fail_at_ && at_ >= *fail_at_) return Fail("disk_gone");
    // The smallest of the caller's room, the bytes left and 1000. at_ never passes the size, so
    // the subtraction cannot wrap; at the end it gives 0, and a read of 0 bytes marks the end of
    // the body.
    std::size_t n = std::min({out.size(), bytes_.size() - at_, std::size_t{1000}});
    std::copy_n(bytes_.data() + at_, n, out.data());
    at_ += n;
    return n;
  }
  Status Rewind() override {
    ++rewinds;
    at_ = 0;
    return Ok();
  }
  // An unknown length leaves the client no Content-Length to send, which forces the chunked form.
  std::optional<std::uint64_t> Length() const override { return std::nullopt; }
  int rewinds = 0;

 private:
  std::string bytes_;
  std::optional<std::size_t> fail_at_;
  std::size_t at_ = 0;
};

TEST(ClientTest, StreamedBodiesGoOutWithTheirLengthOrChunked) {
  Peer peer;
  Client client;
  const std::string content = Pattern(3 << 20);
  TempFile file(content);
  auto body = FileBody(file.Open());
  ASSERT_TRUE(body) << body.error().text();
  for (const char* method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    auto rs = client.Do(Context(), {.method = method, .url = peer.url("/up"), .body_source = *body});
    ASSERT_TRUE(rs) << rs.error().text();
    Request seen = peer.last();
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.headers.Get("Content-Length"), std::to_string(content.size()));
    EXPECT_FALSE(seen.headers.Has("Transfer-Encoding"));
    // Compared with == inside EXPECT_TRUE, so that a failure does not print two 3 MiB strings.
    EXPECT_TRUE(seen.body == content);  // the same source again: each call starts at its first byte
  }

  auto chunked = std::make_shared<PieceSource>("pieces of a body " + Pattern(50000));
  auto rs = client.Do(Context(), {.method = "POST", .url = peer.url("/up"), .body_source = chunked});
  ASSERT_TRUE(rs) << rs.error().text();
  Request seen = peer.last();
  EXPECT_EQ(seen.headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(seen.body == "pieces of a body " + Pattern(50000));

  // A 307 sends the body again, from its start.
  auto moved = std::make_shared<PieceSource>(Pattern(20000));
  auto again = client.Do(Context(), {.method = "POST", .url = peer.url("/moved"), .body_source = moved});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(peer.last().path, "/final");
  EXPECT_TRUE(peer.last().body == Pattern(20000));
  // At least two: one before the first send and one before the body is sent again to /final.
  EXPECT_GE(moved->rewinds, 2);
}

TEST(ClientTest, StreamedBodyFailuresEndTheCall) {
  Peer peer;
  Client client;
  // Fails after part of the body has been handed out. The call must report the source's error, not
  // the broken transfer that follows from it.
  auto failing = std::make_shared<PieceSource>(Pattern(100000), 30000);
  auto rs = client.Do(Context(), {.method = "POST", .url = peer.url("/up"), .body_source = failing});
  ASSERT_FALSE(rs);
  EXPECT_EQ(rs.error().text(), "http_body_source_failed:disk_gone");

  // A file that changes while it is sent is not sent cut or mixed.
  for (bool grow : {true, false}) {
    SCOPED_TRACE(grow ? "grows" : "shrinks");
    TempFile file(Pattern(1 << 20));
    // The source is made before the file changes, so the size it started from no longer matches
    // when the call reads it.
    auto body = FileBody(file.Open());
    ASSERT_TRUE(body);
    if (grow) {
      // The temporary stream is closed at the end of this statement, so the four bytes are in the
      // file before the call starts.
      std::ofstream(file.path, std::ios::app) << "more";
    } else {
      ASSERT_EQ(::truncate(file.path.c_str(), 1000), 0);
    }
    auto changed = client.Do(Context(), {.method = "POST", .url = peer.url("/up"), .body_source = *body});
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(), "http_body_source_failed:http_body_file_changed");
  }

  EXPECT_EQ(FileBody(-1).error().text(), "http_body_file_unreadable");
  // A directory can be opened for reading, but read() on it fails, so a valid descriptor alone is
  // not enough for a body.
  EXPECT_EQ(FileBody(::open("/tmp", O_RDONLY | O_CLOEXEC)).error().text(), "http_body_file_unreadable");
}

TEST(ClientTest, HeadersOfTheFinalAnswerComeBeforeItsBody) {
  Peer peer;
  Client client;
  struct Seen {
    int calls = 0;
    int status = 0;
    std::string method_header;
    bool before_body = false;
  };
  for (const char* path : {"/redirect", "/teapot", "/sized"}) {
    SCOPED_TRACE(path);
    Seen seen;
    // Set by the sink and read by on_headers, which shows the order in which the two callbacks
    // ran.
    bool body_started = false;
    auto rs = client.Do(Context(), {.url = peer.url(path),
                                    .body_sink = [&](std::string_view) -> Status {
                                      body_started = true;
                                      return Ok();
                                    },
                                    .on_headers = [&](int status, const Headers& h) -> Status {
                                      ++seen.calls;
                                      seen.status = status;
                                      seen.before_body = !body_started;
                                      seen.method_header = std::string(h.Get("X-Seen-Method"));
                                      return Ok();
                                    }});
    ASSERT_TRUE(rs) << rs.error().text();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.status, rs->status);  // the final answer's, not the redirect's
    EXPECT_TRUE(seen.before_body);
    // /sized sets no such header, so both sides are empty there; for /redirect both hold the value
    // from the final hop.
    EXPECT_EQ(seen.method_header, std::string(rs->headers.Get("X-Seen-Method")));
  }

  // Without a body (HEAD) it is still called once, at the end.
  int calls = 0;
  auto head = client.Do(
      Context(),
      {.method = "HEAD", .url = peer.url("/plain"), .on_headers = [&](int status, const Headers&) -> Status {
         ++calls;
         EXPECT_EQ(status, 200);
         return Ok();
       }});
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(calls, 1);

  // Refusing the head ends the call before any body byte reaches the sink.
  bool sunk = false;
  // on_headers has no error code of its own: its refusal comes back under the sink's code, with
  // the callback's text after the colon.
  auto refused =
      client.Do(Context(), {.url = peer.url("/sized"),
                            .body_sink = [&](std::string_view) -> Status {
                              sunk = true;
                              return Ok();
                            },
                            .on_headers = [](int, const Headers&) -> Status { return Fail("no_digest"); }});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "http_body_sink_failed:no_digest");
  EXPECT_FALSE(sunk);
}

// Sets an environment variable for the scope of one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned. old_
    // stays empty for a variable that was not set, so the destructor can unset it rather than
    // leave it defined but blank.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, not copied: the name must outlive this object, as the string literals used
  // here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ClientTest, ProxiesFromTheEnvironment) {
  Peer proxy, direct;
  ScopedEnv http_proxy("http_proxy", proxy.url(""));
  // Both spellings are set, so a value from the surrounding environment cannot steer the request
  // past the proxy. These objects are declared before the client, so they also outlive it.
  ScopedEnv no_proxy_lower("no_proxy", "");
  ScopedEnv no_proxy_upper("NO_PROXY", "");
  Client client;
  // A name only the proxy knows: the request goes to the proxy in absolute form.
  auto via = client.Do(Context(), {.url = "http://cloud.proxied.test/api?x=1"});
  ASSERT_TRUE(via) << via.error().text();
  EXPECT_EQ(via->body, "path=/api query=x=1 body=");
  EXPECT_EQ(proxy.last().target, "http://cloud.proxied.test/api?x=1");

  // Loopback peers are reached directly even with proxies on.
  int before = proxy.count();
  auto local = client.Do(Context(), {.url = direct.url("/here")});
  ASSERT_TRUE(local) << local.error().text();
  // A direct request carries just the path, where a proxied one carries the whole URL.
  EXPECT_EQ(direct.last().target, "/here");
  EXPECT_EQ(proxy.count(), before);
}

// Either case of a proxy variable applies, the lower-case one first, and ALL_PROXY when
// no scheme's variable is set.
TEST(ClientTest, ProxyVariablesOfEitherCase) {
  Peer lower, upper, all;
  struct Case {
    const char* name;
    bool set_lower, set_upper, set_all;
    Peer* via;
  } cases[] = {
      {"http_proxy", true, false, false, &lower},
      {"HTTP_PROXY", false, true, false, &upper},
      {"both cases: the lower one wins", true, true, false, &lower},
      {"ALL_PROXY alone", false, false, true, &all},
      {"HTTP_PROXY before ALL_PROXY", false, true, true, &upper},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv l("http_proxy", c.set_lower ? lower.url("") : "");
    // libcurl itself ignores the upper-case HTTP_PROXY, so the cases that rely on it pass only if
    // the client looks it up.
    ScopedEnv u("HTTP_PROXY", c.set_upper ? upper.url("") : "");
    ScopedEnv a_lower("all_proxy", "");
    ScopedEnv a_upper("ALL_PROXY", c.set_all ? all.url("") : "");
    ScopedEnv n_lower("no_proxy", "");
    ScopedEnv n_upper("NO_PROXY", "");
    // The peers live through all the cases and their counts add up, so each case compares against
    // its own starting point.
    const int before[] = {lower.count(), upper.count(), all.count()};
    Client client({.timeout = 10s});
    auto rs = client.Do(Context(), {.url = "http://cloud.proxied.test/api"});
    Peer* peers[] = {&lower, &upper, &all};
    // Exactly one request must reach the expected peer and none the others. With both cases set,
    // the differences are 1, 0, 0. This runs before the ASSERT on rs, so a failed call still shows
    // who was contacted.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(peers[i]->count() - before[i], peers[i] == c.via ? 1 : 0) << i;
    }
    ASSERT_TRUE(rs) << rs.error().text();
    EXPECT_EQ(c.via->last().target, "http://cloud.proxied.test/api");
  }
}

TEST(ClientTest, OneClientManyThreads) {
  Peer peer;
  Client client;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Unique for each request, since i stays below 100: thread 3's request 5 sends "305". An
        // answer delivered to the wrong thread therefore fails the comparison and is not counted.
        std::string body = std::to_string(t * 100 + i);
        auto rs = client.Do(Context(), {.method = "POST", .url = peer.url("/e"), .body = body});
        if (rs && rs->body == "path=/e query= body=" + body) ++ok;
      }
    });
  }
  // Joined before ok is read and before the client and the peer, which the threads use by
  // reference, go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 16 * 20);
}

}  // namespace
}  // namespace base::http

namespace base::http {
namespace {

// A raw loopback peer: answers each connection with the given bytes and closes.
class RawPeer {
 public:
  // The address starts zeroed, so bind asks for port 0; getsockname then writes the chosen port
  // back into it for url_. Listening begins before the constructor returns, so a client can
  // connect even if the thread has not reached accept yet.
  explicit RawPeer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
    // Started last, once the socket and the answer it uses are in place. It takes one connection,
    // answers it and ends.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the socket down and no client ever came.
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // The request head is read before answering, because closing a socket with unread input can
      // reset the connection and lose the answer. The search covers all bytes so far, so a blank
      // line split between two reads is still found.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      (void)::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes a thread still blocked in accept. The descriptor is closed only
    // after the join, so the thread cannot use its number once it has been given to something
    // else.
    thread_.join();
    ::close(fd_);
  }
  const std::string& url() const { return url_; }

 private:
  std::string answer_;
  int fd_ = -1;
  std::string url_;
  std::thread thread_;
};

TEST(ClientTest, BytesWithoutAStatusLineAreNoResponse) {
  // The first answer looks like HTTP but lacks the version after the slash; the second has nothing
  // of a status line. Both must be errors, not a response with a made-up status or the bytes as
  // its body.
  for (const char* answer : {"HTTP/200 OK\r\nContent-Length: 2\r\n\r\nok", "hello, not http\r\n\r\n"}) {
    SCOPED_TRACE(answer);
    RawPeer peer(answer);
    // Proxy variables are ignored, so the bytes come from the raw peer whatever the environment
    // holds.
    Client client({.timeout = 10s, .use_env_proxy = false});
    auto rs = client.Do(Context(), {.url = peer.url()});
    ASSERT_FALSE(rs) << "status " << rs->status;
    EXPECT_EQ(rs.error().code(), kErrTransport);
  }
}

}  // namespace
}  // namespace base::http
