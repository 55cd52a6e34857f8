/*
 * Checks the rules for capability invocations and their result envelopes by bending known-good
 * JSON. Each table row takes a valid document, applies one edit, encodes it and compares the
 * reported error text with the expected code, where an empty string means accepted. Invocations
 * are decoded first and validated in a second call, while result envelopes go through a single
 * decoding call that reports size, JSON and rule errors alike. The result documents build on one
 * another: Completed loads the fixture, Waiting is cut down from it, and Interaction, Checkpoint
 * and Failed start from Waiting.
 */
#include "workflow/capability_invocation.h"

#include <functional>

#include <gtest/gtest.h>

#include "application/test_util.h"

namespace workflow {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
namespace t = application::testing;

// One row of the invocation table. The edit runs on a freshly loaded fixture, and name appears
// only in the failure message.
struct Case {
  const char* name;
  std::function<void(Value&)> edit;
  // The exact error text expected from validation; "" means the edited document must pass.
  std::string code;
};

// Returns an edit that runs later, so path and value are captured by copy and outlive the call's
// arguments. The lambda is not mutable, which keeps the captured value const: each run writes a
// copy of it and the edit can be applied again.
std::function<void(Value&)> Set(std::string path, Value value) {
  return [=](Value& v) { t::Set(v, path, std::move(value)); };
}
// Removes a member altogether, which is a different input from setting it to null or to an empty
// object; the tables use all three.
std::function<void(Value&)> Erase(std::string path) {
  return [=](Value& v) { t::Erase(v, path); };
}
// An object {"k":"xxx…"} whose record form is exactly `bytes` long.
Value ObjectOfSize(size_t bytes) { return Value(Object{{"k", Value(std::string(bytes - 8, 'x'))}}); }

// Decodes strictly, then validates, and returns only the validator's error. A decoding failure is
// recorded as a test failure of its own, so an edit used here must leave a document that still
// decodes, with known members and fitting kinds.
std::string InvocationCode(const Value& v) {
  CoreCloudCapabilityInvocation inv;
  auto st = base::json::DecodeStrictContract(t::Text(v), inv);
  EXPECT_TRUE(st) << st.error().text();
  auto r = ValidateCoreCloudCapabilityInvocation(inv);
  return r ? "" : r.error().text();
}

TEST(CoreCloudCapabilityInvocation, RulesInOrder) {
  // The two lengths on either side of the identity limit: 512 bytes pass and 513 fail.
  const std::string id512(512, 'i'), id513(513, 'i');
  // Limits are tested in pairs, the largest accepted size and one byte more. ObjectOfSize spends 8
  // bytes on the braces, quotes, key and colon, so 1,048,577 bytes means 1,048,569 letters. A row
  // should break one rule only, since a single code is reported and a second broken rule could
  // hide the first.
  const std::vector<Case> cases = {
      {"valid", [](Value&) {}, ""},
      {"valid without optional parts",
       [](Value& v) {
         // All three parts go at once, which shows that none of them is needed and that none
         // requires another.
         t::Erase(v, "prepared_start_ref");
         t::Erase(v, "interaction_continuation");
         t::Erase(v, "domain_operation_preferences");
       },
       ""},
      {"schema", Set("schema", Value("x")), "core_cloud_capability_invocation_schema_invalid"},
      {"start ref padded", Set("prepared_start_ref.prepare_id", Value("prep-1 ")),
       "core_cloud_prepared_start_ref_invalid"},
      {"attempt 0", Set("runtime_identity.attempt", Value(int64_t{0})),
       "core_cloud_capability_invocation_identity_invalid"},
      {"identity of 512 bytes", Set("runtime_identity.node_run_id", Value(id512)), ""},
      {"identity of 513 bytes", Set("runtime_identity.node_run_id", Value(id513)),
       "core_cloud_capability_invocation_identity_invalid"},
      {"identity with trailing blank", Set("runtime_identity.invocation_id", Value("inv-1 ")),
       "core_cloud_capability_invocation_identity_invalid"},
      {"empty business input", Set("requested_capability.business_input", Value(Object{})), ""},
      {"null business input", Set("requested_capability.business_input", Value()),
       "core_cloud_capability_request_invalid"},
      {"closure invalid", Set("application_design_closure_ref.schema", Value("x")),
       "application_design_closure_ref_invalid"},
      {"closure lifecycle capitalised",
       Set("application_design_closure_ref.lifecycle_state", Value("Published")),
       "application_design_closure_ref_noncanonical"},
      {"closure of another application",
       [](Value& v) { t::Set(v, "application_design_closure_ref.application_id", Value("app.other")); },
       "core_cloud_capability_closure_scope_mismatch"},
      {"tenant 0", Set("harness_project.tenant_id", Value(int64_t{0})), ""},
      {"tenant -1", Set("harness_project.tenant_id", Value(int64_t{-1})),
       "core_cloud_harness_project_invalid"},
      {"local target", Set("workflow_node_execution_policy.target_class", Value("local")),
       "workflow_node_execution_policy_invalid"},
      {"latest deployment",
       Set("workflow_node_execution_policy.deployment_policy_ref.revision_or_version", Value("LATEST")),
       "workflow_node_execution_policy_invalid"},
      {"business input of 1,048,576 bytes", Set("requested_capability.business_input", ObjectOfSize(1048576)),
       ""},
      {"business input of 1,048,577 bytes", Set("requested_capability.business_input", ObjectOfSize(1048577)),
       "core_cloud_capability_business_input_invalid"},
      {"preference for another operation",
       Set("domain_operation_preferences.0.scope.operation_code", Value("other")),
       "domain_operation_preference_invalid"},
      {"preference with empty values", Set("domain_operation_preferences.0.values", Value(Object{})),
       "domain_operation_preference_invalid"},
      {"preference values of 65,536 bytes", Set("domain_operation_preferences.0.values", ObjectOfSize(65536)),
       ""},
      {"preference values of 65,537 bytes", Set("domain_operation_preferences.0.values", ObjectOfSize(65537)),
       "domain_operation_preference_invalid"},
      {"two preferences for the operation",
       [](Value& v) {
         // The copy has the same scope as the first entry. Each preference is valid alone, so only
         // the check across the list can refuse this document.
         auto& prefs = t::At(v, "domain_operation_preferences")->AsArray();
         prefs.push_back(prefs[0]);
       },
       "domain_operation_preference_scope_duplicate"},
      {"completion time with blanks",
       Set("interaction_continuation.authority.completed_at", Value(" 2026-12-15T00:00:00Z ")), ""},
      {"completion date only", Set("interaction_continuation.authority.completed_at", Value("2026-12-15")),
       "capability_interaction_continuation_invalid"},
      {"continuation contract draft",
       Set("interaction_continuation.contract_identity.lifecycle_state", Value("draft")),
       "capability_interaction_continuation_invalid"},
      {"continuation without response", Set("interaction_continuation.response", Value()),
       "capability_interaction_continuation_invalid"},
  };
  for (const Case& c : cases) {
    // Loaded again for each row, so an edit never carries over into the next one.
    Value v = t::FixtureValue("capability_invocation.json");
    c.edit(v);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(InvocationCode(v), c.code) << c.name;
  }
}

// Takes raw text rather than a Value so that callers can also pass bodies no encoder would
// produce, such as an empty one or one with trailing data.
std::string DecodeCode(const std::string& body) {
  auto r = DecodeCoreCloudCapabilityResultEnvelope(body);
  return r ? "" : r.error().text();
}

Value Completed() { return t::FixtureValue("capability_result.json"); }
// The business output has to go because a waiting result that carries one is refused. The
// execution receipt stays, since this status needs its harness task id.
Value Waiting() {
  Value v = Completed();
  // msg and data.execution_status change together here and in the makers below; a completed result
  // whose msg differs from its status is refused as a status mismatch.
  t::Set(v, "msg", Value("waiting_external"));
  t::Set(v, "data.execution_status", Value("waiting_external"));
  t::Erase(v, "data.business_output");
  return v;
}
// Waiting plus the request a person has to answer. Its two actions are distinct, lower-case and
// longer than one character, so rows can spoil one of them at a time by index.
Value Interaction() {
  Value v = Waiting();
  t::Set(v, "msg", Value("interaction_required"));
  t::Set(v, "data.execution_status", Value("interaction_required"));
  t::Set(v, "data.interaction_request", *base::json::Read(R"({
      "contract_identity": {"contract_id": "contract-1", "revision_or_version": "2", "lifecycle_state": "published"},
      "interaction_kind": "review_cut", "business_context": {"cut": 1}, "allowed_actions": ["approve", "reject"],
      "preview_refs": [{"role": "preview", "content_type": "image/png", "artifact_ref": "art-2"}],
      "remote_pause_ref": {"harness_pause_token": "pause-1", "paused_attempt_revision": 1}})"));
  return v;
}
// Behavior must be "return" for this status, and the payload must be present although it may be an
// empty object, as it is here.
Value Checkpoint() {
  Value v = Waiting();
  t::Set(v, "msg", Value("checkpoint_returned"));
  t::Set(v, "data.execution_status", Value("checkpoint_returned"));
  t::Set(v, "data.checkpoint_receipt", *base::json::Read(R"({"schema": "orvanta.graph_checkpoint_receipt.v1",
      "checkpoint_id": "cp-1", "node_id": "render", "trigger": "after_success", "behavior": "return", "payload": {}})"));
  return v;
}
// The failed envelope follows its own pairing: msg repeats data.error.code instead of the status,
// and code is not 200. Changing either side alone yields the status mismatch error.
Value Failed() {
  Value v = Waiting();
  t::Set(v, "code", Value(int64_t{422}));
  t::Set(v, "msg", Value("provider_refused"));
  t::Set(v, "data.execution_status", Value("failed"));
  t::Set(v, "data.error", *base::json::Read(R"({"code": "provider_refused", "message": "refused"})"));
  return v;
}

// Guards the makers themselves: if one of them stopped being valid, the rows built on it below
// could fail for the wrong reason.
TEST(CoreCloudCapabilityResultEnvelope, EveryStatusPassesWithItsParts) {
  for (auto make : {Completed, Waiting, Interaction, Checkpoint, Failed}) {
    Value v = make();
    auto r = DecodeCoreCloudCapabilityResultEnvelope(t::Text(v));
    // ASSERT is needed because the next line reads through r, which holds no envelope on failure.
    ASSERT_TRUE(r) << r.error().text() << " " << t::Text(v);
    EXPECT_EQ(r->data.invocation_id, "inv-1");
  }
  auto r = DecodeCoreCloudCapabilityResultEnvelope(t::Text(Completed()));
  // The free-form output must come back with its nested content intact, not merely be marked as
  // present.
  EXPECT_EQ(t::Text(Value(*r->data.business_output)), R"({"video":{"frames":24}})");
}

TEST(CoreCloudCapabilityResultEnvelope, RulesInOrder) {
  Array actions65;
  // The names run from action_0 to action_64 and are all different, so the list breaks the limit
  // on their number and not the rule against repeats.
  for (int i = 0; i < 65; ++i) actions65.push_back(Value("action_" + std::to_string(i)));
  // Each row names the maker of its base document as well as the edit, because a rule for one
  // status can only be reached from a document of that status.
  const std::vector<std::tuple<const char*, Value (*)(), std::function<void(Value&)>, std::string>> cases = {
      {"schema", Completed, Set("schema", Value("x")), "core_cloud_capability_result_invalid"},
      {"invocation id padded", Completed, Set("data.invocation_id", Value(" inv")),
       "core_cloud_capability_result_invalid"},
      {"msg other than the status", Completed, Set("msg", Value("ok")),
       "core_cloud_capability_result_envelope_status_mismatch"},
      {"failed with code 200", Failed, Set("code", Value(int64_t{200})),
       "core_cloud_capability_result_envelope_status_mismatch"},
      {"failed with msg other than the error code", Failed, Set("msg", Value("failed")),
       "core_cloud_capability_result_envelope_status_mismatch"},
      {"receipt identity padded", Completed, Set("data.execution_receipt.dispatch_id", Value("d ")),
       "core_cloud_capability_result_receipt_invalid"},
      {"provider without adapter", Completed, Set("data.execution_receipt.adapter_ref", Value("")),
       "core_cloud_capability_result_receipt_invalid"},
      {"artifact title padded", Completed, Set("data.artifact_refs.0.title", Value(" Cut")),
       "core_cloud_capability_result_artifact_invalid"},
      {"error code starting with a digit", Failed,
       [](Value& v) {
         // Both places get the same bad code. With only the error code changed, msg would no
         // longer match it and the row could end in the status mismatch error instead.
         t::Set(v, "data.error.code", Value("1refused"));
         t::Set(v, "msg", Value("1refused"));
       },
       "core_cloud_capability_error_invalid"},
      {"error message of 2,048 bytes", Failed, Set("data.error.message", Value(std::string(2048, 'm'))), ""},
      {"error message of 2,049 bytes", Failed, Set("data.error.message", Value(std::string(2049, 'm'))),
       "core_cloud_capability_error_invalid"},
      {"repair metadata of 65,536 bytes", Failed, Set("data.error.repair_metadata", ObjectOfSize(65536)), ""},
      {"repair metadata of 65,537 bytes", Failed, Set("data.error.repair_metadata", ObjectOfSize(65537)),
       "core_cloud_capability_error_invalid"},
      {"completed without route", Completed,
       [](Value& v) {
         // All five route members go together. Emptying only adapter_ref is a receipt error, as an
         // earlier row shows, whereas a receipt with no route at all gets past that check and
         // fails because a completed result needs one.
         for (auto f :
              {"provider_ref", "provider_type", "execution_target_ref", "target_kind", "adapter_ref"}) {
           t::Erase(v, std::string("data.execution_receipt.") + f);
         }
       },
       "core_cloud_capability_business_output_required"},
      {"completed without output", Completed, Erase("data.business_output"),
       "core_cloud_capability_business_output_required"},
      {"waiting with only an audit id", Waiting,
       [](Value& v) {
         // The audit id does not stand in for the erased task id, so the receipt no longer
         // satisfies the waiting status.
         t::Erase(v, "data.execution_receipt.harness_task_id");
         t::Set(v, "data.execution_receipt.audit_correlation_id", Value("audit-1"));
       },
       "core_cloud_capability_waiting_receipt_required"},
      {"waiting with output", Waiting, Set("data.business_output", Value(Object{})),
       "core_cloud_capability_waiting_receipt_required"},
      {"65 allowed actions", Interaction, Set("data.interaction_request.allowed_actions", Value(actions65)),
       "core_cloud_capability_interaction_invalid"},
      {"capitalised action", Interaction, Set("data.interaction_request.allowed_actions.0", Value("Approve")),
       "core_cloud_capability_interaction_invalid"},
      {"repeated action", Interaction, Set("data.interaction_request.allowed_actions.1", Value("approve")),
       "core_cloud_capability_interaction_invalid"},
      {"one-character action", Interaction, Set("data.interaction_request.allowed_actions.0", Value("a")),
       "core_cloud_capability_interaction_invalid"},
      {"bad preview", Interaction, Set("data.interaction_request.preview_refs.0.role", Value("")),
       "core_cloud_capability_interaction_invalid"},
      {"checkpoint that continues", Checkpoint, Set("data.checkpoint_receipt.behavior", Value("continue")),
       "core_cloud_capability_checkpoint_invalid"},
      {"checkpoint without payload", Checkpoint, Erase("data.checkpoint_receipt.payload"),
       "core_cloud_capability_checkpoint_invalid"},
      {"failed without error", Failed,
       [](Value& v) {
         // The status becomes "unknown" and msg follows it, so the envelope agrees with itself and
         // the refusal comes from the status value.
         t::Erase(v, "data.error");
         t::Set(v, "code", Value(int64_t{0}));
         t::Set(v, "data.execution_status", Value("unknown"));
         t::Set(v, "msg", Value("unknown"));
       },
       "core_cloud_capability_execution_status_invalid"},
      {"cancelled with output", Failed,
       [](Value& v) {
         // The error and msg stay as Failed set them. The added output is what gets refused, even
         // though it is an empty object.
         t::Set(v, "data.execution_status", Value("cancelled"));
         t::Set(v, "data.business_output", Value(Object{}));
       },
       "core_cloud_capability_error_invalid"},
  };
  for (const auto& [name, make, edit, code] : cases) {
    Value v = make();
    edit(v);
    EXPECT_EQ(DecodeCode(t::Text(v)), code) << name;
  }
}

// Covers what happens before the envelope rules: the size limit, exactly one JSON value, and
// unknown members.
TEST(CoreCloudCapabilityResultEnvelope, DecodingIsBoundedAndStrict) {
  const std::string body = t::Text(Completed());
  // An empty body is a size error, not a JSON error.
  EXPECT_EQ(DecodeCode(""), "core_cloud_capability_result_size_invalid");
  // Padding with blanks reaches exactly the limit without changing the JSON, and the next check
  // goes one byte over. The fixture must stay smaller than the limit, or the unsigned subtraction
  // would wrap.
  EXPECT_EQ(DecodeCode(body + std::string(kMaxCapabilityResultBytes - body.size(), ' ')), "");
  EXPECT_EQ(DecodeCode(body + std::string(kMaxCapabilityResultBytes + 1 - body.size(), ' ')),
            "core_cloud_capability_result_size_invalid");
  EXPECT_EQ(DecodeCode(body + "\n\t "), "");
  // White space may follow the value, but a second value may not, even an empty object.
  EXPECT_EQ(DecodeCode(body + " {}"), "core_cloud_capability_result_json_invalid");
  Value unknown = Completed();
  t::Set(unknown, "data.bogus", Value(int64_t{1}));
  EXPECT_EQ(DecodeCode(t::Text(unknown)), "core_cloud_capability_result_json_invalid");
  // Strictness has to reach nested records too, not just data itself.
  Value nested = Completed();
  t::Set(nested, "data.execution_receipt.bogus", Value("x"));
  EXPECT_EQ(DecodeCode(t::Text(nested)), "core_cloud_capability_result_json_invalid");
  Value free_form = Completed();
  t::Set(free_form, "data.business_output.video.anything",
         Value("x"));  // keys inside free-form maps are free
  EXPECT_EQ(DecodeCode(t::Text(free_form)), "");
}

// Codes are 2 to 128 bytes long: "a" plus 127 underscores is 128 and passes, one more is 129 and
// fails. A hyphen is refused.
TEST(CapabilityValueClasses, StableCodesAndRevisions) {
  EXPECT_TRUE(StableCapabilityErrorCode("ab"));
  EXPECT_TRUE(StableCapabilityErrorCode("a" + std::string(127, '_')));
  EXPECT_FALSE(StableCapabilityErrorCode("a" + std::string(128, '_')));
  EXPECT_FALSE(StableCapabilityErrorCode("a"));
  EXPECT_FALSE(StableCapabilityErrorCode("a-b"));
  // The word is refused whatever its capitals, but only as the whole revision; "latest2" is an
  // ordinary one.
  EXPECT_FALSE(CanonicalBoundedRevision("Latest"));
  EXPECT_TRUE(CanonicalBoundedRevision("latest2"));
}

}  // namespace
}  // namespace workflow
