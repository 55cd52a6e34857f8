/*
 * Runs a local HTTP server that logs requests and gives the answers a test has prepared. Serve
 * records a request and calls Pick, which tries matchers, then the script for that method and
 * path; failing both, the default is used. The answer's mode then decides between replying,
 * holding the request and dropping it. mu_ guards the scripts, matchers, default and log, and cv_
 * wakes both tests waiting for requests and held requests when something changes.
 */
#include "base/testkit/fake_cloud.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace base::testkit {

namespace {

Answer Typed(int status, const char* content_type, std::string body) {
  Answer a;
  a.status = status;
  a.headers.Add("Content-Type", content_type);
  a.body = std::move(body);
  return a;
}

}  // namespace

Answer Answer::Json(int status, std::string body) {
  return Typed(status, "application/json", std::move(body));
}

Answer Answer::Text(int status, std::string body) {
  return Typed(status, "text/plain; charset=utf-8", std::move(body));
}

// Only the mode matters; Serve ignores the status, headers and body of such an answer.
Answer Answer::Hang() {
  Answer a;
  a.mode = Mode::kHang;
  return a;
}

Answer Answer::Drop() {
  Answer a;
  a.mode = Mode::kDrop;
  return a;
}

FakeCloud::FakeCloud() : default_(Answer::Text(404, "404 page not found\n")) {
  server_ = std::make_unique<http::Server>([this](http::Request& rq, http::Response& rs) { Serve(rq, rs); });
  if (auto st = server_->Listen("127.0.0.1:0"); !st) {
    std::fprintf(stderr, "FakeCloud: cannot listen on 127.0.0.1: %s\n", st.error().text().c_str());
    std::abort();
  }
}

// The server's handler holds a pointer to this object, so the server is stopped before any member
// goes away.
FakeCloud::~FakeCloud() { Stop(); }

std::string FakeCloud::url() const { return "http://" + server_->address(); }
int FakeCloud::port() const { return server_->port(); }

void FakeCloud::On(std::string method, std::string path, Answer answer) {
  // A single answer is a sequence of one, which Pick repeats for every request.
  On(std::move(method), std::move(path), std::vector<Answer>{std::move(answer)});
}

void FakeCloud::On(std::string method, std::string path, std::vector<Answer> sequence) {
  std::lock_guard lock(mu_);
  // Scripting the same method and path again replaces the old sequence and starts from its first
  // answer.
  scripts_[{std::move(method), std::move(path)}] = Script{std::move(sequence), 0};
}

// Matchers run with mu_ held, so one must not call a method here that locks mu_ itself.
void FakeCloud::OnMatch(std::function<std::optional<Answer>(const LoggedRequest&)> matcher) {
  std::lock_guard lock(mu_);
  matchers_.push_back(std::move(matcher));
}

void FakeCloud::SetDefault(Answer answer) {
  std::lock_guard lock(mu_);
  default_ = std::move(answer);
}

// The default answer stays in place, and waits for a number of requests count from zero again.
void FakeCloud::Reset() {
  std::lock_guard lock(mu_);
  scripts_.clear();
  matchers_.clear();
  log_.clear();
}

std::vector<LoggedRequest> FakeCloud::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<LoggedRequest> FakeCloud::Requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<LoggedRequest> out;
  for (const auto& r : log_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeCloud::Count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const LoggedRequest& r) {
    return r.method == method && r.path == path;
  }));
}

bool FakeCloud::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The log is checked before sleeping, so requests that came earlier count. The result is false
  // if the timeout passes first.
  return cv_.wait_for(lock, timeout, [&] { return log_.size() >= n; });
}

bool FakeCloud::WaitForRequests(std::string_view method, std::string_view path, std::size_t n,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(log_.begin(), log_.end(), [&](const LoggedRequest& r) {
             return r.method == method && r.path == path;
           })) >= n;
  });
}

// The flag frees hanging requests and the cancelled context frees stalled streams, so both can
// finish by the time the server is told to stop.
void FakeCloud::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  stop_ctx_.Cancel();
  if (server_) server_->Stop();
}

// Called with mu_ held.
std::optional<Answer> FakeCloud::Pick(const LoggedRequest& logged) {
  // Newest first, so a matcher added later can override an earlier one.
  for (auto it = matchers_.rbegin(); it != matchers_.rend(); ++it) {
    if (auto a = (*it)(logged)) return a;
  }
  auto it = scripts_.find({logged.method, logged.path});
  // An empty sequence counts as no script and falls through to the default.
  if (it == scripts_.end() || it->second.answers.empty()) return std::nullopt;
  Script& s = it->second;
  // The last answer repeats for good. With two answers the index goes 0, 1, 1: next stops at 2 and
  // is clamped to 1.
  std::size_t i = std::min(s.next, s.answers.size() - 1);
  if (s.next < s.answers.size()) ++s.next;
  return s.answers[i];
}

void FakeCloud::Serve(http::Request& rq, http::Response& rs) {
  LoggedRequest logged{
      .method = rq.method,
      .target = rq.target,
      .path = rq.path,
      .raw_query = rq.raw_query,
      .headers = rq.headers,
      .body = rq.body,
      .time = std::chrono::system_clock::now(),
  };
  Answer answer;
  {
    std::lock_guard lock(mu_);
    // Picked and logged under one lock, so log order matches the order in which scripted answers
    // are handed out. Pick comes first because logged is moved into the log.
    answer = Pick(logged).value_or(default_);
    log_.push_back(std::move(logged));
  }
  cv_.notify_all();

  switch (answer.mode) {
    case Answer::Mode::kReply:
      rs.status = answer.status;
      rs.headers = std::move(answer.headers);
      rs.body = std::move(answer.body);
      if (answer.stream) {
        // The contexts are captured by value, since the stream runs after Serve has returned.
        rs.stream = [fn = std::move(answer.stream), rq_ctx = rq.context,
                     stop = stop_ctx_](http::ResponseStream& out) {
          // Cancelled by the request's own context or by Stop, whichever comes first, so a stream
          // has one context to watch. reg is held until fn returns.
          Context ctx = Context::WithCancel(rq_ctx);
          auto reg = stop.OnDone([ctx] { ctx.Cancel(); });
          fn(out, ctx);
        };
      }
      return;
    case Answer::Mode::kHang: {
      // Held until the client goes away (the server cancels the request context) or
      // the fake stops; the connection then closes without an answer.
      auto reg = rq.context.OnDone([this] {
        // Taking mu_ first means the wake-up cannot fall between the check and the sleep in the
        // wait below. The callback is registered before this function locks mu_, as it needs the
        // lock itself.
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || rq.context.Done(); });
      rs.drop = true;
      return;
    }
    case Answer::Mode::kDrop:
      rs.drop = true;
      return;
  }
}

}  // namespace base::testkit
