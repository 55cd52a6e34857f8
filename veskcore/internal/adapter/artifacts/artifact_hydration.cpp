// Hydration: artifact references in a dispatch's arguments become local files. A
// download streams into a uniquely named temporary file in the cache directory, is
// checked (size bound, the server's SHA-256 digest when it sends one, hashed while the
// body arrives) and only then renamed to its final name, so a partial or mismatching file never carries a
// name the cache lookup would serve. The reference's transfer lock is held from the lookup to the rename:
// concurrent hydrations of one reference download it once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "veskcore/internal/adapter/artifacts/artifact_refs.h"
#include "veskcore/internal/adapter/artifacts/artifact_transfer.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

// A deep copy through the JSON text, as the arguments would travel.
base::Result<json::Value> CopyThroughJson(const json::Value& v) {
  auto text = json::Write(v);
  if (!text) return base::Fail(kErrArtifactArgumentsNotSerializable, text.error());
  auto back = json::Read(*text);
  if (!back) return base::Fail(kErrArtifactArgumentsNotSerializable, back.error());
  return back;
}

void MergeOrigins(ArtifactOrigins& into, const ArtifactOrigins& from) {
  for (const auto& [k, v] : from) into[k] = v;
}

// The sha-256 member of a "Content-Digest"/"Repr-Digest" value (raw bytes); nullopt when
// the header names no sha-256, "" when it names one that does not decode.
std::optional<std::string> Sha256FromDigestHeader(std::string_view header) {
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string item = base::TrimSpace(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string::npos || base::ToLowerASCII(base::TrimSpace(item.substr(0, eq))) != "sha-256")
      continue;
    std::string value = base::TrimSpace(item.substr(eq + 1));
    if (value.size() < 2 || value.front() != ':' || value.back() != ':') return std::string();
    auto raw = base::Base64Decode(value.substr(1, value.size() - 2));
    return raw && raw->size() == 32 ? *raw : std::string();
  }
  return std::nullopt;
}

// The sha-256 digest the answer announces, from "Content-Digest" or else "Repr-Digest";
// "" when the header names one that does not decode.
std::optional<std::string> AnnouncedSha256(const base::http::Headers& headers) {
  for (std::string_view header : {"Content-Digest", "Repr-Digest"}) {
    if (!headers.Has(header)) continue;
    if (auto want = Sha256FromDigestHeader(headers.Get(header))) return want;
  }
  return std::nullopt;
}

// SHA-256 of a file being written, computed on its own thread from the bytes as they lie
// in the file (read back behind the writer, from the page cache), so that the check of
// the bytes written costs hardly any time after the last one arrives. Memory stays one
// buffer whatever the size.
class TrailingHasher {
 public:
  explicit TrailingHasher(int fd) : fd_(fd), thread_([this] { Run(); }) {}
  ~TrailingHasher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  TrailingHasher(const TrailingHasher&) = delete;
  TrailingHasher& operator=(const TrailingHasher&) = delete;

  // The writer has put `total` bytes into the file. The thread is woken once a piece
  // worth a read has gathered, not for every small write.
  void Written(std::uint64_t total) {
    bool wake;
    {
      std::lock_guard lock(mu_);
      written_ = total;
      wake = total - woken_at_ >= kWakeBytes;
      if (wake) woken_at_ = total;
    }
    if (wake) cv_.notify_one();
  }
  // The digest (raw bytes) of the first `total` bytes of the file; once only.
  base::Result<std::string> Finish(std::uint64_t total) {
    {
      std::lock_guard lock(mu_);
      written_ = total;
      finishing_ = true;
    }
    cv_.notify_one();
    thread_.join();
    if (error_) return base::Fail(*error_);
    return hasher_.Finish();
  }

 private:
  void Run() {
    std::string buf(1 << 20, '\0');
    std::uint64_t at = 0;
    for (;;) {
      std::uint64_t until;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || finishing_ || written_ > at; });
        if (stop_) return;
        if (finishing_ && written_ <= at) return;
        until = written_;
      }
      while (at < until) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), until - at));
        ssize_t n = ::pread(fd_, buf.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          error_ = n < 0 ? base::Error::FromErrno(std::string(kErrArtifactCacheWriteFailed), errno)
                         : base::Error(std::string(kErrArtifactCacheWriteFailed));
          return;
        }
        hasher_.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        at += static_cast<std::uint64_t>(n);
      }
    }
  }

  static constexpr std::uint64_t kWakeBytes = 1 << 20;

  const int fd_;
  std::mutex mu_;  // guards written_, woken_at_, finishing_, stop_
  std::condition_variable cv_;
  std::uint64_t written_ = 0;
  std::uint64_t woken_at_ = 0;
  bool finishing_ = false;
  bool stop_ = false;
  // Owned by the thread until it is joined.
  base::Sha256Hasher hasher_;
  std::optional<base::Error> error_;
  std::thread thread_;  // last: starts once the members above exist
};

// Creates every missing directory of path with mode 700.
base::Status MakeDirs(const fs::path& path) {
  fs::path partial;
  for (const auto& part : path) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(base::Error::FromErrno(std::string(kErrArtifactCacheWriteFailed), errno));
    }
  }
  return base::Ok();
}

// Removes the temporary file on every way out unless the rename took it.
struct TempFile {
  std::string path;
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Runs the request and abandons it when no body byte arrives for `stall`; `progress`
// is touched by the body sink.
struct StallWatch {
  std::atomic<std::int64_t> last{0};
  std::atomic<bool> fired{false};
  static std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void Touch() { last.store(Now(), std::memory_order_relaxed); }
};

base::Result<base::http::ClientResponse> DoWatched(const base::Context& ctx, const base::http::Client& client,
                                                   const base::http::ClientRequest& rq,
                                                   std::chrono::milliseconds stall, StallWatch& watch) {
  base::Context call = base::Context::WithCancel(ctx);
  watch.Touch();
  const auto tick = std::clamp<std::chrono::milliseconds>(stall / 4, std::chrono::milliseconds(5),
                                                          std::chrono::milliseconds(1000));
  std::thread dog([&] {
    while (!call.WaitFor(tick)) {
      if (StallWatch::Now() - watch.last.load(std::memory_order_relaxed) >= stall.count()) {
        watch.fired = true;
        call.Cancel();
        return;
      }
    }
  });
  auto rs = client.Do(call, rq);
  call.Cancel();
  dog.join();
  return rs;
}

}  // namespace

namespace artifacts {

// The route of a download and the error codes it reports.
struct Transfer::Source {
  std::string url;
  base::http::Headers headers;
  std::string_view failed, bad_status, too_large, digest_mismatch;
};

base::Result<HydratedInputs> Transfer::hydrateCloudArtifacts(const base::Context& ctx,
                                                             const json::Object& object) {
  HydratedInputs out;
  std::map<std::string, std::string> seen;  // value as written → local path, for repeats
  ArtifactRewrite rewrite = [&](const std::string& value) -> base::Result<std::string> {
    const std::string ref = base::TrimSpace(value);
    const bool desktop = ref.starts_with(kDesktopArtifactPrefix);
    if (!desktop && !ref.starts_with(kCloudArtifactPrefix)) return value;
    if (auto it = seen.find(value); it != seen.end()) return it->second;
    auto path = desktop ? downloadDesktopArtifact(ctx, ref) : downloadCloudArtifact(ctx, ref);
    if (!path) return base::Fail(path.error());
    seen[value] = *path;
    out.origins[cleanPath(*path)] = value;
    return *path;
  };
  // Member by member, as the walk of an object goes, without first copying the whole
  // object into a value of its own.
  out.arguments.reserve(object.size());
  for (const auto& m : object) {
    auto walked = transformArtifactValues(ctx, m.value, rewrite);
    if (!walked) return base::Fail(walked.error());
    out.arguments.AppendUnique(m.key, std::move(*walked));
  }
  return out;
}

base::Result<HydratedInputs> Transfer::hydrateSkillArtifacts(const base::Context& ctx,
                                                             std::string_view skill_code,
                                                             const json::Object& arguments) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> kFields = {
      {"video_audio_mix", {"video_artifact_ref", "background_music_artifact_ref"}},
      {"video_shot_compose", {}},
      {"video_sequence_assemble", {"artifact_inputs"}},
      {"video_wan22_i2v_generate", {"source_artifact_refs"}},
      {"video_source_feature_extract", {"image_artifact_refs"}},
      {"video_source_geometry_extract", {"surface_inputs"}},
      {"video_source_semantic_observe", {"image_artifact_refs"}},
      {"video_source_understanding_observe", {"image_artifact_refs"}},
      {"video_vace14_governed_generate",
       {"source_artifacts", "source_video_artifact", "reference_artifacts", "target_region_artifacts"}},
      {"video_source_temporal_samples_select", {"video_artifact_refs"}},
      {"video_media_temporal_samples_select_v4", {"source_artifact_ref"}},
  };
  const std::string code = base::TrimSpace(skill_code);
  HydratedInputs out;
  out.arguments = arguments;

  // Hydrates the fields of src as one group into dst; with only_present, a field is
  // written back only when src holds it with a non-null value.
  auto group = [&](const json::Object& src, const std::vector<std::string>& fields, bool only_present,
                   json::Object& dst) -> base::Status {
    json::Object g;
    for (const auto& f : fields) {
      const json::Value* v = src.Find(f);
      g.Set(f, v ? *v : json::Value());
    }
    auto copy = CopyThroughJson(json::Value(std::move(g)));
    if (!copy) return base::Fail(copy.error());
    auto hydrated = hydrateCloudArtifacts(ctx, copy->AsObject());
    if (!hydrated) return base::Fail(hydrated.error());
    MergeOrigins(out.origins, hydrated->origins);
    for (const auto& f : fields) {
      if (only_present) {
        const json::Value* v = src.Find(f);
        if (v == nullptr || v->IsNull()) continue;
      }
      const json::Value* nv = hydrated->arguments.Find(f);
      dst.Set(f, nv ? *nv : json::Value());
    }
    return base::Ok();
  };

  if (auto it = kFields.find(code); it != kFields.end()) {
    if (it->second.empty()) return out;
    if (auto st = group(arguments, it->second, false, out.arguments); !st) return base::Fail(st.error());
    if (code == "video_source_feature_extract") {
      const json::Value* evidence = arguments.Find("geometry_evidence");
      // Without evidence there are no masks: the arguments go on as they are.
      if (evidence == nullptr || evidence->IsNull()) return out;
      auto converted = CopyThroughJson(*evidence);
      if (!converted) return base::Fail(converted.error());
      if (!converted->IsObject()) return base::Fail(kErrGeometryEvidenceInvalid);
      json::Object geometry = std::move(converted->AsObject());
      json::Value regions = json::Value();
      if (const json::Array* list = geometry.FindArray("regions")) {
        json::Array rs = *list;
        std::vector<std::size_t> at;
        json::Array masks;
        for (std::size_t i = 0; i < rs.size(); ++i) {
          const json::Object* region = rs[i].IfObject();
          const std::string* mask = region ? region->FindString("mask_artifact_ref") : nullptr;
          if (mask == nullptr || base::IsBlank(*mask)) continue;
          at.push_back(i);
          masks.push_back(*mask);
        }
        if (!masks.empty()) {
          auto hydrated = hydrateCloudArtifacts(ctx, json::Object{{"mask_artifact_refs", std::move(masks)}});
          if (!hydrated) return base::Fail(hydrated.error());
          MergeOrigins(out.origins, hydrated->origins);
          const json::Array& rewritten = *hydrated->arguments.FindArray("mask_artifact_refs");
          for (std::size_t k = 0; k < at.size(); ++k)
            rs[at[k]].AsObject().Set("mask_artifact_ref", rewritten[k]);
        }
        regions = json::Value(std::move(rs));
      }
      geometry.Set("regions", std::move(regions));
      out.arguments.Set("geometry_evidence", std::move(geometry));
    }
    return out;
  }

  if (code.starts_with("video_quality_") || code == "video_media_probe") {
    static const std::vector<std::string> kQuality = {"video_artifact_ref", "reference_artifact_ref",
                                                      "reference_artifact_refs", "performance_region_rules"};
    if (auto st = group(arguments, kQuality, true, out.arguments); !st) return base::Fail(st.error());
    if (const json::Object* video = arguments.FindObject("video_artifact")) {
      json::Object copy = *video;
      if (auto st = group(*video, {"artifact_ref"}, true, copy); !st) return base::Fail(st.error());
      out.arguments.Set("video_artifact", std::move(copy));
    }
    return out;
  }

  return hydrateCloudArtifacts(ctx, arguments);
}

base::Result<std::string> Transfer::downloadCloudArtifact(const base::Context& ctx, const std::string& ref) {
  std::string base_url = base::TrimSpace(cfg_.VeskCloudBaseURL);
  const std::string token = base::TrimSpace(cfg_.InstanceToken);
  if (base_url.empty() || token.empty()) return base::Fail(kErrCloudArtifactTransportUnavailable);
  while (base_url.ends_with('/')) base_url.pop_back();
  Source src{
      .url = base_url + "/api/v1/artifacts/content?ref=" + queryEscape(ref),
      .headers = {{"Authorization", "Bearer " + token}},
      .failed = kErrCloudArtifactDownloadFailed,
      .bad_status = kErrCloudArtifactDownloadBadStatus,
      .too_large = kErrCloudArtifactDownloadTooLarge,
      .digest_mismatch = kErrCloudArtifactDownloadDigestMismatch,
  };
  if (cfg_.ServiceWorker) addServiceWorkerTaskHeaders(ctx, src.headers);
  return download(ctx, ref, src);
}

base::Result<std::string> Transfer::downloadDesktopArtifact(const base::Context& ctx,
                                                            const std::string& ref) {
  auto local = resolveLocalDesktopRuntimeArtifact(ref);
  if (!local) return base::Fail(local.error());
  if (*local) return **local;
  std::string base_url = base::TrimSpace(cfg_.ShellRuntimeURL);
  if (base_url.empty()) return base::Fail(kErrDesktopArtifactShellRuntimeUnavailable);
  while (base_url.ends_with('/')) base_url.pop_back();
  Source src{
      .url = base_url + "/api/artifacts/content?ref=" + queryEscape(ref),
      .headers = {},
      .failed = kErrDesktopArtifactReadFailed,
      .bad_status = kErrDesktopArtifactReadBadStatus,
      .too_large = kErrDesktopArtifactReadTooLarge,
      .digest_mismatch = kErrDesktopArtifactReadDigestMismatch,
  };
  return download(ctx, ref, src);
}

base::Result<std::optional<std::string>> Transfer::resolveLocalDesktopRuntimeArtifact(
    const std::string& ref) const {
  const std::string instance = base::TrimSpace(cfg_.InstanceCode);
  const std::string trimmed = base::TrimSpace(ref);
  const std::string prefix = std::string(kDesktopArtifactPrefix) + pathSegmentEscape(instance) + "/runtime/";
  if (instance.empty() || !trimmed.starts_with(prefix)) return std::optional<std::string>();
  auto decoded = base::Base64Decode(std::string_view(trimmed).substr(prefix.size()), base::Base64::kRawURL);
  if (!decoded) return base::Fail(kErrDesktopArtifactRuntimeRefInvalid);
  // NUL and "\" never name a runtime file; "\" would be a separator on a Windows desktop.
  if (decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos) {
    return base::Fail(kErrDesktopArtifactRuntimeRefInvalid);
  }
  const std::string rel = cleanPath(*decoded);
  if (rel.starts_with('/') || rel == "." || rel == ".." || rel.starts_with("../")) {
    return base::Fail(kErrDesktopArtifactRuntimeRefInvalid);
  }
  auto root = artifactRuntimeRoot(cfg_);
  if (!root) return base::Fail(root.error());
  const std::string target = cleanPath(*root + rel);
  if (!insideRuntimeRoot(target, *root) || target + "/" == *root) {
    return base::Fail(kErrDesktopArtifactRuntimeRefInvalid);
  }
  std::error_code ec;
  auto st = fs::status(target, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return base::Fail(kErrDesktopArtifactRuntimeUnavailable);
  // A link inside the runtime directory does not lend out a file from elsewhere.
  if (!realPathInsideRoot(target, *root)) return base::Fail(kErrDesktopArtifactRuntimeRefInvalid);
  return std::optional<std::string>(target);
}

std::string Transfer::cachedArtifactPath(const std::string& ref) const {
  const std::string prefix = base::HexEncode(base::Sha256(ref).substr(0, 8)) + "-";
  const std::string want_ext = artifactRefExtension(ref);
  const std::string dir = cacheDir();
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!want_ext.empty()) {
      auto dot = name.rfind('.');
      if (dot == std::string::npos || !base::EqualFold(name.substr(dot), want_ext)) continue;
    }
    if (name.ends_with(".tmp")) continue;
    const std::string path = dir + "/" + name;
    auto st = fs::status(path, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
    auto size = fs::file_size(path, ec);
    if (ec || size == 0) continue;
    return path;
  }
  return {};
}

base::Result<std::string> Transfer::download(const base::Context& ctx, const std::string& ref,
                                             const Source& src) {
  auto guard = locks_.Lock(ref);
  if (std::string cached = cachedArtifactPath(ref); !cached.empty()) return cached;

  const std::string dir = cacheDir();
  if (auto st = MakeDirs(dir); !st) return base::Fail(st.error());
  const std::string prefix = base::HexEncode(base::Sha256(ref).substr(0, 8));
  auto token = base::RandomHex(8);
  if (!token) return base::Fail(token.error());
  TempFile tmp;
  tmp.path = dir + "/." + prefix + "-download." + *token + ".tmp";
  tmp.fd = ::open(tmp.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (tmp.fd < 0) {
    int err = errno;
    tmp.path.clear();
    return base::Fail(base::Error::FromErrno(std::string(kErrArtifactCacheWriteFailed), err));
  }

  std::uint64_t written = 0;
  std::optional<base::Error> sink_error;
  // Started by the answer's head when it announces a digest; joined before tmp closes.
  std::unique_ptr<TrailingHasher> hasher;
  StallWatch watch;
  base::http::ClientRequest rq{.method = "GET", .url = src.url, .headers = src.headers};
  rq.on_headers = [&](int status, const base::http::Headers& headers) -> base::Status {
    if (status < 200 || status > 299) return base::Ok();
    if (auto want = AnnouncedSha256(headers); want && !want->empty()) {
      hasher = std::make_unique<TrailingHasher>(tmp.fd);
    }
    return base::Ok();
  };
  rq.body_sink = [&](std::string_view bytes) -> base::Status {
    watch.Touch();
    if (written + bytes.size() > limits_.max_download_bytes) {
      sink_error = base::Error(std::string(src.too_large));
      return base::Fail(*sink_error);
    }
    while (!bytes.empty()) {
      ssize_t n = ::write(tmp.fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        sink_error = base::Error::FromErrno(std::string(kErrArtifactCacheWriteFailed), errno);
        return base::Fail(*sink_error);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      written += static_cast<std::uint64_t>(n);
    }
    if (hasher) hasher->Written(written);
    return base::Ok();
  };
  auto rs = DoWatched(ctx, client_, rq, limits_.stall_timeout, watch);
  if (sink_error) return base::Fail(*sink_error);
  if (!rs) {
    if (watch.fired) return base::Fail(src.failed, base::Error(std::string(kErrArtifactTransferStalled)));
    return base::Fail(src.failed, rs.error());
  }
  if (rs->status < 200 || rs->status > 299) {
    return base::Fail(std::string(src.bad_status) + ":" + std::to_string(rs->status));
  }
  if (auto want = AnnouncedSha256(rs->headers)) {
    // Hashed from the file as it was written, so checked on the bytes as they lie there.
    if (want->empty() || !hasher) return base::Fail(src.digest_mismatch);
    auto got = hasher->Finish(written);
    if (!got) return base::Fail(got.error());
    if (*want != *got) return base::Fail(src.digest_mismatch);
  }
  hasher.reset();
  if (::close(tmp.fd) != 0) {
    tmp.fd = -1;
    return base::Fail(base::Error::FromErrno(std::string(kErrArtifactCacheWriteFailed), errno));
  }
  tmp.fd = -1;
  auto name = artifactResponseFileName(ref, rs->headers);
  if (!name) return base::Fail(name.error());
  const std::string final_path = dir + "/" + prefix + "-" + *name;
  if (::rename(tmp.path.c_str(), final_path.c_str()) != 0) {
    return base::Fail(base::Error::FromErrno(std::string(kErrArtifactCacheWriteFailed), errno));
  }
  tmp.path.clear();
  return final_path;
}

}  // namespace artifacts
}  // namespace veskcore::adapter
