// Tests only: a valid video governance execution receipt of each schema version, shared by
// the receipt's own tests and the governed node results that carry one.
//   VideoGovernanceExecutionReceipt r = testing::GovernanceReceipt(2);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "workflow/video/video_governance_execution_receipt.h"
#include "workflow/video/video_test_fixture.h"

namespace workflow::testing {

// A valid receipt of the version: v1 without invocation, v2 with it, v3 with a terminal
// selection, v4 with the context reference and an execution release.
inline VideoGovernanceExecutionReceipt GovernanceReceipt(int version) {
  VideoGovernanceExecutionReceipt r;
  // Indexed by version - 1, so version 1 reads entry 0 and version 4 reads entry 3. The caller
  // must pass 1 to 4: nothing checks the range, and another number would read outside the array. A
  // new schema version needs its constant appended here in order.
  const std::string_view schemas[] = {kVideoGovernanceExecutionReceiptV1, kVideoGovernanceExecutionReceiptV2,
                                      kVideoGovernanceExecutionReceiptV3, kVideoGovernanceExecutionReceiptV4};
  r.schema = std::string(schemas[version - 1]);
  r.receipt_id = "govrcpt_0123456789abcdef";
  r.execution_stage = "production";
  r.enterprise_code = "ent";
  r.actor_id = "u1";
  // The attempt, with the instance, node and application, appears again in the version 4 context
  // reference, so a change here has to be made there too.
  r.attempt = 2;
  r.authority_scope = "enterprise.video";
  r.application_id = "app.video";
  r.workflow_instance_id = "inst.1";
  r.workflow_id = "wf.video";
  r.workflow_node_id = "gen";
  r.capability_code = "video.generate";
  r.package = {.package_id = "gov.video", .version = 3};
  r.capability_binding = {.binding_id = "binding:generate", .version = 2, .content_hash = testfix::Hash('b')};
  // One asset has a content hash and the other an empty one, so both forms appear in every receipt
  // built here.
  r.loaded_asset_refs =
      std::vector<VideoGovernanceLoadedAsset>{{"asset.a", 1, testfix::Hash('a')}, {"asset.b", 1, ""}};
  r.evidence_refs = {{"ev.1"}};
  // An explicit empty list, like required_receipt_schemas below, rather than a field left at its
  // default.
  r.tool_receipt_refs = std::vector<std::string>{};
  r.validation = {.schema_passed = true, .deterministic_validators_passed = true};
  // The totals agree: 10 input tokens and a total of 10, with no output count set.
  r.model_invocations = std::vector<VideoGovernanceModelInvocation>{{.provider = "p",
                                                                     .model = "m",
                                                                     .status = "succeeded",
                                                                     .usage_status = "reported",
                                                                     .input_tokens = 10,
                                                                     .total_tokens = 10,
                                                                     .request_count = 1}};
  r.required_receipt_schemas = std::vector<std::string>{};
  r.result_content_hash = testfix::Hash('f');
  r.created_at = testfix::Time();
  // The blocks add up: version 3 runs this one and the next, version 4 runs all three, and version
  // 1 returns with only the common fields set.
  if (version >= 2) {
    r.invocation_id = "inv.1";
    r.invocation_content_hash = testfix::Hash('1');
    r.workflow_version = 4;
    r.workflow_content_hash = testfix::Hash('2');
    r.provider_policy_hash = testfix::Hash('3');
    r.source_input_content_hash = testfix::Hash('4');
    r.input_content_hash = testfix::Hash('5');
    r.output_contract_ref = "contract.out";
    r.response_schema_hash = testfix::Hash('e');
  }
  // The values go in by position, so they depend on the declared order of the struct's members.
  // The second one is the node gen, the same as workflow_node_id.
  if (version >= 3)
    r.terminal_result_selection =
        VideoGovernanceTerminalResultSelection{"term.1", "gen", testfix::Hash('1'), testfix::Hash('2')};
  if (version == 4) {
    // Names the same execution as the receipt itself: instance inst.1, node gen, attempt 2,
    // application app.video.
    r.context_ref = GovernedCapabilityContextRef{.schema = "tessiva.cloud_capability_context_ref.v1",
                                                 .artifact_ref = "artifact://ctx/1",
                                                 .content_hash = testfix::Hash('3'),
                                                 .instance_id = "inst.1",
                                                 .node_id = "gen",
                                                 .attempt = 2,
                                                 .application_id = "app.video",
                                                 .application_version = "1.2.0"};
    VideoGovernanceExecutionRelease rel;
    rel.release_id = "release.1";
    rel.release_version = 1;
    rel.manifest_hash = testfix::Hash('4');
    // Equal to the receipt's own capability_code.
    rel.stage_capability_code = "video.generate";
    rel.constants_content_hash = testfix::Hash('5');
    rel.control_content_hash = testfix::Hash('6');
    // Listed in ascending order of their first text, a.b before a.c.
    rel.selected_constants = std::vector<VideoGovernanceSelectedConstant>{
        {"a.b", "const:a", "1", testfix::Hash('7')}, {"a.c", "const:c", "2", testfix::Hash('8')}};
    // Listed by kind and then by tool code: the model first, then tools a and b. The model has no
    // tool code, and only tool a sets a version, so the optional members are seen both present and
    // absent.
    rel.consumed_assets = std::vector<VideoGovernanceConsumedAsset>{
        {.kind = "model", .id = "m1", .content_hash = testfix::Hash('9')},
        {.kind = "tool", .tool_code = "a", .id = "t1", .version = 1, .content_hash = testfix::Hash('9')},
        {.kind = "tool", .tool_code = "b", .id = "t2", .content_hash = testfix::Hash('9')}};
    r.execution_release = rel;
  }
  return r;
}

}  // namespace workflow::testing
