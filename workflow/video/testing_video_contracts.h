// Tests only: video contract checks that pass, or fail with a chosen code at one step, and
// small valid production run contexts of each version to edit in rule tables.
#pragma once

#include <map>
#include <string>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "workflow/video/production_run_context.h"

namespace workflow::testing {

// Makes a well-formed reference that is not the digest of any real content: Hash('a') is "sha256:"
// followed by 64 times the letter a. Use lower-case hex digits, since upper case is refused, and a
// different digit for each field so that mixed-up fields show.
inline std::string Hash(char c) { return "sha256:" + std::string(64, c); }

// The JSON object a literal holds; text that is not one gives an empty object.
inline base::json::Object Obj(std::string_view text) {
  // A parse error and a valid non-object such as [1] give the same empty object, so a typo in a
  // literal shows up later as missing members.
  auto v = base::json::Read(text);
  return v && v->IsObject() ? v->AsObject() : base::json::Object{};
}

// The whole error text of a status or result, "" on success.
template <class R>
std::string Code(const R& r) {
  return r ? "" : r.error().text();
}

// Every check passes unless `fail` names it ("method", "plan", "seal",
// "receipt", "pins", "method_pins"); the seal gives the profile's stored hash.
class ScriptedVideoContracts final : public ProductionVideoContracts {
 public:
  // Maps a step name to the error text that step returns. Names are not checked: an entry under a
  // misspelt name is ignored and the intended check still passes.
  std::map<std::string, std::string> fail;
  base::Status ValidateMethodSnapshot(const base::json::Object&) const override { return Step("method"); }
  base::Status ValidateRequirementPlan(const base::json::Object&) const override { return Step("plan"); }
  base::Result<std::string> SealCompatibilityProfile(const base::json::Object& profile) const override {
    // The scripted failure is looked at first. Otherwise the stored hash is returned without
    // computing anything, so a sample profile with a made-up hash counts as correctly sealed.
    if (auto st = Step("seal"); !st) return base::Fail(st.error());
    return VideoRecordString(profile, "content_hash");
  }
  base::Status ValidateCompatibilityReceipt(const base::json::Object&) const override {
    return Step("receipt");
  }
  base::Status ValidateThresholdProfilePins(const std::vector<base::json::Object>&,
                                            std::string_view) const override {
    // The pins and the set hash are ignored, which lets a v3 context pass with a made-up set hash
    // and no pins.
    return Step("pins");
  }
  base::Status ValidateMethodThresholdProfilePins(const std::vector<base::json::Object>&,
                                                  const base::json::Object&) const override {
    return Step("method_pins");
  }

 private:
  // Looks the step up at the time of the call, so a test may change the map between two
  // validations. A step without an entry returns an empty status, which means success.
  base::Status Step(const std::string& name) const {
    auto it = fail.find(name);
    if (it == fail.end()) return {};
    return base::Fail(it->second);
  }
};

// A single member is enough content for a manifest section in these tests.
inline base::json::Object Section(std::string_view key, std::string_view value) {
  base::json::Object o;
  o.Set(std::string(key), value);
  return o;
}

// A valid sealed manifest of revision 1, approved.
inline VideoProductionManifest Manifest(const std::string& app = "app.video", int64_t revision = 1) {
  VideoProductionManifest m;
  m.schema = kVideoProductionManifestSchema;
  m.manifest_id = "man-1";
  m.enterprise_code = "ent";
  m.owner_user_id = "u1";
  m.application_id = app;
  m.revision = revision;
  // Keeps the parent one below the revision, so revision 1 has parent 0.
  m.parent_revision = revision - 1;
  m.status = "approved";
  m.creative_intent = Section("thesis", "morning kettle");
  m.audience_and_goal = Section("audience", "home cooks");
  m.visual_language = Section("palette", "warm");
  m.delivery_constraints = Section("aspect_ratio", "9:16");
  // A fixed time keeps the manifest, and with it the content hash, the same on every run.
  const base::Timestamp at = *base::ParseRFC3339("2026-12-01T00:00:00Z");
  m.approval_evidence = ProductionApprovalEvidence{
      .approved = true, .actor_id = "u.reviewer", .approved_at = at, .confirmation_ref = "confirm-1"};
  m.created_at = at;
  // Sealing is the last step because a field changed afterwards would leave the hash out of date.
  return *SealVideoProductionManifest(m);
}

// Reseals the manifest and binds the binding to its new hash.
inline void Reseal(ProductionRunContext& c) {
  c.manifest.content_hash.clear();
  c.manifest = *SealVideoProductionManifest(c.manifest);
  // Without this line, a case that edits the manifest would also differ by hash, which would hide
  // the field it means to test. The binding's other manifest fields are left alone so that such a
  // difference remains.
  c.binding.manifest_content_hash = c.manifest.content_hash;
}

// The version parameter sets the workflow version, not the manifest revision, which stays 1.
inline ProductionRunContext V1Context(const std::string& app = "app.video",
                                      const std::string& workflow = "wf", int64_t version = 1) {
  ProductionRunContext c;
  c.schema = kProductionRunContextSchemaV1;
  c.manifest = Manifest(app);
  // The manifest has to be built first because its hash is copied in here. Its id and revision are
  // repeated by hand and must stay equal to those in Manifest. Method and quality fields are not
  // named and so stay empty, as v1 demands.
  c.binding = {.schema = std::string(kProductionRunBindingSchemaV1),
               .run_origin = "shell_desktop",
               .coordinator_owner = "veskcore",
               .coordinator_epoch = 1,
               .application_id = app,
               .application_version = "1.0.0",
               .workflow_id = workflow,
               .workflow_version = version,
               .workflow_content_hash = Hash('a'),
               .manifest_id = "man-1",
               .manifest_revision = 1,
               .manifest_content_hash = c.manifest.content_hash,
               .deployment_profile_id = "profile-1",
               .deployment_profile_version = 2,
               .provider_policy_hash = Hash('b'),
               .selected_capability_bindings = {{.capability_code = "video.generate",
                                                 .provider_id = "p1",
                                                 .provider_type = "model",
                                                 .execution_target_id = "t1",
                                                 .execution_preset_id = "preset-1",
                                                 .execution_preset_version = 1,
                                                 .execution_preset_hash = Hash('c')}}};
  return c;
}

// Extends the v1 context. The schema must be raised on both the context and the binding, since
// mixed versions are refused.
inline ProductionRunContext V2Context() {
  ProductionRunContext c = V1Context();
  c.schema = kProductionRunContextSchemaV2;
  c.binding.schema = kProductionRunBindingSchemaV2;
  // Each of these five values is repeated in the binding below. Change both sides together, or
  // validation reports a method mismatch.
  base::json::Object method;
  method.Set("method_snapshot_id", "method-snap-1");
  method.Set("content_hash", Hash('d'));
  method.Set("resolved_method_id", "method-1");
  method.Set("resolved_method_version", int64_t{3});
  method.Set("resolved_module_refs", base::json::Array{"mod.a", "mod.b"});
  c.method_snapshot = method;
  c.binding.method_snapshot_id = "method-snap-1";
  c.binding.method_snapshot_content_hash = Hash('d');
  c.binding.resolved_method_id = "method-1";
  c.binding.resolved_method_version = 3;
  c.binding.resolved_module_refs = {"mod.a", "mod.b"};
  return c;
}

// Adds the quality records to the v2 context. The digits tie the parts together: e is the plan, f
// the profile, 2 the receipt and 3 the threshold set.
inline ProductionRunContext V3Context() {
  ProductionRunContext c = V2Context();
  c.schema = kProductionRunContextSchemaV3;
  c.binding.schema = kProductionRunBindingSchemaV3;
  base::json::Object plan, profile, receipt;
  plan.Set("content_hash", Hash('e'));
  profile.Set("schema", std::string(kCompatibilityProfileSchema));
  profile.Set("content_hash", Hash('f'));
  receipt.Set("requirement_plan_hash", Hash('e'));
  receipt.Set("compatibility_profile_hash", Hash('f'));
  // This is the workflow hash that V1Context put into the binding, and the two must stay equal.
  receipt.Set("workflow_content_hash", Hash('a'));
  receipt.Set("content_hash", Hash('2'));
  c.requirement_plan = plan;
  c.compatibility_profile = profile;
  c.compatibility_receipt = receipt;
  c.binding.requirement_plan_hash = Hash('e');
  c.binding.compatibility_profile_hash = Hash('f');
  c.binding.compatibility_receipt_hash = Hash('2');
  // No pins are added to go with this hash, so the context passes only with contracts that accept
  // that, such as the scripted ones.
  c.binding.threshold_profile_set_hash = Hash('3');
  return c;
}

}  // namespace workflow::testing
