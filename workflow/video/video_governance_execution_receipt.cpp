/*
 * Decides whether a governance receipt is acceptable and names the first rule it breaks. Decoding
 * comes first, then the comparison with the schema the caller expects, then validation: basic
 * form, invocation block, version extension, and last the lists, sub-receipts and model calls.
 * Since the first failure returns, the order of the checks decides which code a receipt with
 * several faults gets. The helpers answer yes or no, and the public functions turn a no into a
 * code.
 */
#include "workflow/video/video_governance_execution_receipt.h"

#include <vector>

#include "base/text.h"

namespace workflow {
namespace {

// Stands for any failure in BasicForm, so it does not tell which field was wrong. kReleaseInvalid
// does the same for the context reference and the release together.
constexpr std::string_view kInvalid = "video_governance_execution_receipt_invalid";
constexpr std::string_view kReleaseInvalid = "video_governance_execution_receipt_release_invalid";
constexpr std::string_view kReceiptPrefix = "govrcpt_";
constexpr std::string_view kContextRefSchema = "tessiva.cloud_capability_context_ref.v1";

bool Blank(std::string_view s) { return base::IsBlank(s); }

// The form that every version must have. The id needs the 8-character prefix and 16 more, so 24
// characters pass and 23 fail. Tenant 0 is accepted, while attempts count from 1. Both validator
// flags must be true, so a receipt that reports a failed validation is itself refused.
bool BasicForm(const VideoGovernanceExecutionReceipt& r) {
  const auto& v = r.validation;
  return VideoGovernanceExecutionReceiptVersion(r.schema) != 0 && r.receipt_id.starts_with(kReceiptPrefix) &&
         r.receipt_id.size() >= kReceiptPrefix.size() + 16 &&
         InVocabularyTrimmed(r.execution_stage, {"evaluation", "production"}) && r.tenant_id >= 0 &&
         !Blank(r.enterprise_code) && !Blank(r.actor_id) && r.attempt >= 1 &&
         ValidVideoProductionID(r.authority_scope) && !Blank(r.application_id) &&
         ValidVideoProductionID(r.workflow_instance_id) && ValidVideoProductionID(r.workflow_id) &&
         ValidVideoProductionID(r.workflow_node_id) && ValidVideoProductionID(r.capability_code) &&
         ValidVideoProductionID(r.package.package_id) && r.package.version > 0 &&
         ValidGovernedV2StableID(r.capability_binding.binding_id) && r.capability_binding.version >= 1 &&
         ValidSHA256Ref(r.capability_binding.content_hash) && v.schema_passed &&
         v.deterministic_validators_passed &&
         InVocabularyTrimmed(v.critic_topology, {"", "downstream_independent"}) &&
         ValidSHA256Ref(r.result_content_hash) && !r.created_at.IsZero();
}

// All or nothing: one bad field fails the block. The caller decides when the block is needed.
bool InvocationComplete(const VideoGovernanceExecutionReceipt& r) {
  return !Blank(r.invocation_id) && ValidSHA256Ref(r.invocation_content_hash) && r.workflow_version >= 1 &&
         ValidSHA256Ref(r.workflow_content_hash) && ValidSHA256Ref(r.provider_policy_hash) &&
         ValidSHA256Ref(r.source_input_content_hash) && ValidSHA256Ref(r.input_content_hash) &&
         ValidVideoProductionID(r.output_contract_ref) && ValidSHA256Ref(r.response_schema_hash);
}

// An absent reference is invalid. Instance, node, attempt and application must equal the receipt's
// own values, which ties the reference to this very run: one made for attempt 1 fails on the
// receipt of attempt 2. The schema is compared as written, without trimming.
bool ValidContextRef(const VideoGovernanceExecutionReceipt& r) {
  if (!r.context_ref) return false;
  const GovernedCapabilityContextRef& c = *r.context_ref;
  return c.schema == kContextRefSchema && c.artifact_ref.starts_with("artifact://") &&
         c.artifact_ref.find_first_of(" \t\r\n") == std::string::npos && ValidSHA256Ref(c.content_hash) &&
         c.instance_id == r.workflow_instance_id && c.node_id == r.workflow_node_id &&
         c.attempt == r.attempt && c.application_id == r.application_id && !Blank(c.application_version);
}

// selected_constants must be present but may be empty, while consumed_assets needs at least one
// item. Both loops dereference their list and depend on this first check.
bool ValidRelease(const VideoGovernanceExecutionRelease& rel) {
  if (!ValidVideoProductionID(rel.release_id) || rel.release_version <= 0 ||
      !ValidSHA256Ref(rel.manifest_hash) || !ValidVideoProductionID(rel.stage_capability_code) ||
      !ValidSHA256Ref(rel.constants_content_hash) || !ValidSHA256Ref(rel.control_content_hash) ||
      !rel.selected_constants || Items(rel.consumed_assets).empty())
    return false;
  const std::string* previous_path = nullptr;
  for (const auto& c : *rel.selected_constants) {
    // Blanks around a version are refused, not trimmed away.
    if (!SafeGovernedExecutionReleasePath(c.path) || !ValidGovernedV2StableID(c.id) || Blank(c.version) ||
        base::TrimSpace(c.version) != c.version || !ValidSHA256Ref(c.content_hash))
      return false;
    // Strictly rising paths rule out disorder and duplicates in one pass: a, b passes; b, a and a,
    // a fail.
    if (previous_path && !(*previous_path < c.path)) return false;
    previous_path = &c.path;
  }
  const VideoGovernanceConsumedAsset* previous = nullptr;
  for (const auto& a : *rel.consumed_assets) {
    // Version 0 is allowed and tool_code may be empty; kind, id and hash are compulsory.
    if (!ValidGovernedV2StableID(a.kind) || !ValidGovernedV2StableID(a.id) ||
        !ValidSHA256Ref(a.content_hash) || a.version < 0 ||
        (!a.tool_code.empty() && !ValidGovernedV2StableID(a.tool_code)))
      return false;
    // Ordered by kind, then strictly by tool_code. Kinds a, a, b with tool codes x, y, x pass; a,
    // a with x, x fails even when the ids differ, since id takes no part.
    if (previous &&
        (a.kind < previous->kind || (a.kind == previous->kind && !(previous->tool_code < a.tool_code))))
      return false;
    previous = &a;
  }
  return true;
}

// Looks at nothing but the schema text, trimmed; the rest of the sub-receipt is not examined.
bool SubReceiptOf(const std::optional<base::json::Object>& sub, std::string_view schema) {
  if (!sub) return false;
  const std::string* s = sub->FindString("schema");
  return s && base::TrimSpace(*s) == schema;
}

}  // namespace

int VideoGovernanceExecutionReceiptVersion(std::string_view schema) {
  const std::string s = base::TrimSpace(schema);
  if (s == kVideoGovernanceExecutionReceiptV1) return 1;
  if (s == kVideoGovernanceExecutionReceiptV2) return 2;
  if (s == kVideoGovernanceExecutionReceiptV3) return 3;
  if (s == kVideoGovernanceExecutionReceiptV4) return 4;
  return 0;
}

namespace {

// The version whose rules apply: the schema as written. A padded schema is accepted (its
// trimmed text names a version) but gets no version's rules.
int RulesVersion(std::string_view schema) {
  const int version = VideoGovernanceExecutionReceiptVersion(schema);
  return base::TrimSpace(schema) == schema ? version : 0;
}

}  // namespace

base::Status ValidateVideoGovernanceExecutionReceiptExtension(const VideoGovernanceExecutionReceipt& r) {
  const int version = RulesVersion(r.schema);
  // Version 3 must have a selection, version 4 may, versions 1 and 2 may not.
  if (const auto& t = r.terminal_result_selection) {
    // The one rule that reads the trimmed schema.
    if (VideoGovernanceExecutionReceiptVersion(r.schema) < 3 || !ValidVideoProductionID(t->terminal_id) ||
        !ValidVideoProductionID(t->source_node_id) || !ValidSHA256Ref(t->source_result_content_hash) ||
        !ValidSHA256Ref(t->outcome_value_hash))
      return base::Fail("video_governance_execution_receipt_terminal_result_invalid");
  } else if (version == 3) {
    return base::Fail("video_governance_execution_receipt_terminal_result_invalid");
  }
  // Version 3 ends here too, once it is known to carry neither a release nor a context reference.
  if (version != 4) {
    if (r.execution_release || r.context_ref)
      return base::Fail("video_governance_execution_receipt_release_unexpected");
    return base::Ok();
  }
  // Version 4 needs the context reference; the release is optional but must be valid if present.
  if (!ValidContextRef(r)) return base::Fail(kReleaseInvalid);
  if (r.execution_release && !ValidRelease(*r.execution_release)) return base::Fail(kReleaseInvalid);
  return base::Ok();
}

base::Status ValidateVideoGovernanceExecutionReceipt(const VideoGovernanceExecutionReceipt& r) {
  if (!BasicForm(r)) return base::Fail(kInvalid);
  // BasicForm has already refused unknown schemas, so 0 here can only mean a padded one.
  const int version = RulesVersion(r.schema);
  // Version 2 always needs the block. Versions 3 and 4 need it once invocation_id is filled in,
  // and version 1 never does.
  if ((version == 2 || (version >= 3 && !Blank(r.invocation_id))) && !InvocationComplete(r))
    return base::Fail("video_governance_execution_receipt_invocation_incomplete");
  if (auto st = ValidateVideoGovernanceExecutionReceiptExtension(r); !st) return st;
  // A run that used only tools passes without model calls, but it still needs a loaded asset.
  if (Items(r.loaded_asset_refs).empty() ||
      (Items(r.model_invocations).empty() && Items(r.tool_receipt_refs).empty()))
    return base::Fail("video_governance_execution_receipt_evidence_incomplete");
  const auto& v = r.validation;
  // A downstream critic has its verdict elsewhere, so critic_passed is not read for it; the
  // harness claiming to have run that critic contradicts the topology. In the other case the
  // critic must have passed.
  if (v.critic_required) {
    if (v.critic_topology == "downstream_independent") {
      if (v.critic_executed_by_harness)
        return base::Fail("video_governance_execution_receipt_critic_topology_invalid");
    } else if (!v.critic_passed) {
      return base::Fail("video_governance_execution_receipt_critic_incomplete");
    }
  }
  std::vector<std::string> asset_keys;
  for (const auto& a : Items(r.loaded_asset_refs)) {
    if (!ValidVideoProductionID(a.asset_id) || a.version <= 0 ||
        (!a.content_hash.empty() && !ValidSHA256Ref(a.content_hash)))
      return base::Fail("video_governance_execution_receipt_asset_invalid");
    // Asset x at version 2 without a hash gives "x@2#". The same id may therefore appear again
    // with another version or another hash.
    asset_keys.push_back(a.asset_id + "@" + std::to_string(a.version) + "#" + a.content_hash);
  }
  if (auto st = UniqueNonEmpty("video_governance_execution_receipt_assets", asset_keys); !st) return st;
  if (auto st = UniqueNonEmpty("video_governance_execution_receipt_evidence_refs", r.evidence_refs); !st)
    return st;
  if (auto st = UniqueNonEmpty("video_governance_execution_receipt_tool_refs", r.tool_receipt_refs); !st)
    return st;
  if (auto st =
          UniqueNonEmpty("video_governance_execution_receipt_required_schemas", r.required_receipt_schemas);
      !st)
    return st;
  struct SubReceipt {
    std::string_view schema;
    const std::optional<base::json::Object>* sub;
    std::string_view missing;
  };
  // Holds pointers into the receipt, so the JSON objects are not copied.
  const SubReceipt subs[] = {
      {"tessiva.ai_invocation_receipt.v1", &r.ai_invocation_receipt,
       "video_governance_execution_receipt_ai_receipt_missing"},
      {"tessiva.capability_execution_receipt.v1", &r.capability_execution_receipt,
       "video_governance_execution_receipt_capability_receipt_missing"},
      {"tessiva.video_harness_governance_receipt.v1", &r.video_harness_governance_receipt,
       "video_governance_execution_receipt_harness_receipt_missing"},
  };
  // A sub-receipt is checked only if its schema is listed as required. One that is present but not
  // listed is passed over.
  for (const auto& s : subs) {
    if (std::ranges::find(Items(r.required_receipt_schemas), s.schema) ==
        Items(r.required_receipt_schemas).end())
      continue;
    if (!SubReceiptOf(*s.sub, s.schema)) return base::Fail(s.missing);
  }
  // Failed calls are accepted as evidence too. Token counts may be 0 but not negative, and
  // total_tokens is not compared with its parts.
  for (const auto& m : Items(r.model_invocations)) {
    if (Blank(m.provider) || Blank(m.model) || !InVocabularyTrimmed(m.status, {"succeeded", "failed"}) ||
        !InVocabularyTrimmed(m.usage_status, {"reported", "provider_did_not_return_usage"}) ||
        m.input_tokens < 0 || m.cached_input_tokens < 0 || m.non_cached_input_tokens < 0 ||
        m.output_tokens < 0 || m.reasoning_tokens < 0 || m.total_tokens < 0 || m.request_count < 1)
      return base::Fail("video_governance_execution_receipt_model_invalid");
  }
  return base::Ok();
}

base::Result<VideoGovernanceExecutionReceipt> DecodeVideoGovernanceExecutionReceipt(
    std::string_view raw, std::string_view expected_schema) {
  auto receipt = DecodeVideoContract<VideoGovernanceExecutionReceipt>(
      raw, "video_governance_execution_receipt_decode_failed");
  if (!receipt) return receipt;
  // Only the receipt's side is trimmed, so expected_schema must come without outer blanks.
  // Checking before validation makes a receipt of another version report the schema and not some
  // broken rule.
  if (base::TrimSpace(receipt->schema) != expected_schema)
    return base::Fail("video_governance_execution_receipt_schema_unsupported");
  if (auto st = ValidateVideoGovernanceExecutionReceipt(*receipt); !st) return std::unexpected(st.error());
  return receipt;
}

}  // namespace workflow
