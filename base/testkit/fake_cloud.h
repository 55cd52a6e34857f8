// A scripted HTTP peer for tests: the fake cloud (or any fake service) on 127.0.0.1
// and a free port, on our own server. Tests script answers per method and path, read
// the request log, wait for requests, and make the peer hang or drop the connection.
//   base::testkit::FakeCloud cloud;
//   cloud.On("POST", "/api/v1/desktop/runtime/audit", {Answer::Json(500, "{}"), Answer::Json(200, "{}")});
//   ... code under test posts to cloud.url() + "/api/v1/desktop/runtime/audit" ...
//   ASSERT_TRUE(cloud.WaitForRequests("POST", "/api/v1/desktop/runtime/audit", 2));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http/headers.h"
#include "base/http/server.h"

namespace base::testkit {

// One scripted answer.
struct Answer {
  enum class Mode {
    kReply,  // send status, headers and body
    kHang,   // hold the request until the client gives up or the fake stops
    kDrop,   // close the connection without an answer
  };
  int status = 200;
  http::Headers headers{};
  std::string body{};
  Mode mode = Mode::kReply;
  // When set (kReply only), writes the body piece by piece instead of `body`; the
  // context ends when the client goes away or the fake stops. Set a "Content-Length"
  // header to send a fixed length, otherwise the body is chunked.
  std::function<void(http::ResponseStream&, const Context&)> stream{};

  // status with "Content-Type: application/json" and the body as given.
  static Answer Json(int status, std::string body);
  // status with "Content-Type: text/plain; charset=utf-8".
  static Answer Text(int status, std::string body);
  static Answer Hang();
  static Answer Drop();
};

// A request as the fake received it.
struct LoggedRequest {
  std::string method{};
  std::string target{};     // as sent
  std::string path{};       // percent-decoded, without the query
  std::string raw_query{};  // "" when there is none
  http::Headers headers{};
  std::string body{};
  std::chrono::system_clock::time_point time{};  // arrival
};

class FakeCloud {
 public:
  // Listens on 127.0.0.1 at a free port; aborts the test binary when it cannot.
  FakeCloud();
  ~FakeCloud();  // Stop()
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "http://127.0.0.1:41234", without a trailing "/".
  [[nodiscard]] std::string url() const;
  [[nodiscard]] int port() const;

  // Scripts method + exact path (the query plays no part). A sequence is answered in
  // order, its last answer then repeats. A later call for the same key replaces it.
  void On(std::string method, std::string path, Answer answer);
  void On(std::string method, std::string path, std::vector<Answer> sequence);
  // Matchers are asked first, newest first; the first that returns an answer wins.
  // They run under the fake's lock and must not call the fake.
  void OnMatch(std::function<std::optional<Answer>(const LoggedRequest&)> matcher);
  // The answer for requests nothing scripted; default 404 "404 page not found\n".
  void SetDefault(Answer answer);
  // Forgets every script and matcher and clears the log.
  void Reset();

  // The log, oldest first; the filtered form keeps one method and path.
  [[nodiscard]] std::vector<LoggedRequest> Requests() const;
  [[nodiscard]] std::vector<LoggedRequest> Requests(std::string_view method, std::string_view path) const;
  [[nodiscard]] std::size_t Count(std::string_view method, std::string_view path) const;
  // Waits until at least n requests (of this method and path) arrived; false after the
  // time-out.
  [[nodiscard]] bool WaitForRequests(std::size_t n,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  [[nodiscard]] bool WaitForRequests(std::string_view method, std::string_view path, std::size_t n,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Releases hanging requests (their clients then see the connection close) and stops.
  void Stop();

 private:
  struct Script {
    std::vector<Answer> answers;
    std::size_t next = 0;
  };
  void Serve(http::Request& rq, http::Response& rs);
  std::optional<Answer> Pick(const LoggedRequest& logged);

  mutable std::mutex mu_;               // guards scripts_, matchers_, default_, log_, stopping_
  mutable std::condition_variable cv_;  // signalled on each logged request and on Stop
  std::map<std::pair<std::string, std::string>, Script> scripts_{};
  std::vector<std::function<std::optional<Answer>(const LoggedRequest&)>> matchers_{};
  Answer default_;
  std::vector<LoggedRequest> log_{};
  bool stopping_ = false;
  Context stop_ctx_ = Context::WithCancel(Context::Background());  // ends on Stop
  std::unique_ptr<http::Server> server_{};
};

}  // namespace base::testkit
