// Small records for the video contract tests of this module: a probe contract with a
// free-form section, and valid records of the intake chain: a sealed
// production request over two images (or n sources), a source-mode preference and a
// confirmed selection against the published catalogue, a focus candidate set.
//   VideoProductionRequest req = testfix::Request();
//   VideoSourceModeSelection sel = testfix::Selection(req);
#pragma once

#include <functional>
#include <string>

#include "base/json/reader.h"
#include "base/timestamp.h"
#include "workflow/video/video_harness_governance.h"
#include "workflow/video/video_production_focus_contract.h"
#include "workflow/video/video_production_request.h"
#include "workflow/video/video_source_mode_selection.h"

namespace workflow::testfix {

// A small contract with every kind of field the video records use, a free-form section
// among them; its seal sorts refs.
struct Probe {
  std::string schema{};
  int64_t count = 0;
  double amount = 0;
  std::vector<std::string> tags{};
  VideoStrings refs{};
  base::json::Object section{};
  std::string content_hash{};
  base::Timestamp at{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = Probe;
    return j::Fields(j::Field("schema", &R::schema), j::Field("count", &R::count),
                     j::Field("amount", &R::amount), j::Field("tags", &R::tags, j::kOmitEmpty),
                     j::Field("refs", &R::refs), j::Field("section", &R::section, j::kOmitEmpty),
                     j::Field("content_hash", &R::content_hash), j::Field("at", &R::at))
        .CaseInsensitive();
  }
};

inline const ContentHashRule<Probe> kProbeHash{
    .hash = [](Probe& p) -> std::string& { return p.content_hash; },
    .canonicalize = [](Probe& p) { p.refs = UniqueSortedStrings(p.refs); }};

// One row of a rule table: what to change in valid records, and the error text that
// change must give ("" for none).
template <class... Records>
struct EditCase {
  const char* name;
  std::function<void(Records&...)> edit;
  std::string code;
};

// The whole error text, "" on success.
inline std::string CodeOf(const base::Status& st) { return st ? "" : st.error().text(); }
template <class T>
std::string ErrorOf(const base::Result<T>& r) {
  return r ? "" : r.error().text();
}
inline base::json::Object Obj(std::string_view text) { return base::json::Read(text)->AsObject(); }

inline std::string Hash(char c) { return "sha256:" + std::string(64, c); }
inline base::Timestamp Time() { return *base::ParseRFC3339("2026-08-01T10:00:00Z"); }

// A sealed review contract of one stage over the given questions, bound to the hashes
// '1' to '4' as request, treatment, manifest and method.
inline VideoHarnessReviewContract ReviewContract(std::string id, std::string stage,
                                                 std::vector<VideoHarnessReviewQuestion> questions) {
  VideoHarnessReviewContract c;
  c.schema = std::string(kVideoHarnessReviewContractSchema);
  c.contract_id = std::move(id);
  c.stage = std::move(stage);
  c.request_content_hash = Hash('1');
  c.treatment_content_hash = Hash('2');
  c.manifest_content_hash = Hash('3');
  c.method_content_hash = Hash('4');
  c.questions = std::move(questions);
  c.created_at = Time();
  return *SealVideoHarnessReviewContract(c);
}

inline VideoProductionSourceUse Source(std::string ref, std::string media, char hash) {
  VideoProductionSourceUse s;
  s.artifact_ref = std::move(ref);
  s.content_hash = Hash(hash);
  s.media_type = std::move(media);
  s.role = "product_reference";
  s.storage_scope = "local";
  s.cloud_model_policy = "minimal";
  s.authorization_ref = "auth.1";
  return s;
}

inline VideoProductionRequest Sealed(const VideoProductionRequest& r) {
  return *SealVideoProductionRequest(r);
}

// An image_to_video request with n image sources (two by default), no preferences.
inline VideoProductionRequest UnsealedRequest(size_t n = 2) {
  VideoProductionRequest r;
  r.schema = std::string(kVideoProductionRequestSchema);
  r.request_id = "req.1";
  r.enterprise_code = "ent";
  r.owner_user_id = "u1";
  r.application_id = "app.video";
  r.operation_family = "image_to_video";
  r.user_instruction = "做一个三十秒的商品短片 <demo>";
  r.requested_outputs = {{"preview", "final_video"}};
  r.experience_mode = "one_click";
  r.locale = "zh-CN";
  r.quality_priority = "balanced";
  r.requested_delivery = VideoRequestedDelivery{.target_duration_seconds = 30, .aspect_ratio = "9:16"};
  r.sources.emplace();
  for (size_t i = 0; i < n; ++i) {
    r.sources->push_back(Source("artifact://src/" + std::to_string(i), "image", "0123456789abcdef"[i % 16]));
  }
  r.rights_and_sensitivity.subject_consent_status = "confirmed";
  r.rights_and_sensitivity.sensitivity = "internal";
  r.rights_and_sensitivity.storage_scope = "local";
  r.rights_and_sensitivity.cloud_model_policy = "minimal";
  r.rights_and_sensitivity.retention_policy = "30 days";
  r.rights_and_sensitivity.authorization_record_refs = {{"auth.1"}};
  r.status = "submitted";
  r.created_at = Time();
  return r;
}

inline VideoProductionRequest Request(size_t n = 2) { return Sealed(UnsealedRequest(n)); }

inline VideoSourceModeCatalog Catalog() { return *PublishedVideoSourceModeCatalogV1(); }
inline VideoProductionFocusCatalog FocusCatalog() { return *PublishedVideoProductionFocusCatalogV1(); }

inline VideoSourceRoleAssignment Assign(const VideoProductionSourceUse& s, std::string role,
                                        std::string group = "") {
  return {.artifact_ref = s.artifact_ref,
          .source_content_hash = s.content_hash,
          .media_type = s.media_type,
          .role_mode = std::move(role),
          .subject_group_id = std::move(group)};
}

// Camera trajectory over the images: the first the primary subject, every other one a
// supporting view of the same subject.
inline VideoList<VideoSourceRoleAssignment> CameraAssignments(const VideoProductionRequest& r) {
  std::vector<VideoSourceRoleAssignment> out;
  for (const auto& s : Items(r.sources)) {
    out.push_back(Assign(s, out.empty() ? "primary_subject" : "supporting_view", "subject.a"));
  }
  return out;
}

inline VideoSourceModePreference Preference(const VideoProductionRequest& r,
                                            std::string mode = "i2v.camera_trajectory") {
  const VideoSourceModeCatalog c = Catalog();
  VideoSourceModePreference p;
  p.schema = std::string(kVideoSourceModePreferenceSchema);
  p.catalog_id = c.catalog_id;
  p.catalog_version = c.version;
  p.catalog_content_hash = c.content_hash;
  p.source_family = VideoSourceFamily(r.sources);
  p.mode_code = std::move(mode);
  p.preference_source = "user_override";
  p.assignments = CameraAssignments(r);
  return p;
}

inline VideoProductionFocusPreference FocusPreference(std::string type = "product_promotion") {
  const VideoProductionFocusCatalog c = FocusCatalog();
  return {.schema = std::string(kVideoProductionFocusPreferenceSchema),
          .catalog_id = c.catalog_id,
          .catalog_version = c.version,
          .catalog_content_hash = c.content_hash,
          .focus_type = type,
          .preference_source = type == "auto" ? "auto" : "user_override"};
}

inline VideoSourceModeSelection UnsealedSelection(const VideoProductionRequest& r) {
  const VideoSourceModeCatalog c = Catalog();
  VideoSourceModeSelection s;
  s.schema = std::string(kVideoSourceModeSelectionSchema);
  s.selection_id = "sel.1";
  s.request_id = r.request_id;
  s.proposal_ref = "proposal.1";
  s.catalog_id = c.catalog_id;
  s.catalog_version = c.version;
  s.catalog_content_hash = c.content_hash;
  s.source_family = VideoSourceFamily(r.sources);
  s.mode_code = "i2v.camera_trajectory";
  s.assignments = CameraAssignments(r);
  s.decision_source = "harness_recommendation";
  s.confirmation_ref = "confirm.1";
  s.evidence_refs = {{"evidence.1"}};
  s.reason_codes = {{"subject_visible"}};
  s.status = "confirmed";
  s.created_at = Time();
  return s;
}

inline VideoSourceModeSelection Selection(const VideoProductionRequest& r) {
  return *SealVideoSourceModeSelection(UnsealedSelection(r));
}

inline VideoProductionFocusTargetCandidate Candidate(std::string ref, std::string kind,
                                                     const VideoProductionSourceUse& s) {
  VideoProductionFocusTargetCandidate t;
  t.target_ref = std::move(ref);
  t.target_kind = std::move(kind);
  t.label = "目标 " + t.target_ref;
  t.source_artifact_ref = s.artifact_ref;
  t.source_content_hash = s.content_hash;
  t.source_authority_scope = {{"product_facts"}};
  t.evidence_refs = {{"evidence.1"}};
  t.confidence = 0.9;
  return t;
}

// Three targets: a product and a person on the first source, a scene on the second.
inline VideoProductionFocusCandidateSet UnsealedCandidateSet(const VideoProductionRequest& r,
                                                             const VideoSourceModeSelection& sel) {
  VideoProductionFocusCandidateSet s;
  s.schema = std::string(kVideoProductionFocusCandidateSetSchema);
  s.candidate_set_id = "cands.1";
  s.request_id = r.request_id;
  s.request_content_hash = r.content_hash;
  s.source_mode_selection_id = sel.selection_id;
  s.source_mode_selection_content_hash = sel.content_hash;
  s.targets = std::vector<VideoProductionFocusTargetCandidate>{
      Candidate("t.product", "product", (*r.sources)[0]), Candidate("t.person", "person", (*r.sources)[0]),
      Candidate("t.scene", "scene", (*r.sources)[1])};
  s.evidence_refs = {{"evidence.1", "evidence.2"}};
  s.status = "compiled";
  s.created_at = Time();
  return s;
}

}  // namespace workflow::testfix
