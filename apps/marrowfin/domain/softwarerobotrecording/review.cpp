// Review, normalisation and derived artifacts of stopped recording sessions.
#include <algorithm>
#include <map>
#include <set>

#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/statefile/statefile.h"
#include "base/crypto.h"
#include "base/text.h"
#include "software_robot/compiler.h"

namespace json = base::json;

namespace apps::marrowfin::domain::softwarerobotrecording {
namespace {

namespace fs = std::filesystem;
using software_robot::EvidenceBundle;
using software_robot::RecordedEvent;
using software_robot::RedactionRecord;

constexpr std::string_view kNormalizedFile = "normalized-evidence.json";
constexpr std::string_view kRedactionReportFile = "redaction-report.json";

struct RedactionReport {
  std::string bundle_id{}, content_hash{};
  std::vector<RedactionRecord> records{};
  std::string schema{};
  static constexpr auto JsonFields() {
    using R = RedactionReport;
    return json::Fields(json::Field("bundle_id", &R::bundle_id),
                        json::Field("content_hash", &R::content_hash), json::Field("records", &R::records),
                        json::Field("schema", &R::schema));
  }
};

std::string LocalRef(std::string_view session_id, std::string_view file) {
  return std::string(kRefPrefix) + SessionDirName(session_id) + "/" + std::string(file);
}

template <class T>
base::Status WriteJSONAtomically(const fs::path& target, const T& value) {
  auto bytes = json::Encode(value);
  if (!bytes) return base::Fail(bytes.error());
  auto written = statefile::Write(target, *bytes);
  if (!written) return base::Fail(written.error().error);
  return base::Ok();
}

bool Owns(const Session& s, std::string_view enterprise_code, std::string_view user_id) {
  return s.status == kStatusStopped && s.enterprise_code == enterprise_code && s.user_id == user_id;
}

}  // namespace

base::Result<Session> Store::ReviseSteps(std::string_view session_id, std::string_view enterprise_code,
                                         std::string_view user_id, const std::vector<StepEdit>& edits) {
  std::lock_guard lock(mu_);
  auto s = load(session_id);
  if (!s) return s;
  if (!Owns(*s, enterprise_code, user_id)) return base::Fail(kScopeMismatch);
  const std::vector<RecordedEvent>& events = software_robot::ItemsOf(s->bundle.events);
  if (edits.empty() || edits.size() > events.size()) return base::Fail(kStepEditInvalid);
  std::map<int64_t, const RecordedEvent*> by_sequence;
  for (const RecordedEvent& e : events) by_sequence[e.sequence] = &e;  // a later duplicate wins
  std::set<int64_t> taken;
  std::vector<RecordedEvent> revised;
  for (size_t i = 0; i < edits.size(); ++i) {
    auto it = by_sequence.find(edits[i].source_sequence);
    if (it == by_sequence.end() || !taken.insert(edits[i].source_sequence).second) {
      return base::Fail(kStepEditInvalid);
    }
    const std::string label = base::TrimSpace(edits[i].display_name);
    if (base::CodePointCount(label) > kMaxStepNameLength) return base::Fail(kStepNameTooLong);
    RecordedEvent e = *it->second;
    e.sequence = static_cast<int64_t>(i + 1);
    if (label.empty()) {
      e.target_hint.Erase("display_name");
    } else {
      e.target_hint.Set("display_name", label);
    }
    revised.push_back(std::move(e));
  }
  s->bundle.events = std::move(revised);
  s->bundle.redactions.push_back(
      {.field_path = "events", .rule = "user_reviewed_order_labels_and_deletions"});
  auto hash = BundleContentHash(s->bundle);
  if (!hash) return base::Fail(hash.error());
  s->content_hash = *hash;
  if (auto st = persist(*s); !st) return base::Fail(st.error());
  return s;
}

base::Result<NormalizedEvidence> Store::Normalize(std::string_view session_id,
                                                  std::string_view enterprise_code, std::string_view user_id,
                                                  std::string_view content_hash,
                                                  std::string_view disclosure_consent_id,
                                                  const software_robot::EvidenceDisclosurePolicy& policy) {
  std::lock_guard lock(mu_);
  auto s = load(session_id);
  if (!s) return base::Fail(s.error());
  if (!Owns(*s, enterprise_code, user_id)) return base::Fail(kScopeMismatch);
  if (content_hash.empty() || content_hash != s->content_hash) return base::Fail(kContentHashMismatch);

  auto text = json::Encode(s->bundle);
  if (!text) return base::Fail(text.error());
  auto copy = software_robot::DecodeRecord<EvidenceBundle>(*text);
  if (!copy) return base::Fail(copy.error());
  // Entered values (typed text, passwords) live only in the arguments.
  if (copy->events) {
    for (RecordedEvent& e : *copy->events) e.arguments.clear();
  }
  copy->redactions.push_back({.field_path = "events[*].arguments", .rule = "drop"});
  auto normalized_hash = BundleContentHash(*copy);
  if (!normalized_hash) return base::Fail(normalized_hash.error());
  auto request =
      software_robot::PrepareCompilerRequest(*copy, *normalized_hash, disclosure_consent_id, policy);
  if (!request) return base::Fail(request.error());

  auto dir = sessionDir(session_id);
  if (!dir) return base::Fail(dir.error());
  if (auto st = WriteJSONAtomically(*dir / kNormalizedFile, *copy); !st) return base::Fail(st.error());
  const RedactionReport report{copy->bundle_id, *normalized_hash, copy->redactions,
                               std::string(kRedactionReportSchema)};
  if (auto st = WriteJSONAtomically(*dir / kRedactionReportFile, report); !st) return base::Fail(st.error());
  return NormalizedEvidence{LocalRef(session_id, kNormalizedFile), LocalRef(session_id, kRedactionReportFile),
                            *normalized_hash, std::move(*request)};
}

base::Result<PersistedArtifact> Store::PersistDerivedArtifact(std::string_view session_id,
                                                              std::string_view enterprise_code,
                                                              std::string_view user_id, std::string_view name,
                                                              const json::Value& value) {
  std::lock_guard lock(mu_);
  auto s = load(session_id);
  if (!s) return base::Fail(s.error());
  if (!Owns(*s, enterprise_code, user_id)) return base::Fail(kScopeMismatch);
  const std::string file = safe(name);
  if (file.empty()) return base::Fail(kArtifactNameRequired);
  auto bytes = json::Write(value);
  if (!bytes) return base::Fail(bytes.error());
  auto dir = sessionDir(session_id);
  if (!dir) return base::Fail(dir.error());
  auto written = statefile::Write(*dir / (file + ".json"), *bytes);
  if (!written) return base::Fail(written.error().error);
  return PersistedArtifact{LocalRef(session_id, file + ".json"), "sha256:" + base::Sha256Hex(*bytes)};
}

base::Result<std::vector<DerivedArtifact>> Store::ListDerivedArtifacts(std::string_view enterprise_code,
                                                                       std::string_view user_id,
                                                                       std::string_view name) {
  std::lock_guard lock(mu_);
  const std::string file = safe(name);
  if (base::IsBlank(enterprise_code) || base::IsBlank(user_id) || file.empty()) {
    return base::Fail(kArtifactScopeInvalid);
  }
  std::vector<std::string> entries;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) entries.push_back(it->path().filename().string());
  }
  if (ec) return base::Fail(base::Error::FromErrno(ec.value()));
  std::sort(entries.begin(), entries.end());
  std::vector<DerivedArtifact> out;
  for (const std::string& entry : entries) {
    auto s = load(entry);
    if (!s || !Owns(*s, enterprise_code, user_id)) continue;
    auto bytes = statefile::Read(root_ / entry / (file + ".json"));
    if (!bytes) return base::Fail(bytes.error());
    if (!*bytes) continue;
    if (!json::IsValid(**bytes)) return base::Fail(kDerivedArtifactInvalid);
    out.push_back(DerivedArtifact{.session_id = s->session_id,
                                  .captured_at = s->bundle.captured_at,
                                  .artifact_ref = LocalRef(entry, file + ".json"),
                                  .content_hash = "sha256:" + base::Sha256Hex(**bytes),
                                  .content = json::RawJson{std::move(**bytes)}});
  }
  std::stable_sort(out.begin(), out.end(), [](const DerivedArtifact& a, const DerivedArtifact& b) {
    return a.captured_at.UnixNanos() > b.captured_at.UnixNanos();
  });
  return out;
}

}  // namespace apps::marrowfin::domain::softwarerobotrecording
