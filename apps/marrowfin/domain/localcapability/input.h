// Checking a run's parameters against a capability contract: which record the run
// targets, which values it writes, which filters it applies and under which request id
// it is idempotent. The first violated rule is reported with a stable code and a message.
//   auto checked = localcapability::ParseAndValidateCapabilityInput(contract, params);
//   if (!checked.error_code.empty()) return Refuse(checked.error_code, checked.error->text());
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/marrowfin/domain/localcapability/contract.h"
#include "base/error.h"
#include "base/json/record.h"

namespace apps::marrowfin::domain::localcapability {

inline constexpr std::string_view kTargetKeyRequired = "target_key_required";
inline constexpr std::string_view kParameterMissing = "parameter_missing";
inline constexpr std::string_view kOptionNotFound = "option_not_found";
inline constexpr std::string_view kFieldCannotBeEmpty = "field_cannot_be_empty";
inline constexpr std::string_view kPatchFieldsRequired = "patch_fields_required";

using StringMap = std::map<std::string, std::string>;

struct NormalizedCapabilityInput {
  std::string request_id{};
  StringMap business_key{}, target_key{};
  std::string target_key_value{}, target_column{};
  StringMap patch_values{};
  std::map<std::string, bool> provided_patch_fields{};
  StringMap filter_values{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = NormalizedCapabilityInput;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("request_id", &R::request_id, o), json::Field("business_key", &R::business_key, o),
        json::Field("target_key", &R::target_key, o),
        json::Field("target_key_value", &R::target_key_value, o),
        json::Field("target_column", &R::target_column, o), json::Field("patch_values", &R::patch_values, o),
        json::Field("provided_patch_fields", &R::provided_patch_fields, o),
        json::Field("filter_values", &R::filter_values, o));
  }
};
BASE_JSON_RECORD_CODEC(NormalizedCapabilityInput);

// The outcome of a check. On failure error_code and error are set and input holds what
// was filled before the failing rule.
struct CapabilityInputCheck {
  NormalizedCapabilityInput input;
  std::string error_code;
  std::optional<base::Error> error;
};

CapabilityInputCheck ParseAndValidateCapabilityInput(const CapabilityContract& contract,
                                                     const base::json::Object* raw);

// One input value as the text written into a form: switches as 启用/停用, texts trimmed.
std::string normalizePatchScalarValue(const base::json::Value* value);

// Values the verification of a write must read back: one map per mutation field with a
// read-back column ("input_field", "readback_column", "expected_value", "compare_rule").
std::vector<StringMap> BuildExpectedFieldsForVerification(const CapabilityContract& contract,
                                                          const NormalizedCapabilityInput& input,
                                                          const base::json::Object* before_record);

}  // namespace apps::marrowfin::domain::localcapability
