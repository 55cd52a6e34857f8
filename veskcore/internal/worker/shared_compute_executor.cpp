#include "veskcore/internal/worker/shared_compute_executor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zip.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "application/byte_stream.h"
#include "application/shared_compute_crypto.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "base/url.h"
#include "re2/re2.h"
#include "veskcore/internal/worker/shared_compute_resource_probe.h"
#include "veskcore/internal/worker/worker_loop.h"

namespace veskcore::worker {

namespace json = base::json;
namespace http = base::http;
namespace fs = std::filesystem;
using application::SharedComputeDispatch;
using application::SharedComputeEncryptedArtifact;

namespace {

constexpr auto kDefaultHTTPTimeout = std::chrono::minutes(30);
constexpr auto kDefaultLeaseRenew = std::chrono::seconds(30);
constexpr auto kDefaultLeaseDuration = std::chrono::seconds(120);
constexpr auto kDefaultResourceInterval = std::chrono::seconds(5);
constexpr auto kLeaseRequestLimit = std::chrono::seconds(10);
constexpr auto kProbeLimit = std::chrono::seconds(5);
constexpr auto kUnobservedLimit = std::chrono::seconds(120);
constexpr int64_t kOutputChunkSize = 4194304;
// Bytes of the download waiting for the decryption, at most.
constexpr size_t kPipeCapacity = size_t{1} << 20;

struct TransitionRecord {
  std::string state;
  uint64_t state_sequence = 0;
  std::string attempt_id;
  json::Value result;
  std::string error_code;
  std::optional<base::Timestamp> lease_expires_at;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = TransitionRecord;
    return j::Fields(j::Field("state", &R::state), j::Field("state_sequence", &R::state_sequence),
                     j::Field("attempt_id", &R::attempt_id), j::Field("result", &R::result),
                     j::Field("error_code", &R::error_code),
                     j::Field("lease_expires_at", &R::lease_expires_at, j::kOmitEmpty));
  }
};
struct TransitionRequest {
  std::string task_id;
  TransitionRecord transition;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = TransitionRequest;
    return j::Fields(j::Field("task_id", &R::task_id), j::Field("transition", &R::transition));
  }
};
struct LeaseRequest {
  std::string task_id, attempt_id;
  base::Timestamp lease_expires_at;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = LeaseRequest;
    return j::Fields(j::Field("task_id", &R::task_id), j::Field("attempt_id", &R::attempt_id),
                     j::Field("lease_expires_at", &R::lease_expires_at));
  }
};
struct CloudReply {
  int64_t code = 0;
  std::string msg;
  json::Value data;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = CloudReply;
    return j::Fields(j::Field("code", &R::code), j::Field("msg", &R::msg), j::Field("data", &R::data));
  }
};
struct UploadData {
  std::string state;
  json::Value result;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = UploadData;
    return j::Fields(j::Field("state", &R::state), j::Field("result", &R::result));
  }
};

// scheme://authority of an absolute URL, lower-cased, with the scheme's default port
// made explicit; "" when it has none.
std::string originOf(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme = base::ToLowerASCII(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string authority = base::ToLowerASCII(rest);
  const bool bracketed = !authority.empty() && authority.front() == '[';
  const auto close = authority.find(']');
  const bool hasPort = bracketed ? (close != std::string::npos && close + 1 < authority.size())
                                 : authority.find(':') != std::string::npos;
  if (!hasPort) authority += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + authority;
}

bool hostIsLoopback(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string host = base::ToLowerASCII(hostOfAddr(rest));
  return host == "localhost" || isLoopbackIP(host);
}

// The download, handed from the HTTP client's body callback to the decryption, which
// reads it on a task of its own; at most kPipeCapacity bytes wait between them.
class DownloadPipe : public application::ByteSource {
 public:
  base::Status Push(std::string_view bytes) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return buf_.size() < kPipeCapacity || abandoned_; });
    if (abandoned_) return base::Fail("shared_compute_input_abandoned");
    buf_.append(bytes);
    cv_.notify_all();
    return base::Ok();
  }
  void End(std::optional<base::Error> err) {
    std::lock_guard lock(mu_);
    ended_ = true;
    err_ = std::move(err);
    cv_.notify_all();
  }
  void Abandon() {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    cv_.notify_all();
  }
  base::Result<size_t> Read(char* out, size_t n) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return at_ < buf_.size() || ended_; });
    if (at_ == buf_.size()) {
      if (err_) return std::unexpected(*err_);
      return size_t{0};
    }
    size_t k = std::min(n, buf_.size() - at_);
    std::memcpy(out, buf_.data() + at_, k);
    at_ += k;
    if (at_ == buf_.size()) {
      buf_.clear();
      at_ = 0;
    }
    cv_.notify_all();
    return k;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  size_t at_ = 0;
  bool ended_ = false, abandoned_ = false;
  std::optional<base::Error> err_;
};

// The sealed output, handed on to the upload without a copy.
class OwnedSink : public application::ByteSink {
 public:
  base::Status Write(std::string_view bytes) override {
    data.append(bytes);
    return base::Ok();
  }
  std::string data;
};

class FdSink : public application::ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  base::Status Write(std::string_view bytes) override { return base::WriteAll(fd_, bytes); }

 private:
  int fd_;
};

base::Status removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::Fail(ec.message());
  return base::Ok();
}

// The first 4 MiB of an answer, whatever its length.
std::function<base::Status(std::string_view)> limitedSink(std::string& body) {
  return [&body](std::string_view bytes) {
    if (body.size() < kSharedComputeReplyLimit) {
      body.append(bytes.substr(0, std::min(bytes.size(), kSharedComputeReplyLimit - body.size())));
    }
    return base::Ok();
  };
}

// A ".../task-<hex>" name as newTaskRoot makes them.
bool isTaskRootName(const std::string& name) {
  static const re2::RE2 kTaskRoot("[A-Za-z0-9_-]{1,96}-[0-9a-f]{16}");
  return re2::RE2::FullMatch(name, kTaskRoot);
}

bool isInside(const fs::path& dir, const fs::path& child) {
  auto d = dir.lexically_normal();
  auto c = child.lexically_normal();
  auto rel = c.lexically_relative(d);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

std::string safeTaskName(std::string_view value) {
  std::string t = base::TrimSpace(value);
  std::string out;
  for (size_t i = 0; i < t.size();) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    size_t len = 1;
    if (c >= 0xF0) {
      len = 4;
    } else if (c >= 0xE0) {
      len = 3;
    } else if (c >= 0xC0) {
      len = 2;
    }
    if (std::isalnum(c) || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
      len = 1;
    } else {
      out.push_back('_');
    }
    i += std::min(len, t.size() - i);
  }
  if (out.empty()) out = "task";
  if (out.size() > 96) out.resize(96);
  return out;
}

json::Value replaceTokenValue(const json::Value& value, std::string_view token,
                              std::string_view replacement) {
  if (value.IsString()) {
    return value.AsString() == token ? json::Value(std::string(replacement)) : value;
  }
  if (value.IsArray()) {
    json::Array out;
    for (const auto& v : value.AsArray()) out.push_back(replaceTokenValue(v, token, replacement));
    return json::Value(std::move(out));
  }
  if (value.IsObject()) {
    json::Object out;
    for (const auto& m : value.AsObject()) out.Set(m.key, replaceTokenValue(m.value, token, replacement));
    return json::Value(std::move(out));
  }
  return value;
}

base::Result<std::string> sharedComputeRuntimeDirWithin(const std::string& root,
                                                        const std::string& requested) {
  std::error_code ec;
  std::string r = base::TrimSpace(root);
  if (r.empty()) r = ".runtime";
  fs::path base = fs::weakly_canonical(fs::absolute(r, ec), ec);
  if (ec) return base::Fail(kErrSharedComputeRuntimePathInvalid);
  const std::string want = base::TrimSpace(requested);
  if (want.empty()) return (base / "shared-compute").string();
  fs::path p = fs::weakly_canonical(fs::absolute(want, ec), ec);
  if (ec || !isInside(base, p)) return base::Fail(kErrSharedComputeRuntimePathInvalid);
  return p.string();
}

base::Status cleanupStaleSharedComputeRoots(const std::string& dir) {
  std::error_code ec;
  if (base::TrimSpace(dir).empty()) return base::Fail(kErrSharedComputeRuntimePathInvalid);
  fs::path abs = fs::absolute(dir, ec);
  if (ec || abs.lexically_normal() == abs.root_path()) return base::Fail(kErrSharedComputeRuntimePathInvalid);
  if (auto st = base::MakeDirs(abs, 0700); !st) return st;
  for (const auto& entry : fs::directory_iterator(abs, ec)) {
    const fs::path p = entry.path();
    if (!isInside(abs, p)) return base::Fail(kErrSharedComputeCleanupPathInvalid);
    // Only what this executor makes is removed; a link is removed itself, never followed.
    if (!isTaskRootName(p.filename().string())) continue;
    std::error_code rec;
    if (entry.is_symlink(rec)) {
      fs::remove(p, rec);
    } else {
      fs::remove_all(p, rec);
    }
    if (rec) return base::Fail(std::string(kErrSharedComputeStaleCleanupFailed) + ": " + rec.message());
  }
  if (ec) return base::Fail(std::string(kErrSharedComputeStaleCleanupFailed) + ": " + ec.message());
  return base::Ok();
}

base::Result<std::string> newTaskRoot(const std::string& dir, std::string_view task_id) {
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) return base::Fail(kErrSharedComputeTaskPathInvalid);
  if (auto st = base::MakeDirs(abs, 0700); !st) return std::unexpected(st.error());
  auto suffix = base::RandomHex(8);
  if (!suffix) return std::unexpected(suffix.error());
  fs::path root = abs / (safeTaskName(task_id) + "-" + *suffix);
  if (!isInside(abs, root)) return base::Fail(kErrSharedComputeTaskPathInvalid);
  if (::mkdir(root.c_str(), 0700) != 0) return base::Fail(base::Error::FromErrno(errno));
  return root.string();
}

base::Result<std::string> sharedComputeResultBundle(std::optional<json::Object> output) {
  // Taken by value: a result can be as large as the task's input, and is not copied again.
  auto content =
      output ? json::Write(json::Value(std::move(*output))) : base::Result<std::string>(std::string("null"));
  if (!content) return std::unexpected(content.error());
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* archive = zip_source_buffer_create(nullptr, 0, 0, &zerr);
  if (!archive) return base::Fail("shared_compute_bundle_failed", base::Error(zip_error_strerror(&zerr)));
  auto fail = [&](const char* what) -> base::Result<std::string> {
    std::string text = what;
    zip_source_free(archive);
    return base::Fail("shared_compute_bundle_failed", base::Error(text));
  };
  zip_t* za = zip_open_from_source(archive, ZIP_TRUNCATE, &zerr);
  if (!za) return fail(zip_error_strerror(&zerr));
  zip_source_keep(archive);  // the bytes are read back after zip_close
  zip_source_t* entry = zip_source_buffer(za, content->data(), content->size(), 0);
  zip_int64_t idx = entry ? zip_file_add(za, "result.json", entry, ZIP_FL_ENC_UTF_8) : -1;
  if (idx < 0) {
    if (entry) zip_source_free(entry);
    std::string text = zip_strerror(za);
    zip_discard(za);
    return fail(text.c_str());
  }
  // Deflate at its fastest level: a result is as large as the task's input, and the
  // level is the writer's choice (any reader inflates every level alike).
  if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1) != 0) {
    std::string text = zip_strerror(za);
    zip_discard(za);
    return fail(text.c_str());
  }
  if (zip_close(za) != 0) {
    std::string text = zip_strerror(za);
    zip_discard(za);
    return fail(text.c_str());
  }
  if (zip_source_open(archive) != 0) return fail("open");
  std::string out;
  if (zip_stat_t st; zip_source_stat(archive, &st) == 0 && (st.valid & ZIP_STAT_SIZE) != 0)
    out.reserve(static_cast<size_t>(st.size));
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_source_read(archive, buf, sizeof buf);
    if (n < 0) {
      zip_source_close(archive);
      return fail("read");
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  zip_source_close(archive);
  zip_source_free(archive);
  // No modification time: libzip always writes one, so the date and time fields of the
  // one local header and its central directory entry are cleared (no checksum covers them).
  auto clear = [&out](size_t at, std::string_view signature, size_t field) {
    if (out.size() < at + field + 4 || out.compare(at, 4, signature) != 0) return false;
    std::memset(out.data() + at + field, 0, 4);
    return true;
  };
  const size_t eocd = out.size() >= 22 ? out.size() - 22 : 0;
  bool ok = clear(0, "PK\x03\x04", 10) && out.size() >= 22 && out.compare(eocd, 4, "PK\x05\x06") == 0;
  if (ok) {
    const auto* p = reinterpret_cast<const unsigned char*>(out.data() + eocd + 16);
    const size_t cd = static_cast<size_t>(p[0]) | static_cast<size_t>(p[1]) << 8 |
                      static_cast<size_t>(p[2]) << 16 | static_cast<size_t>(p[3]) << 24;
    ok = clear(cd, "PK\x01\x02", 12);
  }
  if (!ok)
    return base::Fail("shared_compute_bundle_failed", base::Error(std::string("unexpected archive layout")));
  return out;
}

base::Result<std::shared_ptr<SharedComputeExecutor>> NewSharedComputeExecutor(
    std::shared_ptr<Executor> delegate, SharedComputeExecutorConfig cfg) {
  cfg.InstanceCode = base::TrimSpace(cfg.InstanceCode);
  cfg.CoreCredentialToken = base::TrimSpace(cfg.CoreCredentialToken);
  cfg.VeskCloudBaseURL = base::TrimTrailingSlashes(base::TrimSpace(cfg.VeskCloudBaseURL));
  cfg.RuntimeDir = base::TrimSpace(cfg.RuntimeDir);
  cfg.SigningPublicKey = base::TrimSpace(cfg.SigningPublicKey);
  if (cfg.InstanceCode.empty() || cfg.CoreCredentialToken.empty() || cfg.VeskCloudBaseURL.empty()) {
    return base::Fail(kErrSharedComputeRuntimeIdentityIncomplete);
  }
  if (!delegate) return base::Fail(kErrSharedComputeDelegateRequired);
  std::shared_ptr<SharedComputeExecutor> ex(new SharedComputeExecutor());
  if (!cfg.SigningPublicKey.empty()) {
    auto key = base::Base64Decode(cfg.SigningPublicKey, base::Base64::kRawURL);
    if (!key || key->size() != 32) return base::Fail(application::kSharedComputeDispatchSigningKeyInvalid);
    ex->signingKey_ = std::move(*key);
  }
  auto pair = application::GenerateSharedComputeX25519KeyPair();
  if (!pair) return std::unexpected(pair.error());
  ex->privateKey_ = std::move(pair->private_key);
  ex->publicKey_ = std::move(pair->public_key);
  if (cfg.RuntimeDir.empty()) cfg.RuntimeDir = (fs::path(".runtime") / "shared-compute").string();
  if (!cfg.HTTPClient) {
    cfg.HTTPClient = std::make_shared<const http::Client>(
        http::ClientOptions{.timeout = kDefaultHTTPTimeout, .follow_redirects = false});
  }
  if (cfg.LeaseRenewInterval <= std::chrono::nanoseconds::zero()) cfg.LeaseRenewInterval = kDefaultLeaseRenew;
  if (cfg.LeaseDuration <= std::chrono::nanoseconds::zero()) cfg.LeaseDuration = kDefaultLeaseDuration;
  if (cfg.ResourceInterval <= std::chrono::nanoseconds::zero())
    cfg.ResourceInterval = kDefaultResourceInterval;
  if (!cfg.ResourceProbe) {
    cfg.ResourceProbe = [](const base::Context& ctx) {
      return probeSharedComputeResources(ctx, application::SharedComputeResourceSnapshot{});
    };
  }
  ex->cfg_ = std::move(cfg);
  ex->delegate_ = std::move(delegate);
  // The bearer token goes to the cloud only, and only over TLS unless it is this machine.
  auto base = ex->endpoint(ex->cfg_.VeskCloudBaseURL);
  if (!base) return std::unexpected(base.error());
  ex->cloudOrigin_ = originOf(*base);
  if (auto st = cleanupStaleSharedComputeRoots(ex->cfg_.RuntimeDir); !st) return std::unexpected(st.error());
  auto id = base::RandomHex(8);
  if (!id) return std::unexpected(id.error());
  ex->keyID_ = "core-session-" + *id;
  return ex;
}

base::Status SharedComputeExecutor::SetSigningPublicKey(std::string_view text) {
  auto key = base::Base64Decode(base::TrimSpace(text), base::Base64::kRawURL);
  if (!key || key->size() != 32) return base::Fail(application::kSharedComputeDispatchSigningKeyInvalid);
  signingKey_ = std::move(*key);
  return base::Ok();
}

std::string SharedComputeExecutor::PublicKey() const {
  return base::Base64Encode(publicKey_, base::Base64::kRawURL);
}

base::Timestamp SharedComputeExecutor::now() const {
  return cfg_.Now ? cfg_.Now() : base::Timestamp::Now(base::RealClock()).UTC();
}

base::Result<std::string> SharedComputeExecutor::endpoint(std::string_view value) const {
  std::string v = base::TrimSpace(value);
  static const re2::RE2 kScheme("([A-Za-z][A-Za-z0-9+.-]*):.*");
  std::string scheme;
  if (re2::RE2::FullMatch(v, kScheme, &scheme)) {
    std::string lower = base::ToLowerASCII(scheme);
    if ((lower != "http" && lower != "https") || v.compare(scheme.size(), 3, "://") != 0) {
      return base::Fail(kErrSharedComputeEndpointSchemeInvalid);
    }
    std::string url = lower + v.substr(scheme.size());
    auto sep = url.find("://");
    std::string_view rest = std::string_view(url).substr(sep + 3);
    if (rest.substr(0, rest.find_first_of("/?#")).empty()) return base::Fail(http::kErrUrlInvalid);
    // A URL that carries the bearer token, or a task's data, leaves this machine over TLS.
    if (lower != "https" && !hostIsLoopback(url)) return base::Fail(kErrSharedComputeEndpointSchemeInvalid);
    return url;
  }
  if (v.starts_with("/")) return cfg_.VeskCloudBaseURL + v;
  return base::Fail(kErrSharedComputeEndpointInvalid);
}

bool SharedComputeExecutor::sendsToken(const std::string& url) const {
  return !cloudOrigin_.empty() && originOf(url) == cloudOrigin_;
}

base::Status SharedComputeExecutor::postJSON(const base::Context& ctx, std::string_view path,
                                             const json::Value& body) const {
  auto text = json::Write(body);
  if (!text) return std::unexpected(text.error());
  auto url = endpoint(path);
  if (!url) return std::unexpected(url.error());
  http::ClientRequest rq;
  rq.method = "POST";
  rq.url = *url;
  if (sendsToken(*url)) rq.headers.Add("Authorization", "Bearer " + cfg_.CoreCredentialToken);
  rq.headers.Add("Content-Type", "application/json");
  rq.body = std::move(*text);
  rq.follow_redirects = false;
  std::string reply;
  rq.body_sink = limitedSink(reply);
  auto rs = cfg_.HTTPClient->Do(ctx, rq);
  if (!rs) return std::unexpected(rs.error());
  CloudReply env;
  if (auto st = json::DecodeInto(reply, env); !st) return st;
  if (rs->status < 200 || rs->status > 299 || env.code != 0) {
    return base::Fail(std::string(kErrSharedComputeCallbackFailed) + ":" + std::to_string(rs->status) + ":" +
                      env.msg);
  }
  return base::Ok();
}

base::Status SharedComputeExecutor::transition(const base::Context& ctx, const SharedComputeDispatch& d,
                                               std::string_view state, uint64_t sequence,
                                               std::string_view error_code,
                                               const base::Timestamp* lease) const {
  TransitionRequest rq{
      .task_id = d.context.task_id,
      .transition = {.state = std::string(state),
                     .state_sequence = sequence,
                     .attempt_id = d.context.attempt_id,
                     .result = json::Value(),
                     .error_code = std::string(error_code),
                     .lease_expires_at = lease ? std::optional(lease->UTC()) : std::nullopt}};
  auto v = json::ToValue(rq);
  if (!v) return std::unexpected(v.error());
  return postJSON(ctx, kSharedComputeTransitionPath, *v);
}

base::Status SharedComputeExecutor::sendUsage(const base::Context& ctx, const SharedComputeDispatch& d,
                                              std::chrono::steady_clock::time_point started,
                                              int64_t input_bytes, int64_t output_bytes,
                                              std::string_view error_code) const {
  auto elapsed =
      std::max(std::chrono::steady_clock::duration::zero(), std::chrono::steady_clock::now() - started);
  const base::Timestamp at = now().UTC();
  application::SharedComputeUsageReceipt r;
  r.schema = std::string(application::kSharedComputeUsageSchema);
  r.task_id = d.context.task_id;
  r.attempt_id = d.context.attempt_id;
  r.instance_code = cfg_.InstanceCode;
  r.reservation_seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  r.gpu_execution_milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  r.input_bytes = input_bytes;
  r.output_bytes = output_bytes;
  r.usage_status = "provider_did_not_return_usage";
  r.execution_status = error_code.empty() ? "succeeded" : "interrupted";
  r.error_code = std::string(error_code);
  r.request_count = 1;
  r.cleanup_completed = true;
  r.cleanup_completed_at = at;
  r.measured_at = at;
  auto v = json::ToValue(r);
  if (!v) return std::unexpected(v.error());
  return postJSON(ctx, kSharedComputeUsagePath, *v);
}

base::Result<SharedComputeExecutor::Input> SharedComputeExecutor::downloadAndDecrypt(
    const base::Context& ctx, const std::string& root, const SharedComputeEncryptedArtifact& a) const {
  auto url = endpoint(a.download_url);
  if (!url) return std::unexpected(url.error());
  const std::vector<application::SharedComputeArtifactChunk> chunks =
      a.chunks.value_or(std::vector<application::SharedComputeArtifactChunk>{});
  // The stream may be no longer than its frames: length, nonce and ciphertext each.
  uint64_t declared = 0;
  for (const auto& c : chunks) declared += 16 + static_cast<uint64_t>(std::max<int64_t>(c.size_bytes, 0));
  const std::string path = (fs::path(root) / ("input-" + safeTaskName(a.artifact_id) + ".bin")).string();

  DownloadPipe pipe;
  std::optional<base::Error> failure;  // what ends the download, first one wins
  int status = 0;
  int fd = -1;
  std::thread decrypter;
  base::Status decrypted = base::Ok();
  http::ClientRequest rq;
  rq.method = "GET";
  rq.url = *url;
  if (sendsToken(*url)) rq.headers.Add("Authorization", "Bearer " + cfg_.CoreCredentialToken);
  rq.follow_redirects = false;
  rq.max_response_bytes = declared;
  rq.on_headers = [&](int code, const http::Headers&) -> base::Status {
    status = code;
    if (code < 200 || code > 299) {
      failure = base::Error(std::string(kErrSharedComputeInputDownloadFailed) + ":" + std::to_string(code));
      return base::Fail(*failure);
    }
    auto key = application::UnwrapSharedComputeDataKey(a.key_envelope, privateKey_, now());
    if (!key) {
      failure = key.error();
      return base::Fail(*failure);
    }
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      failure = base::Error::FromErrno(errno);
      return base::Fail(*failure);
    }
    decrypter = std::thread([&, dataKey = std::move(*key)] {
      FdSink sink(fd);
      decrypted = application::DecryptSharedComputeArtifact(pipe, sink, dataKey, chunks, a.chunk_size_bytes);
      // A refused stream is not read further.
      if (!decrypted) pipe.Abandon();
    });
    return base::Ok();
  };
  rq.body_sink = [&](std::string_view bytes) { return pipe.Push(bytes); };
  auto rs = cfg_.HTTPClient->Do(ctx, rq);
  pipe.End(rs ? std::nullopt : std::optional<base::Error>(rs.error()));
  if (decrypter.joinable()) decrypter.join();
  if (!failure && status == 0 && rs) status = rs->status;
  base::Status result = base::Ok();
  if (failure) {
    result = base::Fail(*failure);
  } else if (!rs) {
    result = base::Fail(rs.error());
  } else if (status < 200 || status > 299) {
    result = base::Fail(std::string(kErrSharedComputeInputDownloadFailed) + ":" + std::to_string(status));
  } else if (fd < 0) {
    // An answer without a body: nothing to decrypt, which the chunk list refuses.
    std::string empty;
    application::StringSource none(empty);
    application::StringSink sink;
    auto key = application::UnwrapSharedComputeDataKey(a.key_envelope, privateKey_, now());
    result = key ? application::DecryptSharedComputeArtifact(none, sink, *key, chunks, a.chunk_size_bytes)
                 : base::Fail(key.error());
    if (result) result = base::Fail(application::kSharedComputeArtifactChunksRequired);
  } else if (!decrypted) {
    result = decrypted;
  }
  if (fd >= 0) {
    if (::close(fd) != 0 && result) result = base::Fail(base::Error::FromErrno(errno));
    if (!result) ::unlink(path.c_str());
  }
  if (!result) return std::unexpected(result.error());
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return base::Fail(ec.message());
  return Input{path, static_cast<int64_t>(size)};
}

base::Result<std::optional<json::Object>> SharedComputeExecutor::executeWithLease(
    const base::Context& ctx, const Command& cmd, const SharedComputeDispatch& d, base::Timestamp lease) {
  base::Context run = base::Context::WithCancel(ctx);
  // A preempted, expired or lost task ends its skill rather than waiting for it.
  const base::Context runSkill = stopSkillWithContext(run);
  std::mutex mu;
  std::condition_variable cv;
  // The completion queue of one: the run task posts its answer once and never waits.
  std::optional<base::Result<std::optional<json::Object>>> done;
  bool callerEnded = false;
  std::thread runner([&] {
    auto out = delegate_->Execute(runSkill, cmd);
    std::lock_guard lock(mu);
    done = std::move(out);
    cv.notify_all();
  });
  auto onDone = ctx.OnDone([&] {
    std::lock_guard lock(mu);
    callerEnded = true;
    cv.notify_all();
  });
  auto finish = [&]() -> base::Result<std::optional<json::Object>> {
    run.Cancel();
    runner.join();
    return std::move(*done);
  };
  using clock = std::chrono::steady_clock;
  auto nextLease = clock::now() + cfg_.LeaseRenewInterval;
  auto nextProbe = clock::now() + cfg_.ResourceInterval;
  auto lastObserved = clock::now();
  const double limit = cfg_.Policy.max_temperature_celsius;
  for (;;) {
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, std::min(nextLease, nextProbe), [&] { return done.has_value() || callerEnded; });
      if (done) {
        lock.unlock();
        return finish();
      }
      if (callerEnded) {
        lock.unlock();
        auto out = finish();
        if (!out) return out;
        auto err = ctx.Err();
        return base::Fail(err ? base::Error(std::string(base::kContextCanceled)) : err.error());
      }
    }
    const auto t = clock::now();
    if (t >= nextLease) {
      nextLease = t + cfg_.LeaseRenewInterval;
      base::Timestamp next = now().Add(cfg_.LeaseDuration);
      if (d.task_expires_at.Before(next)) next = d.task_expires_at;
      LeaseRequest rq{d.context.task_id, d.context.attempt_id, next.UTC()};
      auto body = json::ToValue(rq);
      base::Status st =
          body ? postJSON(base::Context::WithTimeout(ctx, kLeaseRequestLimit), kSharedComputeLeasePath, *body)
               : base::Fail(body.error());
      if (st) {
        lease = next;
      } else if (!now().Before(lease)) {
        (void)finish();
        return base::Fail(kErrSharedComputeLeaseLost);
      }
    }
    if (t >= nextProbe) {
      nextProbe = t + cfg_.ResourceInterval;
      auto snap = cfg_.ResourceProbe(base::Context::WithTimeout(ctx, kProbeLimit));
      bool preempt = false;
      if (snap) {
        lastObserved = clock::now();
        preempt = limit > 0 && snap->gpu_temperature_celsius >= limit;
      } else {
        preempt = limit > 0 && clock::now() - lastObserved >= kUnobservedLimit;
      }
      if (preempt) {
        (void)finish();
        return base::Fail(kErrSharedComputeLocalResourcePreempted);
      }
    }
  }
}

base::Result<SharedComputeExecutor::UploadReply> SharedComputeExecutor::uploadOutput(
    const base::Context& ctx, const std::string& target, std::string body,
    const std::string& manifest) const {
  auto url = endpoint(target);
  if (!url) return std::unexpected(url.error());
  http::ClientRequest rq;
  rq.method = "POST";
  rq.url = *url;
  if (sendsToken(*url)) rq.headers.Add("Authorization", "Bearer " + cfg_.CoreCredentialToken);
  rq.headers.Add("Content-Type", "application/octet-stream");
  rq.headers.Add(std::string(kSharedArtifactManifestHeader),
                 base::Base64Encode(manifest, base::Base64::kRawURL));
  rq.body = std::move(body);
  rq.follow_redirects = false;
  std::string reply;
  rq.body_sink = limitedSink(reply);
  auto rs = cfg_.HTTPClient->Do(ctx, rq);
  if (!rs) return std::unexpected(rs.error());
  CloudReply env;
  if (auto st = json::DecodeInto(reply, env); !st) return std::unexpected(st.error());
  if (rs->status < 200 || rs->status > 299 || env.code != 0) {
    return base::Fail(std::string(kErrSharedComputeOutputUploadFailed) + ":" + std::to_string(rs->status) +
                      ":" + env.msg);
  }
  UploadData data;
  if (!env.data.IsNull()) {
    if (auto st = json::FromValue(env.data, data); !st) return std::unexpected(st.error());
  }
  return UploadReply{data.state, data.result};
}

base::Result<ExecutionOutcome> SharedComputeExecutor::Execute(const base::Context& ctx, const Command& cmd) {
  if (!cmd.SharedComputeDispatch) return base::Fail(kErrSharedComputeDispatchRequired);
  const SharedComputeDispatch& d = *cmd.SharedComputeDispatch;
  if (auto st = application::ValidateSharedComputeDispatch(d, now()); !st) return std::unexpected(st.error());
  if (d.context.target_instance_code != cfg_.InstanceCode) {
    return base::Fail(application::kSharedComputeDispatchInstanceForbidden);
  }
  if (auto st = application::VerifySharedComputeDispatchSignature(d, signingKey_); !st) {
    return std::unexpected(st.error());
  }
  auto root = newTaskRoot(cfg_.RuntimeDir, d.context.task_id);
  if (!root) return std::unexpected(root.error());
  // Whatever happens below, the task leaves nothing behind.
  struct RootGuard {
    std::string path;
    ~RootGuard() {
      if (!path.empty()) (void)removeAll(path);
    }
  } guard{*root};
  const auto started = std::chrono::steady_clock::now();
  const uint64_t S = d.sequence;

  if (auto st = transition(ctx, d, "downloading", S + 1, "", nullptr); !st)
    return std::unexpected(st.error());
  json::Value args(d.arguments);
  int64_t inputBytes = 0;
  for (const auto& a : d.input_artifacts.value_or(std::vector<SharedComputeEncryptedArtifact>{})) {
    auto in = downloadAndDecrypt(ctx, *root, a);
    if (!in) {
      (void)transition(ctx, d, "failed", S + 2, kErrSharedComputeInputDecryptionFailed, nullptr);
      return std::unexpected(in.error());
    }
    args =
        replaceTokenValue(args, std::string(application::kSharedArtifactURIPrefix) + a.artifact_id, in->path);
    inputBytes += in->size;
  }

  base::Timestamp lease = now().Add(cfg_.LeaseDuration);
  if (d.task_expires_at.Before(lease)) lease = d.task_expires_at;
  if (auto st = transition(ctx, d, "running", S + 2, "", &lease); !st) return std::unexpected(st.error());

  Command delegated = cmd;
  delegated.SkillName = d.context.skill_code;
  delegated.TaskID = d.context.task_id;
  delegated.DispatchID = d.context.idempotency_key + ":" + d.context.attempt_id;
  delegated.Input = args.IsObject() ? args.AsObject() : json::Object{};
  delegated.SharedComputeDispatch.reset();
  // The signature covers skill and arguments; an unsigned tool dispatch beside them in the
  // command would otherwise decide what runs, with what, and whose result is uploaded.
  delegated.Dispatch.reset();
  auto out = executeWithLease(ctx, delegated, d, lease);
  if (!out) {
    std::string state = "failed";
    std::string code(kErrSharedComputeSkillExecutionFailed);
    if (out.error().text() == kErrSharedComputeLocalResourcePreempted) {
      if (removeAll(guard.path)) {
        guard.path.clear();
        (void)sendUsage(ctx, d, started, inputBytes, 0, kErrSharedComputeLocalResourcePreempted);
      }
      state = "retry_wait";
      code = std::string(kErrSharedComputeLocalResourcePreempted);
    }
    (void)transition(ctx, d, state, S + 3, code, nullptr);
    return std::unexpected(out.error());
  }
  if (auto st = transition(ctx, d, "uploading", S + 3, "", nullptr); !st) return std::unexpected(st.error());

  auto bundle = sharedComputeResultBundle(std::move(*out));
  if (!bundle) return std::unexpected(bundle.error());
  auto key = application::UnwrapSharedComputeDataKey(d.output_key_envelope, privateKey_, now());
  if (!key) return std::unexpected(key.error());
  const size_t bundleSize = bundle->size();
  application::StringSource plain(std::move(*bundle));
  OwnedSink sealed;
  // The sealed form is the bundle and one tag per chunk: written without regrowing.
  sealed.data.reserve(bundleSize + (bundleSize / static_cast<size_t>(kOutputChunkSize) + 1) * 16);
  auto chunks = application::EncryptSharedComputeArtifact(plain, sealed, *key, kOutputChunkSize);
  if (!chunks) return std::unexpected(chunks.error());
  SharedComputeEncryptedArtifact manifest;
  manifest.schema = std::string(application::kSharedComputeArtifactSchema);
  manifest.artifact_id = "output-" + d.context.task_id;
  manifest.role = "output";
  manifest.media_type = "application/zip";
  manifest.encryption = std::string(application::kSharedComputeEncryption);
  manifest.chunk_size_bytes = kOutputChunkSize;
  manifest.chunks = std::move(*chunks);
  manifest.key_envelope = d.output_key_envelope;
  auto manifestText = json::Encode(manifest);
  if (!manifestText) return std::unexpected(manifestText.error());
  const int64_t outputBytes = static_cast<int64_t>(sealed.data.size());
  auto reply = uploadOutput(ctx, d.output_upload_url, std::move(sealed.data), *manifestText);
  if (!reply) return std::unexpected(reply.error());

  if (auto st = removeAll(guard.path); !st) {
    return base::Fail(std::string(kErrSharedComputeCleanupFailed) + ": " + st.error().text());
  }
  guard.path.clear();
  if (auto st = sendUsage(ctx, d, started, inputBytes, outputBytes, ""); !st)
    return std::unexpected(st.error());
  json::Object result{{"task_id", d.context.task_id}, {"state", reply->state}, {"result", reply->result}};
  return ExecutionOutcome{.Status = "success", .Output = std::move(result)};
}

}  // namespace veskcore::worker
