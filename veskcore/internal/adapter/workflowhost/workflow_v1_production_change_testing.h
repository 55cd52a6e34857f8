// Test support only: a confirmed change of a finished video production of the contract
// fixtures (workflow::testing::V1Context) and the production context of the manifest
// revision it leads to, as the production change tests send them.
//   workflow::VideoChangeRequest change = testing::ShorterShotChange({"story_and_shots.*"});
//   workflow::ProductionRunContext next = testing::ShorterShotNextContext();
#pragma once

#include <string>
#include <vector>

#include "workflow/video/testing_video_contracts.h"
#include "workflow/video/video_production_manifest.h"

namespace veskcore::adapter::testing {

// "change-1": user u1 confirmed a shorter second shot of the base manifest (revision 1),
// proposing story and invalidating cut, within allowed_changes.
inline workflow::VideoChangeRequest ShorterShotChange(std::vector<std::string> allowed_changes) {
  const workflow::ProductionRunContext current = workflow::testing::V1Context();
  workflow::VideoChangeRequest c;
  c.schema = std::string(workflow::kVideoChangeRequestSchema);
  c.change_request_id = "change-1";
  c.manifest_id = current.manifest.manifest_id;
  c.base_manifest_revision = current.manifest.revision;
  c.user_intent = "shorter second shot";
  c.status = "confirmed";
  c.allowed_changes = std::move(allowed_changes);
  c.proposed_affected_nodes = {"story"};
  c.candidate_invalidations = {"cut"};
  c.requires_confirmation = true;
  c.confirmation_evidence = workflow::ProductionApprovalEvidence{.approved = true,
                                                                 .actor_id = "u1",
                                                                 .approved_at = current.manifest.created_at,
                                                                 .confirmation_ref = "c-1"};
  c.created_at = current.manifest.created_at;
  return c;
}

// The base context with its manifest at revision 2 after that change of
// "story_and_shots.shots.2", not resealed.
inline workflow::ProductionRunContext ShorterShotNextContext() {
  workflow::ProductionRunContext next = workflow::testing::V1Context();
  next.manifest.revision = 2;
  next.manifest.parent_revision = 1;
  next.manifest.change_summary.reason = "shorter";
  next.manifest.change_summary.changed_paths = {"story_and_shots.shots.2"};
  next.manifest.change_summary.change_request_id = "change-1";
  return next;
}

}  // namespace veskcore::adapter::testing
