/*
 * Validates a confirmed mode selection against its request and catalogue, and compiles it into a
 * sealed extraction plan with one task per assignment. Compilation starts by validating the
 * selection, and its later lookups rely on that. Plan validation checks the received plan's own
 * hash, then compiles afresh from the same inputs and compares hashes, so compilation must stay
 * deterministic. Each record has one hash rule, used both to seal and to verify, which names its
 * canonical ordering; a change to that ordering therefore affects both sides.
 */
#include "workflow/video/video_source_mode_selection.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"

namespace workflow {
namespace {

bool AssignmentBefore(const std::string& a_ref, const std::string& a_role, const std::string& b_ref,
                      const std::string& b_role) {
  // Compares the refs first and the roles only on equal refs: ("a", "z") comes before ("b", "a").
  return std::tie(a_ref, a_role) < std::tie(b_ref, b_role);
}

const ContentHashRule<VideoSourceModeSelection> kSelectionHash{
    .hash = [](VideoSourceModeSelection& s) -> std::string& { return s.content_hash; },
    .canonicalize = CanonicalizeVideoSourceModeSelection};

const ContentHashRule<VideoSourceExtractionPlan> kPlanHash{
    .hash = [](VideoSourceExtractionPlan& p) -> std::string& { return p.content_hash; },
    .canonicalize = CanonicalizeVideoSourceExtractionPlan};

// The catalogue mode with this code that serves this family.
const VideoSourceModeDefinition* CompatibleMode(const VideoSourceModeCatalog& catalog,
                                                std::string_view mode_code, std::string_view family) {
  // Returns a pointer into the catalogue, or null when no mode has both this code and this family,
  // so the catalogue must outlive the result.
  for (const auto& m : Items(catalog.modes)) {
    if (m.mode_code == mode_code &&
        std::ranges::find(Items(m.supported_families), family) != Items(m.supported_families).end())
      return &m;
  }
  return nullptr;
}

}  // namespace

void CanonicalizeVideoSourceModeSelection(VideoSourceModeSelection& s) {
  // An absent list stays absent instead of becoming an empty one. Sorting makes two selections
  // that differ only in assignment order take the same form.
  if (s.assignments) {
    std::ranges::stable_sort(*s.assignments, [](const auto& a, const auto& b) {
      return AssignmentBefore(a.artifact_ref, a.role_mode, b.artifact_ref, b.role_mode);
    });
  }
  s.evidence_refs = UniqueSortedStrings(s.evidence_refs);
  s.reason_codes = UniqueSortedStrings(s.reason_codes);
  s.unknowns = UniqueSortedStrings(s.unknowns);
}

base::Result<VideoSourceModeSelection> SealVideoSourceModeSelection(
    const VideoSourceModeSelection& selection) {
  return SealContentHash(selection, kSelectionHash);
}

base::Status ValidateVideoSourceModeSelection(const VideoSourceModeSelection& s,
                                              const VideoProductionRequest& request,
                                              const VideoSourceModeCatalog& catalog) {
  // Cheap header checks run before the request and catalogue are validated in full. The content
  // hash is tested only for its form here; whether it matches the content is settled last.
  // unknowns may be empty, but evidence_refs and reason_codes may not.
  if (s.schema != kVideoSourceModeSelectionSchema || !ValidVideoProductionID(s.selection_id) ||
      s.request_id != request.request_id || !ValidVideoProductionID(s.proposal_ref) ||
      s.catalog_id != catalog.catalog_id || s.catalog_version != catalog.version ||
      s.catalog_content_hash != catalog.content_hash || s.status != "confirmed" ||
      !InVocabularyTrimmed(s.decision_source,
                           {"harness_recommendation", "user_override", "application_default"}) ||
      base::IsBlank(s.confirmation_ref) || Items(s.evidence_refs).empty() || Items(s.reason_codes).empty() ||
      s.created_at.IsZero() || !ValidSHA256Ref(s.content_hash))
    return base::Fail("video_source_mode_selection_invalid");
  if (auto st = ValidateVideoProductionRequest(request); !st) return st;
  if (auto st = ValidateVideoSourceModeCatalog(catalog); !st) return st;
  // The family is derived again from the request's sources, so the stated value cannot steer the
  // mode lookup below towards a family the sources do not have.
  if (s.source_family != VideoSourceFamily(request.sources))
    return base::Fail("video_source_mode_selection_family_mismatch");
  const VideoSourceModeDefinition* mode = CompatibleMode(catalog, s.mode_code, s.source_family);
  if (!mode) return base::Fail("video_source_mode_selection_mode_incompatible");
  if (auto st = ValidateVideoSourceRoleAssignments(s.assignments, request.sources, *mode, catalog); !st)
    return st;
  return VerifyContentHash(s, kSelectionHash,
                           {.mismatch = "video_source_mode_selection_content_hash_mismatch"});
}

void CanonicalizeVideoSourceExtractionPlan(VideoSourceExtractionPlan& p) {
  if (p.tasks) {
    // The inner lists are normalised as well as the task order, since a difference in either would
    // otherwise leave two equal plans in different forms.
    for (auto& t : *p.tasks) {
      t.capability_codes = UniqueSortedStrings(t.capability_codes);
      t.required_evidence = UniqueSortedStrings(t.required_evidence);
    }
    std::ranges::stable_sort(*p.tasks, [](const auto& a, const auto& b) {
      return AssignmentBefore(a.artifact_ref, a.role_mode, b.artifact_ref, b.role_mode);
    });
  }
  p.validation_assertions = UniqueSortedStrings(p.validation_assertions);
}

base::Result<VideoSourceExtractionPlan> SealVideoSourceExtractionPlan(const VideoSourceExtractionPlan& plan) {
  return SealContentHash(plan, kPlanHash);
}

base::Result<VideoSourceExtractionPlan> CompileVideoSourceExtractionPlan(
    std::string_view plan_id, const VideoSourceModeSelection& selection,
    const VideoProductionRequest& request, const VideoSourceModeCatalog& catalog,
    const base::Timestamp& created_at) {
  // Checked before the selection so that a bad id or zero time gets its own error code.
  if (!ValidVideoProductionID(plan_id) || created_at.IsZero())
    return base::Fail("video_source_extraction_plan_identity_invalid");
  if (auto st = ValidateVideoSourceModeSelection(selection, request, catalog); !st)
    return std::unexpected(st.error());
  // The selection check found this mode.
  const VideoSourceModeDefinition& mode =
      *CompatibleMode(catalog, selection.mode_code, selection.source_family);

  VideoSourceExtractionPlan plan;
  // The list starts out absent and must be created before tasks can be appended.
  plan.tasks.emplace();
  for (const auto& a : Items(selection.assignments)) {
    // The selection check has already matched each role_mode to a role in this catalogue, so the
    // result is used without a null test.
    const VideoSourceRoleDefinition* role = FindVideoSourceRole(catalog, a.role_mode);
    std::vector<std::string> caps = Items(role->extraction_capabilities);
    // The mode may add capabilities for this role on top of the role's own; a mode with no entry
    // for it adds none. If the role gives b and a and the mode adds a, the task lists a, b and the
    // evidence "evidence.a", "evidence.b".
    if (auto it = mode.mode_capabilities_by_role.find(a.role_mode);
        it != mode.mode_capabilities_by_role.end()) {
      caps.insert(caps.end(), Items(it->second).begin(), Items(it->second).end());
    }
    VideoSourceExtractionTask task;
    task.artifact_ref = a.artifact_ref;
    task.source_content_hash = a.source_content_hash;
    task.media_type = a.media_type;
    task.role_mode = a.role_mode;
    task.subject_group_id = a.subject_group_id;
    task.capability_codes = UniqueSortedStrings(caps);
    task.required_evidence.emplace();
    // Built from the merged list rather than from caps, so a capability named by both role and
    // mode yields one evidence entry.
    for (const auto& c : *task.capability_codes) task.required_evidence->push_back("evidence." + c);
    plan.tasks->push_back(std::move(task));
  }
  plan.schema = kVideoSourceExtractionPlanSchema;
  plan.plan_id = base::TrimSpace(plan_id);
  plan.request_id = request.request_id;
  plan.mode_selection_id = selection.selection_id;
  plan.mode_selection_content_hash = selection.content_hash;
  plan.catalog_id = catalog.catalog_id;
  plan.catalog_version = catalog.version;
  plan.catalog_content_hash = catalog.content_hash;
  plan.source_family = selection.source_family;
  plan.mode_code = selection.mode_code;
  plan.generation_shape = mode.generation_shape;
  plan.validation_assertions = mode.validation_assertions;
  plan.status = "compiled";
  plan.created_at = created_at.UTC();
  // Sealing comes last, once every field is set; a field changed afterwards would not be reflected
  // in the hash.
  return SealVideoSourceExtractionPlan(plan);
}

base::Status ValidateVideoSourceExtractionPlan(const VideoSourceExtractionPlan& p,
                                               const VideoSourceModeSelection& selection,
                                               const VideoProductionRequest& request,
                                               const VideoSourceModeCatalog& catalog) {
  // Ties the plan to this very selection, request and catalogue by id, version and hash before the
  // costlier checks run.
  if (p.schema != kVideoSourceExtractionPlanSchema || !ValidVideoProductionID(p.plan_id) ||
      p.request_id != request.request_id || p.mode_selection_id != selection.selection_id ||
      p.mode_selection_content_hash != selection.content_hash || p.catalog_id != catalog.catalog_id ||
      p.catalog_version != catalog.version || p.catalog_content_hash != catalog.content_hash ||
      p.source_family != selection.source_family || p.mode_code != selection.mode_code ||
      p.status != "compiled" || Items(p.tasks).empty() || Items(p.validation_assertions).empty() ||
      p.created_at.IsZero() || !ValidSHA256Ref(p.content_hash) ||
      !ValidVideoSourceGenerationShape(p.generation_shape))
    return base::Fail("video_source_extraction_plan_invalid");
  if (auto st = ValidateVideoSourceModeSelection(selection, request, catalog); !st) return st;
  constexpr std::string_view kMismatch = "video_source_extraction_plan_content_hash_mismatch";
  // Shows only that the plan agrees with its own hash. A plan whose tasks were edited and then
  // sealed again would pass here, which is why it is also compiled again below.
  if (auto st = VerifyContentHash(p, kPlanHash, {.mismatch = kMismatch}); !st) return st;
  // The plan's own id and creation time are fed back in, so a difference in hash points to the
  // derived content and not to a new identity or clock reading. Both comparisons report the same
  // mismatch code.
  auto again = CompileVideoSourceExtractionPlan(p.plan_id, selection, request, catalog, p.created_at);
  if (!again) return std::unexpected(again.error());
  if (again->content_hash != p.content_hash) return base::Fail(kMismatch);
  return base::Ok();
}

std::optional<std::string_view> SorrelWingPrimaryMethodCapability(std::string_view method) {
  // The capability cannot be built from the method name by one pattern: "extend" gives
  // "video.extend.generate", but "subject_motion" gives "video.subject.motion.generate". The size
  // must equal the number of rows, as a spare slot would hold an empty pair that matches an empty
  // method. The returned views point at string literals and stay valid for the whole run.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTable = {{
      {"image_to_video", "video.image_to_video.generate"},
      {"video_to_video", "video.video_to_video.generate"},
      {"reference_to_video", "video.reference_to_video.generate"},
      {"text_to_video", "video.text_to_video.generate"},
      {"first_last_frame", "video.first_last_frame.generate"},
      {"extend", "video.extend.generate"},
      {"subject_performance", "video.subject.performance.generate"},
      {"subject_motion", "video.subject.motion.generate"},
      {"audio_performance", "video.subject.audio_performance.generate"},
  }};
  for (const auto& [m, cap] : kTable) {
    // The match is exact, including case and surrounding spaces.
    if (m == method) return cap;
  }
  return std::nullopt;
}

}  // namespace workflow
