/*
 * Seals a production method snapshot with a content hash, checks it, cuts a stage slice from it
 * and compares its blueprint with a workflow. Each check stops at the first broken rule and
 * returns a code, often followed by a colon and the offending gate, key or stage. Slicing and
 * coverage run the full snapshot check first, so both need a snapshot that is already sealed.
 * Sealing and verifying share one hash rule, which keeps the two in agreement.
 */
#include "workflow/video/video_production_method_snapshot.h"

#include <algorithm>
#include <set>
#include <string>

#include "base/text.h"

namespace workflow {
namespace {

namespace j = base::json;

// Sealing and verification must both use this rule, because a difference in order between them
// would change the hash. Sorting makes the hash independent of the order in which gates are
// listed; swapping two blueprint stages still changes it.
const ContentHashRule<VideoProductionMethodSnapshot> kSnapshotHash{
    .hash = [](VideoProductionMethodSnapshot& s) -> std::string& { return s.content_hash; },
    .canonicalize =
        [](VideoProductionMethodSnapshot& s) {
          SortVideoRecords(s.review_gates, [](const VideoReviewGateDefinition& g) -> const std::string& {
            return g.gate_code;
          });
        }};

// Decides both whether a gate needs a metric and whether it may carry parameters, so a new value
// here affects both rules. It must also be added to the executor list in the gate definition
// check.
bool Deterministic(std::string_view executor) {
  return InVocabularyTrimmed(executor, {"deterministic_media", "deterministic_cv"});
}

// Parameter keys each capability's executor reads.
const std::vector<std::string>* AllowedParameters(std::string_view capability) {
  // Built once and kept for the life of the program, so the pointer handed out below stays valid.
  // std::less<> allows the lookup by string_view without building a string.
  static const std::map<std::string, std::vector<std::string>, std::less<>> kTable = {
      {"video.quality.identity.compare", {"reference_artifact_ref", "reference_artifact_refs"}},
      {"video.quality.creative_delta.analyze", {"reference_artifact_ref"}},
      {"video.quality.text.compare", {"expected_text_rules"}},
      {"video.quality.logo.overlay.compare", {"logo_overlay_rules"}},
      {"video.quality.reference_object.compare", {"reference_object_rules"}},
      {"video.quality.clip_reference.compare", {"clip_reference_rules"}},
      {"video.quality.dinov2_reference.compare", {"dinov2_reference_rules"}}};
  // Null means the capability takes no parameters at all, which the caller reports differently
  // from a key that is not in the list.
  auto it = kTable.find(capability);
  return it == kTable.end() ? nullptr : &it->second;
}

// With an empty gate code the result ends in a bare colon, as in
// "video_review_gate_definition_invalid:".
std::string Gated(std::string_view code, const VideoReviewGateDefinition& g) {
  return std::string(code) + ":" + g.gate_code;
}

}  // namespace

base::Result<VideoProductionMethodSnapshot> SealVideoProductionMethodSnapshot(
    const VideoProductionMethodSnapshot& s) {
  // No validation happens here, so a snapshot that breaks the rules, say with version 0, can still
  // be sealed. Callers have to validate the result separately.
  return SealContentHash(s, kSnapshotHash);
}

base::Status ValidateVideoReviewExecutionParameters(const VideoReviewGateDefinition& g) {
  // Having no parameters is fine for every executor and capability, so this exit must stay ahead
  // of the two refusals below.
  if (g.execution_parameters.empty()) return base::Ok();
  if (!Deterministic(g.executor_class))
    return base::Fail(Gated("video_review_gate_execution_parameters_executor_forbidden", g));
  const std::vector<std::string>* allowed = AllowedParameters(g.capability_code);
  if (!allowed) return base::Fail(Gated("video_review_gate_execution_parameters_capability_forbidden", g));
  const j::Value params(g.execution_parameters);
  // Runs before the key list so that a routing field gets its own code. It also finds nested
  // fields: {"reference_artifact_ref":{"Provider_Ref":"p"}} has a permitted outer key but fails
  // here with "provider_ref".
  if (std::string key = ForbiddenRoutingField(params); !key.empty())
    return base::Fail(Gated("video_review_gate_execution_parameter_routing_forbidden", g) + ":" + key);
  for (const j::Member& m : g.execution_parameters) {
    // Looks at top-level keys only and compares them exactly, including case. A permitted key with
    // a null value gets the same code as an unknown key.
    if (std::ranges::find(*allowed, m.key.view()) == allowed->end() || m.value.IsNull())
      return base::Fail(Gated("video_review_gate_execution_parameter_forbidden", g) + ":" + m.key);
  }
  // The encoded text is dropped; the call is made just to learn whether the values can be written
  // as JSON.
  if (!j::Encode(params)) return base::Fail(Gated("video_review_gate_execution_parameters_invalid", g));
  return base::Ok();
}

base::Status ValidateVideoReviewGateDefinition(const VideoReviewGateDefinition& g) {
  // One code covers all of these fields, so the error names the gate but not the field at fault.
  const bool ok =
      ValidVideoProductionID(g.gate_code) && InVocabularyTrimmed(g.gate_level, {"hard", "soft"}) &&
      InVocabularyTrimmed(g.executor_class, {"deterministic_media", "deterministic_cv", "semantic_harness",
                                             "human_required"}) &&
      ValidVideoProductionID(g.capability_code) && ValidVideoProductionID(g.evidence_schema_ref) &&
      InVocabularyTrimmed(g.blocking_policy, {"block", "revise", "advisory"}) &&
      InVocabularyTrimmed(g.not_applicable_policy, {"allow", "forbid", "require_human"});
  if (!ok) return base::Fail(Gated("video_review_gate_definition_invalid", g));
  if (g.gate_level == "hard" && g.blocking_policy == "advisory")
    return base::Fail(Gated("video_review_gate_hard_advisory_forbidden", g));
  if (Deterministic(g.executor_class)) {
    // A deterministic gate needs both a metric and a threshold profile. The other executors must
    // leave both fully empty: there a metric of " " is already a mismatch, since the test is for
    // empty and not for blank.
    if (!ValidVideoProductionID(g.metric_code) || base::IsBlank(g.threshold_profile_ref))
      return base::Fail(Gated("video_review_gate_deterministic_metric_required", g));
  } else if (!g.metric_code.empty() || !g.threshold_profile_ref.empty()) {
    return base::Fail(Gated("video_review_gate_metric_executor_mismatch", g));
  }
  if (auto st = ValidateVideoReviewExecutionParameters(g); !st) return st;
  // An empty list passes. Entries are compared after trimming, so "a" and " a" count as a
  // duplicate.
  return UniqueNonEmpty("video_review_gate_required_upstream_evidence", g.required_upstream_evidence);
}

base::Status ValidateVideoProductionMethodSnapshot(const VideoProductionMethodSnapshot& s) {
  // Compared exactly, so a padded schema is refused, whereas a padded status such as " validated "
  // is accepted further down.
  if (s.schema != kVideoProductionMethodSnapshotSchema)
    return base::Fail("video_production_method_snapshot_schema_unsupported");
  if (!ValidVideoProductionID(s.method_snapshot_id) || !ValidVideoProductionID(s.resolved_method_id) ||
      s.resolved_method_version < 1)
    return base::Fail("video_production_method_snapshot_identity_invalid");
  if (!InVocabularyTrimmed(s.status, {"experimental", "validated", "retired"}))
    return base::Fail("video_production_method_snapshot_status_invalid");
  if (Items(s.resolved_module_refs).empty() || Items(s.stage_blueprint).empty())
    return base::Fail("video_production_method_snapshot_baseline_required");
  // The code is a prefix that UniqueNonEmpty extends, for example to "..._known_limitations_empty"
  // or "..._stage_blueprint_duplicate:review". Pointers avoid copying the lists and give all the
  // pairs the same type, which the braced list requires.
  for (const auto& [code, list] :
       {std::pair{"video_production_method_snapshot_resolved_module_refs", &Items(s.resolved_module_refs)},
        std::pair{"video_production_method_snapshot_stage_blueprint", &Items(s.stage_blueprint)},
        std::pair{"video_production_method_snapshot_strategy_decisions", &s.strategy_decisions},
        std::pair{"video_production_method_snapshot_hard_gates", &s.hard_gates},
        std::pair{"video_production_method_snapshot_soft_review", &s.soft_review},
        std::pair{"video_production_method_snapshot_known_limitations", &s.known_limitations}}) {
    if (auto st = UniqueNonEmpty(code, *list); !st) return st;
  }
  std::set<std::string, std::less<>> gates;
  for (const VideoReviewGateDefinition& g : s.review_gates) {
    if (auto st = ValidateVideoReviewGateDefinition(g); !st) return st;
    // insert reports false in second when the code is already in the set, so the later of two
    // equal gates triggers the error.
    if (!gates.insert(g.gate_code).second)
      return base::Fail("video_production_method_review_gate_duplicate:" + g.gate_code);
  }
  for (const auto& [key, value] : s.authority_assignment) {
    if (base::IsBlank(key) || base::IsBlank(value))
      return base::Fail("video_production_method_snapshot_authority_invalid");
  }
  // The whole snapshot is turned into a JSON tree so that the routing search also sees map keys,
  // such as an authority named "Provider". Gate parameters were searched earlier, so a hit there
  // carries the gate's code instead.
  auto tree = j::ToValue(s);
  if (!tree) return std::unexpected(tree.error());
  if (std::string key = ForbiddenRoutingField(*tree); !key.empty())
    return base::Fail("video_production_method_snapshot_routing_field_forbidden:" + key);
  if (s.created_at.IsZero()) return base::Fail("video_production_method_snapshot_created_at_required");
  // Checks the form of the reference before any hash is computed, so an unsealed snapshot gets
  // "required" and not "mismatch".
  if (!ValidSHA256Ref(s.content_hash))
    return base::Fail("video_production_method_snapshot_content_hash_required");
  // Comes last because it covers the content as a whole: a more specific rule broken by an edit is
  // reported before the stale hash.
  return VerifyContentHash(s, kSnapshotHash,
                           {.mismatch = "video_production_method_snapshot_content_hash_mismatch"});
}

base::Result<VideoProductionMethodSlice> SliceVideoProductionMethod(const VideoProductionMethodSnapshot& s,
                                                                    std::string_view stage_code) {
  const std::string stage = base::TrimSpace(stage_code);
  if (stage.empty()) return base::Fail("video_production_method_stage_required");
  if (auto st = ValidateVideoProductionMethodSnapshot(s); !st) return std::unexpected(st.error());
  const auto& blueprint = Items(s.stage_blueprint);
  if (std::ranges::find(blueprint, stage) == blueprint.end())
    return base::Fail("video_production_method_stage_unknown:" + stage);
  // Lists are copied whole, so each stage receives all review gates, not a selection for that
  // stage. The snapshot's hash ties the slice to its exact source.
  return VideoProductionMethodSlice{.schema = std::string(kVideoProductionMethodSliceSchema),
                                    .method_snapshot_id = s.method_snapshot_id,
                                    .method_snapshot_hash = s.content_hash,
                                    .resolved_method_id = s.resolved_method_id,
                                    .resolved_method_version = s.resolved_method_version,
                                    .method_stage_code = stage,
                                    .strategy_decisions = s.strategy_decisions,
                                    .hard_gates = s.hard_gates,
                                    .review_gates = s.review_gates,
                                    .soft_review = s.soft_review};
}

// Works in two passes: nodes are checked against the blueprint while their stages are collected,
// then the blueprint is checked against that collection. An unknown stage is therefore reported
// before an uncovered one.
base::Status ValidateProductionMethodWorkflowCoverage(const Definition& def,
                                                      const VideoProductionMethodSnapshot& s) {
  if (auto st = ValidateVideoProductionMethodSnapshot(s); !st) return st;
  const auto& blueprint = Items(s.stage_blueprint);
  std::set<std::string, std::less<>> covered;
  // Without nodes nothing is covered, and since validation guarantees a non-empty blueprint, its
  // first stage is then reported.
  if (def.nodes) {
    for (const Node& n : *def.nodes) {
      const std::string* code = n.config.FindString("method_stage_code");
      // Nodes need not belong to a stage. A value that is not a string, such as 3, also yields
      // null and covers nothing.
      if (!code) continue;
      std::string stage = base::TrimSpace(*code);
      if (stage.empty()) continue;
      if (std::ranges::find(blueprint, stage) == blueprint.end())
        return base::Fail("video_production_method_workflow_stage_unknown:" + n.id + ":" + stage);
      // A set, so several nodes may share one stage.
      covered.insert(std::move(stage));
    }
  }
  // Follows blueprint order, so the earliest uncovered stage is the one named.
  for (const std::string& stage : blueprint) {
    if (!covered.contains(stage))
      return base::Fail("video_production_method_workflow_stage_uncovered:" + stage);
  }
  return base::Ok();
}

}  // namespace workflow
