// The governed result checks and the video evidence boundary: for each check a valid
// request (and result) that passes, and a table of changes whose first broken rule gives
// its code.
#include "veskcore/internal/adapter/workflowhost/workflow_v1_governed.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_governed_testing.h"
#include "workflow/video/video_evidence_test_fixture.h"
#include "workflow/video/video_governance_execution_receipt.h"
#include "workflow/video/video_governance_receipt_testing.h"
#include "workflow/video/video_governance_runtime_binding.h"
#include "workflow/video/video_source_mode_selection.h"
#include "workflow/video/video_source_observation_pack.h"
#include "workflow/video/video_test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
namespace wf = workflow;
namespace tf = workflow::testfix;
using namespace testing::videofix;

// Gives a status as plain text so that a table can hold the expected outcome as one string: ""
// stands for a check that passed, anything else is the error's text. Some checks add detail after
// the code, so the text can be longer than the code constant.
std::string GovCode(const base::Status& st) { return st ? "" : st.error().text(); }

// --- governed capability: binding, request, result, receipt ---

wf::VideoGovernanceRuntimeBinding GovBinding() {
  // The application, workflow and version set here are repeated in GovRequest, and the pin's id
  // and version have to agree with the receipt from GovReceipt. A value changed in one place alone
  // makes the "valid" rows fail.
  wf::VideoGovernanceRuntimeBinding b;
  b.schema = std::string(wf::kVideoGovernanceRuntimeBindingSchema);
  b.authority_scope = "enterprise.video";
  b.application_id = "app.video";
  b.workflow_id = "wf.video";
  b.workflow_version = 4;
  b.governance_package = {.package_id = "gov.video", .version = 3, .content_hash = tf::Hash('d')};
  // The one pin covers "video.generate". Rows that set the node's capability to "video.other" or
  // "x.y" therefore find no pin, and the checks let them through without looking at the result.
  b.capability_pins = {{.binding_id = "binding:generate",
                        .binding_version = 2,
                        .binding_content_hash = tf::Hash('b'),
                        .capability_code = "video.generate",
                        .capability_contract_ref = "contract.video",
                        .contract_version = 1,
                        .contract_content_hash = tf::Hash('c')}};
  // Sealed once all fields are set. Tests that need a broken binding edit the JSON object made
  // from this record and leave the builder alone.
  return *wf::SealVideoGovernanceRuntimeBinding(b);
}

// A request that agrees with GovBinding and GovReceipt on workflow, application, actor,
// invocation, attempt and node. The receipt table breaks this agreement from either side: attempt
// 3 or node "other" on the request, or another enterprise code on the receipt, all end in the
// scope mismatch code.
rt::NodeExecutionRequest GovRequest(std::string capability = "video.generate") {
  rt::NodeExecutionRequest rq;
  rq.identity = {"ent", "u1"};
  rq.governed_task_schema = std::string(rt::kGovernedTaskSchema);
  rq.instance_id = "inst.1";
  rq.workflow_id = "wf.video";
  rq.workflow_version = 4;
  rq.invocation_id = "inv.1";
  rq.application_id = "app.video";
  rq.attempt = 2;
  rq.node.id = "gen";
  rq.node.type = "capability";
  // The blanks around the code are deliberate. The pin says "video.generate" and the config says "
  // video.generate ", so every row that gets as far as the pin also relies on the capability code
  // being trimmed before it is looked up.
  rq.node.config.Set("capability_ref", " " + capability + " ");
  rq.video_governance_binding = GovValue(GovBinding()).AsObject();
  return rq;
}

// A version 2 receipt of the request's node run (one loaded asset).
wf::VideoGovernanceExecutionReceipt GovReceipt() {
  wf::VideoGovernanceExecutionReceipt r = wf::testing::GovernanceReceipt(2);
  r.loaded_asset_refs = std::vector<wf::VideoGovernanceLoadedAsset>{{"asset.a", 1, tf::Hash('a')}};
  return r;
}

// Builds the two result shapes the envelope check accepts: a completed result carries a receipt
// and no harness task, a waiting one carries a harness task id and no receipt. Mixing the two is
// what the waiting table's "with receipt" row tests.
rt::NodeExecutionResult GovResult(std::string status = "completed") {
  rt::NodeExecutionResult r;
  r.governed_result_schema = std::string(kGovernedResultSchema);
  r.governed_status = std::move(status);
  r.invocation_id = "inv.1";
  // Reads the member and not the parameter, because status was moved from two lines above and its
  // content can no longer be relied on.
  if (r.governed_status == "completed") {
    r.governance_receipt = GovValue(GovReceipt()).AsObject();
  } else {
    r.harness_task_id = "harness.1";
  }
  return r;
}

// One row of a governed table. The change edits a request and result that were valid until then,
// so the code reported belongs to that change alone. A row that does nothing is the passing case.
struct GovCase {
  const char* name;
  std::function<void(rt::NodeExecutionRequest&, rt::NodeExecutionResult&)> change;
  std::string code;  // the whole text, or its start when it ends with ':'
};

// Compares exactly unless the expected text ends with ':'. With
// "core_video_governance_binding_invalid:" any detail after the colon is accepted, but a bare code
// without the colon is not. An expected "" still demands an empty text.
void ExpectCode(const std::string& got, const std::string& want) {
  // The empty test has to come first, since back() on an empty string is undefined and passing
  // rows expect "".
  if (!want.empty() && want.back() == ':') {
    EXPECT_TRUE(got.starts_with(want)) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

// Rows that also set r = {} prove that the result is not looked at: without a binding, or without
// a pin for the capability, even an empty result passes. The other rows keep the pin in play, so a
// binding that cannot be decoded, a wrong identity and a wrong receipt each show their own code.
TEST(GovernedResultEnvelope, FirstFailingRule) {
  // Replaces only the schema text and leaves the version 2 body as it was. The v3 and v4 rows pass
  // all the same, so the envelope check does not examine the body against its schema; that is left
  // to validateCoreVideoGovernanceReceipt. The text is copied into the inner lambda, which runs
  // later, inside the loop.
  auto receipt_schema = [](std::string_view schema) {
    return [s = std::string(schema)](rt::NodeExecutionRequest&, rt::NodeExecutionResult& r) {
      r.governance_receipt->Set("schema", s);
    };
  };
  const std::vector<GovCase> completed = {
      {"valid", [](auto&, auto&) {}, ""},
      {"no binding", [](auto& rq, auto& r) { rq.video_governance_binding.reset(), r = {}; }, ""},
      {"capability without pin passes whatever the result",
       [](auto& rq, auto& r) { rq.node.config.Set("capability_ref", "video.other"), r = {}; }, ""},
      {"binding invalid", [](auto& rq, auto&) { rq.video_governance_binding->Set("schema", "x"); },
       "core_governed_result_binding_invalid"},
      {"binding with unknown key", [](auto& rq, auto&) { rq.video_governance_binding->Set("extra", 1); },
       "core_governed_result_binding_invalid"},
      {"task schema", [](auto& rq, auto&) { rq.governed_task_schema = "tessiva.other.v1"; },
       "core_governed_result_identity_mismatch"},
      {"result schema", [](auto&, auto& r) { r.governed_result_schema = ""; },
       "core_governed_result_identity_mismatch"},
      {"status", [](auto&, auto& r) { r.governed_status = "waiting_external"; },
       "core_governed_result_identity_mismatch"},
      {"invocation", [](auto&, auto& r) { r.invocation_id = "inv.2"; },
       "core_governed_result_identity_mismatch"},
      {"no receipt", [](auto&, auto& r) { r.governance_receipt.reset(); },
       "core_governed_result_receipt_mismatch"},
      {"receipt of v1", receipt_schema(wf::kVideoGovernanceExecutionReceiptV1),
       "core_governed_result_receipt_mismatch"},
      {"receipt of v3", receipt_schema(wf::kVideoGovernanceExecutionReceiptV3), ""},
      {"receipt of v4", receipt_schema(wf::kVideoGovernanceExecutionReceiptV4), ""},
  };
  // Request and result are rebuilt for each row, so the resets and edits of one row cannot leak
  // into the next.
  for (const auto& c : completed) {
    SCOPED_TRACE(c.name);
    rt::NodeExecutionRequest rq = GovRequest();
    rt::NodeExecutionResult r = GovResult();
    c.change(rq, r);
    ExpectCode(GovCode(validateCoreGovernedCapabilityResultEnvelope("completed", rq, r)), c.code);
  }
  // A waiting result must name a harness task that is not blank ("  " counts as blank) and must
  // not bring a receipt yet. Both faults share one code, so the row name in the trace is what
  // tells them apart.
  const std::vector<GovCase> waiting = {
      {"valid", [](auto&, auto&) {}, ""},
      {"blank harness task", [](auto&, auto& r) { r.harness_task_id = "  "; },
       "core_governed_result_waiting_invalid"},
      {"with receipt", [](auto&, auto& r) { r.governance_receipt = GovValue(GovReceipt()).AsObject(); },
       "core_governed_result_waiting_invalid"},
  };
  for (const auto& c : waiting) {
    SCOPED_TRACE(c.name);
    rt::NodeExecutionRequest rq = GovRequest();
    rt::NodeExecutionResult r = GovResult("waiting_external");
    c.change(rq, r);
    ExpectCode(GovCode(validateCoreGovernedCapabilityResultEnvelope("waiting_external", rq, r)), c.code);
  }
}

// Follows the receipt check from the binding through the receipt's presence and completeness to
// its invocation, scope and model invocations. A missing receipt is "required" here, while the
// envelope check reports the same state as a receipt mismatch, so the two tables cannot share
// their expected codes.
TEST(VideoGovernanceReceipt, FirstFailingRule) {
  // Edits the typed receipt before it is encoded, so a row changes one field by name and the rest
  // stays valid. A key the record does not have cannot be added this way, which is why the unknown
  // key row sets it on the JSON object directly.
  auto receipt = [](std::function<void(wf::VideoGovernanceExecutionReceipt&)> f) {
    return [f](rt::NodeExecutionRequest&, rt::NodeExecutionResult& r) {
      wf::VideoGovernanceExecutionReceipt g = GovReceipt();
      f(g);
      r.governance_receipt = GovValue(g).AsObject();
    };
  };
  const std::vector<GovCase> cases = {
      {"valid", [](auto&, auto&) {}, ""},
      {"no binding", [](auto& rq, auto& r) { rq.video_governance_binding.reset(), r = {}; }, ""},
      {"capability without pin",
       [](auto& rq, auto& r) { rq.node.config.Set("capability_ref", "x.y"), r = {}; }, ""},
      {"binding invalid", [](auto& rq, auto&) { rq.video_governance_binding->Set("workflow_version", 0); },
       "core_video_governance_binding_invalid:"},
      {"no receipt", [](auto&, auto& r) { r.governance_receipt.reset(); },
       "core_video_governance_receipt_required"},
      {"incomplete receipt", receipt([](auto& g) { g.receipt_id = ""; }),
       "core_video_governance_receipt_invalid:"},
      {"receipt with unknown key", [](auto&, auto& r) { r.governance_receipt->Set("extra", 1); },
       "core_video_governance_receipt_invalid:json_unknown_member:"},
      {"receipt of another invocation", receipt([](auto& g) { g.invocation_id = "inv.9"; }),
       "core_governed_invocation_receipt_mismatch"},
      {"receipt of another workflow version", receipt([](auto& g) { g.workflow_version = 5; }),
       "core_governed_invocation_receipt_mismatch"},
      {"blank invocation id skips the invocation comparison",
       [](auto& rq, auto& r) {
         // A blank id turns off the whole invocation comparison, workflow version included: the
         // receipt says "inv.9" and version 7 against the request's version 4, and the row still
         // passes. The scope fields are left matching, because those are compared even then.
         rq.invocation_id = " ";
         wf::VideoGovernanceExecutionReceipt g = GovReceipt();
         g.invocation_id = "inv.9";
         g.workflow_version = 7;
         r.governance_receipt = GovValue(g).AsObject();
       },
       ""},
      {"enterprise", receipt([](auto& g) { g.enterprise_code = "other"; }),
       "core_video_governance_receipt_scope_mismatch"},
      {"actor", [](auto& rq, auto&) { rq.identity.user_id = "u2"; },
       "core_video_governance_receipt_scope_mismatch"},
      {"attempt", [](auto& rq, auto&) { rq.attempt = 3; }, "core_video_governance_receipt_scope_mismatch"},
      {"node", [](auto& rq, auto&) { rq.node.id = "other"; }, "core_video_governance_receipt_scope_mismatch"},
      {"authority scope", receipt([](auto& g) { g.authority_scope = "enterprise.other"; }),
       "core_video_governance_receipt_scope_mismatch"},
      {"binding version differs from the pin", receipt([](auto& g) { g.capability_binding.version = 3; }),
       "core_video_governance_receipt_scope_mismatch"},
      {"binding id differs from the pin",
       receipt([](auto& g) { g.capability_binding.binding_id = "binding:x"; }),
       "core_video_governance_receipt_scope_mismatch"},
      {"failed model invocation", receipt([](auto& g) { (*g.model_invocations)[0].status = "failed"; }),
       "core_video_governance_receipt_invocation_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rt::NodeExecutionRequest rq = GovRequest();
    rt::NodeExecutionResult r = GovResult();
    c.change(rq, r);
    ExpectCode(GovCode(validateCoreVideoGovernanceReceipt(rq, r)), c.code);
  }
}

// Schema and capability code are compared in their text form after trimming, so the number 7
// matches "7" and " a.b " matches "a.b". The fallback flag is stricter: only the boolean true
// refuses the receipt, and the string "true" does not.
TEST(CapabilityReceipt, TextFormsAndFallback) {
  struct Row {
    const char* json;
    const char* code;
    bool valid;
  };
  const Row rows[] = {
      {R"({"schema":"tessiva.capability_execution_receipt.v1","capability_code":"a.b"})", "a.b", true},
      {R"({"schema":" tessiva.capability_execution_receipt.v1 ","capability_code":" a.b "})", "a.b", true},
      {R"({"schema":"tessiva.capability_execution_receipt.v1","capability_code":7})", "7", true},
      {R"({"schema":"tessiva.capability_execution_receipt.v1","capability_code":"a.b","used_fallback":true})",
       "a.b", false},
      {R"({"schema":"tessiva.capability_execution_receipt.v1","capability_code":"a.b","used_fallback":"true"})",
       "a.b", true},
      {R"({"schema":"tessiva.capability_execution_receipt.v1","capability_code":"a.b","used_fallback":false})",
       "a.b", true},
      {R"({"schema":"tessiva.capability_execution_receipt.v1"})", "a.b", false},
      {R"({"schema":"tessiva.capability_execution_receipt.v2","capability_code":"a.b"})", "a.b", false},
      {R"({"schema":"tessiva.capability_execution_receipt.v1","capability_code":"a.c"})", "a.b", false},
      {R"(["tessiva.capability_execution_receipt.v1"])", "a.b", false},
      {R"("receipt")", "a.b", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json);
    auto v = json::Read(row.json);
    ASSERT_TRUE(v);
    EXPECT_EQ(validCoreCapabilityReceipt(&*v, row.code), row.valid);
  }
  EXPECT_FALSE(validCoreCapabilityReceipt(nullptr, "a.b"));
  // The two adjacent literals join into one JSON object. It names the evidence compile capability,
  // which the wrapper checks without being given a code.
  auto evidence = json::Read(R"({"schema":"tessiva.capability_execution_receipt.v1",)"
                             R"("capability_code":"video.source.evidence.compile"})");
  EXPECT_TRUE(validCoreVideoEvidenceCompileReceipt(&*evidence));
}

// Absent and null both decode to the empty record and are not errors here, so callers depend on
// their later checks to refuse it. An unknown key or a value of the wrong type is an error at
// once.
TEST(WorkflowContractDecode, AbsentNullUnknownAndWrongType) {
  auto absent = decodeCoreWorkflowContract<wf::VideoSourceModeCatalog>(nullptr);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->catalog_id, "");
  const json::Value null_value;
  EXPECT_TRUE(decodeCoreWorkflowContract<wf::VideoSourceModeCatalog>(&null_value));
  const json::Value unknown(GovObject(R"({"catalog_id":"c","bogus":1})"));
  EXPECT_FALSE(decodeCoreWorkflowContract<wf::VideoSourceModeCatalog>(&unknown));
  const json::Value wrong(GovObject(R"({"catalog_id":5})"));
  EXPECT_FALSE(decodeCoreWorkflowContract<wf::VideoSourceModeCatalog>(&wrong));
  // A whole number written with a fraction travels as that number.
  const json::Value fraction(GovObject(R"({"catalog_id":"c","version":2.0})"));
  // The decoder writes the value out and reads it back, so 2.0 arrives as the whole number 2 and
  // fits the integer field.
  auto decoded = decodeCoreWorkflowContract<wf::VideoSourceModeCatalog>(&fraction);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->version, 2);
}

// --- the video evidence boundary ---

rt::NodeExecutionRequest VideoRequest(std::string_view capability, json::Object input) {
  // Sets just what the evidence boundary works from: the capability code that chooses the checks,
  // and the node's input. There is no governance binding, because the boundary's valid rows pass
  // without one.
  rt::NodeExecutionRequest rq;
  rq.identity = {"ent", "u1"};
  rq.node.id = "n1";
  rq.node.config.Set("capability_ref", capability);
  rq.input = std::move(input);
  return rq;
}

// A row whose change touches the node's input alone. Its code is compared as a whole; the trailing
// ':' rule of GovCase does not apply here.
struct InputCase {
  const char* name;
  std::function<void(json::Object& input)> change;
  std::string code;
};

// A case of a compile node whose result is checked: the change of its input and result.
struct ResultCase {
  const char* name;
  std::function<void(json::Object& in, json::Object& out)> change;
  std::string code;
};

// Each case changes a fresh input and result of a node of capability; the check of the
// result must give its code. before_call: the same input before the call (no result yet)
// must pass.
void ExpectResultCases(const std::vector<ResultCase>& cases, std::string_view capability,
                       const std::function<json::Object()>& input,
                       const std::function<json::Object()>& output, bool before_call = false) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object in = input(), out = output();
    c.change(in, out);
    rt::NodeExecutionRequest rq = VideoRequest(capability, in);
    EXPECT_EQ(GovCode(validateCoreVideoEvidenceBoundary(&out, rq)), c.code);
    // With no result the check must pass even for rows whose input is broken. This holds only for
    // capabilities that put off all their checks until the result is there, so it is switched on
    // per table.
    if (before_call) {
      EXPECT_EQ(GovCode(validateCoreVideoEvidenceBoundary(nullptr, rq)), "");
    }
  }
}

// Sets a member one level down, in place: SetIn(in, "request", "bogus", 1) gives the request an
// unknown key. The object must already be there. ASSERT_TRUE leaves only this helper, so after a
// failure the calling row still runs on, with its input unchanged.
void SetIn(json::Object& o, std::string_view path_key, std::string_view member, json::Value v) {
  json::Value* target = o.Find(path_key);
  ASSERT_TRUE(target && target->IsObject()) << path_key;
  target->AsObject().Set(std::string(member), std::move(v));
}

TEST(VideoEvidenceBoundary, DirectorDecisionFirstFailingRule) {
  // Replaces the whole input with one from another chain. Editing a sealed selection in place
  // stops at "core_video_source_mode_contract_invalid", as the row with "sel.2" shows, so the
  // preference and decision rules can be reached only when the change is made while MakeVideoChain
  // builds the chain. The chain is captured by value because the argument is a temporary.
  auto chain_with = [](VideoChain c) { return [c](json::Object& in) { in = DirectorInput(c); }; };
  // Missing and malformed parts take different paths. A pack with an unknown key fails to decode
  // and is "evidence_pack_invalid", while an absent pack decodes to the empty record and is
  // refused later as not director ready.
  const std::vector<InputCase> cases = {
      {"valid", [](json::Object&) {}, ""},
      {"request with an unknown key", [](json::Object& in) { SetIn(in, "request", "bogus", 1); },
       "core_video_source_mode_request_invalid"},
      {"selection with an unknown key",
       [](json::Object& in) { SetIn(in, "source_mode_selection", "bogus", 1); },
       "core_video_director_source_mode_invalid"},
      {"plan of another type", [](json::Object& in) { in.Set("source_extraction_plan", "plan"); },
       "core_video_director_source_mode_invalid"},
      {"catalogue not the published one",
       [](json::Object& in) { SetIn(in, "source_mode_catalog", "version", 99); },
       "core_video_source_mode_catalog_pin_mismatch"},
      {"selection changed after its seal",
       [](json::Object& in) { SetIn(in, "source_mode_selection", "selection_id", "sel.2"); },
       "core_video_source_mode_contract_invalid"},
      {"no source mode preference", chain_with(MakeVideoChain("")),
       "core_video_source_mode_preference_required"},
      {"auto preference with a user decision",
       chain_with(MakeVideoChain(
           "auto", "auto", [](wf::VideoSourceModeSelection& s) { s.decision_source = "user_override"; })),
       "core_video_source_mode_decision_source_invalid"},
      {"preference honoured by the harness, not the user",
       chain_with(MakeVideoChain(
           "i2v.camera_trajectory", "auto",
           [](wf::VideoSourceModeSelection& s) { s.decision_source = "harness_recommendation"; })),
       "core_video_source_mode_user_preference_overridden"},
      {"assignments under another subject group",
       chain_with(MakeVideoChain("i2v.camera_trajectory", "auto",
                                 [](wf::VideoSourceModeSelection& s) {
                                   // Moves every assignment to "subject.b", so the mode the user
                                   // asked for is no longer given to the user's own subject group.
                                   // That counts as overriding the preference, although the mode
                                   // itself is unchanged.
                                   for (auto& a : *s.assignments) a.subject_group_id = "subject.b";
                                 })),
       "core_video_source_mode_user_preference_overridden"},
      {"pack with an unknown key", [](json::Object& in) { SetIn(in, "observation_pack", "bogus", 1); },
       "core_video_director_evidence_pack_invalid"},
      {"no pack", [](json::Object& in) { in.Erase("observation_pack"); },
       "core_video_source_evidence_not_director_ready"},
      {"no evidence receipts", [](json::Object& in) { in.Erase("source_evidence_receipts"); },
       "core_video_source_evidence_receipts_invalid"},
      {"a fourth evidence receipt",
       [](json::Object& in) {
         // The extra part is a filled object, so this row fails for the additional key and not for
         // an empty part, which the row after it covers.
         SetIn(in, "source_evidence_receipts", "extra", json::Object{{"x", 1}});
       },
       "core_video_source_evidence_receipts_invalid"},
      {"empty features receipt",
       [](json::Object& in) { SetIn(in, "source_evidence_receipts", "features", json::Object{}); },
       "core_video_source_evidence_receipts_invalid"},
      {"compile receipt from a fallback",
       [](json::Object& in) { SetIn(in, "source_evidence_compile_receipt", "used_fallback", true); },
       "core_video_source_evidence_compile_receipt_invalid"},
  };
  const VideoChain chain = MakeVideoChain();
  for (std::string_view capability :
       {"video.direction.image_to_video.decide", "video.direction.video_to_video.asset_extraction.decide"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(capability) + ": " + c.name);
      json::Object in = DirectorInput(chain);
      c.change(in);
      rt::NodeExecutionRequest rq = VideoRequest(capability, in);
      // Director decisions read only their input: the same before and after the call.
      EXPECT_EQ(GovCode(validateCoreVideoEvidenceBoundary(nullptr, rq)), c.code);
      // An empty output is enough: the valid row still passes with it, which shows that a director
      // decision does not read its result.
      const json::Object output;
      EXPECT_EQ(GovCode(validateCoreVideoEvidenceBoundary(&output, rq)), c.code);
    }
  }
}

// Here the checks wait for the result: the same inputs, even the broken ones, must pass before the
// call. Afterwards the input's request, catalogue and two earlier receipts are checked along with
// the output's selection and execution receipt. The keys differ from the director's input,
// "mode_catalog" here against "source_mode_catalog" there.
TEST(VideoEvidenceBoundary, SourceModeCompileChecksItsResult) {
  const VideoChain chain = MakeVideoChain();
  auto input = [&] {
    return json::Object{{"request", GovValue(chain.request)},
                        {"mode_catalog", GovValue(chain.catalog)},
                        {"source_mode_context_receipt", CompileReceipt("video.source.mode.catalog.resolve")},
                        {"proposal_execution_receipt", CompileReceipt("video.source.mode.propose")}};
  };
  auto output = [&] {
    return json::Object{{"mode_selection", GovValue(chain.selection)},
                        {"extraction_plan", GovValue(chain.plan)},
                        {"_execution_receipt", CompileReceipt("video.source.mode.compile")}};
  };
  const std::vector<ResultCase> cases = {
      {"valid", [](auto&, auto&) {}, ""},
      {"request with an unknown key", [](auto& in, auto&) { SetIn(in, "request", "bogus", 1); },
       "core_video_source_mode_request_invalid"},
      {"no proposal receipt", [](auto& in, auto&) { in.Erase("proposal_execution_receipt"); },
       "core_video_source_mode_input_receipts_invalid"},
      {"selection with an unknown key", [](auto&, auto& out) { SetIn(out, "mode_selection", "bogus", 1); },
       "core_video_source_mode_result_invalid"},
      {"no execution receipt", [](auto&, auto& out) { out.Erase("_execution_receipt"); },
       "core_video_source_mode_execution_receipt_invalid"},
      {"catalogue not the published one",
       [](auto& in, auto&) { SetIn(in, "mode_catalog", "catalog_id", "other"); },
       "core_video_source_mode_catalog_pin_mismatch"},
  };
  // Before the call there is no result to check.
  ExpectResultCases(cases, "video.source.mode.compile", input, output, /*before_call=*/true);
}

// "video.shot.generate" has no checks of its own in these rows. The focus group runs because the
// input holds a focus contract, whatever the capability, and the last expectation shows that an
// empty input passes.
TEST(VideoEvidenceBoundary, ProductionFocusInputOfAnyNode) {
  // Request and contract are taken from the same chain, so they still belong together and only the
  // preference rule is left to fail.
  auto with_chain = [](VideoChain c) {
    return [c](json::Object& in) {
      in.Set("request", GovValue(c.request));
      in.Set("production_focus_contract", GovValue(c.focus));
    };
  };
  const std::vector<InputCase> cases = {
      {"valid", [](json::Object&) {}, ""},
      {"request with an unknown key", [](json::Object& in) { SetIn(in, "request", "bogus", 1); },
       "core_video_production_focus_request_invalid"},
      {"contract changed after its seal",
       [](json::Object& in) { SetIn(in, "production_focus_contract", "confirmation_ref", "confirm.2"); },
       "core_video_production_focus_contract_invalid"},
      {"pack with an unknown key",
       [](json::Object& in) { in.Set("observation_pack", GovObject(R"({"bogus":1})")); },
       "core_video_production_focus_observation_invalid"},
      {"pack of another focus contract",
       [](json::Object& in) {
         // The pack holds nothing but a foreign contract id and yet is reported as a mismatch. The
         // link to the focus contract is therefore compared without first asking for a complete
         // pack.
         in.Set("observation_pack", GovObject(R"({"production_focus_contract_id":"focus.contract.9"})"));
       },
       "core_video_production_focus_observation_mismatch"},
      {"null pack is no pack", [](json::Object& in) { in.Set("observation_pack", nullptr); }, ""},
      {"no focus preference", with_chain(MakeVideoChain("i2v.camera_trajectory", "")),
       "core_video_production_focus_preference_required"},
      {"a user preference decided by the harness",
       with_chain(MakeVideoChain("i2v.camera_trajectory", "product_promotion")),
       "core_video_production_focus_user_preference_overridden"},
  };
  const VideoChain chain = MakeVideoChain();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object in{{"request", GovValue(chain.request)},
                    {"production_focus_contract", GovValue(chain.focus)}};
    c.change(in);
    rt::NodeExecutionRequest rq = VideoRequest("video.shot.generate", in);
    EXPECT_EQ(GovCode(validateCoreVideoEvidenceBoundary(nullptr, rq)), c.code);
  }
  // A node without a focus contract in its input has nothing to check.
  EXPECT_EQ(GovCode(validateCoreVideoEvidenceBoundary(nullptr, VideoRequest("video.shot.generate", {}))), "");
}

// A produced pack meets two groups of checks: the focus group, which runs while the input has a
// focus contract, and the pack's own. The same fault can thus carry a different code depending on
// the input; an unknown key in the request is a focus error here and a source error in the
// before-call part below.
TEST(VideoEvidenceBoundary, EvidenceCompileChecksThePackItProduced) {
  const VideoChain chain = MakeVideoChain();
  auto output = [&] {
    // Works on a copy of the chain's pack, links it to the focus contract by both id and content
    // hash, and then seals it again, because the stored seal was made before these fields were
    // set.
    wf::VideoSourceObservationPack pack = chain.pack;
    pack.production_focus_contract_id = chain.focus.contract_id;
    pack.production_focus_content_hash = chain.focus.content_hash;
    return json::Object{{"observation_pack", GovValue(*wf::SealVideoSourceObservationPack(pack))},
                        {"evidence_receipts", ThreeParts()},
                        {"_execution_receipt", CompileReceipt("video.source.evidence.compile")}};
  };
  const std::vector<ResultCase> cases = {
      {"valid", [](auto&, auto&) {}, ""},
      {"request with an unknown key", [](auto& in, auto&) { SetIn(in, "request", "bogus", 1); },
       "core_video_production_focus_request_invalid"},
      {"pack of another focus contract",
       [](auto&, auto& out) {
         // Changed after sealing, yet the expected code is the focus mismatch, so the link to the
         // contract is compared before the pack's seal comes into question.
         SetIn(out, "observation_pack", "production_focus_contract_id", "focus.contract.9");
       },
       "core_video_production_focus_observation_mismatch"},
      {"without a focus contract the pack's own checks",
       [](auto& in, auto& out) {
         // Taking out the contract switches the focus group off. Otherwise that group would decode
         // the malformed pack first and report its own observation code.
         in.Erase("production_focus_contract");
         SetIn(out, "observation_pack", "bogus", 1);
       },
       "core_video_source_evidence_pack_invalid"},
      {"pack not director ready",
       [](auto& in, auto& out) {
         // The contract goes here too, so that the absent pack reaches the readiness rule. It
         // decodes to an empty record, hence "not director ready" and not "pack invalid".
         in.Erase("production_focus_contract");
         out.Erase("observation_pack");
       },
       "core_video_source_evidence_not_director_ready"},
      {"three-part receipts missing", [](auto&, auto& out) { out.Erase("evidence_receipts"); },
       "core_video_source_evidence_receipts_invalid"},
      {"compile receipt of another capability",
       [](auto&, auto& out) { out.Set("_execution_receipt", CompileReceipt("video.source.mode.compile")); },
       "core_video_source_evidence_compile_receipt_invalid"},
  };
  auto input = [&] {
    return json::Object{{"request", GovValue(chain.request)},
                        {"production_focus_contract", GovValue(chain.focus)}};
  };
  // before_call stays off: this capability does read its request before the call, so the row with
  // the unknown request key would not pass there.
  ExpectResultCases(cases, "video.source.evidence.compile", input, output);
  // Before the call only the request is read, strictly.
  json::Object in{{"request", GovValue(chain.request)}};
  EXPECT_EQ(
      GovCode(validateCoreVideoEvidenceBoundary(nullptr, VideoRequest("video.source.evidence.compile", in))),
      "");
  SetIn(in, "request", "bogus", 1);
  EXPECT_EQ(
      GovCode(validateCoreVideoEvidenceBoundary(nullptr, VideoRequest("video.source.evidence.compile", in))),
      "core_video_source_request_invalid");
}

// The first half runs the boundary check and the second half calls the proposal compiler directly,
// where each schema outcome can be seen without the receipts and the result in the way.
TEST(VideoEvidenceBoundary, FocusCompileProposalSchemas) {
  const VideoChain chain = MakeVideoChain();
  json::Object in{{"request", GovValue(chain.request)},
                  {"focus_context_receipt", CompileReceipt("video.production.focus.resolve")},
                  {"proposal_execution_receipt", CompileReceipt("video.production.focus.propose")},
                  {"proposal", GovObject(R"({"schema":"tessiva.video_production_focus_proposal.v9"})")}};
  const json::Object out;
  EXPECT_EQ(
      GovCode(validateCoreVideoEvidenceBoundary(&out, VideoRequest("video.production.focus.compile", in))),
      "core_video_production_focus_result_invalid");
  EXPECT_EQ(
      GovCode(validateCoreVideoEvidenceBoundary(nullptr, VideoRequest("video.production.focus.compile", in))),
      "");
  // The output is still empty, which alone gave the result code above. With a receipt missing as
  // well, the receipts code wins, so input receipts are checked before the result.
  in.Erase("focus_context_receipt");
  EXPECT_EQ(
      GovCode(validateCoreVideoEvidenceBoundary(&out, VideoRequest("video.production.focus.compile", in))),
      "core_video_production_focus_input_receipts_invalid");

  struct Row {
    const char* proposal;
    std::string code;
  };
  // A null proposal has no schema and fails as an unknown one, just like "other". A value that is
  // not an object, or a schema that is not a string, is a malformed proposal instead. Each known
  // schema decodes strictly, so "bogus" is refused under both.
  const Row rows[] = {
      {"null", "core_video_production_focus_proposal_schema_invalid"},
      {R"(["a"])", "core_video_production_focus_proposal_invalid"},
      {R"({"schema":7})", "core_video_production_focus_proposal_invalid"},
      {R"({"schema":"other"})", "core_video_production_focus_proposal_schema_invalid"},
      {R"({"schema":"tessiva.video_production_focus_proposal.v1","bogus":1})",
       "core_video_production_focus_proposal_invalid"},
      {R"({"schema":"tessiva.video_production_focus_semantic_proposal.v1","bogus":1})",
       "core_video_production_focus_proposal_invalid"},
      {R"({"schema":"tessiva.video_production_focus_proposal.v1","proposal_id":"p.1"})", ""},
  };
  const wf::VideoProductionFocusCatalog catalog = tf::FocusCatalog();
  // Left empty because no row gets as far as matching candidates: a ready proposal is handed back
  // as given, and the semantic row fails while decoding.
  const wf::VideoProductionFocusCandidateSet set;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.proposal);
    auto v = json::Read(row.proposal);
    ASSERT_TRUE(v);
    auto got = compileCoreVideoProductionFocusProposal(&*v, chain.request, catalog, set);
    EXPECT_EQ(got ? "" : got.error().text(), row.code);
    // The ready proposal holds only its schema and id and still succeeds, so this step does not
    // test completeness. The id shows that the decoded record, and not an empty one, came back.
    if (got) {
      EXPECT_EQ(got->proposal_id, "p.1");
    }
  }
}

}  // namespace
}  // namespace veskcore::adapter
