#include "tessicore/testkit/loopback.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <thread>

#include "tessicore/net/socket.h"

namespace tessicore::testkit {

namespace {
size_t Collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}
}  // namespace

base::Result<HttpReply> HttpCall(const std::string& method, const std::string& url, const std::string& body,
                                 std::chrono::milliseconds timeout) {
  CURL* curl = curl_easy_init();
  if (!curl) return base::Fail("curl_easy_init failed");
  const auto started = std::chrono::steady_clock::now();
  HttpReply reply;
  char error[CURL_ERROR_SIZE] = "";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return base::Fail(std::string(*error ? error : curl_easy_strerror(rc)) + " after " +
                      std::to_string(took.count()) + " ms (" + std::to_string(reply.body.size()) +
                      " body bytes in)");
  }
  return reply;
}

std::optional<HttpReply> HttpRequest(const std::string& method, const std::string& url,
                                     const std::string& body) {
  auto reply = HttpCall(method, url, body, std::chrono::seconds(10));
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

std::string RawExchange(uint16_t port, const std::vector<std::string>& pieces, bool half_close,
                        std::chrono::milliseconds timeout) {
  net::Socket s = net::Connect("127.0.0.1", port);
  if (!s.valid()) return {};
  const int one = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)net::SetIoTimeouts(s, timeout);
  for (size_t i = 0; i < pieces.size(); ++i) {
    // A pause between pieces so they reach the server as separate receives.
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!net::SendAll(s, pieces[i])) break;
  }
  if (half_close) ::shutdown(s.fd(), SHUT_WR);
  std::string answer;
  char buf[65536];
  for (;;) {
    const long n = net::Receive(s, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  return answer;
}

TrickleResult Trickle(uint16_t port, const std::string& text, std::chrono::milliseconds interval) {
  TrickleResult result;
  net::Socket s = net::Connect("127.0.0.1", port);
  if (!s.valid()) return result;
  const int one = 1;
  ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto read_to_end = [&] {
    char buf[4096];
    for (;;) {
      const long n = net::Receive(s, buf, sizeof buf, net::DeadlineIn(std::chrono::seconds(30)));
      if (n <= 0) break;
      result.answer.append(buf, static_cast<size_t>(n));
    }
    result.closed = true;
  };
  for (const char c : text) {
    if (!net::SendAll(s, std::string_view(&c, 1))) {
      read_to_end();
      return result;
    }
    ++result.sent;
    // The pause between bytes doubles as the wait for the server's answer or close.
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(interval.count())) > 0) {
      read_to_end();
      return result;
    }
  }
  return result;
}

}  // namespace tessicore::testkit
