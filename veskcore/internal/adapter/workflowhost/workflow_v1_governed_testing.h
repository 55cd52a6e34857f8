// Test support only: the video records a director decision node reads, built and sealed
// as the cloud hands them over (a production request whose source mode preference the
// selection honours, the published catalogue, the extraction plan, a director-ready
// observation pack), and the node input that carries them.
//   auto chain = videofix::MakeVideoChain();
//   node.input = videofix::DirectorInput(chain);
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_governed.h"
#include "workflow/video/video_evidence_test_fixture.h"
#include "workflow/video/video_source_mode_selection.h"
#include "workflow/video/video_source_observation_pack.h"
#include "workflow/video/video_test_fixture.h"

namespace veskcore::adapter::testing::videofix {

// Dereferences the conversion result unchecked, so pass only records that are known to convert to
// JSON.
template <class T>
inline base::json::Value GovValue(const T& record) {
  return *base::json::ToValue(record);
}

// Text that does not parse to an object records a non-fatal test failure showing the text and
// yields an empty object, so the test carries on with no fields rather than stopping here.
inline base::json::Object GovObject(std::string_view text) {
  auto v = base::json::Read(text);
  EXPECT_TRUE(v && v->IsObject()) << text;
  return v && v->IsObject() ? v->AsObject() : base::json::Object{};
}

// A complete observation of one image source, with a compiled protection policy.
inline workflow::VideoSourceObservation GovObservation(const workflow::VideoProductionSourceUse& s) {
  // The artifact reference and content hash of s are repeated in the geometry, the features and
  // the policy below, so all parts of one observation name the same source.
  workflow::VideoSourceObservation o{
      .artifact_ref = s.artifact_ref, .content_hash = s.content_hash, .primary_subject_kind = "product"};
  // The references are passed in descending order (b before a, z before y); keep that in mind when
  // comparing output with this fixture.
  o.evidence_scope = std::map<std::string, workflow::VideoEvidence>{
      {"product_facts", {.level = "direct", .source_refs = workflow::testfix::Refs({"b", "a"})}},
      {"lighting",
       {.level = "observed", .source_refs = workflow::testfix::Refs({"a"}), .observation_refs = {"z", "y"}}}};
  o.visual_analysis = workflow::testfix::Analysis();
  // The source binding is set before sealing, because the seal has to cover it. The sealed copy,
  // not g, is what the policy reads its hash from.
  workflow::VideoSourceGeometryEvidence g = workflow::testfix::UnsealedGeometry();
  g.source_artifact_ref = s.artifact_ref;
  g.source_content_hash = s.content_hash;
  o.geometry_evidence = *workflow::SealVideoSourceGeometryEvidence(g);
  workflow::VideoProductFeatureEvidence f = workflow::testfix::UnsealedFeatures();
  f.source_artifact_ref = s.artifact_ref;
  f.source_content_hash = s.content_hash;
  o.product_features = *workflow::SealVideoProductFeatureEvidence(f);
  // Built last: the policy copies the semantic category and both content hashes out of the sealed
  // geometry and features, which have to exist by then.
  workflow::VideoSourceProtectionPolicy p;
  p.schema = std::string(workflow::kVideoSourceProtectionPolicySchema);
  p.policy_id = "policy.1";
  p.semantic_category = o.product_features->semantic_category;
  p.source_artifact_ref = s.artifact_ref;
  p.source_content_hash = s.content_hash;
  p.geometry_evidence_hash = o.geometry_evidence->content_hash;
  p.product_feature_evidence_hash = o.product_features->content_hash;
  p.catalog_id = "protection.catalog";
  p.catalog_version = 3;
  p.catalog_content_hash = workflow::testfix::Hash('c');
  p.status = "compiled";
  p.constraints =
      std::vector<workflow::VideoSourceProtectionConstraint>{{.constraint_code = "preserve_logo",
                                                              .target = "logo",
                                                              .mode = "lock",
                                                              .source_refs = workflow::testfix::Refs({"a"})}};
  p.created_at = workflow::testfix::Time();
  o.protection_policy = *workflow::SealVideoSourceProtectionPolicy(p);
  return o;
}

// The records a director decision node reads: a request whose source mode preference the
// selection honours, the published catalogue, the plan, and a director-ready pack.
struct VideoChain {
  workflow::VideoProductionRequest request;
  // Filled when the struct is constructed, so MakeVideoChain only reads it; that function fills
  // the other members.
  workflow::VideoSourceModeCatalog catalog = workflow::testfix::Catalog();
  workflow::VideoSourceModeSelection selection;
  // Stays default-constructed when the plan does not compile.
  workflow::VideoSourceExtractionPlan plan;
  workflow::VideoSourceObservationPack pack;
  // A confirmed focus contract for the same request. DirectorInput does not include it.
  workflow::VideoProductionFocusContract focus;
};

// preference: a mode code ("auto" for the harness's choice) or "" for none.
inline VideoChain MakeVideoChain(
    std::string preference = "i2v.camera_trajectory", std::string focus_type = "auto",
    std::function<void(workflow::VideoSourceModeSelection&)> change_selection = {}) {
  // The order matters: the request is sealed first, since the selection, plan, pack and focus
  // contract all take values from the sealed request.
  VideoChain c;
  workflow::VideoProductionRequest r = workflow::testfix::UnsealedRequest();
  if (!preference.empty()) {
    // For "auto" the preference is first built with a concrete mode code, then its code and source
    // are both overwritten with "auto". Any other non-empty value is passed on unchanged.
    r.source_mode_preference =
        workflow::testfix::Preference(r, preference == "auto" ? "i2v.camera_trajectory" : preference);
    if (preference == "auto") {
      r.source_mode_preference->mode_code = "auto";
      r.source_mode_preference->preference_source = "auto";
    }
  }
  // An empty focus_type leaves the focus preference as the base request has it. The argument
  // affects the request only; the focus contract below has a fixed type.
  if (!focus_type.empty()) r.production_focus_preference = workflow::testfix::FocusPreference(focus_type);
  c.request = workflow::testfix::Sealed(r);
  workflow::VideoSourceModeSelection sel = workflow::testfix::UnsealedSelection(c.request);
  // "auto" gives harness_recommendation; every other value, such as "i2v.camera_trajectory" or the
  // empty string, gives user_override.
  sel.decision_source = preference == "auto" ? "harness_recommendation" : "user_override";
  // Runs before the seal, so the changes are part of the sealed selection and reach the plan
  // compiler. The change must leave a selection that still seals, because the result is
  // dereferenced unchecked.
  if (change_selection) change_selection(sel);
  c.selection = *workflow::SealVideoSourceModeSelection(sel);
  auto plan = workflow::CompileVideoSourceExtractionPlan("plan.1", c.selection, c.request, c.catalog,
                                                         workflow::testfix::Time());
  // The error is read only when the expectation fails. The failure is non-fatal, so the rest of
  // the chain is still built.
  EXPECT_TRUE(plan) << plan.error().text();
  if (plan) c.plan = *plan;
  workflow::VideoSourceObservationPack p;
  p.schema = std::string(workflow::kVideoSourceObservationPackV2Schema);
  p.pack_id = "pack.1";
  p.request_id = c.request.request_id;
  // Makes the list present before the loop appends to it, so a pack without sources would hold an
  // empty list rather than none.
  p.observations.emplace();
  for (const auto& s : workflow::Items(c.request.sources)) p.observations->push_back(GovObservation(s));
  p.created_at = workflow::testfix::Time();
  c.pack = *workflow::SealVideoSourceObservationPack(p);
  workflow::VideoProductionFocusContract k;
  k.schema = std::string(workflow::kVideoProductionFocusContractSchema);
  k.contract_id = "focus.contract.1";
  k.request_id = c.request.request_id;
  // Ties the contract to the sealed request; a request changed afterwards would no longer match
  // this hash.
  k.request_content_hash = c.request.content_hash;
  k.candidate_set_id = "cands.1";
  k.candidate_set_content_hash = workflow::testfix::Hash('9');
  k.proposal_ref = "focus.proposal.1";
  k.focus_type = "product_promotion";
  workflow::VideoProductionFocusTargetBinding t;
  t.target_ref = "t.product";
  t.target_kind = "product";
  t.label = "t.product";
  t.narrative_role = "primary";
  // Binds the target to the first source, so the base request must carry at least one.
  t.source_artifact_ref = (*c.request.sources)[0].artifact_ref;
  t.authority_dimensions = {{"product_facts"}};
  t.protection_areas = {{"color"}};
  k.targets = std::vector<workflow::VideoProductionFocusTargetBinding>{t};
  k.decision_source = "harness_recommendation";
  k.confirmation_ref = "confirm.focus.1";
  k.evidence_refs = {{"evidence.1"}};
  k.reason_codes = {{"product_is_commercial_object"}};
  k.status = "confirmed";
  k.created_at = workflow::testfix::Time();
  c.focus = *workflow::SealVideoProductionFocusContract(k);
  return c;
}

// Carries just the schema and the capability code, with no result data. The code is a parameter so
// that a test can also build a receipt for another capability.
inline base::json::Object CompileReceipt(std::string_view code) {
  return base::json::Object{{"schema", kCapabilityExecutionReceiptSchema}, {"capability_code", code}};
}

// Three separate objects, each with one placeholder entry; DirectorInput passes them as the source
// evidence receipts.
inline base::json::Object ThreeParts() {
  return GovObject(R"({"semantic":{"a":1},"geometry":{"b":1},"features":{"c":1}})");
}

// A director decision's input, complete.
inline base::json::Object DirectorInput(const VideoChain& c) {
  // The chain's focus contract is left out, so a test that needs it in the input has to add it.
  return base::json::Object{
      {"request", GovValue(c.request)},
      {"source_mode_catalog", GovValue(c.catalog)},
      {"source_mode_selection", GovValue(c.selection)},
      {"source_extraction_plan", GovValue(c.plan)},
      {"observation_pack", GovValue(c.pack)},
      {"source_evidence_receipts", ThreeParts()},
      {"source_evidence_compile_receipt", CompileReceipt("video.source.evidence.compile")}};
}

}  // namespace veskcore::adapter::testing::videofix
