// libcurl behind Client::Do. Each call runs one easy handle inside its own multi handle,
// so that a cancelled Context wakes the transfer at once (curl_multi_wakeup) instead of
// at the next progress tick. Handle pairs are pooled to keep connections alive.
#include "base/http/client.h"
#include "base/thread_runner.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

namespace base::http {

namespace {

// Turns one ClientRequest into libcurl options, drives the transfer on the calling thread, and
// maps the outcome to a ClientResponse or one of the kErr codes. While Do loops, libcurl calls
// OnHeader, OnBody, OnRead and OnSeek on that same thread, and they share one Transfer on Do's
// stack. A callback can only tell libcurl to stop, so it leaves the reason in the Transfer, and Do
// reads it there afterwards. The pool is the state that concurrent calls share, under its own
// mutex.
constexpr std::size_t kPoolMax = 16;
// A long, because curl_easy_setopt is variadic and reads a long for this option; an int would not
// be converted.
constexpr long kMaxRedirects = 10;
constexpr long kUploadBufferBytes = 1 << 20;  // fewer, larger reads of a streamed body

std::once_flag g_curl_init;

// A plain pair without a destructor: whoever holds it, the pool or a running Do, must pass it on
// or destroy it.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// Returns a view into s, so it lives no longer than s. Line ends are stripped only at the back: "
// a b\r\n" gives "a b".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What one call's callbacks know and leave behind. It points at the caller's request and is itself
// handed to libcurl by address, so both must outlive the transfer.
struct Transfer {
  const ClientRequest* request = nullptr;
  std::optional<std::uint64_t> cap;
  ClientResponse response;
  int head_status = 0;  // of the response whose headers are being read
  bool headers_delivered = false;
  bool follow_redirects = false;
  std::uint64_t received = 0;
  bool too_large = false;
  std::optional<Error> sink_error;
  std::optional<Error> source_error;
};

// Hands the final response's head to on_headers once; false when it refused it.
bool DeliverHeaders(Transfer* t) {
  if (t->headers_delivered || !t->request->on_headers) return true;
  // Set before the call, so that a callback that refuses the head is not called a second time.
  t->headers_delivered = true;
  if (auto st = t->request->on_headers(t->head_status, t->response.headers); !st) {
    t->sink_error = st.error();
    return false;
  }
  return true;
}

// libcurl calls this once for each header line, the status line and the closing blank line
// included. A return other than the line's length ends the transfer with CURLE_WRITE_ERROR.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->response.headers = Headers();  // a new response: an interim one or a redirect
    t->head_status = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos) {
      // At most three digits are read, up to the first other character: "HTTP/1.1 404 Not Found"
      // goes 4, 40, 404.
      std::string_view code = line.substr(sp + 1, 3);
      for (char c : code) {
        if (c < '0' || c > '9') break;
        t->head_status = t->head_status * 10 + (c - '0');
      }
    }
    return len;
  }
  std::string_view trimmed = Trim(line);
  if (trimmed.empty()) {
    // The end of a head: a final answer's head goes out now, so a caller that wants only
    // the status need not wait for a body that is slow or never ends.
    const bool redirect = t->head_status == 301 || t->head_status == 302 || t->head_status == 303 ||
                          t->head_status == 307 || t->head_status == 308;
    const bool followed = redirect && t->follow_redirects && !t->response.headers.Get("Location").empty();
    // Interim 1xx heads and redirects about to be followed are passed over. A 302 without a
    // Location, or with following turned off, is itself the final answer and is delivered.
    if (t->head_status >= 200 && !followed && !DeliverHeaders(t)) return 0;
    return len;
  }
  // Looks at line, not trimmed, since trimming removed the leading blank that marks a fold. "X: a"
  // followed by a line "\tb" becomes the value "a b".
  if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
    // Obsolete folding: the line continues the previous value.
    auto entries = t->response.headers.entries();
    entries.back().second += " ";
    entries.back().second += trimmed;
    Headers rebuilt;
    for (auto& e : entries) rebuilt.Add(std::move(e.first), std::move(e.second));
    t->response.headers = std::move(rebuilt);
    return len;
  }
  std::size_t colon = trimmed.find(':');
  // A line without a colon is skipped and does not fail the transfer.
  if (colon == std::string_view::npos) return len;
  // Split at the first colon only, so a value with colons of its own, such as a URL with a port,
  // stays whole.
  t->response.headers.Add(std::string(trimmed.substr(0, colon)),
                          std::string(Trim(trimmed.substr(colon + 1))));
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (!DeliverHeaders(t)) return 0;
  // The whole piece is refused, so a sink never gets bytes past the cap. With a cap of 4096 and
  // 4000 received, 96 more pass and 97 do not.
  if (t->cap && t->received + len > *t->cap) {
    t->too_large = true;
    return 0;
  }
  t->received += len;
  if (t->request->body_sink) {
    if (auto st = t->request->body_sink(std::string_view(data, len)); !st) {
      t->sink_error = st.error();
      return 0;
    }
    return len;
  }
  t->response.body.append(data, len);
  return len;
}

// A return of 0 tells libcurl the body has ended. A failed read is kept in source_error, as
// libcurl's own code would not say why it stopped.
size_t OnRead(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto got = t->request->body_source->Read(std::span<char>(data, size * n));
  if (!got) {
    t->source_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// libcurl asks to go back to the start when it sends the body again.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  // A BodySource is only ever asked to rewind, so a seek to anywhere but the start is declined.
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (auto st = t->request->body_source->Rewind(); !st) {
    t->source_error = st.error();
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

// The lower-case name wins; a variable that is set but empty counts as unset.
std::string EnvValue(const char* lower, const char* upper) {
  if (const char* v = std::getenv(lower); v && *v) return v;
  if (const char* v = std::getenv(upper); v && *v) return v;
  return {};
}

bool IsPlainHttp(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

// Methods that send a body even when it is empty, so that a bare POST still declares a length of
// 0. The match is case-sensitive.
bool IsBodyMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace

// Idle handle pairs. A pair is out of the list while a call uses it, so no two threads drive the
// same one. kPoolMax bounds the idle pairs, not the calls: if 17 calls end together, 16 pairs are
// kept and one is destroyed.
class Client::Pool {
 public:
  ~Pool() {
    for (auto& h : free_) Destroy(h);
  }
  Handle Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        // The pair released last is taken first, as its connection is the likeliest to be still
        // open.
        Handle h = free_.back();
        free_.pop_back();
        return h;
      }
    }
    return Handle{curl_multi_init(), curl_easy_init()};
  }
  void Release(Handle h) {
    {
      std::lock_guard lock(mu_);
      if (free_.size() < kPoolMax) {
        free_.push_back(h);
        return;
      }
    }
    // Outside the lock, since cleaning up may close connections and would hold up other calls.
    Destroy(h);
  }

 private:
  static void Destroy(Handle& h) {
    if (h.easy) curl_easy_cleanup(h.easy);
    if (h.multi) curl_multi_cleanup(h.multi);
  }
  std::mutex mu_;  // guards free_
  std::vector<Handle> free_;
};

Client::Client(ClientOptions options) : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  // Global set-up must come before any handle is made and run once per process, however many
  // Clients are built and on whichever threads.
  std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Defined here, where Pool is a complete type, which unique_ptr needs in order to delete it.
Client::~Client() = default;

// Runs in order: settle the options, borrow a pair, configure it, loop until done or cancelled,
// copy out the results, give the pair back, then judge the outcome. Between adding the easy handle
// and releasing the pair there must be no early return, or the pair and the header list leak.
Result<ClientResponse> Client::Do(const Context& ctx, const ClientRequest& request) const {
  if (auto st = ctx.Err(); !st) return Fail(std::string(kErrCanceled), st.error());

  // A value in the request wins even when it is zero: with a default of 10 s, a request time-out
  // of 0 is chosen here and then sets no limit below.
  const auto timeout = request.timeout ? request.timeout : options_.timeout;
  const auto cap = request.max_response_bytes ? request.max_response_bytes : options_.max_response_bytes;
  const bool follow = request.follow_redirects.value_or(options_.follow_redirects);
  const bool env_proxy = request.use_env_proxy.value_or(options_.use_env_proxy);

  // Done before a pair is borrowed, so a failure here has nothing to give back.
  if (request.body_source) {
    if (auto st = request.body_source->Rewind(); !st) return Fail(std::string(kErrBodySource), st.error());
  }

  Handle h = pool_->Acquire();
  if (!h.easy || !h.multi) {
    pool_->Release(h);
    return Fail(std::string(kErrTransport), Error("curl_init_failed"));
  }
  CURL* e = h.easy;
  // Clears the options of the pair's previous call but keeps its live connections.
  curl_easy_reset(e);

  Transfer t;
  t.request = &request;
  t.cap = cap;
  t.follow_redirects = follow;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Keeps the URL, and on the next line any redirect, from reaching libcurl's other protocols,
  // such as file.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for time-outs, which do not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_HTTP09_ALLOWED, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // Without this, a proxy's "200" to CONNECT would reach OnHeader and be delivered as the final
  // answer's head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (timeout && timeout->count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count()));
  }
  // HEAD is exempt because its answer may declare a large length without sending a body. A body of
  // undeclared length is caught in OnBody instead. The clamp keeps a huge cap from turning
  // negative in the signed curl_off_t.
  if (cap && request.method != "HEAD") {  // a declared length over the cap fails early
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(*cap, INT64_MAX)));
  }
  if (follow) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  std::string no_proxy, http_proxy;
  if (!env_proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else {
    // libcurl reads the proxy variables itself; loopback peers are always reached directly.
    std::string env = EnvValue("no_proxy", "NO_PROXY");
    // libcurl takes "*" as "every host" only when it stands alone, so nothing may be appended to
    // it.
    if (Trim(env) == "*") {
      no_proxy = "*";
    } else {
      no_proxy = env.empty() ? "" : env + ",";
      no_proxy += "localhost,127.0.0.0/8,::1";
    }
    // This option replaces libcurl's own reading of the variable, which is why the environment's
    // list was merged in above.
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
    // libcurl reads only the lower-case http_proxy (the upper-case one may come from a
    // CGI request's Proxy header); this program has no such caller, so HTTP_PROXY counts
    // too when http_proxy is unset. Set explicitly, it still gives way to NOPROXY.
    if (IsPlainHttp(request.url)) {
      const char* lower = std::getenv("http_proxy");
      const char* upper = std::getenv("HTTP_PROXY");
      if ((lower == nullptr || *lower == '\0') && upper != nullptr && *upper != '\0') {
        http_proxy = upper;
        curl_easy_setopt(e, CURLOPT_PROXY, http_proxy.c_str());
      }
    }
  }

  const std::string& method = request.method;
  const bool streamed = request.body_source != nullptr;
  const bool has_body = streamed || !request.body.empty() || IsBodyMethod(method);
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !streamed && request.body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (streamed) {
      auto length = request.body_source->Length();
      // A streamed body goes through libcurl's POST path whatever the method; CUSTOMREQUEST below
      // then changes only the word on the request line.
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, OnSeek);
      curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
      // -1: unknown, sent chunked.
      curl_easy_setopt(
          e, CURLOPT_POSTFIELDSIZE_LARGE,
          length ? static_cast<curl_off_t>(std::min<std::uint64_t>(*length, INT64_MAX)) : curl_off_t{-1});
    } else if (has_body) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // The explicit size lets a body contain zero bytes. libcurl does not copy POSTFIELDS, so
      // request.body must stay unchanged until the transfer ends.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line = name;
    // "Name:" with nothing after it would tell libcurl to leave the header out, hence the
    // semicolon form.
    line += value.empty() ? ";" : ": " + value;  // "Name;" sends an empty header
    list = curl_slist_append(list, line.c_str());
  }
  // libcurl adds these on its own; send them only when the caller asked.
  if (!request.headers.Has("Accept")) list = curl_slist_append(list, "Accept:");
  if (!request.headers.Has("Expect")) list = curl_slist_append(list, "Expect:");
  // libcurl would otherwise label a POST body as a URL-encoded form.
  if (has_body && !request.headers.Has("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  curl_multi_add_handle(h.multi, e);
  bool canceled = false;
  {
    CURLM* multi = h.multi;
    // curl_multi_wakeup may be called from another thread. The registration lives in this block,
    // so it ends before the pair goes back to the pool.
    auto reg = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h.multi, &running);
      if (mc != CURLM_OK || running == 0) break;
      // Checked after perform, so a transfer that has just finished counts as finished even if the
      // context ended too. A wake-up that comes between this check and the poll is not lost: it
      // makes that poll return at once.
      if (ctx.Done()) {
        canceled = true;
        break;
      }
      int wait_ms = 1000;
      if (auto dl = ctx.Deadline()) {
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now()).count();
        // Rounded up above, so 0.4 ms left waits 1 ms and does not spin on 0. A deadline already
        // past gives 0, and one 5 s away gives 1000.
        wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 1000));
      }
      // The peer's answer is a wait: the thread computes nothing meanwhile.
      base::WaitScope waiting;
      curl_multi_poll(h.multi, nullptr, 0, wait_ms, nullptr);
    }
  }

  CURLcode code = CURLE_OK;
  // Stays false when the loop was left before libcurl reported a result, whose code would
  // otherwise read as CURLE_OK.
  bool finished = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      code = msg->data.result;
      finished = true;
    }
  }
  long status = 0;
  char* effective = nullptr;
  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  char* peer_ip = nullptr;
  curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &peer_ip);
  const bool reached_peer = peer_ip && *peer_ip;
  // The string belongs to the easy handle, so it is copied before the pair is released.
  if (effective) t.response.url = effective;
  // Also halts a transfer that was cancelled midway. It comes before the list is freed, because
  // the handle uses the list without a copy.
  curl_multi_remove_handle(h.multi, e);
  curl_slist_free_all(list);
  // Drop the per-call pointers before the handle goes back to the pool.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  pool_->Release(h);

  if (canceled || (!finished && ctx.Done())) {
    Status st = ctx.Err();
    return Fail(std::string(kErrCanceled), st ? Error(std::string(kContextCanceled)) : st.error());
  }
  if (!finished) return Fail(std::string(kErrTransport), Error("transfer_incomplete"));

  // Reads only the local buffer and code, so it still works after the handle is released.
  auto detail = [&] {
    return Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code)));
  };
  // Comes before the switch, where libcurl's code for an aborted read would pass for a transport
  // failure.
  if (t.source_error) return Fail(std::string(kErrBodySource), *t.source_error);
  switch (code) {
    case CURLE_OK:
      break;
    case CURLE_OPERATION_TIMEDOUT:
      // When the context has ended as well, its own error is reported, not the time-out's.
      if (ctx.Done()) return Fail(std::string(kErrCanceled), ctx.Err().error());
      return Fail(std::string(kErrTimeout), detail());
    case CURLE_COULDNT_CONNECT:
      if (os_errno == ECONNREFUSED) return Fail(std::string(kErrConnectRefused), detail());
      return Fail(std::string(kErrConnectFailed), detail());
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Fail(std::string(kErrResolveFailed), detail());
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Also libcurl's answer to a peer that sent no HTTP status line (HTTP/0.9).
      if (reached_peer) return Fail(std::string(kErrTransport), detail());
      return Fail(std::string(kErrUrlInvalid), detail());
    case CURLE_URL_MALFORMAT:
      return Fail(std::string(kErrUrlInvalid), detail());
    // The declared length was over the cap; a body that outgrew it while arriving ends as
    // CURLE_WRITE_ERROR below.
    case CURLE_FILESIZE_EXCEEDED:
      return Fail(std::string(kErrTooLarge), detail());
    case CURLE_TOO_MANY_REDIRECTS:
      return Fail(std::string(kErrTooManyRedirects), detail());
    case CURLE_WRITE_ERROR:
      // Both callbacks stop libcurl with this same code, so the Transfer tells the cap from a
      // refusal by the caller. too_large is set only when there is a cap, so *cap holds a value.
      if (t.too_large)
        return Fail(std::string(kErrTooLarge), Error("more than " + std::to_string(*cap) + " bytes"));
      if (t.sink_error) return Fail(std::string(kErrBodySink), *t.sink_error);
      return Fail(std::string(kErrTransport), detail());
    default:
      return Fail(std::string(kErrTransport), detail());
  }
  // A peer whose bytes had no status line sent no HTTP response at all.
  if (status < 100 || status > 999) return Fail(std::string(kErrTransport), Error("no_status_line"));
  t.response.status = static_cast<int>(status);
  if (t.head_status == 0) t.head_status = t.response.status;
  // Does nothing if the head went out during the transfer. A false return has always set
  // sink_error.
  if (!DeliverHeaders(&t)) return Fail(std::string(kErrBodySink), *t.sink_error);
  // A member of a local is not moved implicitly; without std::move the body would be copied.
  return std::move(t.response);
}

}  // namespace base::http
