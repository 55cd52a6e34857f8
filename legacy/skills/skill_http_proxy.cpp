#include "legacy/skills/skill_http_proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <json/reader.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/crypto.h"
#include "legacy/skills/skill_helpers.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::skills {

class ReplyOut {
 public:
  virtual ~ReplyOut() = default;
  // False when the reader has gone.
  virtual bool Write(std::string_view bytes) = 0;
};

namespace {

constexpr size_t kMaxRequestLine = 4u << 20;
constexpr size_t kMaxConnections = 8;
constexpr long kDefaultTimeoutSeconds = 30;
constexpr long kMaxTimeoutSeconds = 300;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::string item = Lower(xmbs::TrimCopy(text.substr(at, comma - at)));
    if (!item.empty()) out.push_back(item);
    at = comma + 1;
  }
  return out;
}

std::vector<std::string> ListOf(const Json::Value& v) {
  if (v.isString()) return SplitList(v.asString());
  std::vector<std::string> out;
  if (v.isArray())
    for (const Json::Value& item : v)
      if (item.isString() && !xmbs::TrimCopy(item.asString()).empty())
        out.push_back(Lower(xmbs::TrimCopy(item.asString())));
  return out;
}

bool V4Private(const uint8_t* a) {
  const uint32_t v = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  auto in = [v](uint32_t net, int bits) { return bits == 0 || (v >> (32 - bits)) == (net >> (32 - bits)); };
  return in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
         in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0000200, 24) ||
         in(0xC0A80000, 16) || in(0xC6120000, 15) || in(0xC6336400, 24) || in(0xCB007100, 24) ||
         in(0xE0000000, 4) || in(0xF0000000, 4);
}

struct Url {
  std::string scheme, host, port;
};

// scheme://host[:port][/...]; user information is refused so the host is unambiguous.
bool ParseUrl(const std::string& url, Url& out) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return false;
  out.scheme = Lower(url.substr(0, sep));
  if (out.scheme != "http" && out.scheme != "https") return false;
  const size_t start = sep + 3;
  const size_t end = url.find_first_of("/?#", start);
  const std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\') return false;
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    out.host = Lower(authority.substr(1, close - 1));
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    out.port = rest.empty() ? "" : rest.substr(1);
  } else {
    const size_t colon = authority.rfind(':');
    out.host = Lower(authority.substr(0, colon));
    out.port = colon == std::string::npos ? "" : authority.substr(colon + 1);
  }
  if (out.port.empty()) out.port = out.scheme == "https" ? "443" : "80";
  if (out.host.empty() || out.port.size() > 5 ||
      !std::all_of(out.port.begin(), out.port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  const long port = std::strtol(out.port.c_str(), nullptr, 10);
  if (port < 1 || port > 65535) return false;
  if (!out.host.empty() && out.host.back() == '.') out.host.pop_back();
  return !out.host.empty();
}

Json::Value Failed(const char* code, const std::string& message) {
  Json::Value r(Json::objectValue);
  r["status"] = "failed";
  r["error_code"] = code;
  r["message"] = message;
  return r;
}

size_t EscapedByte(unsigned char c) { return c == '"' || c == '\\' ? 2 : c < 0x20 ? 6 : 1; }

// The length of the leading run of bytes that need no escape, eight at a time: a block
// without a control byte, a quote or a backslash is taken whole.
size_t PlainRun(const char* p, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, p + i, 8);
    const uint64_t special =
        ((v - kOnes * 0x20) & ~v & kHigh) | zero_byte(v ^ (kOnes * '"')) | zero_byte(v ^ (kOnes * '\\'));
    if (special != 0) break;
  }
  while (i < n && EscapedByte(static_cast<unsigned char>(p[i])) == 1) ++i;
  return i;
}

void AppendEscaped(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  if (c == '"' || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
  } else {
    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
    out.append(esc, 6);
  }
}

// Appends text as a JSON string literal: quote and backslash escaped, control bytes as
// \u00XX, every other byte as it is (the reader on the other side takes them).
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const size_t plain = PlainRun(text.data() + i, text.size() - i);
    out.append(text.data() + i, plain);
    i += plain;
    if (i < text.size()) AppendEscaped(out, static_cast<unsigned char>(text[i++]));
  }
  out += '"';
}

// The escaped body goes out as it arrives, so the skill reads the first bytes while the
// rest is still on its way; the reply's members come after the body, once they are known.
class BodyStream {
 public:
  explicit BodyStream(ReplyOut& out) : out_(out) { chunk_.reserve(kChunk + 64); }

  static size_t OnData(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<BodyStream*>(user);
    const size_t len = size * n;
    return s->Add(std::string_view(data, len)) ? len : 0;
  }

  // The failed members after a body already begun: the reply stays one JSON line.
  void FinishFailed(const char* code, const std::string& message) {
    chunk_ += "\",\"error_code\":\"";
    chunk_ += code;
    chunk_ += "\",\"message\":";
    AppendQuoted(chunk_, std::string_view(message).substr(0, kMessageRoom));
    chunk_ += ",\"status\":\"failed\"}";
    (void)Flush();
  }

  void FinishSuccess(long status) {
    if (!started) Begin();
    chunk_ += '"';
    if (truncated) chunk_ += ",\"body_truncated\":true";
    chunk_ += ",\"http_status\":";
    chunk_ += std::to_string(status);
    chunk_ += ",\"status\":\"success\"}";
    (void)Flush();
  }

  bool started = false, truncated = false;

 private:
  static constexpr size_t kChunk = 128u << 10;
  static constexpr size_t kMessageRoom = 200;
  static constexpr std::string_view kPrefix = "{\"body\":\"";
  // Escaped body bytes that fit: the line feed, the prefix and the longest tail (the
  // failed one, its message fully escaped) stay inside the reader's line limit.
  static constexpr size_t kRoom = kProxyMaxLine - 1 - kPrefix.size() - (kMessageRoom * 6 + 128);

  void Begin() {
    started = true;
    chunk_ += kPrefix;
  }

  bool Flush() {
    if (!gone_ && !out_.Write(chunk_)) gone_ = true;
    chunk_.clear();
    return !gone_;
  }

  // False ends the transfer: the body was cut, or the reader has gone.
  bool Add(std::string_view data) {
    if (!started) Begin();
    size_t i = 0;
    while (i < data.size()) {
      const size_t plain = std::min(PlainRun(data.data() + i, data.size() - i), kRoom - escaped_);
      chunk_.append(data.data() + i, plain);
      escaped_ += plain;
      i += plain;
      if (i >= data.size()) break;
      const unsigned char c = static_cast<unsigned char>(data[i]);
      const size_t e = EscapedByte(c);
      if (escaped_ + e > kRoom) {
        truncated = true;
        break;
      }
      AppendEscaped(chunk_, c);
      escaped_ += e;
      ++i;
      if (chunk_.size() >= kChunk && !Flush()) return false;
    }
    if (chunk_.size() >= kChunk && !Flush()) return false;
    return !truncated && !gone_;
  }

  ReplyOut& out_;
  std::string chunk_;
  size_t escaped_ = 0;
  bool gone_ = false;
};

// The whole reply in memory (HandleLine, the fuzz target).
class StringReply final : public ReplyOut {
 public:
  bool Write(std::string_view bytes) override {
    text.append(bytes);
    return true;
  }
  std::string text;
};

// The reply written to the client's socket as it is produced. A client that stops
// reading is given up after 30 s without progress, at once when the proxy stops.
class SocketReply final : public ReplyOut {
 public:
  SocketReply(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  bool Write(std::string_view bytes) override {
    size_t off = 0;
    int stalled = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        off += static_cast<size_t>(n);
        stalled = 0;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 100) == 0 && ++stalled >= 300) return false;
      if (stopping_.load()) return false;
    }
    return true;
  }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

}  // namespace

struct SkillHttpProxy::Curl {
  void* handle = nullptr;
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;

  // By soname only: the system loader's search, never a path relative to the working
  // directory, where a planted library would run with the runtime's rights.
  static std::shared_ptr<Curl> Load() {
    void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return nullptr;
    auto c = std::make_shared<Curl>();
    c->handle = h;
    bool ok = true;
    auto sym = [&](auto& fn, const char* name) {
      void* p = ::dlsym(h, name);
      if (p == nullptr) ok = false;
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
    };
    sym(c->global_init, "curl_global_init");
    sym(c->easy_init, "curl_easy_init");
    sym(c->easy_setopt, "curl_easy_setopt");
    sym(c->easy_perform, "curl_easy_perform");
    sym(c->easy_getinfo, "curl_easy_getinfo");
    sym(c->easy_cleanup, "curl_easy_cleanup");
    sym(c->slist_append, "curl_slist_append");
    sym(c->slist_free_all, "curl_slist_free_all");
    sym(c->easy_strerror, "curl_easy_strerror");
    if (!ok || c->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;  // the handle stays loaded
    return c;
  }
};

bool HostAllowed(const std::string& host_in, const std::vector<std::string>& allowed) {
  const std::string host = Lower(host_in);
  if (host.empty()) return false;
  for (const std::string& entry_in : allowed) {
    const std::string entry = Lower(entry_in);
    if (entry.rfind("*.", 0) == 0) {
      const std::string suffix = entry.substr(1);  // ".example.test"
      if (suffix.size() > 1 && host.size() > suffix.size() &&
          host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          host[host.size() - suffix.size() - 1] != '.')
        return true;
    } else if (!entry.empty() && entry == host) {
      return true;
    }
  }
  return false;
}

bool IsPrivateAddress(const std::string& address) {
  uint8_t a[16];
  if (::inet_pton(AF_INET, address.c_str(), a) == 1) return V4Private(a);
  if (::inet_pton(AF_INET6, address.c_str(), a) != 1) return true;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const uint8_t kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  static const uint8_t kZero[12] = {0};
  if (std::memcmp(a, kMapped, 12) == 0 || std::memcmp(a, kNat64, 12) == 0) return V4Private(a + 12);
  if (std::memcmp(a, kZero, 12) == 0) return true;         // ::, ::1 and the old compatible form
  if ((a[0] & 0xFE) == 0xFC) return true;                  // unique local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // link-local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return true;  // site-local
  if (a[0] == 0xFF) return true;                           // multicast
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0D && a[3] == 0xB8) return true;  // documentation
  if (a[0] == 0x20 && a[1] == 0x02) {  // 6to4 carries an IPv4 address
    return V4Private(a + 2);
  }
  return false;
}

SkillHttpProxy& SkillHttpProxy::Instance() {
  static SkillHttpProxy* proxy = new SkillHttpProxy();  // lives to the process end
  return *proxy;
}

SkillHttpProxy::~SkillHttpProxy() { Stop(); }

bool SkillHttpProxy::CurlLoaded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return curl_ != nullptr;
}

void SkillHttpProxy::SetResolverForTesting(std::map<std::string, std::string> hosts) {
  std::lock_guard<std::mutex> lock(mutex_);
  test_hosts_ = std::move(hosts);
}

std::string SkillHttpProxy::PipeName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_ ? socket_path_ : std::string();
}

std::string SkillHttpProxy::IssueToken(const std::string& allowed_domains, bool block_private_ip) {
  auto token = base::RandomHex(24);
  if (!token) return {};
  // The job's skill holds it and may print it: masked in every log while it is valid.
  xmbs::RememberSecret(*token);
  std::lock_guard<std::mutex> lock(mutex_);
  grants_[*token] = Grant{SplitList(allowed_domains), block_private_ip, false};
  return *token;
}

void SkillHttpProxy::RevokeToken(const std::string& token) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    grants_.erase(token);
  }
  // Revoked it opens nothing; kept, every job's token would push a lasting secret (the
  // access key) out of the bounded set.
  xmbs::ForgetSecret(token);
}

std::string SkillHttpProxy::ClientToken() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (client_token_.empty()) {
    auto token = base::RandomHex(24);
    if (!token) return {};
    client_token_ = *token;
    grants_[client_token_] = Grant{{}, false, true};
    xmbs::RememberSecret(client_token_);
  }
  return client_token_;
}

bool SkillHttpProxy::EnsureStarted() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return ready_;
  started_ = true;
  curl_ = Curl::Load();
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::absolute("vesk_skill_http_proxy", ec);
  if (ec) return false;
  socket_dir_ = dir.string();
  socket_path_ = (dir / "proxy.sock").string();
  ::mkdir(socket_dir_.c_str(), 0700);
  struct stat st {};
  // The directory must be ours and closed to others before the socket goes in.
  if (::lstat(socket_dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      ::chmod(socket_dir_.c_str(), 0700) != 0)
    return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  ::unlink(socket_path_.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const mode_t old = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::chmod(socket_path_.c_str(), 0600) != 0 || ::listen(fd, 16) != 0 ||
      ::pipe2(wake_fd_, O_CLOEXEC) != 0) {
    ::close(fd);
    return false;
  }
  // Non-blocking, so a worker that lost the race for a connection goes back to waiting.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  listen_fd_ = fd;
  for (size_t i = 0; i < kMaxConnections; ++i)
    workers_.emplace_back([this, fd, wake = wake_fd_[0]] { ServeLoop(fd, wake); });
  ready_ = curl_ != nullptr;
  return ready_;
}

void SkillHttpProxy::Stop() {
  std::vector<std::thread> workers;
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (wake_fd_[1] >= 0) (void)!::write(wake_fd_[1], "x", 1);
    workers = std::move(workers_);
    workers_.clear();
  }
  for (std::thread& t : workers)
    if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lock(mutex_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int& w : wake_fd_)
    if (w >= 0) ::close(w), w = -1;
  listen_fd_ = -1;
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  ready_ = false;
  started_ = false;
  stopping_ = false;
}

// Every worker waits on the listening socket itself and serves what it accepts, so a
// request reaches the thread that answers it without a hand-over or a thread start.
void SkillHttpProxy::ServeLoop(int listen_fd, int wake) {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;  // another worker took it
    ServeConnection(c);
  }
}

void SkillHttpProxy::ServeConnection(int fd) {
  std::string line;
  char buf[8192];
  bool complete = false;
  // A silent client is dropped after 30 s, at once when the proxy stops.
  for (int waited = 0; line.size() <= kMaxRequestLine && waited < 300 && !stopping_;) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r == 0) {
      ++waited;
      continue;
    }
    if (r < 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    const size_t from = line.size();
    line.append(buf, static_cast<size_t>(n));
    const size_t nl = line.find('\n', from);
    if (nl != std::string::npos) {
      line.resize(nl);
      complete = true;
      break;
    }
  }
  // A larger send buffer lets the reply run ahead of a reader that is briefly descheduled.
  const int sndbuf = 1 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  SocketReply out(fd, stopping_);
  if (complete) {
    Respond(line, out);
  } else {
    std::string text = SerializeJsonSingleLine(Failed("proxy_invalid_json", "no request line"));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    (void)out.Write(text);
  }
  (void)out.Write("\n");
  ::close(fd);
}

void SkillHttpProxy::Respond(const std::string& line_in, ReplyOut& out) {
  auto fail = [&out](const char* code, const std::string& message) {
    std::string text = SerializeJsonSingleLine(Failed(code, message));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    (void)out.Write(text);
  };
  std::string line = line_in;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  Json::Reader reader;
  Json::Value req;
  if (!xmbs::ParseJsonDocument(reader, line, req, false) || !req.isObject())
    return fail("proxy_invalid_json", "request is not a JSON object");
  if (!req["op"].isString() || req["op"].asString() != "http_request")
    return fail("proxy_unsupported_op", "unsupported op");

  Grant grant;
  std::shared_ptr<Curl> curl;
  std::map<std::string, std::string> hosts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Json::Value& token = req["token"];
    auto it = token.isString() ? grants_.find(token.asString()) : grants_.end();
    if (it == grants_.end()) return fail("proxy_invalid_request", "unknown token");
    grant = it->second;
    curl = curl_;
    hosts = test_hosts_;
  }
  std::string method =
      req.isMember("method") ? (req["method"].isString() ? req["method"].asString() : "") : "GET";
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  static const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};
  if (std::none_of(std::begin(kMethods), std::end(kMethods), [&](const char* m) { return method == m; }))
    return fail("proxy_invalid_request", "unsupported method");
  const Json::Value& url_v = req["url"];
  Url url;
  if (!url_v.isString() || !ParseUrl(url_v.asString(), url))
    return fail("proxy_invalid_request", "url invalid");
  const Json::Value& headers = req["headers"];
  if (!headers.isNull() && !headers.isObject()) return fail("proxy_invalid_request", "headers invalid");
  const Json::Value& body_v = req["body"];
  if (!body_v.isNull() && !body_v.isString()) return fail("proxy_invalid_request", "body invalid");
  long timeout = kDefaultTimeoutSeconds;
  if (req["timeout_seconds"].isNumeric()) timeout = static_cast<long>(req["timeout_seconds"].asDouble());
  timeout = std::clamp(timeout, 1L, kMaxTimeoutSeconds);

  // The job's grant bounds the request; the request may only narrow it. A list it names
  // applies even when empty: an empty list allows nothing.
  const Json::Value* asked_list = req.find("allowed_domains", "allowed_domains" + 15);
  const bool narrows = asked_list != nullptr && !asked_list->isNull();
  const std::vector<std::string> asked = narrows ? ListOf(*asked_list) : std::vector<std::string>();
  const bool asked_block = req["block_private_ip"].isBool() && req["block_private_ip"].asBool();
  bool allowed, block;
  if (grant.request_decides) {
    allowed = HostAllowed(url.host, asked);
    block = asked_block;
  } else {
    allowed = HostAllowed(url.host, grant.domains) && (!narrows || HostAllowed(url.host, asked));
    block = grant.block_private_ip || asked_block;
  }
  if (!allowed) return fail("proxy_domain_not_whitelisted", "host not allowed: " + url.host);

  // Resolve here and pin the address, so the check applies to the connection made.
  std::string address;
  if (auto it = hosts.find(url.host); it != hosts.end()) {
    address = it->second;
  } else if (!hosts.empty()) {
    return fail("proxy_curl_failed", "could not resolve host");  // the test map is the whole world
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &res) != 0 || res == nullptr)
      return fail("proxy_curl_failed", "could not resolve host");
    char text[INET6_ADDRSTRLEN] = {0};
    const void* src =
        res->ai_family == AF_INET6
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr);
    ::inet_ntop(res->ai_family, src, text, sizeof text);
    ::freeaddrinfo(res);
    address = text;
  }
  if (block && IsPrivateAddress(address))
    return fail("proxy_private_ip_blocked", "private address: " + address);
  if (curl == nullptr) return fail("proxy_curl_failed", "libcurl not available");

  CURL* h = curl->easy_init();
  if (h == nullptr) return fail("proxy_curl_failed", "curl_easy_init failed");
  const std::string url_text = url_v.asString();
  const std::string pin = url.host + ":" + url.port + ":" +
                          (address.find(':') != std::string::npos ? "[" + address + "]" : address);
  curl_slist* resolve = curl->slist_append(nullptr, pin.c_str());
  curl_slist* header_list = nullptr;
  bool headers_ok = true;
  if (headers.isObject()) {
    for (const std::string& name : headers.getMemberNames()) {
      const Json::Value& v = headers[name];
      const std::string value = v.isString() ? v.asString() : "";
      if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
          value.find_first_of("\r\n") != std::string::npos)
        headers_ok = false;
      header_list = curl->slist_append(header_list, (name + ": " + value).c_str());
    }
  }
  if (!headers_ok) {
    curl->slist_free_all(resolve);
    curl->slist_free_all(header_list);
    curl->easy_cleanup(h);
    return fail("proxy_invalid_request", "header invalid");
  }
  BodyStream sink(out);
  const std::string body = body_v.isString() ? body_v.asString() : "";
  curl->easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl->easy_setopt(h, CURLOPT_RESOLVE, resolve);
  curl->easy_setopt(h, CURLOPT_NOPROXY, "*");        // an environment proxy would connect elsewhere
  curl->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect is answered, never followed
  curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl->easy_setopt(h, CURLOPT_TIMEOUT, timeout);
  curl->easy_setopt(h, CURLOPT_CONNECTTIMEOUT, std::min(timeout, 15L));
  curl->easy_setopt(h, CURLOPT_BUFFERSIZE, 256L << 10);  // fewer, larger reads to pass on
  auto progress_cb = +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
    return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
  };
  curl->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress_cb);
  curl->easy_setopt(h, CURLOPT_XFERINFODATA, &stopping_);
  curl->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl->easy_setopt(h, CURLOPT_WRITEFUNCTION, &BodyStream::OnData);
  curl->easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (header_list != nullptr) curl->easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
  if (method == "HEAD") {
    curl->easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl->easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl->easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    if (method != "POST") curl->easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  const CURLcode rc = curl->easy_perform(h);
  long status = 0;
  curl->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const std::string why = curl->easy_strerror(rc);
  curl->easy_cleanup(h);
  curl->slist_free_all(resolve);
  curl->slist_free_all(header_list);

  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
    const char* code = "proxy_curl_failed";
    switch (rc) {
      case CURLE_OPERATION_TIMEDOUT:
        code = "proxy_curl_timeout";
        break;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_USE_SSL_FAILED:
        code = "proxy_tls_failed";
        break;
      default:
        break;
    }
    if (!sink.started) return fail(code, why);
    sink.FinishFailed(code, why);
    return;
  }
  sink.FinishSuccess(status);
}

std::string SkillHttpProxy::HandleLine(const std::string& line) {
  StringReply out;
  Respond(line, out);
  return std::move(out.text);
}

}  // namespace legacy::skills
