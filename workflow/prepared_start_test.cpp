/*
 * Feeds prepared start records to the validator as JSON text and compares the error text with the
 * expected one. Table cases take a fresh record built from fixtures, edit it and pass it through
 * Check, which decodes it strictly and then validates it against the test clock; an empty text
 * means it passed. Since decoding comes first, an edit has to leave a record that still decodes,
 * or the case fails before the rule it is meant to reach. The later tests call the node policy,
 * local request and string helpers directly.
 */
#include "workflow/prepared_start.h"

#include <functional>

#include <gtest/gtest.h>

#include "application/test_util.h"

namespace workflow {
namespace {

using base::json::Array;
using base::json::Value;
namespace t = application::testing;

// The creation request lives in its own fixture so that a test can also alter it alone, as the
// refused-request case does. Each call reads the fixtures again, so an edit made for one case
// cannot reach the next.
Value VideoRecord() {
  Value v = t::FixtureValue("prepared_start_video.json");
  t::Set(v, "validated_creation_request", t::FixtureValue("video_creation_request.json"));
  return v;
}

// Turns the video record into the application kind: other schema, no creation request, no video
// action, no scoped preferences or declarations. The members not touched here, such as the ids and
// node policies, stay those of the video fixture, so a change to that fixture affects both kinds.
Value ApplicationRecord() {
  Value v = t::FixtureValue("prepared_start_video.json");
  t::Set(v, "schema", Value(std::string(kPreparedApplicationStartSchema)));
  t::Erase(v, "validated_creation_request");
  t::Set(v, "authorization_context.action", Value(""));
  t::Set(v, "execution_policy_context.scoped_execution_preferences", Value(Array{}));
  t::Set(v, "execution_policy_context.preference_scope_declarations", Value(Array{}));
  // The deferred check has to suit the record kind. The tables below put this value on a video
  // record and the video check on an application record, and expect prepared_start_not_ready both
  // times.
  t::Set(v, "readiness_summary.deferred_checks", Value(Array{Value("capability_provider_readiness")}));
  // The schema is closed by additionalProperties false. A plain object schema without it is
  // refused in the application table, and the closed form is what makes an unknown input member
  // fail.
  t::Set(v, "workflow_definition.input_schema",
         *base::json::Read(
             R"({"type":"object","additionalProperties":false,"properties":{"topic":{"type":"string"}}})"));
  return v;
}

// Gives the validator's error text, or an empty string on success. A decode failure is recorded by
// EXPECT_TRUE but does not stop the function, so validation still runs on whatever was decoded.
std::string Check(const Value& v) {
  PreparedWorkflowStartRecord record;
  auto st = base::json::DecodeStrictContract(t::Text(v), record);
  EXPECT_TRUE(st) << st.error().text();
  auto r = ValidatePreparedWorkflowStartRecord(record, t::Now());
  return r ? "" : r.error().text();
}

// One table row. The edit changes a fresh record in place, and an empty code means that the edited
// record must still be valid.
struct Case {
  const char* name;
  std::function<void(Value&)> edit;
  std::string code;
};

// Takes a function instead of a record so that base() builds a new one for each row. EXPECT_EQ
// lets the remaining rows run after a mismatch, and the row name tells which one failed.
void RunTable(Value (*base)(), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Value v = base();
    c.edit(v);
    EXPECT_EQ(Check(v), c.code) << c.name;
  }
}

// The first record is validated without Check because its result is needed: on success the
// validator hands back the creation request. The ASSERT lines stop the test before an empty result
// could be dereferenced.
TEST(PreparedWorkflowStartRecord, ValidRecordsPass) {
  PreparedWorkflowStartRecord record;
  ASSERT_TRUE(base::json::DecodeStrictContract(t::Text(VideoRecord()), record));
  auto request = ValidatePreparedWorkflowStartRecord(record, t::Now());
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->application_id, "app.video");
  EXPECT_EQ(Check(ApplicationRecord()), "");
}

// The rows break one rule at a time and expect the code of that rule, so an edit should not
// disturb an earlier one.
TEST(PreparedWorkflowStartRecord, VideoRecordRulesInOrder) {
  const std::string request_text = t::Text(t::FixtureValue("video_creation_request.json"));
  Value bad_request = t::FixtureValue("video_creation_request.json");
  t::Set(bad_request, "schema", Value("tessiva.video_creation_request.v1"));
  // Takes the expected text from the decoder itself, so the row holds whatever the wording is, as
  // long as the validator passes the decoder's error on unchanged. Calling error() relies on the
  // altered schema being refused.
  const std::string request_code =
      application::DecodeVideoCreationRequest(t::Text(bad_request), t::Now()).error().text();
  // The inner lambda captures by copy because path and value are gone once set returns, while the
  // edit runs later from the table.
  auto set = [](std::string path, Value value) { return [=](Value& v) { t::Set(v, path, value); }; };
  Value record = VideoRecord();
  // A copy of the first preference with another operation code and another provider. The two
  // scopes differ, yet the conflict is still expected: different operations in one record may not
  // select different providers.
  Value second_pref = *t::At(record, "execution_policy_context.scoped_execution_preferences.0");
  t::Set(second_pref, "scope.operation_code", Value("other"));
  t::Set(second_pref, "preference.generation_provider_ref", Value("provider/two"));

  // Several rows mark edges: an expiry equal to the clock already counts as expired, tenant -1 is
  // refused, and "latest" is refused in any of the spellings tried, " Latest " and " LATEST ", so
  // case and outer spaces do not matter. Provider refs must strictly ascend, which rules out
  // repeats as well, and source refs "a" and " a" count as duplicates.
  RunTable(
      VideoRecord,
      {
          {"unknown schema", set("schema", Value("veskcloud.other.v1")),
           "prepared_workflow_start_record_identity_invalid"},
          {"blank start request id", set("start_request_id", Value("  ")),
           "prepared_workflow_start_record_identity_invalid"},
          {"expires at now", set("expires_at", Value("2026-12-15T00:00:00Z")), "prepared_start_expired"},
          {"expires before created", set("created_at", Value("2026-12-15T02:00:00Z")),
           "prepared_start_expired"},
          {"missing created_at", [](Value& v) { t::Erase(v, "created_at"); }, "prepared_start_expired"},
          {"definition of another workflow", set("workflow_definition.workflow_id", Value("wf-other")),
           "application_design_closure_workflow_mismatch"},
          {"invocation schema", set("execution_policy_context.capability_invocation_schema", Value("x")),
           "prepared_capability_invocation_schema_invalid"},
          {"definition invalid", set("workflow_definition.entry_node_id", Value("render")),
           "workflow_definition_invalid"},
          {"closure latest", set("application_design_closure_ref.revision_or_version", Value(" Latest ")),
           "application_design_closure_ref_invalid"},
          {"video action", set("authorization_context.action", Value("application.workflow.start")),
           "prepared_start_authorization_context_mismatch"},
          {"other user", set("authorization_context.user_id", Value("user-2")),
           "prepared_start_authorization_context_mismatch"},
          {"tenant -1", set("authorization_context.harness_project.tenant_id", Value(int64_t{-1})),
           "prepared_start_harness_project_invalid"},
          {"blank project", set("authorization_context.harness_project.project_id", Value(" ")),
           "prepared_start_harness_project_invalid"},
          {"latest deployment",
           set("execution_policy_context.deployment_policy_ref.revision_or_version", Value(" LATEST ")),
           "prepared_start_execution_policy_invalid"},
          {"providers descending",
           set("execution_policy_context.authorized_provider_refs",
               Value(Array{Value("provider/two"), Value("provider/one")})),
           "prepared_start_authorized_provider_refs_invalid"},
          {"providers repeated",
           set("execution_policy_context.authorized_provider_refs",
               Value(Array{Value("provider/one"), Value("provider/one")})),
           "prepared_start_authorized_provider_refs_invalid"},
          {"no providers", set("execution_policy_context.authorized_provider_refs", Value(Array{})),
           "prepared_start_authorized_provider_refs_invalid"},
          {"no policies", set("execution_policy_context.node_execution_policies", Value(Array{})),
           "prepared_start_node_execution_policy_set_mismatch"},
          {"target class capitalised",
           set("execution_policy_context.node_execution_policies.0.target_class", Value("Remote")),
           "prepared_start_node_execution_policy_mismatch"},
          {"two providers",
           [&](Value& v) {
             // The pointer from At leads into v, so the push changes the record itself. Capturing
             // second_pref by reference works because RunTable finishes within this test.
             t::At(v, "execution_policy_context.scoped_execution_preferences")
                 ->AsArray()
                 .push_back(second_pref);
           },
           "prepared_start_provider_preference_conflict"},
          {"provider not authorized",
           set("execution_policy_context.scoped_execution_preferences.0.preference.generation_provider_ref",
               Value("provider/three")),
           "selected_provider_not_authorized"},
          {"application readiness check on a video record",
           set("readiness_summary.deferred_checks", Value(Array{Value("capability_provider_readiness")})),
           "prepared_start_not_ready"},
          {"unready item", set("readiness_summary.unready", Value(Array{Value("x")})),
           "prepared_start_not_ready"},
          {"source refs equal after trim",
           set("control_context.source_artifact_refs", Value(Array{Value("a"), Value(" a")})),
           "prepared_start_control_context_invalid"},
          {"creation request refused", set("validated_creation_request", bad_request), request_code},
          {"no workflow input", [](Value& v) { t::Erase(v, "workflow_input"); },
           "prepared_start_workflow_input_invalid"},
          {"scoped value differs",
           set("execution_policy_context.scoped_execution_preferences.0.preference.candidate_count",
               Value(int64_t{3})),
           "scoped_execution_preference_value_mismatch"},
      });
}

// Values next to the refused ones: tenant 0 passes where -1 fails, and "latest-2" passes because
// the ban covers the whole word, not a prefix. The last row does expect an error, but a later one
// than the provider check gives.
TEST(PreparedWorkflowStartRecord, BoundaryValuesPass) {
  auto set = [](std::string path, Value value) { return [=](Value& v) { t::Set(v, path, value); }; };
  RunTable(
      VideoRecord,
      {
          {"tenant 0", set("authorization_context.harness_project.tenant_id", Value(int64_t{0})), ""},
          {"revision starting with latest",
           set("execution_policy_context.deployment_policy_ref.revision_or_version", Value("latest-2")), ""},
          {"same provider padded",
           [](Value& v) {
             // An unknown provider such as "provider/three" stops at
             // selected_provider_not_authorized. The padded name gets beyond that, so selection
             // ignores outer spaces while the later value comparison counts them.
             t::Set(
                 v,
                 "execution_policy_context.scoped_execution_preferences.0.preference.generation_provider_ref",
                 Value(" provider/one "));
           },
           "scoped_execution_preference_value_mismatch"},  // selected fine; the scoped value must repeat the
                                                           // user's
      });
}

TEST(PreparedWorkflowStartRecord, SourceRelationshipViewForTheWorkshop) {
  // Moves the copies of the application id held by the definition, closure, authorization and
  // deployment policy together, so that they still agree. The creation request is left alone and
  // keeps "app.video", which the second row depends on.
  auto workshop = [](Value& v) {
    for (const char* path :
         {"workflow_definition.application_id", "application_design_closure_ref.application_id",
          "authorization_context.application_id", "authorization_context.harness_project.application_id",
          "execution_policy_context.deployment_policy_ref.application_id"}) {
      t::Set(v, path, Value(std::string(kSourceRelationshipViewApplication)));
    }
  };
  // In the first row the view is missing and the request also names another application; the view
  // error is expected, so that rule comes first. Adding a view in the second row lets validation
  // go on to the request mismatch.
  RunTable(VideoRecord,
           {
               {"workshop without view", workshop, "prepared_start_source_relationship_view_invalid"},
               {"workshop with view, request of another application",
                [&](Value& v) {
                  workshop(v);
                  t::Set(v, "control_context.accepted_source_relationship_view_ref",
                         Value(base::json::Object{{"view", Value("v1")}}));
                },
                "prepared_start_creation_request_mismatch"},
           });
}

TEST(PreparedWorkflowStartRecord, ApplicationRecordRulesInOrder) {
  auto set = [](std::string path, Value value) { return [=](Value& v) { t::Set(v, path, value); }; };
  Array many;
  // The refs run from "art-0" to "art-1024" and all differ, so the refusal comes from their number
  // and not from the uniqueness rule.
  for (int i = 0; i < 1025; ++i) many.push_back(Value("art-" + std::to_string(i)));
  // ApplicationRecord empties preference_scope_declarations, so this preference has no declaration
  // there to match.
  Value pref = *base::json::Read(
      R"({"scope":{"application_id":"app.video","capability_code":"video.generate","operation_code":"render"},"values":{"a":1}})");
  // What belongs to a video record must be absent here, not merely empty: the view row carries an
  // empty object and is still refused. An empty array as workflow input fails too, because the
  // input has to be an object.
  RunTable(
      ApplicationRecord,
      {
          {"video readiness check",
           set("readiness_summary.deferred_checks", Value(Array{Value(std::string(kVideoReadinessCheck))})),
           "prepared_start_not_ready"},
          {"preference without contract",
           set("execution_policy_context.domain_operation_preferences", Value(Array{pref})),
           "application_preparation_preference_undeclared"},
          {"creation request carried",
           set("validated_creation_request", Value(base::json::Object{{"a", Value(int64_t{1})}})),
           "prepared_application_input_contract_invalid"},
          {"view carried",
           set("control_context.accepted_source_relationship_view_ref", Value(base::json::Object{})),
           "prepared_application_input_context_invalid"},
          {"1025 source refs", set("control_context.source_artifact_refs", Value(many)),
           "prepared_start_control_context_invalid"},
          {"video action", set("authorization_context.action", Value("video_creation.start")),
           "application_workflow_action_not_authorized"},
          {"open input schema",
           set("workflow_definition.input_schema", *base::json::Read(R"({"type":"object"})")),
           "application_workflow_input_schema_invalid"},
          {"array input", set("workflow_input", Value(Array{})), "application_workflow_input_invalid"},
      });
  // Kept out of the table because RunTable compares the whole text, and here only the start of it
  // is fixed. The topic is valid; "extra" is what the closed schema rejects.
  Value v = ApplicationRecord();
  t::Set(v, "workflow_input", *base::json::Read(R"({"topic":"x","extra":1})"));
  EXPECT_TRUE(Check(v).starts_with("json_schema_mismatch")) << Check(v);
}

// Policies must be sorted by node id and match the capability nodes of the definition. The nodes
// are listed b before a on purpose, to show that definition order does not count, and the start
// node needs no policy.
TEST(PreparedWorkflowNodeExecutionPolicies, OrderAndExpectedValues) {
  auto def = DecodeDefinition(R"({"nodes":[
      {"id":"b","type":"capability","config":{"capability_ref":" cap.b ","operation":"op"}},
      {"id":"a","type":"capability","config":{"capability_ref":"cap.a","operation":"op"}},
      {"id":"s","type":"start"}]})");
  ASSERT_TRUE(def);
  PreparedWorkflowNodeExecutionPolicy a{"a", "cap.a", "op", "local"}, b{"b", "cap.b", "op", "remote"};
  // Reads def by reference, so the change made to the definition further down applies to the last
  // call.
  auto code = [&](std::vector<PreparedWorkflowNodeExecutionPolicy> p) {
    auto st = ValidatePreparedWorkflowNodeExecutionPolicies(p, *def);
    return st ? "" : st.error().text();
  };
  EXPECT_EQ(code({a, b}), "");
  EXPECT_EQ(code({b, a}), "prepared_start_node_execution_policy_order_invalid");
  // A repeat is reported as an order error because ids must strictly ascend. A count alone would
  // not notice it, since two policies stand against two capability nodes.
  EXPECT_EQ(code({a, a}), "prepared_start_node_execution_policy_order_invalid");
  EXPECT_EQ(code({a}), "prepared_start_node_execution_policy_set_mismatch");
  // Spaces are trimmed from the definition's capability_ref, which is why " cap.b " there matches
  // "cap.b", but a padded policy value is not accepted.
  EXPECT_EQ(code({a, {"b", " cap.b ", "op", "remote"}}), "prepared_start_node_execution_policy_mismatch");
  // Order and count are both right here, so it is the comparison with node b that fails.
  EXPECT_EQ(code({a, {"c", "cap.b", "op", "remote"}}), "prepared_start_node_execution_policy_mismatch");
  // Index 1 is node a. Its operation is now a number, so the fault is put on the definition
  // although the policies are unchanged. This has to stay last, as it spoils def for the calls
  // above.
  def->nodes->at(1).config.Set("operation", Value(int64_t{3}));
  EXPECT_EQ(code({a, b}), "prepared_start_node_execution_policy_definition_invalid");
}

// A member made of spaces is refused just like an empty one, with the same code.
TEST(LocalWorkflowStartRequest, BlankMembersAreRefused) {
  EXPECT_TRUE(ValidateLocalWorkflowStartRequest({"s", "p", "c"}));
  EXPECT_EQ(ValidateLocalWorkflowStartRequest({"s", " ", "c"}).error().text(),
            "local_workflow_start_request_invalid");
  EXPECT_EQ(ValidateLocalWorkflowStartRequest({"s", "p", ""}).error().text(),
            "local_workflow_start_request_invalid");
}

TEST(PreparedStringHelpers, OrderAndUniqueness) {
  // An empty list passes, while an empty authorized_provider_refs is refused in the video table,
  // so a caller that needs at least one entry has to check for that separately.
  EXPECT_TRUE(OrderedUniqueNonEmpty({}));
  EXPECT_TRUE(OrderedUniqueNonEmpty({"a", "b"}));
  EXPECT_FALSE(OrderedUniqueNonEmpty({"a", " "}));
  EXPECT_FALSE(OrderedUniqueNonEmpty({"a", "a "}));  // ascending as written, equal once trimmed
  EXPECT_TRUE(UniquePreparedStrings({"a", "b"}));
  EXPECT_FALSE(UniquePreparedStrings({"a", " a"}));
  // Unlike the uniqueness check above, the lookup does not trim the stored entry: " a" and "a" are
  // different here.
  EXPECT_FALSE(ContainsPreparedString({" a"}, "a"));
}

}  // namespace
}  // namespace workflow
