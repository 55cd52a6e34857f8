#include "apps/marrowfin/domain/softwarerobotrecording/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "apps/marrowfin/domain/softwarerobotrecording/png_image.h"
#include "apps/marrowfin/domain/statefile/statefile.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/text.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace json = base::json;

namespace apps::marrowfin::domain::softwarerobotrecording {
namespace {

namespace fs = std::filesystem;
using software_robot::EvidenceArtifact;

constexpr std::string_view kSessionFile = "session.json";
constexpr std::string_view kScreenshotDir = "screenshots";

std::string Ref(const std::string& dir_name, std::string_view relative) {
  return std::string(kRefPrefix) + dir_name + "/" + std::string(relative);
}

std::string Name(const char* format, int64_t sequence, size_t index) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, static_cast<long long>(sequence), index);
  return buf;
}

size_t EventCount(const Session& s) { return software_robot::ItemsOf(s.bundle.events).size(); }

base::Result<std::string> HashFile(const fs::path& path) {
  auto bytes = statefile::Read(path);
  if (!bytes) return base::Fail(bytes.error());
  if (!*bytes) return base::Fail(base::Error::FromErrno(ENOENT));
  return "sha256:" + base::Sha256Hex(**bytes);
}

// Nearest-pixel reduction so that neither side exceeds 1280, BGRA to opaque RGB.
std::string ToStoredRGB(const Screenshot& shot, uint32_t& out_w, uint32_t& out_h) {
  int64_t w = shot.width, h = shot.height;
  if (w > kStoredScreenshotSide || h > kStoredScreenshotSide) {
    if (w < h) {
      w = shot.width * kStoredScreenshotSide / shot.height;
      h = kStoredScreenshotSide;
    } else {
      h = shot.height * kStoredScreenshotSide / shot.width;
      w = kStoredScreenshotSide;
    }
  }
  out_w = static_cast<uint32_t>(w);
  out_h = static_cast<uint32_t>(h);
  std::string rgb(static_cast<size_t>(w * h * 3), '\0');
  for (int64_t y = 0; y < h; ++y) {
    const int64_t row = y * shot.height / h;
    for (int64_t x = 0; x < w; ++x) {
      const int64_t col = x * shot.width / w;
      const size_t src = static_cast<size_t>((row * shot.width + col) * 4);
      const size_t dst = static_cast<size_t>((y * w + x) * 3);
      rgb[dst] = shot.bgra[src + 2];
      rgb[dst + 1] = shot.bgra[src + 1];
      rgb[dst + 2] = shot.bgra[src];
    }
  }
  return rgb;
}

}  // namespace

bool validTargetScope(const TargetScope& s) {
  if (s.authorization_receipt.empty()) return false;
  if (s.kind == kScopeKindWeb) return !s.origin.empty() && !s.target_grant_id.empty();
  return s.native_window != 0 && s.process_id != 0;
}

std::string safe(std::string_view text) {
  const std::string t = base::TrimSpace(text);
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('_');
    // One "_" per code point: skip the continuation bytes of a multi-byte sequence.
    const size_t len = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    for (size_t k = 1; k < len && i + 1 < t.size() && (static_cast<unsigned char>(t[i + 1]) & 0xC0) == 0x80;
         ++k)
      ++i;
  }
  return out;
}

std::string SessionDirName(std::string_view session_id) {
  std::string name = safe(session_id);
  if (!name.empty() && name.find_first_not_of('.') == std::string::npos) name.assign(name.size(), '_');
  return name;
}

base::Result<std::string> BundleContentHash(const software_robot::EvidenceBundle& bundle) {
  auto bytes = json::Encode(bundle);
  if (!bytes) return base::Fail(bytes.error());
  return "sha256:" + base::Sha256Hex(*bytes);
}

base::Result<std::unique_ptr<Store>> Store::New(const fs::path& root) {
  const std::string trimmed = base::TrimSpace(root.string());
  if (trimmed.empty()) return base::Fail(kRootRequired);
  if (auto st = base::MakeDirs(trimmed, 0700); !st) return base::Fail(st.error());
  return std::unique_ptr<Store>(new Store(fs::path(trimmed)));
}

base::Result<fs::path> Store::sessionDir(std::string_view session_id) const {
  // A blank id has an empty safe form, which would name the root itself.
  const std::string name = SessionDirName(session_id);
  if (auto st = statefile::CheckPathSegment(name); !st) return base::Fail(st.error());
  return root_ / name;
}

base::Result<Session> Store::load(std::string_view session_id) const {
  auto dir = sessionDir(session_id);
  if (!dir) return base::Fail(dir.error());
  auto bytes = statefile::Read(*dir / kSessionFile);
  if (!bytes) return base::Fail(bytes.error());
  if (!*bytes) return base::Fail(base::Error::FromErrno(ENOENT));
  // An event's target hint and arguments sit four levels down (the session, its bundle,
  // the events, the event), so the file may nest four levels deeper than the JSON they were
  // read from.
  json::DecodeOptions options;
  options.read.max_depth = software_robot::kMaxJsonDepth + 4;
  auto session = json::Decode<Session>(**bytes, options);
  if (!session || session->session_id != session_id) return base::Fail(kStateInvalid);
  return session;
}

base::Status Store::persist(const Session& session) const {
  auto dir = sessionDir(session.session_id);
  if (!dir) return base::Fail(dir.error());
  auto bytes = json::Encode(session);
  if (!bytes) return base::Fail(bytes.error());
  auto written = statefile::Write(*dir / kSessionFile, *bytes);
  if (!written) return base::Fail(written.error().error);
  return base::Ok();
}

base::Result<Session> Store::Start(std::string_view session_id, std::string_view enterprise_code,
                                   std::string_view user_id, std::string_view workflow_run_id,
                                   std::string_view managed_app_ref, const TargetScope& scope,
                                   base::Timestamp now) {
  if (session_id.empty() || enterprise_code.empty() || user_id.empty() || workflow_run_id.empty() ||
      managed_app_ref.empty() || !validTargetScope(scope)) {
    return base::Fail(kScopeInvalid);
  }
  if (now.IsZero()) now = base::RealClock().Now();
  Session s;
  s.session_id = std::string(session_id);
  s.enterprise_code = std::string(enterprise_code);
  s.user_id = std::string(user_id);
  s.workflow_run_id = std::string(workflow_run_id);
  s.managed_app_ref = std::string(managed_app_ref);
  s.scope = scope;
  s.bundle.schema = std::string(software_robot::kEvidenceBundleSchema);
  s.bundle.bundle_id = s.session_id;
  s.bundle.enterprise_id = s.enterprise_code;
  s.bundle.user_id = s.user_id;
  s.bundle.application_id = std::string(software_robot::kApplicationID);
  s.bundle.workflow_run_id = s.workflow_run_id;
  s.bundle.managed_app_ref = s.managed_app_ref;
  s.bundle.captured_at = now.UTC();
  s.bundle.consent_action_id = scope.authorization_receipt;
  s.status = std::string(kStatusRecording);

  std::lock_guard lock(mu_);
  auto dir = sessionDir(session_id);
  if (!dir) return base::Fail(dir.error());
  // Only "does not exist" means no session: any other failure of the check is returned,
  // so that a session is never written over because of a transient error.
  struct stat st {};
  if (::stat((*dir / kSessionFile).c_str(), &st) == 0) return base::Fail(kSessionExists);
  if (errno != ENOENT) return base::Fail(base::Error::FromErrno(errno));
  if (auto written = persist(s); !written) return base::Fail(written.error());
  return s;
}

base::Result<EvidenceArtifact> Store::persistScreenshot(const fs::path& dir, const std::string& dir_name,
                                                        int64_t sequence, size_t index,
                                                        const Screenshot& shot) const {
  if (shot.width <= 0 || shot.height <= 0 || shot.width > kMaxScreenshotSide ||
      shot.height > kMaxScreenshotSide ||
      shot.bgra.size() != static_cast<size_t>(shot.width * shot.height * 4) || shot.purpose.empty()) {
    return base::Fail(kScreenshotInvalid);
  }
  uint32_t w = 0, h = 0;
  const std::string rgb = ToStoredRGB(shot, w, h);
  const fs::path folder = dir / kScreenshotDir;
  if (auto st = base::MakeDirs(folder, 0700); !st) return base::Fail(st.error());
  const std::string name = Name("%06lld-%02zu.png", sequence, index);
  const fs::path target = folder / name;
  fs::path tmp = target;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno));
  auto encoded = WriteRGB(fd, w, h, rgb);
  const int close_err = ::close(fd) == 0 ? 0 : errno;
  if (!encoded || close_err) {
    ::unlink(tmp.c_str());
    if (!encoded) return base::Fail(encoded.error());
    return base::Fail(base::Error::FromErrno(close_err));
  }
  if (auto st = veskcore::atomicfile::Replace(tmp, target); !st) return base::Fail(st.error());
  auto hash = HashFile(target);
  if (!hash) return base::Fail(hash.error());
  return EvidenceArtifact{.artifact_ref = Ref(dir_name, std::string(kScreenshotDir) + "/" + name),
                          .kind = std::string(kKindScreenshot),
                          .purpose = shot.purpose,
                          .content_hash = *hash};
}

base::Result<Session> Store::Append(std::string_view session_id, std::string_view enterprise_code,
                                    std::string_view user_id, const TargetScope& scope,
                                    software_robot::RecordedEvent event,
                                    const std::vector<Screenshot>& screenshots) {
  std::lock_guard lock(mu_);
  auto s = load(session_id);
  if (!s) return s;
  if (s->status != kStatusRecording || s->enterprise_code != enterprise_code || s->user_id != user_id ||
      !(s->scope == scope)) {
    return base::Fail(kScopeMismatch);
  }
  if (event.sequence != static_cast<int64_t>(EventCount(*s)) + 1 || base::IsBlank(event.type)) {
    return base::Fail(kEventSequenceInvalid);
  }
  auto dir = sessionDir(session_id);
  if (!dir) return base::Fail(dir.error());
  const std::string dir_name = SessionDirName(session_id);
  json::Array refs;
  for (size_t i = 0; i < screenshots.size(); ++i) {
    auto artifact = persistScreenshot(*dir, dir_name, event.sequence, i, screenshots[i]);
    if (!artifact) return base::Fail(artifact.error());
    refs.push_back(artifact->artifact_ref);
    s->bundle.artifacts.push_back(std::move(*artifact));
  }
  if (!refs.empty()) event.arguments.Set("screenshot_refs", std::move(refs));
  if (!s->bundle.events) s->bundle.events.emplace();
  s->bundle.events->push_back(std::move(event));
  if (auto st = persist(*s); !st) return base::Fail(st.error());
  return s;
}

base::Result<WebReceiptAppend> Store::AppendWebReceipt(std::string_view session_id,
                                                       std::string_view enterprise_code,
                                                       std::string_view user_id, const TargetScope& scope,
                                                       const software_robot::ExecutedToolReceipt& receipt,
                                                       std::string_view png) {
  std::lock_guard lock(mu_);
  auto s = load(session_id);
  if (!s) return base::Fail(s.error());
  if (s->status != kStatusRecording || s->enterprise_code != enterprise_code || s->user_id != user_id ||
      !(s->scope == scope) || s->scope.kind != kScopeKindWeb) {
    return base::Fail(kScopeMismatch);
  }
  if (receipt.sequence != static_cast<int64_t>(EventCount(*s)) + 1 ||
      receipt.status != software_robot::kStatusSucceeded || png.empty()) {
    return base::Fail(kWebReceiptInvalid);
  }
  auto dir = sessionDir(session_id);
  if (!dir) return base::Fail(dir.error());
  const std::string hash = "sha256:" + base::Sha256Hex(png);
  const fs::path folder = *dir / kScreenshotDir;
  if (auto st = base::MakeDirs(folder, 0700); !st) return base::Fail(st.error());
  const std::string name = Name("%06lld-%zu.png", receipt.sequence, 0);
  const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno));
  size_t done = 0;
  while (done < png.size()) {
    const ssize_t n = ::write(fd, png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return base::Fail(base::Error::FromErrno(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::Fail(base::Error::FromErrno(errno));

  const std::string ref = Ref(SessionDirName(session_id), std::string(kScreenshotDir) + "/" + name);
  s->bundle.artifacts.push_back({.artifact_ref = ref,
                                 .kind = std::string(kKindScreenshot),
                                 .purpose = "after_action",
                                 .content_hash = hash});
  software_robot::RecordedEvent event;
  event.sequence = receipt.sequence;
  event.type = receipt.action_type;
  event.target_hint = receipt.target_hint;
  event.arguments.Set("parameter_name", receipt.parameter_name);
  event.arguments.Set("tool", receipt.tool);
  event.arguments.Set("receipt_ref", receipt.receipt_ref);
  event.arguments.Set("screenshot_refs", json::Array{json::Value(ref)});
  event.arguments.Set("side_effect", receipt.side_effect);
  event.observed_before = {receipt.before_state_hash};
  event.observed_after = {receipt.after_state_hash};
  if (!s->bundle.events) s->bundle.events.emplace();
  s->bundle.events->push_back(std::move(event));
  if (auto st = persist(*s); !st) return base::Fail(st.error());
  return WebReceiptAppend{std::move(*s), ref};
}

base::Result<Session> Store::Stop(std::string_view session_id, std::string_view enterprise_code,
                                  std::string_view user_id, base::Timestamp) {
  std::lock_guard lock(mu_);
  auto s = load(session_id);
  if (!s) return s;
  if (s->enterprise_code != enterprise_code || s->user_id != user_id || s->status != kStatusRecording) {
    return base::Fail(kStopForbidden);
  }
  if (EventCount(*s) == 0) return base::Fail(kEventRequired);
  auto hash = BundleContentHash(s->bundle);
  if (!hash) return base::Fail(hash.error());
  s->content_hash = *hash;
  s->status = std::string(kStatusStopped);
  if (auto st = persist(*s); !st) return base::Fail(st.error());
  return s;
}

base::Result<Session> Store::Abort(std::string_view session_id, std::string_view enterprise_code,
                                   std::string_view user_id, std::string_view reason, base::Timestamp) {
  std::lock_guard lock(mu_);
  auto s = load(session_id);
  if (!s) return s;
  if (s->enterprise_code != enterprise_code || s->user_id != user_id || s->status != kStatusRecording) {
    return base::Fail(kAbortForbidden);
  }
  s->status = std::string(kStatusAborted);
  s->bundle.redactions.push_back({.field_path = "session", .rule = "aborted:" + safe(reason)});
  if (auto st = persist(*s); !st) return base::Fail(st.error());
  return s;
}

base::Result<Session> Store::Read(std::string_view session_id, std::string_view enterprise_code,
                                  std::string_view user_id) {
  std::lock_guard lock(mu_);
  auto s = load(session_id);
  if (!s) return s;
  if (s->enterprise_code != enterprise_code || s->user_id != user_id) return base::Fail(kScopeMismatch);
  return s;
}

base::Result<Artifact> Store::ReadArtifact(std::string_view session_id, std::string_view enterprise_code,
                                           std::string_view user_id, std::string_view ref) {
  std::lock_guard lock(mu_);
  auto s = load(session_id);
  if (!s) return base::Fail(s.error());
  if (s->enterprise_code != enterprise_code || s->user_id != user_id) return base::Fail(kScopeMismatch);
  bool listed = false;
  for (const EvidenceArtifact& a : s->bundle.artifacts)
    listed = listed || (a.artifact_ref == ref && a.kind == kKindScreenshot);
  const std::string prefix = Ref(SessionDirName(session_id), "");
  if (!listed || !ref.starts_with(prefix)) return base::Fail(kArtifactForbidden);
  const std::string_view relative = ref.substr(prefix.size());
  if (relative.empty() || relative.front() == '/' || relative.find("..") != std::string_view::npos ||
      relative.find('\0') != std::string_view::npos) {
    return base::Fail(kArtifactForbidden);
  }
  auto dir = sessionDir(session_id);
  if (!dir) return base::Fail(dir.error());
  auto bytes = statefile::Read(*dir / fs::path(std::string(relative)));
  if (!bytes) return base::Fail(bytes.error());
  if (!*bytes) return base::Fail(base::Error::FromErrno(ENOENT));
  return Artifact{std::move(**bytes), "image/png"};
}

}  // namespace apps::marrowfin::domain::softwarerobotrecording
