/*
 * Builds complete observation packs from the evidence fixtures and checks their validation, their
 * readiness for the director and their seals. The helpers work from the inside out: sample set,
 * geometry, features and policy are each sealed before a later record copies their hashes. Table
 * rows then change one thing and reseal what they touched, so that the expected code comes from
 * the rule under test and not from a stale hash. An empty expected code means that the pack
 * passes.
 */
#include "workflow/video/video_source_observation_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "workflow/video/video_evidence_test_fixture.h"

namespace workflow {
namespace {

using testfix::CodeOf;
using testfix::Hash;
using testfix::Refs;

// Both evidence records must already be sealed, because their content hashes are copied into the
// policy as pins. Sealing either one again with other content afterwards makes the policy stale.
VideoSourceProtectionPolicy Policy(const VideoProductFeatureEvidence& f, const VideoSourceGeometryEvidence& g,
                                   std::vector<std::string> interactions = {}) {
  VideoSourceProtectionPolicy p;
  p.schema = std::string(kVideoSourceProtectionPolicySchema);
  p.policy_id = "policy.1";
  p.semantic_category = f.semantic_category;
  p.source_artifact_ref = f.source_artifact_ref;
  p.source_content_hash = f.source_content_hash;
  p.geometry_evidence_hash = g.content_hash;
  p.product_feature_evidence_hash = f.content_hash;
  p.catalog_id = "protection.catalog";
  p.catalog_version = 3;
  p.catalog_content_hash = Hash('c');
  // The status follows from the interactions so that the default policy is consistent: with none
  // it is "compiled", with at least one it is "requires_interaction". Tests that need a
  // contradiction between the two set the fields themselves.
  p.status = interactions.empty() ? "compiled" : "requires_interaction";
  // Listed out of order on purpose, logo before fabric and "b" before "a", so that the seal has
  // something to arrange.
  p.constraints = std::vector<VideoSourceProtectionConstraint>{{.constraint_code = "preserve_logo",
                                                                .target = "logo",
                                                                .mode = "lock",
                                                                .region_refs = {"r.logo"},
                                                                .source_refs = Refs({"b", "a"}),
                                                                .rule_ref = "rule.logo",
                                                                .reason_code = "brand"},
                                                               {.constraint_code = "preserve_fabric",
                                                                .target = "fabric",
                                                                .mode = "texture",
                                                                .source_refs = Refs({"a"})}};
  p.required_interactions = std::move(interactions);
  p.created_at = testfix::Time();
  return *SealVideoSourceProtectionPolicy(p);
}

// A complete observation of one request source; a version 3 one measures its geometry
// on the contact sheet of its temporal sample set.
VideoSourceObservation Observation(const VideoProductionSourceUse& s, bool version3 = false) {
  VideoSourceObservation o{
      .artifact_ref = s.artifact_ref, .content_hash = s.content_hash, .primary_subject_kind = "product"};
  // The padded " observed" and the unsorted refs are deliberate. They show that a level is
  // accepted with spaces around it and give the pack's canonical order some work.
  o.evidence_scope = std::map<std::string, VideoEvidence>{
      {"product_facts", {.level = "direct", .source_refs = Refs({"b", "a"})}},
      {"lighting", {.level = " observed", .source_refs = Refs({"a"}), .observation_refs = {"z", "y"}}}};
  o.visual_analysis = testfix::Analysis();
  VideoSourceGeometryEvidence g = testfix::UnsealedGeometry();
  g.source_artifact_ref = s.artifact_ref;
  g.source_content_hash = s.content_hash;
  // For version 3 the sample set comes first, since the geometry needs its hash.
  if (version3) {
    VideoSourceTemporalSampleSet t = testfix::SampleSet();
    t.source_artifact_ref = s.artifact_ref;
    t.source_content_hash = s.content_hash;
    // Sealed after the source fields are set and before its hash is copied below; in any other
    // order the geometry would pin a hash that the set no longer has.
    t = *SealVideoSourceTemporalSampleSet(t);
    g.analysis_surface_artifact_ref = t.contact_sheet_artifact_ref;
    g.analysis_surface_content_hash = t.contact_sheet_content_hash;
    g.temporal_sample_set_content_hash = t.content_hash;
    o.temporal_evidence = t;
  }
  // Sealed only now, when source and analysis surface are final, because the policy built at the
  // end pins this hash.
  o.geometry_evidence = *SealVideoSourceGeometryEvidence(g);
  VideoProductFeatureEvidence f = testfix::UnsealedFeatures();
  f.source_artifact_ref = s.artifact_ref;
  f.source_content_hash = s.content_hash;
  o.product_features = *SealVideoProductFeatureEvidence(f);
  // Last step, as it reads the hashes of the sealed features and geometry.
  o.protection_policy = Policy(*o.product_features, *o.geometry_evidence);
  return o;
}

VideoSourceObservationPack UnsealedPack(const VideoProductionRequest& r, std::string_view schema) {
  VideoSourceObservationPack p;
  p.schema = std::string(schema);
  p.pack_id = "pack.1";
  p.request_id = r.request_id;
  p.observations.emplace();
  // One observation per source, in the request's order. Only the version 3 schema adds the sample
  // set, so version 1 and 2 packs are built alike and differ only in their schema text.
  for (const auto& s : Items(r.sources))
    p.observations->push_back(Observation(s, schema == kVideoSourceObservationPackV3Schema));
  p.created_at = testfix::Time();
  return p;
}

VideoProductionRequest VideoRequest() {
  // A single video source with the matching operation family. That family is what makes the
  // director check ask for version 3. The request is sealed after both edits, so its hash covers
  // them.
  VideoProductionRequest r = testfix::UnsealedRequest(1);
  r.operation_family = "video_to_video";
  (*r.sources)[0].media_type = "video";
  return testfix::Sealed(r);
}

// Reseals a changed policy and keeps the observation's blocking unknowns in step.
void SetInteractions(VideoSourceObservation& o, std::vector<std::string> interactions, std::string status) {
  VideoSourceProtectionPolicy p = *o.protection_policy;
  p.required_interactions = std::move(interactions);
  p.status = std::move(status);
  o.protection_policy = *SealVideoSourceProtectionPolicy(p);
  // Read back from the sealed policy, since the argument was moved from above. Validation demands
  // that the two lists agree, so setting only one of them would fail for a reason the test does
  // not mean.
  o.blocking_unknowns = o.protection_policy->required_interactions;
}

TEST(VideoSourceProtectionPolicy, EnvelopeStateAndSeal) {
  // Sealed evidence shared by all rows; each row builds a new policy that pins these two hashes.
  const auto g = testfix::Geometry();
  const auto f = *SealVideoProductFeatureEvidence(testfix::UnsealedFeatures());
  struct Case {
    const char* name;
    std::function<void(VideoSourceProtectionPolicy&)> mutate;
    std::string code;
  };
  const std::string envelope = "video_source_protection_policy_envelope_invalid";
  const std::string state = "video_source_protection_policy_interaction_state_invalid";
  // Status and interactions have to agree both ways: "compiled" allows no interactions and
  // "requires_interaction" needs at least one. The padded status expects the state code and not
  // the envelope code, so it passes the status vocabulary but does not count as the state itself.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"other category", [](auto& p) { p.semantic_category = "shoes"; }, envelope},
      {"geometry hash", [](auto& p) { p.geometry_evidence_hash = Hash('9'); }, envelope},
      {"catalog version", [](auto& p) { p.catalog_version = 0; }, envelope},
      {"no time", [](auto& p) { p.created_at = {}; }, envelope},
      {"status", [](auto& p) { p.status = "draft"; }, envelope},
      {"interaction without state", [](auto& p) { p.required_interactions = {"confirm_logo"}; }, state},
      {"padded state",
       [](auto& p) {
         p.status = "requires_interaction ";
         p.required_interactions = {"confirm_logo"};
       },
       state},
      {"state without interaction", [](auto& p) { p.status = "requires_interaction"; }, state},
      {"state with interaction",
       [](auto& p) {
         p.status = "requires_interaction";
         p.required_interactions = {"confirm_logo"};
       },
       ""},
  };
  for (const auto& c : cases) {
    VideoSourceProtectionPolicy p = Policy(f, g);
    c.mutate(p);
    // Resealing makes the hash fit the edit, which leaves the envelope or state rule as the only
    // thing that can fail.
    p = *SealVideoSourceProtectionPolicy(p);
    EXPECT_EQ(CodeOf(ValidateVideoSourceProtectionPolicyEnvelope(p, f, g)), c.code) << c.name;
  }
  VideoSourceProtectionPolicy tampered = Policy(f, g);
  (*tampered.constraints)[0].parameters.Set("strength", base::json::Value(0.5));
  // A parameter was added after sealing, so parameters of a constraint are covered by the policy's
  // hash.
  EXPECT_EQ(CodeOf(ValidateVideoSourceProtectionPolicyEnvelope(tampered, f, g)),
            "video_source_protection_policy_content_hash_mismatch");

  VideoSourceProtectionPolicy shuffled = Policy(f, g);
  // Reversing the constraints must not change the hash, because the seal puts them back in order.
  std::ranges::reverse(*shuffled.constraints);
  std::ranges::reverse(*(*shuffled.constraints)[1].source_refs);
  EXPECT_EQ(SealVideoSourceProtectionPolicy(shuffled)->content_hash, Policy(f, g).content_hash);
  // The helper lists preserve_logo first, so finding preserve_fabric at the front shows that the
  // sealed copy is itself reordered and not just hashed in order.
  EXPECT_EQ((*Policy(f, g).constraints)[0].constraint_code, "preserve_fabric");
}

TEST(VideoSourceObservationPack, FirstFailingRule) {
  // Two sources, so that a row can give the first observation a record that belongs to the second.
  // Such a record is well formed and correctly sealed, and only its binding to the source is
  // wrong.
  const VideoProductionRequest r = testfix::Request(2);
  struct Case {
    const char* name;
    std::string_view schema;
    std::function<void(VideoSourceObservationPack&)> mutate;
    std::string code;
  };
  const auto v1 = kVideoSourceObservationPackV1Schema, v2 = kVideoSourceObservationPackV2Schema;
  const std::string identity = "video_source_observation_pack_identity_invalid";
  // Returns a reference, so edits through it change the pack. The rows capture it by reference and
  // run while it is still in scope.
  auto first = [](VideoSourceObservationPack& p) -> VideoSourceObservation& { return (*p.observations)[0]; };
  const std::vector<Case> cases = {
      {"valid v2", v2, [](auto&) {}, ""},
      {"valid v1", v1, [](auto&) {}, ""},
      {"v1 without rich evidence", v1,
       [](auto& p) {
         // Version 1 does not ask for rich evidence, so dropping two of the four records passes.
         // Under version 2, dropping the policy alone is an error, as a later row shows.
         for (auto& o : *p.observations) {
           o.visual_analysis.reset();
           o.protection_policy.reset();
         }
       },
       ""},
      {"padded schema", v2, [](auto& p) { p.schema = " " + p.schema; }, ""},  // v1 rules only
      {"no observations", v2, [](auto& p) { p.observations->clear(); }, identity},
      {"no time", v2, [](auto& p) { p.created_at = {}; }, identity},
      {"other request", v2, [](auto& p) { p.request_id = "req.2"; }, identity},
      {"focus id without hash", v2, [](auto& p) { p.production_focus_contract_id = "focus.1"; },
       "video_source_observation_focus_binding_invalid"},
      {"focus bound", v2,
       [](auto& p) {
         // Id and hash are set together; the row before sets only the id and fails.
         p.production_focus_contract_id = "focus.1";
         p.production_focus_content_hash = Hash('f');
       },
       ""},
      {"unknown artifact", v2, [&](auto& p) { first(p).artifact_ref = "artifact://other"; },
       "video_source_observation_unbound:artifact://other"},
      {"other hash", v2, [&](auto& p) { first(p).content_hash = Hash('e'); },
       "video_source_observation_unbound:artifact://src/0"},
      {"subject kind", v2, [&](auto& p) { first(p).primary_subject_kind = "robot"; },
       "video_source_observation_unbound:artifact://src/0"},
      {"region role as dimension", v2,
       [&](auto& p) { (*first(p).evidence_scope)["face"] = {.level = "direct", .source_refs = Refs({"a"})}; },
       "video_source_observation_evidence_invalid:face"},
      {"not applicable without sources", v2,
       [&](auto& p) { (*first(p).evidence_scope)["source_audio"] = {.level = "not_applicable"}; },
       "video_source_observation_evidence_invalid:source_audio"},
      {"no policy", v2, [&](auto& p) { first(p).protection_policy.reset(); },
       "video_source_observation_rich_evidence_required"},
      {"analysis for another kind", v2, [&](auto& p) { first(p).primary_subject_kind = "person"; },
       "video_source_visual_analysis_incomplete"},
      {"geometry of another source", v2,
       [&](auto& p) { first(p).geometry_evidence = (*p.observations)[1].geometry_evidence; },
       "video_source_geometry_evidence_source_mismatch"},
      {"features of another source", v2,
       [&](auto& p) { first(p).product_features = (*p.observations)[1].product_features; },
       "video_product_feature_evidence_invalid"},
      {"policy of another source", v2,
       [&](auto& p) { first(p).protection_policy = (*p.observations)[1].protection_policy; },
       "video_source_protection_policy_envelope_invalid"},
      {"blocking unknown twice", v2,
       [&](auto& p) {
         // The helper first brings policy and observation into step with one "confirm_logo".
         // Writing it twice in the observation alone then breaks the match, although the distinct
         // values are the same.
         SetInteractions(first(p), {"confirm_logo"}, "requires_interaction");
         first(p).blocking_unknowns = {"confirm_logo", "confirm_logo"};
       },
       "video_source_observation_blocking_unknowns_mismatch"},
      {"blocking unknowns in another order", v2,
       [&](auto& p) {
         // Sealing the pack sorts the observation's list to "a", "b". The row passes because the
         // comparison with the policy does not depend on order.
         SetInteractions(first(p), {"b", "a"}, "requires_interaction");
         first(p).blocking_unknowns = {"b", "a"};
       },
       ""},
      {"unsealed", v2, [](auto& p) { p.content_hash = "sha256:nope"; },
       "video_source_observation_pack_content_hash_required"},
  };
  for (const auto& c : cases) {
    VideoSourceObservationPack p = UnsealedPack(r, c.schema);
    c.mutate(p);
    // Sealing overwrites the stated hash, so the one row that sets a malformed hash needs it put
    // back afterwards. In the other rows the value is still empty at this point and the sealed
    // hash stays.
    const std::string stated = p.content_hash;
    p = *SealVideoSourceObservationPack(p);
    if (stated == "sha256:nope") p.content_hash = stated;
    EXPECT_EQ(CodeOf(ValidateVideoSourceObservationPack(p, r)), c.code) << c.name;
  }
  // The second observation gets a new unknown after sealing. No other rule looks at it, so only
  // the content hash can show the change.
  VideoSourceObservationPack tampered = *SealVideoSourceObservationPack(UnsealedPack(r, v2));
  (*tampered.observations)[1].unknowns = {"new"};
  EXPECT_EQ(CodeOf(ValidateVideoSourceObservationPack(tampered, r)),
            "video_source_observation_pack_content_hash_mismatch");
}

TEST(VideoSourceObservationPack, VersionThreeBindsTheSampleSet) {
  const VideoProductionRequest r = VideoRequest();
  const auto v3 = kVideoSourceObservationPackV3Schema;
  struct Case {
    const char* name;
    // Takes the observation, not the pack, because the request has one source and the pack one
    // observation.
    std::function<void(VideoSourceObservation&)> mutate;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"no sample set", [](auto& o) { o.temporal_evidence.reset(); },
       "video_source_observation_temporal_evidence_invalid"},
      {"sample set invalid", [](auto& o) { o.temporal_evidence->samples->pop_back(); },
       "video_source_observation_temporal_evidence_invalid"},
      {"sample set of another source",
       [](auto& o) {
         // The set is sealed again, so it is valid in itself. It fails only because its source is
         // no longer the artifact that the observation describes.
         o.temporal_evidence->source_artifact_ref = "artifact://other";
         o.temporal_evidence = *SealVideoSourceTemporalSampleSet(*o.temporal_evidence);
       },
       "video_source_observation_temporal_evidence_invalid"},
      {"surface hash differs",
       [](auto& o) {
         // The surface hash now differs from that of the contact sheet. Geometry and policy are
         // resealed in turn, so each check before the surface comparison still passes.
         o.geometry_evidence->analysis_surface_content_hash = Hash('d');
         o.geometry_evidence = *SealVideoSourceGeometryEvidence(*o.geometry_evidence);
         // the features and policy pin the geometry, so they follow it
         o.protection_policy->geometry_evidence_hash = o.geometry_evidence->content_hash;
         o.protection_policy = *SealVideoSourceProtectionPolicy(*o.protection_policy);
       },
       "video_source_observation_temporal_geometry_unbound"},
  };
  for (const auto& c : cases) {
    VideoSourceObservationPack p = UnsealedPack(r, v3);
    c.mutate((*p.observations)[0]);
    // The pack is sealed last, over the nested records as the row left them. Those records need
    // their own seals renewed by the row where it matters.
    p = *SealVideoSourceObservationPack(p);
    EXPECT_EQ(CodeOf(ValidateVideoSourceObservationPack(p, r)), c.code) << c.name;
  }
}

TEST(VideoSourceObservationPack, DirectorReadiness) {
  const VideoProductionRequest images = testfix::Request(2);
  const VideoProductionRequest video = VideoRequest();
  const auto v1 = kVideoSourceObservationPackV1Schema, v2 = kVideoSourceObservationPackV2Schema,
             v3 = kVideoSourceObservationPackV3Schema;
  // The mutation runs before sealing and may be left out; an empty std::function tests as false
  // and is skipped.
  auto sealed = [](const VideoProductionRequest& r, std::string_view schema,
                   const std::function<void(VideoSourceObservationPack&)>& mutate = {}) {
    VideoSourceObservationPack p = UnsealedPack(r, schema);
    if (mutate) mutate(p);
    return *SealVideoSourceObservationPack(p);
  };
  const std::string rich = "video_director_rich_source_evidence_required";
  // The two accepted pairings come first: images with version 2 and video with version 3. The
  // three that follow are refused before validation, and the version 3 pack for images shows that
  // a higher version does not stand in for the required one.
  EXPECT_EQ(CodeOf(RequireDirectorReadyVideoSourceObservationPack(sealed(images, v2), images)), "");
  EXPECT_EQ(CodeOf(RequireDirectorReadyVideoSourceObservationPack(sealed(video, v3), video)), "");
  EXPECT_EQ(CodeOf(RequireDirectorReadyVideoSourceObservationPack(sealed(images, v1), images)), rich);
  EXPECT_EQ(CodeOf(RequireDirectorReadyVideoSourceObservationPack(sealed(images, v3), images)), rich);
  EXPECT_EQ(CodeOf(RequireDirectorReadyVideoSourceObservationPack(sealed(video, v2), video)), rich);
  auto other = sealed(images, v2);
  // Edited after sealing, so both the identity and the hash are wrong. The identity code is
  // expected because that check runs long before the hash comparison.
  other.request_id = "req.9";
  EXPECT_EQ(CodeOf(RequireDirectorReadyVideoSourceObservationPack(other, images)),
            "video_source_observation_pack_identity_invalid");
  // The open question sits in the second observation, so the readiness check has to look beyond
  // the first one. The pack is valid in this state, which separates valid from ready.
  auto asks = sealed(images, v2, [](auto& p) {
    SetInteractions((*p.observations)[1], {"confirm_logo"}, "requires_interaction");
  });
  EXPECT_EQ(CodeOf(ValidateVideoSourceObservationPack(asks, images)), "");
  EXPECT_EQ(CodeOf(RequireDirectorReadyVideoSourceObservationPack(asks, images)),
            "video_director_source_evidence_not_ready");
}

TEST(VideoSourceObservationPack, SealIgnoresObservationOrder) {
  const VideoProductionRequest r = testfix::Request(3);
  VideoSourceObservationPack a = UnsealedPack(r, kVideoSourceObservationPackV2Schema);
  VideoSourceObservationPack b = a;
  // With three observations the reversal leaves the middle one in place. Index 1 is therefore the
  // same observation in both packs, and the subject_refs set below differ only in order.
  std::ranges::reverse(*b.observations);
  std::ranges::reverse(*(*b.observations)[0].visual_analysis->facts);
  (*b.observations)[1].subject_refs = {"s2", "s1"};
  (*a.observations)[1].subject_refs = {"s1", "s2"};
  const auto sa = SealVideoSourceObservationPack(a), sb = SealVideoSourceObservationPack(b);
  // Both seals must have succeeded before their hashes are read.
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->content_hash, sb->content_hash);
  EXPECT_EQ(CodeOf(ValidateVideoSourceObservationPack(*sb, r)), "");
  // The sealed observations are sorted by artifact_ref, so src/0 comes first.
  EXPECT_EQ((*sa->observations)[0].artifact_ref, "artifact://src/0");
  // The helper wrote "z", "y"; the sorted result shows that the order reaches down into the
  // evidence of a single dimension.
  EXPECT_EQ((*sa->observations)[0].evidence_scope->at("lighting").observation_refs,
            (std::vector<std::string>{"y", "z"}));
  // The temporal sample set keeps the order it came in (its own seal orders it).
  VideoSourceObservationPack c = UnsealedPack(VideoRequest(), kVideoSourceObservationPackV3Schema);
  // Reversed without a new seal of the set itself. Finding "s12" still in front after the pack is
  // sealed shows that the pack's canonical order does not touch the samples.
  std::ranges::reverse(*(*c.observations)[0].temporal_evidence->samples);
  const auto sc = SealVideoSourceObservationPack(c);
  ASSERT_TRUE(sc);
  EXPECT_EQ((*(*sc->observations)[0].temporal_evidence->samples)[0].sample_id, "s12");
}

}  // namespace
}  // namespace workflow
