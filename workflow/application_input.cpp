#include "workflow/application_input.h"

#include <set>

#include "application/pluginapi/preparation.h"
#include "base/json/reader.h"
#include "base/jsonschema/jsonschema.h"
#include "base/text.h"
#include "workflow/contract_util.h"

namespace workflow {

base::Result<std::string> ResolveApplicationWorkflowPrepareAction(std::string_view requested,
                                                                  const Definition& def) {
  const std::string want = base::TrimSpace(requested);
  std::string declared = base::TrimSpace(MetadataString(def, "prepare_action"));
  if (declared.empty()) declared = std::string(kApplicationWorkflowStartAction);
  if (!want.empty() && want != declared) return base::Fail(kApplicationWorkflowActionNotAuthorized);
  return declared;
}

base::Status ValidateApplicationWorkflowInput(std::string_view requested_action, std::string_view input_json,
                                              const Definition& def) {
  if (auto action = ResolveApplicationWorkflowPrepareAction(requested_action, def); !action) {
    return std::unexpected(action.error());
  }
  const base::json::ReadOptions read{.max_depth = kMaxJsonDepth};
  auto schema = base::json::Read(def.input_schema.text, read);
  if (!schema || !schema->IsObject()) return base::Fail(kApplicationWorkflowInputSchemaInvalid);
  const auto* type = schema->AsObject().FindString("type");
  auto additional = schema->AsObject().FindBool("additionalProperties");
  if (!type || *type != "object" || !additional || *additional) {
    return base::Fail(kApplicationWorkflowInputSchemaInvalid);
  }
  auto input = base::json::Read(input_json, read);
  if (!input || !input->IsObject()) return base::Fail(kApplicationWorkflowInputInvalid);
  auto compiled = base::jsonschema::CompileValue(
      *schema, {.resource_id = std::string(kApplicationWorkflowInputResource)});
  if (!compiled) return std::unexpected(compiled.error());
  return compiled->ValidateValue(*input);
}

namespace {

bool HasCapabilityNode(const Definition& def, std::string_view capability, std::string_view operation) {
  if (!def.nodes) return false;
  for (const Node& n : *def.nodes) {
    if (n.type != "capability") continue;
    const auto* cap = n.config.FindString("capability_ref");
    const auto* op = n.config.FindString("operation");
    if (cap && op && *cap == capability && *op == operation) return true;
  }
  return false;
}

}  // namespace

base::Status ValidateApplicationOperationPreferences(const std::vector<OperationPreference>& prefs,
                                                     const Definition& def) {
  if (prefs.empty()) return {};
  if (!def.application_preparation) return base::Fail(kApplicationPreparationPreferenceUndeclared);
  if (prefs.size() > kMaxApplicationOperationPreferences) {
    return base::Fail(kApplicationPreparationPreferenceInvalid);
  }
  std::set<std::string> seen;
  for (const OperationPreference& p : prefs) {
    const auto& s = p.scope;
    if (s.application_id != def.application_id ||
        !seen.insert(s.capability_code + "/" + s.operation_code).second) {
      return base::Fail(kApplicationPreparationPreferenceScopeInvalid);
    }
    bool matched = false;
    for (const PreparationPreferenceScope& scope : def.application_preparation->preference_scopes) {
      if (scope.capability_code != s.capability_code || scope.operation_code != s.operation_code) continue;
      matched = true;
      auto values = base::json::Encode(p.values);
      if (!values || values->size() > kMaxOperationPreferenceValuesBytes) {
        return base::Fail(kApplicationPreparationPreferenceInvalid);
      }
      if (auto st = application::pluginapi::ValidatePreparationJSON(scope.values_schema.text, *values); !st) {
        return st;
      }
    }
    if (!matched || !HasCapabilityNode(def, s.capability_code, s.operation_code)) {
      return base::Fail(kApplicationPreparationPreferenceScopeInvalid);
    }
  }
  return {};
}

OperationPreferences CloneApplicationOperationPreferences(const OperationPreferences& prefs) {
  if (!prefs) return std::nullopt;
  auto bytes = base::json::Encode(*prefs);
  if (!bytes) return std::nullopt;
  auto copy = base::json::Decode<std::vector<OperationPreference>>(*bytes);
  if (!copy) return std::nullopt;
  return std::move(*copy);
}

}  // namespace workflow
