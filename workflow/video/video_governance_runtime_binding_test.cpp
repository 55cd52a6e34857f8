/*
 * Checks the runtime binding from validation and sealing through reading and re-binding to the
 * workflow digest and the pin lookup. The tests start from the fixture's binding and definition,
 * change one thing on a copy and compare the error code, where an empty code stands for success.
 * The digest tests mostly compare two digests instead of quoting a fixed hash, so they show what
 * does and does not count towards it.
 */
#include "workflow/video/video_governance_runtime_binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/video/video_governance_test_fixture.h"

namespace workflow {
namespace {

namespace j = base::json;
using testfix::CodeOf;
using testfix::ErrorOf;
using testfix::Hash;

// Each case breaks a single rule, except the last, which breaks two to show which is reported. The
// cases that expect an empty code mark what validation leaves alone: missing pins and the content
// of hashes.
TEST(VideoGovernanceRuntimeBinding, FirstFailingRule) {
  using B = VideoGovernanceRuntimeBinding;
  struct Case {
    const char* name;
    std::function<void(B&)> mutate;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"valid", [](B&) {}, ""},
      {"no pins", [](B& b) { b.capability_pins.clear(); }, ""},
      {"padded schema", [](B& b) { b.schema += " "; }, "video_governance_runtime_binding_identity_invalid"},
      {"bad scope", [](B& b) { b.authority_scope = "a/b"; },
       "video_governance_runtime_binding_identity_invalid"},
      {"blank application", [](B& b) { b.application_id = " "; },
       "video_governance_runtime_binding_identity_invalid"},
      {"version 0", [](B& b) { b.workflow_version = 0; },
       "video_governance_runtime_binding_identity_invalid"},
      {"package version 0", [](B& b) { b.governance_package.version = 0; },
       "video_governance_package_pin_invalid"},
      {"package hash unchecked", [](B& b) { b.governance_package.content_hash = "x"; }, ""},
      {"pin binding id", [](B& b) { b.capability_pins[1].binding_id = "-x"; },
       "video_governance_capability_pin_invalid"},
      {"pin contract ref blank", [](B& b) { b.capability_pins[0].capability_contract_ref = "\t"; },
       "video_governance_capability_pin_invalid"},
      {"pin contract version", [](B& b) { b.capability_pins[0].contract_version = 0; },
       "video_governance_capability_pin_invalid"},
      {"pin hashes unchecked", [](B& b) { b.capability_pins[0].binding_content_hash = "x"; }, ""},
      {"same binding id", [](B& b) { b.capability_pins[1].binding_id = "binding:generate"; },
       "video_governance_runtime_binding_capability_duplicate"},
      {"same code", [](B& b) { b.capability_pins[1].capability_code = "video.generate"; },
       "video_governance_runtime_binding_capability_duplicate"},
      {"pin error before duplicate",
       [](B& b) {
         // The pin now repeats the code of pin 0 and has a contract version of 0. The expected
         // code shows that a pin's own rules are checked before it is compared with earlier pins.
         b.capability_pins[1].capability_code = "video.generate";
         b.capability_pins[1].contract_version = 0;
       },
       "video_governance_capability_pin_invalid"},
  };
  for (const auto& c : cases) {
    // A fresh binding for each case, so no mutation carries over to the next.
    B b = testfix::RuntimeBinding();
    c.mutate(b);
    EXPECT_EQ(CodeOf(ValidateVideoGovernanceRuntimeBinding(b)), c.code) << c.name;
  }
}

// Swaps the pins and pads two texts, then expects the seal to undo both: the result has the same
// hash as the untouched fixture.
TEST(VideoGovernanceRuntimeBinding, SealTrimsAndSortsPins) {
  VideoGovernanceRuntimeBinding b = testfix::RuntimeBinding();
  std::swap(b.capability_pins[0], b.capability_pins[1]);
  b.capability_pins[0].capability_code = " video.review ";
  b.authority_scope = " enterprise.video\n";
  auto sealed = SealVideoGovernanceRuntimeBinding(b);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->capability_pins[0].capability_code, "video.generate");
  EXPECT_EQ(sealed->capability_pins[1].capability_code, "video.review");
  EXPECT_EQ(sealed->authority_scope, "enterprise.video");
  EXPECT_EQ(b.capability_pins[0].capability_code, " video.review ");  // the caller's record stays
  // Sealing a sealed record again gives the same hash, which the decoder relies on when it reseals
  // a stored binding to check it.
  EXPECT_EQ(SealVideoGovernanceRuntimeBinding(*sealed)->content_hash, sealed->content_hash);
  EXPECT_EQ(SealVideoGovernanceRuntimeBinding(testfix::RuntimeBinding())->content_hash, sealed->content_hash);
}

// Covers the ways a definition has no binding, then the ways a stored one is refused. Absent and
// null both read as none without an error, and re-binding such a definition leaves its encoding
// unchanged.
TEST(VideoGovernanceRuntimeBinding, ReadFromDefinition) {
  const Definition plain = testfix::BundleDefinition();
  auto none = VideoGovernanceRuntimeBindingFromDefinition(plain);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  Definition null_binding = plain;
  null_binding.metadata.Set(std::string(kVideoGovernanceRuntimeBindingKey), j::Value());
  none = VideoGovernanceRuntimeBindingFromDefinition(null_binding);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto same = RebindVideoGovernanceRuntimeBindingToDefinition(plain);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*EncodeDefinition(*same), *EncodeDefinition(plain));

  struct Case {
    const char* name;
    std::function<void(Definition&)> mutate;
    std::string code;
  };
  // Edits the stored JSON directly, so a case can write what the record type could not hold, such
  // as an unknown member or a fractional version.
  const auto binding_member = [](Definition& d) -> j::Object& {
    return d.metadata.Find(kVideoGovernanceRuntimeBindingKey)->AsObject();
  };
  const std::vector<Case> cases = {
      {"valid", [](Definition&) {}, ""},
      {"extra member", [&](Definition& d) { binding_member(d).Set("extra", j::Value(1)); },
       "video_governance_runtime_binding_metadata_invalid"},
      {"key in upper case",
       [&](Definition& d) {
         // Moves the value to an upper-case key; it still decodes because the record's fields are
         // declared case-insensitive.
         j::Object& o = binding_member(d);
         j::Value scope = *o.Find("authority_scope");
         o.Erase("authority_scope");
         o.Set("AUTHORITY_SCOPE", scope);
       },
       ""},
      {"text",
       [](Definition& d) { d.metadata.Set(std::string(kVideoGovernanceRuntimeBindingKey), j::Value("x")); },
       "video_governance_runtime_binding_metadata_invalid"},
      {"fractional version", [&](Definition& d) { binding_member(d).Set("workflow_version", j::Value(4.5)); },
       "video_governance_runtime_binding_metadata_invalid"},
      {"invalid", [&](Definition& d) { binding_member(d).Set("schema", j::Value("x")); },
       "video_governance_runtime_binding_identity_invalid"},
      {"older version", [](Definition& d) { d.version = 5; },
       "video_governance_runtime_binding_workflow_mismatch"},
      {"other workflow", [](Definition& d) { d.workflow_id = "wf.other"; },
       "video_governance_runtime_binding_workflow_mismatch"},
      {"digest not compared",
       [&](Definition& d) { binding_member(d).Set("workflow_content_hash", j::Value("x")); }, ""},
  };
  for (const auto& c : cases) {
    // This binding is stored without a seal. With one, the cases that edit a member and still
    // expect success would fail on the content hash.
    Definition def = testfix::WithBinding(plain, testfix::RuntimeBinding());
    c.mutate(def);
    EXPECT_EQ(ErrorOf(VideoGovernanceRuntimeBindingFromDefinition(def)), c.code) << c.name;
  }
}

// Starts from a binding that is out of date, unsorted and padded, and follows it through
// re-binding, a second re-binding, a new revision, an edit under the seal and an identity that
// cannot be valid.
TEST(VideoGovernanceRuntimeBinding, RebindSealsToTheDefinition) {
  VideoGovernanceRuntimeBinding b = testfix::RuntimeBinding();
  // The fixture's definition is at version 4, so reading this binding fails on identity until
  // re-binding sets the version to 4.
  b.workflow_version = 3;
  std::swap(b.capability_pins[0], b.capability_pins[1]);
  // After the swap, index 1 holds the video.generate pin. The padding gets through decoding and is
  // removed by sealing, which also moves the pin back to index 0.
  b.capability_pins[1].binding_id = " binding:generate ";
  const Definition def = testfix::WithBinding(testfix::BundleDefinition(), b);
  EXPECT_EQ(ErrorOf(VideoGovernanceRuntimeBindingFromDefinition(def)),
            "video_governance_runtime_binding_workflow_mismatch");

  auto rebound = RebindVideoGovernanceRuntimeBindingToDefinition(def);
  ASSERT_TRUE(rebound.has_value()) << rebound.error().text();
  auto read = VideoGovernanceRuntimeBindingFromDefinition(*rebound);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_TRUE(read->has_value());
  const auto& got = **read;
  EXPECT_EQ(got.workflow_version, 4);
  EXPECT_EQ(got.capability_pins[0].capability_code, "video.generate");
  EXPECT_EQ(got.capability_pins[0].binding_id, "binding:generate");
  // The digest of the definition before re-binding equals the one now stored, because the binding
  // itself is left out of the digest.
  EXPECT_EQ(got.workflow_content_hash, *VideoGovernanceWorkflowDigest(def));
  EXPECT_EQ(got.content_hash, SealVideoGovernanceRuntimeBinding(got)->content_hash);
  // Re-binding a re-bound definition changes nothing.
  auto again = RebindVideoGovernanceRuntimeBindingToDefinition(*rebound);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*EncodeDefinition(*again), *EncodeDefinition(*rebound));

  // A new revision re-binds to a new digest.
  Definition next = *rebound;
  // The revision counts towards the digest but is not part of the identity compared on reading, so
  // the change shows only in workflow_content_hash.
  next.revision = 3;
  auto moved = RebindVideoGovernanceRuntimeBindingToDefinition(next);
  ASSERT_TRUE(moved.has_value());
  EXPECT_NE((*VideoGovernanceRuntimeBindingFromDefinition(*moved))->workflow_content_hash,
            got.workflow_content_hash);

  // A sealed binding edited in place (a pin swapped for another contract) is refused
  // rather than sealed again.
  Definition edited = *rebound;
  // The edit leaves the stored content hash as it was, so the seal no longer fits the pins.
  j::Object& member = edited.metadata.Find(kVideoGovernanceRuntimeBindingKey)->AsObject();
  member.Find("capability_pins")
      ->AsArray()[0]
      .AsObject()
      .Set("capability_contract_ref", j::Value("contract.rogue"));
  EXPECT_EQ(ErrorOf(VideoGovernanceRuntimeBindingFromDefinition(edited)),
            "video_governance_runtime_binding_content_hash_mismatch");
  // Re-binding has to refuse as well: sealing the edited pins would give them a matching hash and
  // hide the change.
  EXPECT_EQ(ErrorOf(RebindVideoGovernanceRuntimeBindingToDefinition(edited)),
            "video_governance_runtime_binding_content_hash_mismatch");

  // Identity that the re-binding cannot make valid fails it.
  Definition bad = def;
  // The stored binding decodes without an error; the failure comes from validating it after the
  // definition's workflow id has been copied in.
  bad.workflow_id = "wf bad";
  EXPECT_EQ(ErrorOf(RebindVideoGovernanceRuntimeBindingToDefinition(bad)),
            "video_governance_runtime_binding_identity_invalid");
}

// Shows which parts of a definition move the digest: the six excluded metadata keys do not, while
// the revision and other metadata do.
TEST(VideoGovernanceRuntimeBinding, WorkflowDigest) {
  const Definition def = testfix::BundleDefinition();
  const std::string base_digest = *VideoGovernanceWorkflowDigest(def);
  for (const char* key :
       {"directly_runnable", "application_catalog", "application_managed", "application_package_version",
        "application_installation_instance_code", "video_governance_runtime_binding"}) {
    Definition d = def;
    // The value is a plain text even for the binding key, which shows that the digest drops these
    // members without decoding them.
    d.metadata.Set(key, j::Value("anything"));
    EXPECT_EQ(*VideoGovernanceWorkflowDigest(d), base_digest) << key;
  }
  Definition revised = def;
  revised.revision = 9;
  EXPECT_NE(*VideoGovernanceWorkflowDigest(revised), base_digest);
  Definition other_meta = def;
  other_meta.metadata.Set("note", j::Value("x"));
  EXPECT_NE(*VideoGovernanceWorkflowDigest(other_meta), base_digest);

  // The bundle is hashed in record field order, not as the sorted generic object.
  EXPECT_NE(base_digest, *Digest(def));
  // Without a bundle the digest is the definition's own.
  const Definition bare = testfix::BundleDefinition(std::nullopt);
  // This definition has none of the excluded keys to drop, so both sides hash the same content.
  EXPECT_EQ(*VideoGovernanceWorkflowDigest(bare), *Digest(bare));
  // A bundle that fails to read fails the digest.
  Definition broken = def;
  // The bundle id no longer agrees with the bundle in the metadata, and the error from reading the
  // bundle comes through unchanged.
  broken.metadata.Set(std::string(kVideoApplicationPolicyBundleIDKey), j::Value("bundle.x"));
  EXPECT_EQ(ErrorOf(VideoGovernanceWorkflowDigest(broken)), "video_application_policy_bundle_pin_mismatch");
}

// Follows copies of the policy placed inside a node: equal ones are accepted in whatever member
// order and at whatever depth, and different ones are refused.
TEST(VideoGovernanceRuntimeBinding, NodeCopiesOfThePolicy) {
  const VideoApplicationPolicyBundle bundle = testfix::Bundle();
  const Definition def = testfix::BundleDefinition();
  // The performance policy with its members in reverse order, two levels deep.
  j::Value perf = *j::ToValue(bundle.performance);
  // Built from reverse iterators over the members, so the values are equal and only their order
  // differs.
  std::vector<j::Member> reversed(perf.AsObject().members().rbegin(), perf.AsObject().members().rend());
  j::Object deep;
  // The copy sits in an object within a list within a map, so the walk must go through both
  // objects and arrays to reach it.
  deep.Set("list", j::Value(j::Array{j::Value(j::Object{
                       {"performance_policy", j::Value(j::Object::FromUniqueMembers(reversed))}})}));
  Definition with_copy = def;
  (*with_copy.nodes)[1].config.Set("policy", j::Value(deep));
  auto digest = VideoGovernanceWorkflowDigest(with_copy);
  ASSERT_TRUE(digest.has_value()) << digest.error().text();
  // An equal copy is still content of the node: having it there gives another digest than not
  // having it.
  EXPECT_NE(*digest, *VideoGovernanceWorkflowDigest(def));
  // The copy written in any member order hashes as the record.
  Definition sorted_copy = def;
  j::Object deep_sorted;
  deep_sorted.Set("list", j::Value(j::Array{j::Value(j::Object{{"performance_policy", perf}})}));
  (*sorted_copy.nodes)[1].config.Set("policy", j::Value(deep_sorted));
  // The reversed and the ordered copy give one digest, since each is swapped for the record's own
  // bytes before hashing.
  EXPECT_EQ(*VideoGovernanceWorkflowDigest(sorted_copy), *digest);

  // A copy that differs in any value is refused, in config, input or ui.
  j::Value changed = perf;
  changed.AsObject().Set("version", j::Value(2));
  // Puts the changed copy in config for 0, input for 1 and ui for 2, each time in a new
  // definition, so a map missed by the walk would show up by its number.
  for (int where = 0; where < 3; ++where) {
    Definition d = def;
    Node& n = (*d.nodes)[1];
    (where == 0 ? n.config : where == 1 ? n.input : n.ui).Set("performance_policy", changed);
    EXPECT_EQ(ErrorOf(VideoGovernanceWorkflowDigest(d)),
              "video_governance_runtime_binding_application_policy_mismatch")
        << where;
  }
  Definition whole = def;
  (*whole.nodes)[1].input.Set("application_policy_bundle", *j::ToValue(bundle));
  // A copy of the whole bundle is accepted as well, through its own key and comparison.
  EXPECT_TRUE(VideoGovernanceWorkflowDigest(whole).has_value());

  // A text that looks like the digest's marker is hashed as the text it is.
  Definition marker = def;
  (*marker.nodes)[1].ui.Set("label", j::Value(std::string("\x01governance.record.bundle\x01")));
  // The label equals the marker that would be used by default, so the digest has to choose a
  // longer prefix; otherwise the label would be swapped for the bundle's bytes.
  EXPECT_NE(*VideoGovernanceWorkflowDigest(marker), *VideoGovernanceWorkflowDigest(def));

  // The generic form puts the bundle's own values in place.
  auto restored = RestoreVideoApplicationPolicyBundleValues(j::Value(deep), bundle);
  ASSERT_TRUE(restored.has_value());
  // Both sides are put in canonical form, so this compares values and not the order in which
  // members were written.
  EXPECT_EQ(*CanonicalJSON(*restored), *CanonicalJSON(j::Value(deep_sorted)));
  // A bare text has no members to replace and comes back as it was.
  EXPECT_EQ(*RestoreVideoApplicationPolicyBundleValues(j::Value("x"), bundle), j::Value("x"));
}

// The requested code may be padded, an unknown code gives none rather than an error, and an
// invalid binding fails even though the requested pin is in it.
TEST(VideoGovernanceRuntimeBinding, PinLookup) {
  const VideoGovernanceRuntimeBinding b = testfix::RuntimeBinding();
  auto pin = VideoGovernanceCapabilityPinFromRuntimeBinding("  video.review\t", b);
  ASSERT_TRUE(pin.has_value());
  ASSERT_TRUE(pin->has_value());
  EXPECT_EQ((*pin)->binding_id, "binding:review");
  auto none = VideoGovernanceCapabilityPinFromRuntimeBinding("video.other", b);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  VideoGovernanceRuntimeBinding invalid = b;
  invalid.workflow_version = 0;
  EXPECT_EQ(ErrorOf(VideoGovernanceCapabilityPinFromRuntimeBinding("video.review", invalid)),
            "video_governance_runtime_binding_identity_invalid");
}

}  // namespace
}  // namespace workflow
