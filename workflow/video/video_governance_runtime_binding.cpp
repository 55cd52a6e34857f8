/*
 * Reads, checks, seals and re-binds the governance record kept in a definition's metadata, and
 * computes the workflow digest that this record carries. Re-binding decodes the stored record,
 * digests the definition without it, writes in the new identity and digest, seals, validates and
 * stores the result, in that order. The digest and the public restore function share one recursive
 * walk, which compares the policy copies found inside nodes with the definition's bundle and
 * differs only in what it puts in their place. Failures come back as error results and the first
 * one ends the work.
 */
#include "workflow/video/video_governance_runtime_binding.h"

#include <utility>

#include "base/text.h"
#include "workflow/execution_policy.h"

namespace workflow {
namespace {

namespace j = base::json;

constexpr std::string_view kApplicationPolicyMismatch =
    "video_governance_runtime_binding_application_policy_mismatch";

// Metadata members the governance digest leaves out: installation facts and the binding.
constexpr std::string_view kDigestExcludedKeys[] = {"directly_runnable",
                                                    "application_catalog",
                                                    "application_managed",
                                                    "application_package_version",
                                                    "video_governance_runtime_binding",
                                                    "application_installation_instance_code"};

// Tells the sealing code which member holds the hash and how to order the record before hashing.
// Sorting the pins by capability code makes the seal independent of the order they were listed in:
// video.review before video.generate seals the same as the reverse.
const ContentHashRule<VideoGovernanceRuntimeBinding> kBindingHash{
    .hash = [](VideoGovernanceRuntimeBinding& b) -> std::string& { return b.content_hash; },
    .canonicalize =
        [](VideoGovernanceRuntimeBinding& b) {
          SortVideoRecords(
              b.capability_pins,
              [](const VideoGovernanceCapabilityPin& p) -> const std::string& { return p.capability_code; });
        }};

void TrimInPlace(std::string& s) { s = base::TrimSpace(s); }

// How an authoritative record takes the place of a node's copy of it.
struct Replacement {
  // The generic values (for callers) or a marker the digest swaps for the record's bytes.
  j::Value performance, bundle;
};

// Rebuilds the value depth first, matching the two policy keys at whatever depth they occur, also
// in objects inside arrays. The input is left as it was, and the first copy that differs from the
// authority ends the whole walk with an error.
base::Result<j::Value> Restore(const j::Value& value, const std::string& performance_canon,
                               const std::string& bundle_canon, const Replacement& with) {
  if (const j::Object* obj = value.IfObject()) {
    std::vector<j::Member> out;
    out.reserve(obj->size());
    for (const j::Member& m : *obj) {
      const bool performance = m.key == "performance_policy";
      if (performance || m.key == "application_policy_bundle") {
        auto canon = CanonicalJSON(m.value);
        if (!canon) return std::unexpected(canon.error());
        // Canonical texts are compared, so a copy with its members in another order passes while
        // one changed value fails.
        if (*canon != (performance ? performance_canon : bundle_canon))
          return base::Fail(kApplicationPolicyMismatch);
        // Neither the copy nor its replacement is walked further: what is nested in a bundle copy
        // is already covered by comparing the bundle as a whole.
        out.push_back({m.key, performance ? with.performance : with.bundle});
        continue;
      }
      auto restored = Restore(m.value, performance_canon, bundle_canon, with);
      if (!restored) return restored;
      out.push_back({m.key, std::move(*restored)});
    }
    // The keys come one for one from an existing object, so they are unique already.
    return j::Value(j::Object::FromUniqueMembers(std::move(out)));
  }
  if (const j::Array* arr = value.IfArray()) {
    j::Array out;
    out.reserve(arr->size());
    for (const j::Value& item : *arr) {
      auto restored = Restore(item, performance_canon, bundle_canon, with);
      if (!restored) return restored;
      out.push_back(std::move(*restored));
    }
    return j::Value(std::move(out));
  }
  // Texts, numbers, booleans and null pass through unchanged, also when one of them is the root.
  return value;
}

// The canonical texts every node copy is compared with, computed once per walk.
struct Authority {
  std::string performance_canon, bundle_canon;
  Replacement with;
};

// The replacement is the caller's choice because the digest puts in marker texts and the public
// restore puts in generic values, while both compare against the same canonical texts.
base::Result<Authority> AuthorityOf(const VideoApplicationPolicyBundle& bundle, Replacement with) {
  auto performance = CanonicalJSON(bundle.performance);
  if (!performance) return std::unexpected(performance.error());
  auto whole = CanonicalJSON(bundle);
  if (!whole) return std::unexpected(whole.error());
  return Authority{std::move(*performance), std::move(*whole), std::move(with)};
}

// Moves the map into the walk, so after an error its contents are gone and the definition around
// it must be dropped. An object always comes back as an object, which is what makes the AsObject
// call below valid.
base::Status RestoreMap(j::Object& map, const Authority& a) {
  if (map.empty()) return base::Ok();
  auto restored = Restore(j::Value(std::move(map)), a.performance_canon, a.bundle_canon, a.with);
  if (!restored) return std::unexpected(restored.error());
  map = std::move(restored->AsObject());
  return base::Ok();
}

// The text as it stands in encoded JSON, with its quotes and its control characters escaped, so
// that it can be searched for in encoded bytes.
std::string EncodedText(std::string_view text) { return *j::Encode(j::Value(text)); }

// One pass from left to right: the search resumes after each hit in the source, so inserted text
// is never searched again. Replacing X by YX in aXbX gives aYXbYX. The searched text must not be
// empty, or the position would stop advancing and the loop would not end.
void ReplaceAll(std::string& bytes, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  for (size_t hit = bytes.find(from); hit != std::string::npos; hit = bytes.find(from, pos)) {
    out.append(bytes, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(bytes, pos, std::string::npos);
  bytes = std::move(out);
}

}  // namespace

std::string HashVideoGovernanceBytes(std::string_view bytes) { return ContentHashOfBytes(bytes); }

base::Status ValidateVideoGovernancePackagePin(const VideoGovernancePackagePin& pin) {
  if (!ValidVideoProductionID(pin.package_id) || pin.version <= 0)
    return base::Fail("video_governance_package_pin_invalid");
  return base::Ok();
}

base::Result<VideoGovernanceRuntimeBinding> SealVideoGovernanceRuntimeBinding(
    const VideoGovernanceRuntimeBinding& binding) {
  VideoGovernanceRuntimeBinding b = binding;
  // Trimming comes before sealing because both the pin order and the hash depend on the texts: a
  // code with a leading space would sort ahead of the others and hash differently.
  for (std::string* s :
       {&b.schema, &b.authority_scope, &b.application_id, &b.workflow_id, &b.workflow_content_hash,
        &b.governance_package.package_id, &b.governance_package.content_hash})
    TrimInPlace(*s);
  for (auto& p : b.capability_pins) {
    for (std::string* s : {&p.binding_id, &p.binding_content_hash, &p.capability_code,
                           &p.capability_contract_ref, &p.contract_content_hash})
      TrimInPlace(*s);
  }
  return SealContentHash(std::move(b), kBindingHash);
}

base::Status ValidateVideoGovernanceCapabilityPin(const VideoGovernanceCapabilityPin& pin) {
  // The two hashes of a pin are not examined, and the contract reference only has to be non-blank.
  if (!ValidGovernedV2StableID(pin.binding_id) || pin.binding_version <= 0 ||
      !ValidVideoProductionID(pin.capability_code) || base::IsBlank(pin.capability_contract_ref) ||
      pin.contract_version <= 0)
    return base::Fail("video_governance_capability_pin_invalid");
  return base::Ok();
}

// Checks run in a fixed order, identity, package, then pin by pin, and the first failure decides
// the code. Texts are taken as they stand, so a schema with a trailing space fails here although
// sealing would trim it.
base::Status ValidateVideoGovernanceRuntimeBinding(const VideoGovernanceRuntimeBinding& b) {
  if (b.schema != kVideoGovernanceRuntimeBindingSchema || !ValidVideoProductionID(b.authority_scope) ||
      base::IsBlank(b.application_id) || !ValidVideoProductionID(b.workflow_id) || b.workflow_version <= 0)
    return base::Fail("video_governance_runtime_binding_identity_invalid");
  if (auto st = ValidateVideoGovernancePackagePin(b.governance_package); !st) return st;
  for (size_t i = 0; i < b.capability_pins.size(); ++i) {
    const auto& pin = b.capability_pins[i];
    if (auto st = ValidateVideoGovernanceCapabilityPin(pin); !st) return st;
    // Compares the pin with those before it, so each pair is looked at once. Sharing either the
    // capability code or the binding id is enough to fail.
    for (size_t k = 0; k < i; ++k) {
      if (b.capability_pins[k].capability_code == pin.capability_code ||
          b.capability_pins[k].binding_id == pin.binding_id)
        return base::Fail("video_governance_runtime_binding_capability_duplicate");
    }
  }
  return base::Ok();
}

base::Result<std::optional<VideoGovernanceRuntimeBinding>> DecodeVideoGovernanceRuntimeBindingFromDefinition(
    const Definition& def) {
  using Out = std::optional<VideoGovernanceRuntimeBinding>;
  const j::Value* stored = def.metadata.Find(kVideoGovernanceRuntimeBindingKey);
  if (!stored || stored->IsNull()) return Out();
  // The generic value goes back to text so that the strict record decoder can read it; an unknown
  // member or a version of 4.5 is refused there.
  auto text = j::Encode(*stored);
  if (!text) return base::Fail("video_governance_runtime_binding_metadata_invalid");
  auto binding = DecodeVideoContract<VideoGovernanceRuntimeBinding>(
      *text, "video_governance_runtime_binding_metadata_invalid");
  if (!binding) return std::unexpected(binding.error());
  // Runs before the seal check, so a malformed binding reports the rule it breaks rather than a
  // hash mismatch.
  if (auto st = ValidateVideoGovernanceRuntimeBinding(*binding); !st) return std::unexpected(st.error());
  // Re-binding reseals what it reads: a sealed binding edited in place must not be blessed.
  if (!binding->content_hash.empty()) {
    auto resealed = SealVideoGovernanceRuntimeBinding(*binding);
    if (!resealed) return std::unexpected(resealed.error());
    // Sealing normalises first, so pins stored in another order still match, while a changed
    // contract reference does not.
    if (resealed->content_hash != binding->content_hash)
      return base::Fail("video_governance_runtime_binding_content_hash_mismatch");
  }
  return Out(std::move(*binding));
}

base::Result<std::optional<VideoGovernanceRuntimeBinding>> VideoGovernanceRuntimeBindingFromDefinition(
    const Definition& def) {
  auto binding = DecodeVideoGovernanceRuntimeBindingFromDefinition(def);
  // Passes on both an error and the absence of a binding; past this line there is one to compare.
  if (!binding || !*binding) return binding;
  const auto& b = **binding;
  // Only identity is compared. A binding for version 4 fails on a definition at version 5, but a
  // workflow_content_hash that no longer fits the content is not noticed here.
  if (b.application_id != def.application_id || b.workflow_id != def.workflow_id ||
      b.workflow_version != def.version)
    return base::Fail("video_governance_runtime_binding_workflow_mismatch");
  return binding;
}

base::Result<Definition> RebindVideoGovernanceRuntimeBindingToDefinition(Definition def) {
  // Uses the decoder without the identity comparison, since a binding that names an older version
  // or another workflow is what re-binding has to repair.
  auto decoded = DecodeVideoGovernanceRuntimeBindingFromDefinition(def);
  if (!decoded) return std::unexpected(decoded.error());
  if (!*decoded) return def;
  VideoGovernanceRuntimeBinding binding = std::move(**decoded);
  def.metadata.Erase(kVideoGovernanceRuntimeBindingKey);
  auto digest = VideoGovernanceWorkflowDigest(def);
  if (!digest) return std::unexpected(digest.error());
  binding.application_id = def.application_id;
  binding.workflow_id = def.workflow_id;
  binding.workflow_version = def.version;
  // The digest and identity must be in place before sealing, because the seal covers them.
  binding.workflow_content_hash = std::move(*digest);
  auto sealed = SealVideoGovernanceRuntimeBinding(binding);
  if (!sealed) return std::unexpected(sealed.error());
  // The decoded record was valid under its old identity; this checks the new one, so a definition
  // whose workflow id is "wf bad" fails here.
  if (auto st = ValidateVideoGovernanceRuntimeBinding(*sealed); !st) return std::unexpected(st.error());
  auto value = j::ToValue(*sealed);
  if (!value) return std::unexpected(value.error());
  def.metadata.Set(std::string(kVideoGovernanceRuntimeBindingKey), std::move(*value));
  return def;
}

base::Result<std::string> VideoGovernanceWorkflowDigest(const Definition& in) {
  // A working copy, because members are dropped and policy copies replaced by markers before
  // hashing.
  Definition def = in;
  if (!def.metadata.empty()) {
    std::vector<j::Member> kept;
    for (const j::Member& m : def.metadata) {
      if (std::ranges::find(kDigestExcludedKeys, m.key.view()) == std::end(kDigestExcludedKeys))
        kept.push_back(m);
    }
    def.metadata = j::Object::FromUniqueMembers(std::move(kept));
  }
  auto bundle = VideoApplicationPolicyBundleFromDefinition(def);
  if (!bundle) return std::unexpected(bundle.error());
  // Without a bundle there is nothing to hash in record order, so the filtered definition gets the
  // ordinary digest.
  if (!*bundle) return Digest(std::move(def));

  // The bundle and the nodes' copies of it are hashed in record field order, which a
  // free-form map cannot hold: each goes in as a marker text that the written bytes then
  // swap for the record's own bytes. The marker is one no text of the definition holds.
  auto before = j::Encode(def);
  if (!before) return std::unexpected(before.error());
  std::string prefix = "\x01governance.record.";
  // Searches for the encoded prefix without its closing quote, and so finds a text that merely
  // begins with it. If a node label starts with the prefix, one "~" is added and the search
  // repeats, until no text in the definition could be mistaken for a marker.
  while (before->find(EncodedText(prefix).substr(0, EncodedText(prefix).size() - 1)) != std::string::npos)
    prefix += "~";
  const std::string bundle_marker = prefix + "bundle\x01";
  const std::string performance_marker = prefix + "performance\x01";
  auto bundle_bytes = j::Encode(**bundle);
  if (!bundle_bytes) return std::unexpected(bundle_bytes.error());
  auto performance_bytes = j::Encode((*bundle)->performance);
  if (!performance_bytes) return std::unexpected(performance_bytes.error());

  // The metadata entry is replaced without a comparison, as the bundle was read from this
  // definition; only the nodes' copies have to prove themselves equal.
  def.metadata.Set(std::string(kVideoApplicationPolicyBundleKey), j::Value(bundle_marker));
  auto authority =
      AuthorityOf(**bundle, {.performance = j::Value(performance_marker), .bundle = j::Value(bundle_marker)});
  if (!authority) return std::unexpected(authority.error());
  if (def.nodes) {
    for (Node& node : *def.nodes) {
      // These three maps are the only parts of a node searched for copies.
      for (j::Object* map : {&node.config, &node.input, &node.ui}) {
        if (auto st = RestoreMap(*map, *authority); !st) return std::unexpected(st.error());
      }
    }
  }
  auto bytes = j::Encode(def);
  if (!bytes) return std::unexpected(bytes.error());
  // The quotes are replaced along with the marker, so a text member turns into an object. The two
  // markers differ after their common prefix, so neither replacement touches the other's.
  ReplaceAll(*bytes, EncodedText(bundle_marker), *bundle_bytes);
  ReplaceAll(*bytes, EncodedText(performance_marker), *performance_bytes);
  return HashVideoGovernanceBytes(*bytes);
}

// Runs the digest's comparison, but puts in the records as generic values, so the result is
// ordinary JSON with no markers in it.
base::Result<j::Value> RestoreVideoApplicationPolicyBundleValues(const j::Value& value,
                                                                 const VideoApplicationPolicyBundle& bundle) {
  auto performance = j::ToValue(bundle.performance);
  if (!performance) return std::unexpected(performance.error());
  auto whole = j::ToValue(bundle);
  if (!whole) return std::unexpected(whole.error());
  auto authority = AuthorityOf(bundle, {.performance = std::move(*performance), .bundle = std::move(*whole)});
  if (!authority) return std::unexpected(authority.error());
  return Restore(value, authority->performance_canon, authority->bundle_canon, authority->with);
}

base::Result<std::optional<VideoGovernanceCapabilityPin>> VideoGovernanceCapabilityPinFromRuntimeBinding(
    std::string_view capability_code, const VideoGovernanceRuntimeBinding& binding) {
  using Out = std::optional<VideoGovernanceCapabilityPin>;
  // The whole binding is checked at each lookup, so one bad pin also fails a request for a good
  // one. Passing it also means no code occurs twice, so the first match is the only one.
  if (auto st = ValidateVideoGovernanceRuntimeBinding(binding); !st) return std::unexpected(st.error());
  // Only the requested code is trimmed; the pins are compared as stored.
  const std::string code = base::TrimSpace(capability_code);
  for (const auto& pin : binding.capability_pins) {
    if (pin.capability_code == code) return Out(pin);
  }
  return Out();
}

}  // namespace workflow
