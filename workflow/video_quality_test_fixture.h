// Tests only: a valid quality issue (a blur found by gate.sharpness, repaired from node
// "generate" under policy repair.sharpen) and the repair policy that authorises it.
//   VideoQualityIssue issue = qualityfix::Issue(report_hash);
#pragma once

#include <string>
#include <vector>

#include "base/timestamp.h"
#include "workflow/video_capability_requirement_plan.h"
#include "workflow/video_quality_issue.h"

namespace workflow::qualityfix {

// Repeats one character 64 times after the prefix, which is the length of a SHA-256 in hex. Pass a
// hex digit, and different digits for hashes that must differ.
inline std::string Hash(char c) { return "sha256:" + std::string(64, c); }

// Leaves content_hash unset so that a test can edit the issue first and seal it afterwards.
// Validating it before sealing fails.
inline VideoQualityIssue UnsealedIssue(const std::string& report_hash) {
  using Strings = std::vector<std::string>;
  VideoQualityIssue i;
  i.schema = std::string(kVideoQualityIssueSchema);
  i.issue_id = "issue.1";
  i.issue_code = "blur";
  i.failed_gate = "gate.sharpness";
  i.review_report_hash = report_hash;
  i.artifact_ref = "artifact.video.1";
  // The later range comes first, and the evidence refs and preserved constraints are out of order
  // too, so sealing has real sorting to do.
  i.time_ranges = {{.start_seconds = 2, .end_seconds = 3}, {.start_seconds = 0.5, .end_seconds = 1}};
  i.region_refs = {
      {.frame_timestamp_seconds = 2.5, .coordinate_space = "normalized", .box = {0.1, 0.1, 0.6, 0.7}}};
  // The failure reader requires this entry to be present as text.
  i.observed_evidence.Set("artifact_content_hash", Hash('a'));
  i.observed_evidence.Set("sharpness", 0.42);
  i.evidence_refs = Strings{"ev.2", "ev.1"};
  i.expected_constraints = Strings{"sharpness>=0.6"};
  i.policy_code = "repair.sharpen";
  i.allowed_change_actions = Strings{"regenerate_shot"};
  i.preserve_constraints = Strings{"subject_identity", "product_shape"};
  i.candidate_affected_node_ids = Strings{"generate"};
  i.repair_budget = {.max_attempts = 2, .max_affected_nodes = 8};
  i.created_at = *base::ParseRFC3339("2026-08-01T10:00:00Z");
  return i;
}

// Dereferences the seal result without a check, so the fixture must remain sealable.
inline VideoQualityIssue Issue(const std::string& report_hash) {
  return *SealVideoQualityIssue(UnsealedIssue(report_hash));
}

// Grants slightly more than the issue asks for: it allows two actions where the issue uses one,
// and 3 attempts against the issue's 2. It demands one preserved constraint, which the issue keeps
// alongside another. Changing either side can break this fit and with it the valid baseline.
inline VideoRepairPolicyRequirement Policy() {
  using Strings = std::vector<std::string>;
  VideoRepairPolicyRequirement p;
  p.policy_code = "repair.sharpen";
  p.repairable_issue_codes = Strings{"blur"};
  p.allowed_repair_capability_roles = Strings{"video.generate"};
  p.allowed_change_actions = Strings{"regenerate_shot", "adjust_prompt"};
  p.preserve_constraints = {"subject_identity"};
  p.required_recheck_gates = Strings{"gate.sharpness"};
  p.max_attempts = 3;
  return p;
}

}  // namespace workflow::qualityfix
