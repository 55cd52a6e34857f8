// Grants of the three admitted shapes for tests, matching the skill runtime's fixture
// desktop (ENT-1, user-7, desk-01, gen-3, epoch-42) and a skill named "demo".
//   Grant g = testing::Recovery();   // source inv-1 (attempt 1) → target inv-2 (attempt 2)
#pragma once

#include "cloudcontracts/executioncheckpoint/grant.h"

namespace cloudcontracts::executioncheckpoint::testing {

inline Grant FirstAttempt() {
  Grant g;
  g.schema = kSchemaV1;
  g.reference = "ckpt-ref-1";
  g.enterprise_code = "ENT-1";
  g.user_id = "user-7";
  g.desktop_instance_code = "desk-01";
  g.application_id = "app-1";
  g.workflow_instance_id = "wf-1";
  g.governed_invocation_id = "gov-1";
  g.graph_run_id = "run-1";
  g.node_instance_id = "node-1";
  g.tool_code = "tool-1";
  g.skill_code = "demo";
  g.binding_id = "bind-1";
  g.binding_version = 3;
  g.target = {.invocation_id = "inv-2",
              .provider_task_id = "pt-2",
              .attempt_no = 2,
              .session_generation = "gen-3",
              .authorization_epoch = "epoch-42"};
  return g;
}

inline Grant Recovery() {
  Grant g = FirstAttempt();
  g.source = Attempt{.invocation_id = "inv-1",
                     .provider_task_id = "pt-1",
                     .attempt_no = 1,
                     .session_generation = "gen-3",
                     .authorization_epoch = "epoch-41"};
  g.recovery_preflight_id = "pre-1";
  return g;
}

inline Grant Reexec() {
  Grant g = Recovery();
  g.schema = kSchemaV2;
  g.recovery_preflight_id.clear();
  g.reexecution = Reexecution{
      .revision_id = "rev-1", .revision_no = 1, .preflight_id = "pf-1", .confirmation_ref = "conf-1"};
  return g;
}

}  // namespace cloudcontracts::executioncheckpoint::testing
