#include "legacy/cloudhttp/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <json/value.h>

#include "legacy/cloudhttp/answer_scan.h"
#include "legacy/devices/host_data.h"
#include "legacy/platform/profile.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/process_state.h"
#include "legacy/xmbs/text_utils.h"

namespace legacy::cloudhttp {
namespace {

constexpr const char* kTransportIni = "./data/Hostserver.ini";

std::string ReadUtmq(const char* key, const char* def) {
  char buf[256];
  platform::GetPrivateProfileString("UTMQ", key, def, buf, sizeof buf, kTransportIni);
  return buf;
}

void Log(xmbs::XMBS_TraceLog* log, const char* fmt, auto... args) {
  if (log != nullptr) log->Print(0, fmt, args...);
}

bool HasLineBreakOrNul(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) != v.npos;
}

// Closes the socket on every way out.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

bool ResolveIpv4(const std::string& host, in_addr* out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  ::freeaddrinfo(res);
  return true;
}

}  // namespace

int CloudPort() {
  int32_t port = platform::GetPrivateProfileInt("UTMQ", "Serverport", 80, kTransportIni);
  return port > 0 ? port : 80;
}

std::string FallbackAddress() { return ReadUtmq("FallbackIp", "127.0.0.1"); }

std::string GetCloudHost() {
  std::string ip = ReadUtmq("Serverip", "");
  if (!ip.empty()) return ip;
  if (xmbs::g_cloud_host[0] != 0) return xmbs::g_cloud_host;
  return FallbackAddress();
}

std::string ApplyBasePath(std::string_view path, std::string_view base) {
  if (base.empty() || path.empty() || path.front() != '/') return std::string(path);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return std::string(path);
  if (path == base || (path.starts_with(base) && path.size() > base.size() && path[base.size()] == '/'))
    return std::string(path);
  return std::string(base) + std::string(path);
}

std::string ResolveRequestPath(std::string_view path) {
  return ApplyBasePath(path, ReadUtmq("BasePath", ""));
}

bool IsSessionPath(std::string_view path) {
  static constexpr std::string_view kPaths[] = {
      "/api/v1/vesk/workflow/catalog",  "/api/v1/vesk/workflow/detail", "/api/v1/vesk/workflow/task/execute",
      "/api/v1/vesk/workflow/callback", "/api/v1/vesk/intent",          "/api/v1/vesk/skills/catalog",
      "/api/v1/vesk/skills/file",       "/api/v1/skills/workspace",     "/api/v1/skills/store"};
  return std::find(std::begin(kPaths), std::end(kPaths), path) != std::end(kPaths);
}

std::string BuildHttpPostRequest(std::string_view host, std::string_view path, std::string_view body,
                                 std::string_view base_path, std::string_view session_id) {
  std::string r;
  r.reserve(body.size() + 256);
  r += "POST ";
  r += ApplyBasePath(path, base_path);
  r += " HTTP/1.1\r\nHost: ";
  r += host;
  r += "\r\nContent-Type: application/json\r\nContent-Length: ";
  r += std::to_string(body.size());
  r += "\r\n";
  if (IsSessionPath(path) && !session_id.empty()) {
    r += "X-Session-Id: ";
    r += session_id;
    r += "\r\n";
  }
  r += "Connection: close\r\n\r\n";
  r += body;
  return r;
}

std::string BuildHttpPostRequest(std::string_view host, std::string_view path, std::string_view body) {
  return BuildHttpPostRequest(host, path, body, ReadUtmq("BasePath", ""),
                              devices::SmartHostData::Instance().sid);
}

int ParseHttpStatus(std::string_view raw) {
  if (raw.size() < 2) return -1;
  size_t eol = raw.find("\r\n");
  if (eol == raw.npos) return -1;
  std::string line(raw.substr(0, eol));
  int status = -1;
  if (std::sscanf(line.c_str(), "HTTP/%*s %d", &status) != 1) return -1;
  return status;
}

namespace {

bool IsChunked(std::string_view headers) {
  std::string lower(headers);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("transfer-encoding: chunked") != lower.npos;
}

// De-chunks body where it stands: every chunk moves towards the front, never past bytes
// still to be read, so a large answer needs no second buffer.
void DechunkInPlace(std::string& body) {
  size_t out = 0;
  size_t pos = 0;
  while (body.size() >= 2 && pos <= body.size() - 2) {
    size_t eol = body.find("\r\n", pos);
    if (eol == body.npos) break;
    size_t size = 0;
    bool overflow = false;
    for (size_t i = pos; i < eol; ++i) {
      int d = std::isxdigit(static_cast<unsigned char>(body[i]))
                  ? (std::isdigit(static_cast<unsigned char>(body[i])) ? body[i] - '0'
                                                                       : (std::tolower(body[i]) - 'a' + 10))
                  : -1;
      if (d < 0) break;
      if (size > (SIZE_MAX >> 4)) {
        overflow = true;
        break;
      }
      size = size * 16 + static_cast<size_t>(d);
    }
    if (size == 0) break;
    size_t data = eol + 2;
    if (overflow || data > body.size() || size > body.size() - data) break;
    std::memmove(body.data() + out, body.data() + data, size);
    out += size;
    pos = data + size + 2;
    if (pos >= body.size()) break;
  }
  body.resize(out);
}

}  // namespace

std::string ExtractHttpBody(std::string_view raw) {
  if (raw.size() < 4) return {};
  size_t split = raw.find("\r\n\r\n");
  if (split == raw.npos) return {};
  std::string body(raw.substr(split + 4));
  if (IsChunked(raw.substr(0, split))) DechunkInPlace(body);
  return body;
}

namespace {

// One answer as read off the socket: the header block with its blank line (or all that
// came when none did), then the body in a buffer of its own.
struct Answer {
  std::string head;
  std::string body;
  size_t raw_len = 0;
};

// Content-Length of a header block, 0 when absent or unreadable; only a size hint, since
// the answer is read until the peer closes whatever the header says.
size_t ContentLengthHint(std::string_view head) {
  static constexpr std::string_view kName = "\r\ncontent-length:";
  for (size_t at = head.find("\r\n"); at != head.npos; at = head.find("\r\n", at + 2)) {
    if (head.size() - at < kName.size()) break;
    bool match = true;
    for (size_t i = 0; match && i < kName.size(); ++i)
      match = std::tolower(static_cast<unsigned char>(head[at + i])) == kName[i];
    if (!match) continue;
    size_t i = at + kName.size();
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t')) ++i;
    size_t value = 0;
    for (; i < head.size() && std::isdigit(static_cast<unsigned char>(head[i])); ++i) {
      if (value > kMaxAnswerBytes) return 0;
      value = value * 10 + static_cast<size_t>(head[i] - '0');
    }
    return value;
  }
  return 0;
}

// Reads until the peer closes, the receive time-out passes or a receive fails, the body
// straight into its buffer: sized from Content-Length, or grown by doubling, so a large
// pull is neither copied piecewise nor copied out of the header's buffer. False, with a
// log line, for an answer over kMaxAnswerBytes.
bool ReceiveAnswer(xmbs::XMBS_TraceLog* log, int fd, const std::string& host, int port, Answer& got) {
  constexpr size_t kHeadRead = 16u * 1024u;
  constexpr size_t kMinRoom = 64u * 1024u;
  bool in_body = false;
  for (;;) {
    std::string& into = in_body ? got.body : got.head;
    const size_t old = into.size();
    size_t room = in_body ? into.capacity() - old : kHeadRead;
    if (in_body && room < kMinRoom) {
      // Past the limit is a failure anyway: one byte over it is enough to tell.
      const size_t cap = kMaxAnswerBytes + 1 - std::min(got.raw_len, kMaxAnswerBytes);
      into.reserve(old + std::max(std::min(std::max(old, kMinRoom), cap), size_t{1}));
      room = into.capacity() - old;
    }
    ssize_t n = 0;
    into.resize_and_overwrite(old + room, [&](char* p, size_t) {
      n = ::recv(fd, p + old, room, 0);
      return old + static_cast<size_t>(std::max<ssize_t>(n, 0));
    });
    if (n == 0) {
      Log(log, "[HTTP] peer closed host=%s port=%d after raw_len=%u\n", host.c_str(), port,
          static_cast<unsigned>(got.raw_len));
      return true;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      Log(log, "[HTTP] recv failed host=%s port=%d err=%d raw_len=%u\n", host.c_str(), port, errno,
          static_cast<unsigned>(got.raw_len));
      return true;
    }
    got.raw_len += static_cast<size_t>(n);
    if (got.raw_len > kMaxAnswerBytes) {
      Log(log, "[HTTP] answer over %u bytes host=%s port=%d, dropped\n",
          static_cast<unsigned>(kMaxAnswerBytes), host.c_str(), port);
      return false;
    }
    if (in_body) continue;
    // The blank line may straddle two reads.
    const size_t split = got.head.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
    if (split == got.head.npos) continue;
    const size_t hint = ContentLengthHint(std::string_view(got.head).substr(0, split + 2));
    const size_t early = got.head.size() - (split + 4);
    got.body.reserve(std::min(std::max(hint, early) + kMinRoom, kMaxAnswerBytes + 1));
    got.body.assign(got.head, split + 4);
    got.head.resize(split + 4);
    in_body = true;
  }
}

}  // namespace

int SendHttpPost(xmbs::XMBS_TraceLog* log, std::string_view host_in, int port, std::string_view path,
                 std::string_view body, HttpCallback callback, std::string_view fallback_in,
                 int connect_timeout_s, int recv_timeout_s) {
  const std::string host(host_in), fallback(fallback_in);
  const std::string session = devices::SmartHostData::Instance().sid;
  // The session id goes out with requests, so an answer may echo it; whichever module
  // set it last, it is masked from here on.
  xmbs::RememberSecret(session);
  if (HasLineBreakOrNul(host) || HasLineBreakOrNul(path) || HasLineBreakOrNul(session)) {
    Log(log, "SendHttpPost header value refused\n");
    return -1;
  }
  Socket s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) {
    Log(log, "SendHttpPost socket error\n");
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (!ResolveIpv4(host, &addr.sin_addr)) {
    Log(log, "trace message\n");
    if (fallback.empty()) return -1;
    if (::inet_pton(AF_INET, fallback.c_str(), &addr.sin_addr) != 1) {
      Log(log, "SendHttpPost inet_pton failed\n");
      return -1;
    }
  }
  int flags = ::fcntl(s.fd, F_GETFL, 0);
  (void)::fcntl(s.fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS &&
      errno != EAGAIN && errno != EALREADY) {
    Log(log, "SendHttpPost socket connect fail err=%d host=%s port=%d\n", errno, host.c_str(), port);
    return -1;
  }
  pollfd p{s.fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, std::max(connect_timeout_s, 0) * 1000);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    Log(log, "SendHttpPost socket connect timeout\n");
    return -1;
  }
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) {
    Log(log, "SendHttpPost socket connect fail so_error=%d host=%s port=%d\n", so_error, host.c_str(), port);
    return -1;
  }
  (void)::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{recv_timeout_s >= 1 ? recv_timeout_s : 0, 0};
  (void)::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  const std::string request = BuildHttpPostRequest(host, path, body);
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      Log(log, "SendHttpPost socket SendAll fail\n");
      return -1;
    }
    sent += static_cast<size_t>(n);
  }

  Answer got;
  if (!ReceiveAnswer(log, s.fd, host, port, got)) return -1;
  ::close(s.fd);
  s.fd = -1;

  const int status = ParseHttpStatus(got.head);
  const bool split = got.head.ends_with("\r\n\r\n");
  std::string_view header_block = got.head;
  if (split) header_block.remove_suffix(4);
  std::string& answer = got.body;
  if (split && IsChunked(header_block)) DechunkInPlace(answer);
  Log(log, "[HTTP] recv complete host=%s port=%d status=%d raw_len=%u hdr_len=%u body_len=%u\n", host.c_str(),
      port, status, static_cast<unsigned>(got.raw_len), static_cast<unsigned>(header_block.size()),
      static_cast<unsigned>(answer.size()));
  if (log != nullptr) {
    Log(log, "[HTTP] response headers=[%s]\n", std::string(header_block).c_str());
    // Utf8ToAnsi is the identity here; the mask copies only a text that holds a secret word.
    std::string masked;
    if (!HasNoSecretWords(answer)) masked = xmbs::MaskJsonSecrets(answer);
    Log(log, "[HTTP] response body=[%s]\n", masked.empty() ? answer.c_str() : masked.c_str());
  }
  if (status == 200) {
    if (callback) callback(answer);
    return 0;
  }
  Log(log, "[HTTP] invalid status=%d host=%s port=%d\n", status, host.c_str(), port);
  if (callback) callback(std::string());
  return status == 401 || status == 403 ? -2 : -1;
}

bool AtomicWrite(const std::string& path, std::string_view data, xmbs::XMBS_TraceLog* log, const char* tag) {
  // A NUL would end the name at the system call: the file written would be another one.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  const auto since_boot = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
  const std::string stem = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(since_boot);
  // Two saves of one path in the same millisecond would share the name, and one would
  // write on into the file the other had already renamed into place: each gets its own.
  std::string temp = stem;
  int fd = -1;
  for (int n = 1; n <= 100; ++n) {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) break;
    temp = stem + "." + std::to_string(n);
  }
  if (fd < 0) {
    Log(log, "[%s] open temporary file failed path=%s\n", tag, temp.c_str());
    return false;
  }
  bool ok = true;
  for (size_t done = 0; ok && done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    Log(log, "[%s] temporary file write failed path=%s\n", tag, temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    Log(log, "[%s] atomic replace failed path=%s\n", tag, path.c_str());
    return false;
  }
  // The rename itself reaches the disk with the directory.
  std::string dir = path.find('/') == path.npos ? "." : path.substr(0, path.rfind('/'));
  if (dir.empty()) dir = "/";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool IsAtomicWriteTemporaryName(std::string_view name, pid_t* writer) {
  const size_t at = name.rfind(".tmp.");
  if (at == std::string_view::npos || at == 0) return false;
  // pid, milliseconds since boot and, for a name that was taken, a number up to 100.
  std::string_view parts[4];
  size_t n = 0;
  for (std::string_view tail = name.substr(at + 5);;) {
    if (n == 3) return false;
    const size_t dot = tail.find('.');
    parts[n++] = tail.substr(0, dot);
    if (dot == std::string_view::npos) break;
    tail.remove_prefix(dot + 1);
  }
  const size_t limits[] = {10, 20, 3};
  if (n < 2) return false;
  for (size_t i = 0; i < n; ++i)
    if (parts[i].empty() || parts[i].size() > limits[i] ||
        parts[i].find_first_not_of("0123456789") != std::string_view::npos)
      return false;
  if (writer != nullptr) {
    const long long pid = std::stoll(std::string(parts[0]));
    *writer = pid <= INT32_MAX ? static_cast<pid_t>(pid) : 0;
  }
  return true;
}

bool SaveJsonFile(const char* path, const Json::Value& value, xmbs::XMBS_TraceLog* log, const char* tag,
                  std::string_view text) {
  if (path == nullptr || !(value.isObject() || value.isNull())) return false;
  const std::string content = !text.empty() ? std::string(text) : xmbs::JsonToCompactText(value);
  if (!AtomicWrite(path, content, log, tag)) return false;
  Log(log, "[%s] saved local file path=%s len=%d\n", tag, path, static_cast<int>(content.size()));
  return true;
}

std::string Utf8ToAnsi(std::string_view text) { return std::string(text); }

std::string MaskedHead(const std::string& text, size_t limit) {
  // A masked value follows its member name, so no byte before the first secret word changes.
  if (FirstSecretWord(text, limit) == std::string_view::npos) return text.substr(0, limit);
  std::string masked = xmbs::MaskJsonSecrets(text);
  if (masked.size() > limit) masked.resize(limit);
  return masked;
}

std::string SafeFileName(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) && u < 128) && c != '.' && c != '_' && c != '-') c = '_';
  }
  return out;
}

bool ReadLineFromHandle(int fd, std::string& line) {
  line.clear();
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line.empty();
    if (c == '\n') return true;
    line.push_back(c);
    if (line.size() > 2097152) return false;
  }
}

}  // namespace legacy::cloudhttp
